/*
 * Checks how a schedule text and a current time become the next run time. A table pairs each text
 * with a local start and the expected result; three further tests cover time zones, sub-second
 * precision and extreme numbers. The fixture pins the local zone first, because times of day are
 * read in local time and the expected values would otherwise vary with the machine.
 */
#include "core/tasks/task_schedule.h"

#include <string>

#include <gtest/gtest.h>

#include "base/text.h"
#include "support/time_zone.h"

namespace zuvo::core {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Runs a test in a fixed zone (UTC+8, no daylight saving) and restores the caller's TZ afterwards.
class ScheduleTzTest : public ::testing::Test {
 private:
  // In a POSIX TZ string the sign counts hours west of Greenwich, so "-8" puts local time eight
  // hours ahead of UTC.
  zuvo::testing::ScopedTimeZone zone_{"CST-8"};
};

// The conversion happens when at() is called inside a test body, by which time the fixture has
// already set the zone.
struct LocalStamp {
  int year, month, day, hour, minute, second;
  Time at() const { return make_local_time(year, month, day, hour, minute, second); }
};

TEST_F(ScheduleTzTest, NextRunForEveryForm) {
  struct Case {
    const char* schedule;
    LocalStamp now;
    LocalStamp want;
  };
  // Hours and minutes out of range carry over instead of being refused. "daily 8:90" is 8 h plus
  // 90 min, so 09:30. "daily -1:00" lands on 23:00 the day before, which is past, and one added
  // day gives 23:00 today.
  const Case cases[] = {
      {"once", {2026, 1, 15, 10, 0, 0}, {2026, 1, 15, 10, 0, 1}},
      {"  once \t", {2026, 1, 15, 10, 0, 0}, {2026, 1, 15, 10, 0, 1}},
      {"every 30s", {2026, 1, 15, 10, 0, 0}, {2026, 1, 15, 10, 0, 30}},
      {"every 90m", {2026, 1, 15, 10, 0, 0}, {2026, 1, 15, 11, 30, 0}},
      {"every 1.5h", {2026, 1, 15, 10, 0, 0}, {2026, 1, 15, 11, 30, 0}},
      {"every 1h30m", {2026, 1, 15, 23, 0, 0}, {2026, 1, 16, 0, 30, 0}},
      // Unreadable, zero or negative intervals fall through to hourly.
      {"every 0s", {2026, 1, 15, 10, 0, 0}, {2026, 1, 15, 11, 0, 0}},
      {"every -5m", {2026, 1, 15, 10, 0, 0}, {2026, 1, 15, 11, 0, 0}},
      {"every 5 m", {2026, 1, 15, 10, 0, 0}, {2026, 1, 15, 11, 0, 0}},
      {"every 1d", {2026, 1, 15, 10, 0, 0}, {2026, 1, 15, 11, 0, 0}},
      {"every", {2026, 1, 15, 10, 0, 0}, {2026, 1, 15, 11, 0, 0}},
      // Time of day: today when still ahead, else tomorrow.
      {"daily 09:30", {2026, 1, 15, 9, 29, 59}, {2026, 1, 15, 9, 30, 0}},
      {"daily 09:30", {2026, 1, 15, 9, 30, 0}, {2026, 1, 16, 9, 30, 0}},
      {"daily:9:30", {2026, 1, 15, 10, 0, 0}, {2026, 1, 16, 9, 30, 0}},
      {"daily:08:30", {2026, 1, 15, 8, 0, 0}, {2026, 1, 15, 8, 30, 0}},
      {"daily 7", {2026, 1, 15, 6, 0, 0}, {2026, 1, 15, 7, 0, 0}},
      {"daily 7:5", {2026, 1, 15, 6, 0, 0}, {2026, 1, 15, 7, 5, 0}},
      {"daily 09:30:15", {2026, 1, 15, 9, 0, 0}, {2026, 1, 15, 9, 30, 0}},
      {"daily:", {2026, 1, 15, 10, 0, 0}, {2026, 1, 16, 0, 0, 0}},
      {"daily 24:00", {2026, 1, 15, 10, 0, 0}, {2026, 1, 16, 0, 0, 0}},
      {"daily 25:00", {2026, 1, 15, 10, 0, 0}, {2026, 1, 16, 1, 0, 0}},
      {"daily -1:00", {2026, 1, 15, 10, 0, 0}, {2026, 1, 15, 23, 0, 0}},
      {"daily 8:90", {2026, 1, 15, 9, 0, 0}, {2026, 1, 15, 9, 30, 0}},
      {"daily  x7:y", {2026, 1, 15, 10, 0, 0}, {2026, 1, 16, 0, 0, 0}},
      // Month, year and leap-day boundaries.
      {"daily 08:30", {2026, 1, 31, 9, 0, 0}, {2026, 2, 1, 8, 30, 0}},
      {"daily 08:30", {2026, 12, 31, 23, 59, 59}, {2027, 1, 1, 8, 30, 0}},
      {"daily 08:30", {2028, 2, 28, 9, 0, 0}, {2028, 2, 29, 8, 30, 0}},
      {"daily 08:30", {2026, 2, 28, 9, 0, 0}, {2026, 3, 1, 8, 30, 0}},
      {"every 2h", {2026, 12, 31, 23, 0, 0}, {2027, 1, 1, 1, 0, 0}},
      // Plain intervals.
      {"daily", {2026, 1, 31, 10, 0, 0}, {2026, 2, 1, 10, 0, 0}},
      {"weekly", {2026, 12, 28, 10, 0, 0}, {2027, 1, 4, 10, 0, 0}},
      // Anything else is hourly; the words are case-sensitive.
      {"hourly", {2026, 1, 15, 10, 0, 0}, {2026, 1, 15, 11, 0, 0}},
      {"", {2026, 1, 15, 10, 0, 0}, {2026, 1, 15, 11, 0, 0}},
      {"Daily", {2026, 1, 15, 10, 0, 0}, {2026, 1, 15, 11, 0, 0}},
      {"Weekly", {2026, 1, 15, 10, 0, 0}, {2026, 1, 15, 11, 0, 0}},
      {"Once", {2026, 1, 15, 10, 0, 0}, {2026, 1, 15, 11, 0, 0}},
      {"0 * * * *", {2026, 1, 15, 10, 0, 0}, {2026, 1, 15, 11, 0, 0}},
  };
  for (const Case& c : cases) {
    // Both sides are compared as formatted text, so a mismatch prints two readable times down to
    // the nanosecond.
    EXPECT_EQ(format_rfc3339_nano(compute_schedule_next_run(c.schedule, c.now.at())),
              format_rfc3339_nano(c.want.at()))
        << "schedule \"" << c.schedule << "\"";
  }
}

TEST_F(ScheduleTzTest, TimeOfDayIsLocalTime) {
  // 01:00 UTC is 09:00 in UTC+8: 08:30 has passed locally although it is still ahead in UTC.
  const Time now = std::chrono::sys_days{std::chrono::year{2026} / 1 / 15} + hours(1);
  // 08:30 on Jan 16 in UTC+8 is 00:30 UTC on that same date.
  const Time want = std::chrono::sys_days{std::chrono::year{2026} / 1 / 16} + minutes(30);
  EXPECT_EQ(compute_schedule_next_run("daily 08:30", now), want);
  // 23:00 UTC on Jan 31 is already Feb 1 locally.
  const Time late = std::chrono::sys_days{std::chrono::year{2026} / 1 / 31} + hours(23);
  // Local time is 07:00 on Feb 1, so 08:00 is one hour ahead, which is midnight UTC.
  EXPECT_EQ(compute_schedule_next_run("daily 08:00", late),
            std::chrono::sys_days{std::chrono::year{2026} / 2 / 1} + hours(0));
}

TEST_F(ScheduleTzTest, IntervalsKeepSubSecondPrecision) {
  // The odd nanoseconds would vanish if an interval were computed through whole seconds or
  // calendar fields.
  const Time now = make_local_time(2026, 1, 15, 10, 0, 0) + std::chrono::nanoseconds(123456789);
  EXPECT_EQ(compute_schedule_next_run("every 30s", now), now + seconds(30));
  EXPECT_EQ(compute_schedule_next_run("weekly", now), now + hours(168));
}

TEST_F(ScheduleTzTest, HugeValuesNeitherOverflowNorCrash) {
  const Time now = make_local_time(2026, 1, 15, 10, 0, 0);
  // 2562047 hours just fits in a signed 64-bit count of nanoseconds, but adding it to a date in
  // 2026 does not. The sum must stop at the largest time rather than wrap into the past.
  EXPECT_EQ(compute_schedule_next_run("every 2562047h", now), Time::max());
  // For absurd times of day only a result later than now is required; the exact value is left
  // open.
  EXPECT_GT(compute_schedule_next_run("daily 99999999999999999999:00", now), now);
  EXPECT_GT(compute_schedule_next_run("daily 9999999:9999999", now), now);
}

}  // namespace
}  // namespace zuvo::core
