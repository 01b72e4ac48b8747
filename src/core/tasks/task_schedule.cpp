#include "core/tasks/task_schedule.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include "base/text.h"

namespace zuvo::core {

namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Hours and minutes beyond this only roll further; the bound (about a century in all) keeps the
// result inside the range of the time type.
constexpr int64_t kMaxClockField = 1'000'000;

// An integer read the way a "%d" scan reads it: white space, an optional sign, the digits that
// follow; text after the digits is ignored. No digits (or a value out of range) gives 0.
int64_t scan_schedule_int(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\v' ||
                          s[i] == '\f')) {
    ++i;
  }
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  int64_t value = 0;
  bool any = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (value > (std::numeric_limits<int64_t>::max() - 9) / 10) return 0;
    value = value * 10 + (s[i] - '0');
    any = true;
  }
  if (!any) return 0;
  return negative ? -value : value;
}

// now + d without overflowing the time type.
Time schedule_add_saturating(Time now, Duration d) {
  const auto limit = Time::max() - now;
  if (d > limit) return Time::max();
  return now + std::chrono::duration_cast<Time::duration>(d);
}

Time next_daily_at(std::string_view rest, Time now) {
  const std::vector<std::string> pieces = split(rest, ":");
  int64_t hour = scan_schedule_int(pieces[0]);
  int64_t minute = pieces.size() > 1 ? scan_schedule_int(pieces[1]) : 0;
  hour = std::clamp(hour, -kMaxClockField, kMaxClockField);
  minute = std::clamp(minute, -kMaxClockField, kMaxClockField);
  // Roll the time of day over into whole days first, as a calendar normalisation does.
  const int64_t total = hour * 60 + minute;
  int64_t days = total / 1440;
  int64_t rem = total % 1440;
  if (rem < 0) {
    rem += 1440;
    --days;
  }
  const LocalDate today = local_date(now);
  const Time at = make_local_time(today.year, static_cast<int>(today.month), static_cast<int>(today.day + days),
                                  static_cast<int>(rem / 60), static_cast<int>(rem % 60), 0);
  if (at > now) return at;
  return at + hours(24);
}

}  // namespace

Time compute_schedule_next_run(std::string_view schedule, Time now) {
  const std::string_view s = trim_space(schedule);
  if (s == "once") return now + seconds(1);
  if (s.starts_with("every ")) {
    auto d = parse_duration(s.substr(6));
    if (d && d->count() > 0) return schedule_add_saturating(now, *d);
  }
  if (s.starts_with("daily ") || s.starts_with("daily:")) return next_daily_at(s.substr(6), now);
  if (s == "daily") return now + hours(24);
  if (s == "weekly") return now + hours(168);
  return now + hours(1);
}

}  // namespace zuvo::core
