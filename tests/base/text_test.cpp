/*
 * Checks the text helpers by running fixed inputs through them and comparing the results with
 * expected values, with Go's behaviour as the yardstick for much of it. Many tests build a local
 * table of cases and loop over it: a failed parse stops the test through ASSERT before the result
 * is dereferenced, while a wrong value is only recorded through EXPECT, so later rows still run.
 * Instants are built by small helpers and compared as integer nanoseconds since 1970. Code that
 * depends on the local zone runs while a ScopedTimeZone object is alive, and tests that need a
 * named zone are skipped when its data is absent.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "support/time_zone.h"

namespace zuvo {
namespace {

using namespace std::chrono_literals;

// The two ends of a signed 64-bit nanosecond count. As a duration they are about 292 years either
// way, and as instants they fall in 2262 and 1677, so rows using them exercise the last
// representable value on each side.
constexpr std::int64_t kMaxNs = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinNs = std::numeric_limits<std::int64_t>::min();

// The instant y-m-d h:mi:s.ns UTC.
Time utc(int y, unsigned m, unsigned d, int h = 0, int mi = 0, int s = 0, std::int64_t ns = 0) {
  // sys_days turns the calendar date into whole days since 1970, independent of any time zone. The
  // date is not checked here, so callers must pass a real one.
  const std::chrono::sys_days day{std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d}};
  return Time{day.time_since_epoch() + std::chrono::hours{h} + std::chrono::minutes{mi} + std::chrono::seconds{s} +
              std::chrono::nanoseconds{ns}};
}

// The multiplication happens in 64-bit integers before ns is added, so secs has to stay within
// about 9'223'372'036 either way or the product overflows.
Time unix_time(std::int64_t secs, std::int64_t ns = 0) { return Time{std::chrono::nanoseconds{secs * 1'000'000'000 + ns}}; }

// Reducing instants to integers lets a failed comparison print two nanosecond counts whose
// difference can be read directly.
std::int64_t unix_ns(Time t) { return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(); }

// Looks for the zone's entry under one fixed directory, so zone data installed elsewhere counts as
// absent.
bool have_zone(const char* name) { return std::filesystem::exists(std::filesystem::path("/usr/share/zoneinfo") / name); }

// GTEST_SKIP returns from the enclosing function, so this has to stand directly in a test body.
// Checks placed before it have already run and still count, which is why its position inside a
// test matters. The caller's semicolon ends the statement.
#define REQUIRE_ZONE(name) \
  if (!have_zone(name)) GTEST_SKIP() << "no tzdata for " << name

// ---- durations --------------------------------------------------------------------------------

TEST(TextDuration, FormatsLikeGo) {
  // Below one second a single unit is used, the largest of ns, µs and ms that fits, with a trimmed
  // decimal fraction: 2'200'000 gives 2.2ms. From one second up the text is built from hours,
  // minutes and seconds, and lower units stay even when zero: 300 seconds gives 5m0s. Hours are
  // the largest unit, so two days read 48h0m0s.
  struct Case {
    std::int64_t ns;
    // The kMinNs row expects a magnitude of 9223372036854775808, one more than the largest
    // positive value. A formatter that simply negated the signed count would overflow on it.
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1'000, "1\u00B5s"},
      {1'100, "1.1\u00B5s"},
      {2'000, "2\u00B5s"},
      {2'200'000, "2.2ms"},
      {300'000'000, "300ms"},
      {999'999'999, "999.999999ms"},
      {1'000'000'000, "1s"},
      {1'500'000'000, "1.5s"},
      {3'300'000'000, "3.3s"},
      {245'000'000'000, "4m5s"},
      {245'001'000'000, "4m5.001s"},
      {300'000'000'000, "5m0s"},
      {480'000'000'001, "8m0.000000001s"},
      {3'600'000'000'000, "1h0m0s"},
      {3'723'000'000'000, "1h2m3s"},
      {18'367'001'000'000, "5h6m7.001s"},
      {172'800'000'000'000, "48h0m0s"},
      {-1, "-1ns"},
      {-1'100, "-1.1\u00B5s"},
      {-120'000'000'000, "-2m0s"},
      {-3'723'500'000'000, "-1h2m3.5s"},
      {kMaxNs, "2562047h47m16.854775807s"},
      {kMinNs, "-2562047h47m16.854775808s"},
  };
  // The raw count is streamed as the label, so a failing row can be found even when the formatted
  // text is wrong.
  for (const auto& c : cases) {
    EXPECT_EQ(format_duration(Duration{c.ns}), c.want) << c.ns;
  }
}

// The accepted text is an optional sign followed by number and unit pairs that are added up. The
// sign covers the whole sum, so -2m3.4s is -(120 + 3.4) = -123.4 seconds. Pairs need not run from
// large to small: 10.5s4m is 250.5 seconds. A bare zero is the one number here that needs no unit.
TEST(TextDuration, ParsesLikeGo) {
  // Nanoseconds in a second, so that expected values can be written as seconds plus a remainder.
  constexpr std::int64_t kS = 1'000'000'000;
  struct Case {
    // Several inputs test precision. 9007199254740993 is 2^53 + 1, which a double cannot hold, so
    // whole numbers must be read as integers. 0.100000000000000000000h has more fraction digits
    // than a 64-bit integer can hold, yet must parse as six minutes instead of failing as an
    // overflow.
    const char* in;
    // Digits finer than a nanosecond are dropped: 0.830103483285477580700h is 2988.3725398277...
    // seconds and yields 372'539'827 ns after the whole seconds. The row of repeated threes
    // expects exactly 20 minutes although its digits fall about 0.0000001 ns short, so truncating
    // the exact product would come out one nanosecond low.
    std::int64_t want;
  } cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"5s", 5 * kS},
      {"30s", 30 * kS},
      {"1478s", 1478 * kS},
      {"-5s", -5 * kS},
      {"+5s", 5 * kS},
      {"-0s", 0},
      {"5.0s", 5 * kS},
      {"5.6s", 5 * kS + 600'000'000},
      {"5.s", 5 * kS},
      {".5s", kS / 2},
      {"1.004s", kS + 4'000'000},
      {"1.0040s", kS + 4'000'000},
      {"100.00100s", 100 * kS + 1'000'000},
      {"10ns", 10},
      {"11us", 11'000},
      {"12\u00B5s", 12'000},  // micro sign
      {"12\u03BCs", 12'000},  // Greek mu
      {"13ms", 13'000'000},
      {"14s", 14 * kS},
      {"15m", 15 * 60 * kS},
      {"16h", 16 * 3600 * kS},
      {"1.5h", 5400 * kS},
      {"3h30m", 12600 * kS},
      {"1h30m", 5400 * kS},
      {"10.5s4m", 4 * 60 * kS + 10 * kS + kS / 2},
      {"-2m3.4s", -(2 * 60 * kS + 3 * kS + 400'000'000)},
      {"1h2m3s4ms5us6ns", 3723 * kS + 4'005'006},
      {"39h9m14.425s", (39 * 3600 + 9 * 60 + 14) * kS + 425'000'000},
      {"52763797000ns", 52763797000},
      {"0.3333333333333333333h", 20 * 60 * kS},
      {"9007199254740993ns", (std::int64_t{1} << 53) + 1},
      {"9223372036854775807ns", kMaxNs},
      {"9223372036854775.807us", kMaxNs},
      {"9223372036s854ms775us807ns", kMaxNs},
      {"-9223372036854775808ns", kMinNs},
      {"-9223372036854775.808us", kMinNs},
      {"-9223372036s854ms775us808ns", kMinNs},
      {"-2562047h47m16.854775808s", kMinNs},
      {"0.100000000000000000000h", 6 * 60 * kS},
      {"0.830103483285477580700h", (49 * 60 + 48) * kS + 372'539'827},
  };
  for (const auto& c : cases) {
    const auto r = parse_duration(c.in);
    // The streamed message is evaluated only when the assertion fails, so error() is read only
    // when there is no value. The ASSERT form also keeps the next line from dereferencing an empty
    // result.
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().text();
    EXPECT_EQ(r->count(), c.want) << c.in;
  }
}

// Three messages are told apart: a malformed or overflowing number is invalid, a number with
// nothing after it lacks a unit, and other text after a number is an unknown unit. A unit runs up
// to the next digit or dot, which is why 1s-2s reports the unit as "s-". The full input is quoted
// in all three.
TEST(TextDuration, ParseErrorsReadLikeGo) {
  struct Case {
    // Some literals are split, as in "\xff" "ff", because a hex escape swallows all the hex digits
    // that follow it. The break ends the escape after one byte and leaves two plain letters.
    std::string in;
    // Overflow is judged on the total, not on one pair: 2562048h is 9'223'372'800 seconds, just
    // above the limit of about 9'223'372'036.85. A magnitude of 9223372036854775808 ns is refused
    // here but accepted with a minus sign in the parsing table, since only the negative side
    // reaches that far.
    const char* want;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"5", R"(time: missing unit in duration "5")"},
      {"-", R"(time: invalid duration "-")"},
      {"+", R"(time: invalid duration "+")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1.5", R"(time: missing unit in duration "1.5")"},
      {"1h5", R"(time: missing unit in duration "1h5")"},
      {"5x", R"(time: unknown unit "x" in duration "5x")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"3 s", R"(time: unknown unit " s" in duration "3 s")"},
      {"1hour", R"(time: unknown unit "hour" in duration "1hour")"},
      {"1H", R"(time: unknown unit "H" in duration "1H")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"--1s", R"(time: invalid duration "--1s")"},
      {"1s-2s", R"(time: unknown unit "s-" in duration "1s-2s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775810ns", R"(time: invalid duration "9223372036854775810ns")"},
      {"9223372036854776us", R"(time: invalid duration "9223372036854776us")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      // The time package's own quoting: non-ASCII and control bytes as \xNN, '"' and '\' escaped.
      {"5\u00B5", R"(time: unknown unit "\xc2\xb5" in duration "5\xc2\xb5")"},
      {"5\n", R"(time: unknown unit "\x0a" in duration "5\x0a")"},
      {"5\"s", R"(time: unknown unit "\"s" in duration "5\"s")"},
      {"5\\", R"(time: unknown unit "\\" in duration "5\\")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"\xff" "ff", R"(time: invalid duration "\xffff")"},
      {"hello \xff" "ff world", R"(time: invalid duration "hello \xffff world")"},
      {"\uFFFD", R"(time: invalid duration "\xef\xbf\xbd")"},
      {"\uFFFD hello \uFFFD world", R"(time: invalid duration "\xef\xbf\xbd hello \xef\xbf\xbd world")"},
      {"1\u79D2", R"(time: unknown unit "\xe7\xa7\x92" in duration "1\xe7\xa7\x92")"},
  };
  for (const auto& c : cases) {
    const auto r = parse_duration(c.in);
    // Here the roles are reversed: the count is read in the failure message, which is built only
    // when a value was unexpectedly returned.
    ASSERT_FALSE(r.has_value()) << c.in << " parsed as " << r->count();
    EXPECT_EQ(r.error().text(), c.want) << c.in;
  }
}

// The formatted text keeps all nine decimal places of a second, so parsing it back must restore
// the exact count, not a close one.
TEST(TextDuration, FormatThenParseRoundTrips) {
  // The values sit on both sides of the points where the format changes unit. For example
  // 59'999'999'999 prints as 59.999999999s while 60'000'000'000 prints as 1m0s, and
  // -3'600'000'000'001 prints as -1h0m0.000000001s.
  const std::int64_t values[] = {0,
                                 1,
                                 999,
                                 1'000,
                                 1'234,
                                 999'999,
                                 1'000'000,
                                 1'234'567,
                                 999'999'999,
                                 1'000'000'000,
                                 1'000'000'001,
                                 59'999'999'999,
                                 60'000'000'000,
                                 3'599'999'999'999,
                                 3'600'000'000'000,
                                 86'400'000'000'000,
                                 123'456'789'012'345'678,
                                 kMaxNs,
                                 kMinNs,
                                 -1,
                                 -1'500'000'000,
                                 -3'600'000'000'001};
  for (const std::int64_t ns : values) {
    const std::string text = format_duration(Duration{ns});
    const auto back = parse_duration(text);
    // The intermediate text is the label, which shows whether the formatter or the parser is at
    // fault.
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error().text();
    EXPECT_EQ(back->count(), ns) << text;
  }
}

// ---- time stamps ------------------------------------------------------------------------------

// 2009-02-13T23:31:30.123456789Z, a Friday, day 44 of the year.
const Time kFriday = unix_time(1'234'567'890, 123'456'789);

// Layouts are written as Go's reference time: known elements such as 2006, Jan or 15 are replaced
// and the rest is copied. Passing true as the last argument selects UTC, so this test needs no
// zone set up.
TEST(TextTime, FormatsGoLayoutsInUtc) {
  struct Case {
    // The longest sensible element has to win. _2006 is an underscore followed by the year, not
    // the padded day _2 followed by 006, and gives _2009. 002 and __2 are the day of the year
    // padded with zeros or spaces, so day 44 becomes 044 and a space followed by 44.
    const char* layout;
    // With a zero offset the Z elements print just Z, while the -07 family prints a signed zero
    // such as +00:00. Fractions are cut, not rounded: .123456789 becomes .123456 with six places.
    const char* want;
  } cases[] = {
      {"2006-01-02T15:04:05Z07:00", "2009-02-13T23:31:30Z"},
      {"2006-01-02T15:04:05.999999999Z07:00", "2009-02-13T23:31:30.123456789Z"},
      {"2006-01-02T15:04:05.000Z07:00", "2009-02-13T23:31:30.123Z"},
      {"2006-01-02 15:04", "2009-02-13 23:31"},
      {"2006-01-02 15:04:05", "2009-02-13 23:31:30"},
      {"2006/01/02 15:04:05", "2009/02/13 23:31:30"},
      {"20060102-150405", "20090213-233130"},
      {"Jan 2", "Feb 13"},
      {"January _2, 2006", "February 13, 2009"},
      {"Mon", "Fri"},
      {"Monday", "Friday"},
      {"Mon Jan _2 15:04:05 MST 2006", "Fri Feb 13 23:31:30 UTC 2009"},
      {"02 Jan 06 15:04 -0700", "13 Feb 09 23:31 +0000"},
      {"3:04PM", "11:31PM"},
      {"03:04:05 pm", "11:31:30 pm"},
      {"1/2/06", "2/13/09"},
      {"01/02/2006", "02/13/2009"},
      {"15h04m", "23h31m"},
      {"4 5", "31 30"},
      {"002 __2", "044  44"},
      {"05.000000", "30.123456"},
      {"05,000", "30,123"},
      {"05.99", "30.12"},
      {"05.9", "30.1"},
      {".999999999", ".123456789"},
      {"MST", "UTC"},
      {"-0700", "+0000"},
      {"-07:00", "+00:00"},
      {"-07", "+00"},
      {"-07:00:00", "+00:00:00"},
      {"Z0700", "Z"},
      {"Z07:00", "Z"},
      {"Z07", "Z"},
      {"_2006", "_2009"},
      // Words that merely start like an element stay literal.
      {"Janet Monsoon", "Janet Monsoon"},
      {"", ""},
      {"no elements here", "no elements here"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_time(kFriday, c.layout, true), c.want) << c.layout;
  }
}

// A fraction written with nines loses trailing zeros, and its separator too when no digit remains.
// One written with zeros keeps its full width.
TEST(TextTime, FractionElementsTrimOrKeepZeros) {
  // One value with a single significant decimal and one with none separate the two behaviours:
  // with six places the first gives .1 or .100000, and the second gives nothing or a full row of
  // zeros.
  const Time tenth = unix_time(1'234'567'890, 100'000'000);
  const Time whole = unix_time(1'234'567'890);
  EXPECT_EQ(format_time(tenth, "05.999999999", true), "30.1");
  EXPECT_EQ(format_time(tenth, "05.000000", true), "30.100000");
  EXPECT_EQ(format_time(whole, "05.999", true), "30");
  EXPECT_EQ(format_time(whole, "05.000", true), "30.000");
  EXPECT_EQ(format_time(unix_time(1'234'567'890, 1), "05.999999999", true), "30.000000001");
  // One nanosecond cut to two places is .00. Trimming then removes both zeros and the dot, leaving
  // only the seconds.
  EXPECT_EQ(format_time(unix_time(1'234'567'890, 1), "05.99", true), "30");
}

// On a twelve-hour clock hours 0 and 12 both print as 12, so a plain remainder by 12 would show 0.
// Hour 13 becomes 1. The case of PM in the layout decides the case of the output.
TEST(TextTime, MidnightAndNoonOnTheTwelveHourClock) {
  EXPECT_EQ(format_time(utc(2024, 5, 1, 0, 5), "3:04 PM", true), "12:05 AM");
  EXPECT_EQ(format_time(utc(2024, 5, 1, 12, 5), "03:04 pm", true), "12:05 pm");
  EXPECT_EQ(format_time(utc(2024, 5, 1, 13, 5), "3:04 PM", true), "1:05 PM");
}

TEST(TextTime, ZeroTimeIsGosZeroTimeInAnyZone) {
  // In POSIX zone strings the sign is reversed, so this zone lies eight hours east of UTC. Were
  // the zone applied, the zero time would read 08:00:00+08:00; the checks demand midnight and Z
  // instead, so this one value bypasses the local zone.
  zuvo::testing::ScopedTimeZone tz("CST-8");
  EXPECT_EQ(format_rfc3339(Time{}), "0001-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339_nano(Time{}), "0001-01-01T00:00:00Z");
  // The space-padded day turns 1 into a space and a digit, hence the two spaces after Jan. The
  // zone name must be UTC as well, not just the clock fields.
  EXPECT_EQ(format_time(Time{}, "Mon Jan _2 15:04:05 MST 2006"), "Mon Jan  1 00:00:00 UTC 0001");
  // Asking for UTC explicitly must give the same date as the local call, so the special value is
  // recognised on both routes.
  EXPECT_EQ(format_time(Time{}, "2006-01-02 15:04:05 -0700", true), "0001-01-01 00:00:00 +0000");
}

// Both formatters run on the same instant. One drops the fraction, the other prints it with
// trailing zeros removed, so 120'000 ns becomes .00012 and a whole second has no dot at all.
TEST(TextTime, Rfc3339InUtc) {
  // These two functions take no UTC flag, so the zone has to be fixed for the expected Z suffix to
  // appear on any machine.
  zuvo::testing::ScopedTimeZone tz("UTC");
  struct Case {
    // The lowest instant shows the rounding at work. kMinNs is -9'223'372'036.854775808 seconds;
    // rounding down gives second -9'223'372'037, and the fraction is the distance back up, 1 -
    // 0.854775808 = 0.145224192. Division that truncates toward zero would give a negative
    // fraction and the wrong second.
    Time t;
    const char* seconds;
    const char* nano;
  } cases[] = {
      {kFriday, "2009-02-13T23:31:30Z", "2009-02-13T23:31:30.123456789Z"},
      {unix_time(1'234'567'890), "2009-02-13T23:31:30Z", "2009-02-13T23:31:30Z"},
      {unix_time(1'234'567'890, 100'000'000), "2009-02-13T23:31:30Z", "2009-02-13T23:31:30.1Z"},
      {unix_time(1'234'567'890, 120'000), "2009-02-13T23:31:30Z", "2009-02-13T23:31:30.00012Z"},
      {unix_time(1'234'567'890, 999'999'999), "2009-02-13T23:31:30Z", "2009-02-13T23:31:30.999999999Z"},
      {utc(2026, 1, 15, 10), "2026-01-15T10:00:00Z", "2026-01-15T10:00:00Z"},
      {utc(2024, 2, 29, 23, 59, 59), "2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
      // Before 1970: seconds round down, the fraction stays positive.
      {Time{std::chrono::nanoseconds{-1}}, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999999999Z"},
      {utc(1900, 1, 1, 0, 0, 0, 5), "1900-01-01T00:00:00Z", "1900-01-01T00:00:00.000000005Z"},
      {Time{std::chrono::nanoseconds{kMaxNs}}, "2262-04-11T23:47:16Z", "2262-04-11T23:47:16.854775807Z"},
      {Time{std::chrono::nanoseconds{kMinNs}}, "1677-09-21T00:12:43Z", "1677-09-21T00:12:43.145224192Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(c.t), c.seconds);
    EXPECT_EQ(format_rfc3339_nano(c.t), c.nano);
  }
}

TEST(TextTime, LocalOffsetsFollowTz) {
  // Placed first because the whole test compares Shanghai with UTC.
  REQUIRE_ZONE("Asia/Shanghai");
  {
    // The inner block limits this zone's lifetime, so the UTC block below starts after it has
    // ended. Adding eight hours to 23:31:30 crosses midnight, so the date and the weekday must
    // change along with the hour.
    zuvo::testing::ScopedTimeZone tz("Asia/Shanghai");
    EXPECT_EQ(format_rfc3339(kFriday), "2009-02-14T07:31:30+08:00");
    EXPECT_EQ(format_rfc3339_nano(kFriday), "2009-02-14T07:31:30.123456789+08:00");
    EXPECT_EQ(format_time(kFriday, "2006-01-02 15:04:05 MST -0700 Mon"), "2009-02-14 07:31:30 CST +0800 Sat");
    // utc=true ignores the zone.
    EXPECT_EQ(format_time(kFriday, "2006-01-02T15:04:05Z07:00", true), "2009-02-13T23:31:30Z");
    // Before 1901 Shanghai used local mean time, +8:05:43: the minute forms drop the seconds.
    const Time lmt = utc(1900, 1, 1);
    // The clock fields use the full offset, 43 seconds included, while the printed offset has only
    // hours and minutes. Read back, this text would therefore name an instant 43 seconds later
    // than the one formatted.
    EXPECT_EQ(format_rfc3339(lmt), "1900-01-01T08:05:43+08:05");
    EXPECT_EQ(format_time(lmt, "-07:00:00 Z070000 MST"), "+08:05:43 +080543 LMT");
  }
  {
    // Changing zones within one process catches an offset or zone name that was kept from the
    // earlier calls.
    zuvo::testing::ScopedTimeZone tz("UTC");
    EXPECT_EQ(format_rfc3339_nano(kFriday), "2009-02-13T23:31:30.123456789Z");
    EXPECT_EQ(format_time(kFriday, "MST -07:00"), "UTC +00:00");
  }
}

TEST(TextTime, NegativeAndHalfHourOffsets) {
  {
    zuvo::testing::ScopedTimeZone tz("<+0530>-5:30");  // POSIX form: needs no tzdata
    // The minus sign in the POSIX string means east of UTC, so 23:31:30 plus 5:30 is 05:01:30 on
    // the next day.
    EXPECT_EQ(format_rfc3339(kFriday), "2009-02-14T05:01:30+05:30");
    // The hours-only element drops the 30 minutes and prints +05. The zone name is the text
    // between the angle brackets, which here happens to look like an offset.
    EXPECT_EQ(format_time(kFriday, "-0700 -07 MST"), "+0530 +05 +0530");
  }
  // Comes after the block above so that the half-hour checks still run on machines without zone
  // data.
  REQUIRE_ZONE("America/New_York");
  zuvo::testing::ScopedTimeZone tz("America/New_York");
  EXPECT_EQ(format_rfc3339(kFriday), "2009-02-13T18:31:30-05:00");
  // The offset has to be looked up for the instant being formatted, not for the present: July
  // gives -04:00 and EDT, while January below gives -05:00.
  EXPECT_EQ(format_time(utc(2024, 7, 1, 12), "2006-01-02T15:04:05Z07:00 MST"), "2024-07-01T08:00:00-04:00 EDT");
  EXPECT_EQ(format_time(utc(2024, 1, 1, 12), "Z0700 -07:00:00"), "-0500 -05:00:00");
}

// The offset is subtracted to reach UTC, so 07:31:30+08:00 and 18:31:30-05:00 name the same
// instant, and +24:00 moves the result back by 86'400 seconds.
TEST(TextTime, ParsesRfc3339) {
  struct Case {
    // Fraction digits count from the left: .1 is 100'000'000 ns and .12 is 120'000'000 ns, so
    // short fractions must be scaled up to nine places. A tenth digit is ignored, not rounded,
    // which leaves .1234567899 equal to .123456789.
    const char* in;
    // Both ends of the 64-bit range must be reachable. The lower one is the harder, since its
    // seconds alone, before the positive fraction is added, lie below the smallest representable
    // count.
    Time want;
  } cases[] = {
      {"2009-02-13T23:31:30Z", unix_time(1'234'567'890)},
      {"2009-02-13T23:31:30.123456789Z", kFriday},
      {"2009-02-13T23:31:30.1Z", unix_time(1'234'567'890, 100'000'000)},
      {"2009-02-13T23:31:30.12Z", unix_time(1'234'567'890, 120'000'000)},
      {"2009-02-13T23:31:30.000000001Z", unix_time(1'234'567'890, 1)},
      {"2009-02-14T07:31:30+08:00", unix_time(1'234'567'890)},
      {"2009-02-14T07:31:30.123456789+08:00", kFriday},
      {"2009-02-13T18:31:30-05:00", unix_time(1'234'567'890)},
      {"2009-02-14T05:01:30+05:30", unix_time(1'234'567'890)},
      {"2009-02-13T23:31:30+00:00", unix_time(1'234'567'890)},
      {"2009-02-13T23:31:30-00:00", unix_time(1'234'567'890)},
      {"2024-02-29T12:00:00Z", utc(2024, 2, 29, 12)},
      {"2000-02-29T00:00:00Z", utc(2000, 2, 29)},
      {"1969-12-31T23:59:59.999999999Z", Time{std::chrono::nanoseconds{-1}}},
      {"2262-04-11T23:47:16.854775807Z", Time{std::chrono::nanoseconds{kMaxNs}}},
      {"1677-09-21T00:12:43.145224192Z", Time{std::chrono::nanoseconds{kMinNs}}},
      // Lower-case separators (RFC 3339 section 5.6).
      {"2009-02-13t23:31:30z", unix_time(1'234'567'890)},
      // Go's leniencies: ',' before the fraction, more than nine digits (truncated), a one-digit
      // hour, offsets up to 24 hours.
      {"2009-02-13T23:31:30,5Z", unix_time(1'234'567'890, 500'000'000)},
      {"2009-02-13T23:31:30.1234567899Z", kFriday},
      {"2009-02-13T1:31:30Z", utc(2009, 2, 13, 1, 31, 30)},
      {"2009-02-13T23:31:30+24:00", unix_time(1'234'567'890 - 86'400)},
      // Go's zero time, in any offset, is Time{}.
      {"0001-01-01T00:00:00Z", Time{}},
      {"0001-01-01T08:00:00+08:00", Time{}},
  };
  for (const auto& c : cases) {
    const auto r = parse_rfc3339(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().text();
    // The comparison is between instants, so the offset written in the input plays no part in it.
    EXPECT_EQ(unix_ns(*r), unix_ns(c.want)) << c.in;
  }
}

// A mismatch reports what was left to read and which layout element it failed to match. In
// 2009-2-13T23:31:30Z the year and the first dash are consumed, so the message shows
// 2-13T23:31:30Z against 01. Range errors and trailing text use shorter messages without the
// layout.
TEST(TextTime, Rfc3339ParseErrors) {
  // The middle part shared by the mismatch messages. It goes between the quoted input and the
  // quoted remainder.
  constexpr const char* kAs = R"( as "2006-01-02T15:04:05Z07:00": cannot parse )";
  struct Case {
    std::string in;
    // Held as a std::string because several rows are joined with +, and two plain literals cannot
    // be added. The day is checked against its month and year: 2023-02-29 fails here, while
    // 2024-02-29 parses in the table of valid inputs.
    std::string want;
  } cases[] = {
      {"", std::string(R"(parsing time "")") + kAs + R"("" as "2006")"},
      {"garbage", std::string(R"(parsing time "garbage")") + kAs + R"("garbage" as "2006")"},
      {"20x9-02-13T23:31:30Z", std::string(R"(parsing time "20x9-02-13T23:31:30Z")") + kAs +
                                   R"("20x9-02-13T23:31:30Z" as "2006")"},
      {"2009-2-13T23:31:30Z", std::string(R"(parsing time "2009-2-13T23:31:30Z")") + kAs +
                                  R"("2-13T23:31:30Z" as "01")"},
      {"2009/02/13T23:31:30Z", std::string(R"(parsing time "2009/02/13T23:31:30Z")") + kAs +
                                   R"("/02/13T23:31:30Z" as "-")"},
      {"2009-02-13", std::string(R"(parsing time "2009-02-13")") + kAs + R"("" as "T")"},
      {"2009-02-13 23:31:30Z", std::string(R"(parsing time "2009-02-13 23:31:30Z")") + kAs +
                                   R"(" 23:31:30Z" as "T")"},
      {"2009-02-13T23:31:30", std::string(R"(parsing time "2009-02-13T23:31:30")") + kAs + R"("" as "Z07:00")"},
      {"2009-02-13T23:31:30+0800", std::string(R"(parsing time "2009-02-13T23:31:30+0800")") + kAs +
                                       R"("+0800" as "Z07:00")"},
      {"2009-02-13T23:31:30 08:00", std::string(R"(parsing time "2009-02-13T23:31:30 08:00")") + kAs +
                                        R"(" 08:00" as "Z07:00")"},
      {"2009-02-13T23:31:30.Z", std::string(R"(parsing time "2009-02-13T23:31:30.Z")") + kAs +
                                    R"(".Z" as "Z07:00")"},
      {"2009-02-13T23:31Z", std::string(R"(parsing time "2009-02-13T23:31Z")") + kAs + R"("Z" as ":")"},
      {"2009-02-13T23:31:30Zjunk", R"(parsing time "2009-02-13T23:31:30Zjunk": extra text: "junk")"},
      {"2009-02-13T23:31:30+08:00 ", R"(parsing time "2009-02-13T23:31:30+08:00 ": extra text: " ")"},
      {"2009-13-01T00:00:00Z", R"(parsing time "2009-13-01T00:00:00Z": month out of range)"},
      {"2009-00-01T00:00:00Z", R"(parsing time "2009-00-01T00:00:00Z": month out of range)"},
      {"2023-02-29T00:00:00Z", R"(parsing time "2023-02-29T00:00:00Z": day out of range)"},
      {"2009-04-31T00:00:00Z", R"(parsing time "2009-04-31T00:00:00Z": day out of range)"},
      {"2009-04-00T00:00:00Z", R"(parsing time "2009-04-00T00:00:00Z": day out of range)"},
      {"2009-02-13T24:00:00Z", R"(parsing time "2009-02-13T24:00:00Z": hour out of range)"},
      {"2009-02-13T23:60:00Z", R"(parsing time "2009-02-13T23:60:00Z": minute out of range)"},
      {"2009-02-13T23:31:60Z", R"(parsing time "2009-02-13T23:31:60Z": second out of range)"},
      {"2009-02-13T23:31:30+25:00", R"(parsing time "2009-02-13T23:31:30+25:00": time zone offset hour out of range)"},
      {"2009-02-13T23:31:30+01:61",
       R"(parsing time "2009-02-13T23:31:30+01:61": time zone offset minute out of range)"},
      {"\xff", std::string(R"(parsing time "\xff")") + kAs + R"("\xff" as "2006")"},
  };
  for (const auto& c : cases) {
    const auto r = parse_rfc3339(c.in);
    // Dereferencing the result in the message is sound because the message is built only when
    // parsing succeeded against expectation.
    ASSERT_FALSE(r.has_value()) << c.in << " parsed as " << unix_ns(*r);
    EXPECT_EQ(r.error().text(), c.want) << c.in;
  }
}

TEST(TextTime, Rfc3339OutsideTheTimeRangeIsAnError) {
  // These are well-formed dates whose instants do not fit a 64-bit nanosecond count. Two of them
  // miss the limits by a single nanosecond. 0001-01-01T00:00:01Z shows that only the exact zero
  // time is mapped specially, not its neighbours.
  for (const char* in : {"1500-01-01T00:00:00Z", "0001-01-01T00:00:01Z", "9999-12-31T23:59:59Z",
                         "2262-04-11T23:47:16.854775808Z", "1677-09-21T00:12:43.145224191Z"}) {
    const auto r = parse_rfc3339(in);
    ASSERT_FALSE(r.has_value()) << in;
    // Only the word is pinned down, so the rest of the message may change without breaking this
    // test.
    EXPECT_NE(r.error().text().find("range"), std::string::npos) << r.error().text();
  }
}

// Text survives the trip only in the form the formatter itself would choose: the local zone's
// offset and no trailing zeros in the fraction. The inputs in both loops are written that way.
TEST(TextTime, Rfc3339RoundTrips) {
  {
    zuvo::testing::ScopedTimeZone tz("UTC");
    for (const char* s : {"2009-02-13T23:31:30Z", "2009-02-13T23:31:30.123456789Z", "2009-02-13T23:31:30.5Z",
                          "2026-01-15T10:00:00.00012Z", "1969-12-31T23:59:59.999999999Z", "0001-01-01T00:00:00Z"}) {
      const auto r = parse_rfc3339(s);
      ASSERT_TRUE(r.has_value()) << s;
      EXPECT_EQ(format_rfc3339_nano(*r), s);
    }
  }
  // The UTC half above has finished by now and does not depend on zone data.
  REQUIRE_ZONE("Asia/Shanghai");
  zuvo::testing::ScopedTimeZone tz("Asia/Shanghai");
  // The zero time comes back with Z even in this zone, while the other strings need +08:00.
  for (const char* s : {"2009-02-14T07:31:30+08:00", "2009-02-14T07:31:30.000000001+08:00",
                        "2024-12-31T23:59:59.9+08:00", "0001-01-01T00:00:00Z"}) {
    const auto r = parse_rfc3339(s);
    ASSERT_TRUE(r.has_value()) << s;
    EXPECT_EQ(format_rfc3339_nano(*r), s);
  }
  // Other offsets come back in the local zone.
  const auto ny = parse_rfc3339("2009-02-13T18:31:30.25-05:00");
  ASSERT_TRUE(ny.has_value());
  // The input is 23:31:30.25 in UTC, so with eight hours added it prints as the next day. The
  // original -05:00 is not remembered by the parsed value.
  EXPECT_EQ(format_rfc3339_nano(*ny), "2009-02-14T07:31:30.25+08:00");
  // Formatting at the second truncates, never rounds.
  EXPECT_EQ(format_rfc3339(unix_time(1'234'567'890, 999'999'999)), "2009-02-14T07:31:30+08:00");
}

// ---- local calendar helpers -------------------------------------------------------------------

TEST(TextLocal, CalendarInShanghai) {
  REQUIRE_ZONE("Asia/Shanghai");
  zuvo::testing::ScopedTimeZone tz("Asia/Shanghai");
  // The extra parentheses keep the preprocessor from splitting the braces at their commas into
  // several macro arguments.
  EXPECT_EQ(local_date(kFriday), (LocalDate{2009, 2, 14}));
  const LocalClock clock = local_clock(kFriday);
  EXPECT_EQ(clock.hour, 7);
  EXPECT_EQ(clock.minute, 31);
  EXPECT_EQ(clock.second, 30);
  EXPECT_EQ(clock.weekday, 6);  // Saturday
  // Local midnight on the 14th is 16:00 UTC on the 13th. Cutting the UTC time to a whole day would
  // give a different instant.
  EXPECT_EQ(unix_ns(local_midnight(kFriday)), unix_ns(utc(2009, 2, 13, 16)));
  // An instant that is already midnight maps to itself, and the next line shows that one second
  // earlier belongs to the previous day.
  EXPECT_EQ(unix_ns(local_midnight(utc(2009, 2, 13, 16))), unix_ns(utc(2009, 2, 13, 16)));
  EXPECT_EQ(unix_ns(local_midnight(utc(2009, 2, 13, 15, 59, 59))), unix_ns(utc(2009, 2, 12, 16)));
  EXPECT_EQ(unix_ns(make_local_time(2009, 2, 14, 7, 31, 30)), unix_ns(unix_time(1'234'567'890)));
  // mktime normalises out-of-range fields.
  EXPECT_EQ(unix_ns(make_local_time(2009, 1, 32, 0, 0, 0)), unix_ns(utc(2009, 1, 31, 16)));
  // February 2024 has 29 days, so day 30 rolls over to 1 March, whose local midnight is 16:00 UTC
  // on 29 February.
  EXPECT_EQ(unix_ns(make_local_time(2024, 2, 30, 0, 0, 0)), unix_ns(utc(2024, 2, 29, 16)));
  // Hour 24 on the last day of the year and, on the next line, month 13 both roll over to midnight
  // on 1 January 2025. Months are therefore counted from 1 here, unlike the zero-based month in
  // the C tm structure.
  EXPECT_EQ(unix_ns(make_local_time(2024, 12, 31, 24, 0, 0)), unix_ns(utc(2024, 12, 31, 16)));
  EXPECT_EQ(unix_ns(make_local_time(2024, 13, 1, 0, 0, 0)), unix_ns(utc(2024, 12, 31, 16)));
  // The two instants are one minute apart but straddle the local new year. The later date has the
  // smaller month and day, so the ordering must compare the year first.
  EXPECT_LT(local_date(utc(2024, 12, 31, 15, 59)), local_date(utc(2024, 12, 31, 16)));
}

TEST(TextLocal, CalendarInUtc) {
  // Repeats the calendar checks with a zero offset, where local and UTC fields have to agree.
  zuvo::testing::ScopedTimeZone tz("UTC");
  EXPECT_EQ(local_date(kFriday), (LocalDate{2009, 2, 13}));
  const LocalClock clock = local_clock(kFriday);
  EXPECT_EQ(clock.hour, 23);
  EXPECT_EQ(clock.weekday, 5);  // Friday
  EXPECT_EQ(unix_ns(local_midnight(kFriday)), unix_ns(utc(2009, 2, 13)));
  EXPECT_EQ(unix_ns(make_local_time(2009, 2, 13, 23, 31, 30)), unix_ns(unix_time(1'234'567'890)));
  // Before 1970 too.
  EXPECT_EQ(local_date(Time{std::chrono::nanoseconds{-1}}), (LocalDate{1969, 12, 31}));
  // One nanosecond before 1970 belongs to 31 December 1969, so midnight has to be found by
  // rounding down, a full day before the epoch.
  EXPECT_EQ(unix_ns(local_midnight(Time{std::chrono::nanoseconds{-1}})), unix_ns(utc(1969, 12, 31)));
}

TEST(TextLocal, MidnightAcrossDaylightSavingChanges) {
  // Midnight needs the offset in force at midnight, not the one at the given instant. At 16:00 UTC
  // on 10 March the offset is already -4 hours, which would place midnight at 04:00 UTC; the right
  // answer is 05:00 UTC, because the day began at -5 hours.
  REQUIRE_ZONE("America/New_York");
  zuvo::testing::ScopedTimeZone tz("America/New_York");
  // 2024-03-10: clocks jump from 02:00 EST to 03:00 EDT; midnight was still EST.
  EXPECT_EQ(unix_ns(local_midnight(utc(2024, 3, 10, 16))), unix_ns(utc(2024, 3, 10, 5)));
  // 2024-11-03: clocks fall back from 02:00 EDT to 01:00 EST; midnight was EDT.
  EXPECT_EQ(unix_ns(local_midnight(utc(2024, 11, 3, 17))), unix_ns(utc(2024, 11, 3, 4)));
  // The caller passes no daylight-saving hint, so the function must work it out from the date:
  // 08:00 in July and 07:00 in January both come out as 12:00 UTC.
  EXPECT_EQ(unix_ns(make_local_time(2024, 7, 1, 8, 0, 0)), unix_ns(utc(2024, 7, 1, 12)));
  EXPECT_EQ(unix_ns(make_local_time(2024, 1, 1, 7, 0, 0)), unix_ns(utc(2024, 1, 1, 12)));
  EXPECT_EQ(local_clock(utc(2024, 7, 1, 12)).hour, 8);
}

// ---- UTF-8 ------------------------------------------------------------------------------------

TEST(TextUtf8, DecodeRuneLikeGo) {
  // An invalid sequence decodes as U+FFFD with size 1, so a caller steps over one byte and tries
  // again at the next. A genuine U+FFFD has size 3, which makes the size the only way to tell the
  // two apart.
  struct Case {
    // The NUL row is built with a count and a character, because converting a literal that starts
    // with NUL would give an empty string.
    std::string in;
    // The valid rows sit at the edges of the encoded lengths: 0x7F and 0x80, 0x7FF and 0x800,
    // 0xFFFF and 0x10000. 0xD7FF and 0xE000 enclose the surrogate gap.
    char32_t value;
    std::size_t size;
  } cases[] = {
      {"a", U'a', 1},
      {std::string(1, '\0'), 0, 1},
      {"\x7f", 0x7F, 1},
      {"\xc2\x80", 0x80, 2},
      {"\xc2\xb5", 0xB5, 2},
      {"\xdf\xbf", 0x7FF, 2},
      {"\xe0\xa0\x80", 0x800, 3},
      {"\xe4\xb8\xad", 0x4E2D, 3},
      {"\xed\x9f\xbf", 0xD7FF, 3},
      {"\xee\x80\x80", 0xE000, 3},
      {"\xef\xbf\xbd", 0xFFFD, 3},  // a real U+FFFD
      {"\xef\xbf\xbf", 0xFFFF, 3},
      {"\xf0\x90\x80\x80", 0x10000, 4},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      // Invalid: lone continuation bytes, overlong forms, surrogates, above U+10FFFF, cut short.
      {"\x80", 0xFFFD, 1},
      {"\xbf", 0xFFFD, 1},
      {"\xc0\x80", 0xFFFD, 1},
      {"\xc1\xbf", 0xFFFD, 1},
      {"\xe0\x80\x80", 0xFFFD, 1},
      {"\xe0\x9f\xbf", 0xFFFD, 1},
      {"\xed\xa0\x80", 0xFFFD, 1},
      {"\xed\xbf\xbf", 0xFFFD, 1},
      {"\xf0\x80\x80\x80", 0xFFFD, 1},
      {"\xf0\x8f\xbf\xbf", 0xFFFD, 1},
      {"\xf4\x90\x80\x80", 0xFFFD, 1},
      {"\xf5\x80\x80\x80", 0xFFFD, 1},
      {"\xff", 0xFFFD, 1},
      {"\xc2", 0xFFFD, 1},
      {"\xc2" "a", 0xFFFD, 1},
      {"\xe4\xb8", 0xFFFD, 1},
      {"\xe4\xb8" "a", 0xFFFD, 1},
      {"\xf0\x9f\x98", 0xFFFD, 1},
  };
  for (const auto& c : cases) {
    const Rune r = decode_rune(c.in, 0);
    // Both sides are cast to plain integers so that a failure prints code point numbers. The input
    // is labelled in quoted form because it may not be valid text.
    EXPECT_EQ(static_cast<std::uint32_t>(r.value), static_cast<std::uint32_t>(c.value)) << go_quote(c.in);
    EXPECT_EQ(r.size, c.size) << go_quote(c.in);
  }
  // At an offset, and at or past the end.
  EXPECT_EQ(decode_rune("a\xe4\xb8\xad", 1).value, U'\u4E2D');
  // Size 0 marks the end of the input, as opposed to size 1 for a bad byte. A loop that advances
  // by the size has to stop here or it would never move on.
  EXPECT_EQ(decode_rune("ab", 2).size, 0u);
  EXPECT_EQ(decode_rune("ab", 2).value, U'\uFFFD');
  EXPECT_EQ(decode_rune("", 0).size, 0u);
}

// Surrogates and values above 0x10FFFF cannot be encoded, so the bytes of U+FFFD are appended in
// their place and the output stays valid UTF-8.
TEST(TextUtf8, AppendRune) {
  struct Case {
    char32_t r;
    std::string want;
  } cases[] = {
      {U'A', "A"},           {0xB5, "\xc2\xb5"},       {0x4E2D, "\xe4\xb8\xad"},     {0x1F600, "\xf0\x9f\x98\x80"},
      {0xD800, "\xef\xbf\xbd"}, {0xDFFF, "\xef\xbf\xbd"}, {0x110000, "\xef\xbf\xbd"}, {0x10FFFF, "\xf4\x8f\xbf\xbf"},
  };
  for (const auto& c : cases) {
    // Starting from a non-empty string shows that the function adds to its argument and does not
    // overwrite it.
    std::string out = "x";
    append_rune(out, c.r);
    EXPECT_EQ(out, "x" + c.want) << static_cast<std::uint32_t>(c.r);
  }
}

// Repair replaces bad bytes one for one, not one per run, so a character cut to two bytes becomes
// two replacements. Counting follows the same rule: \xe4\xbd\xa0\xe5\xa5 is one good character and
// two stray bytes, making three.
TEST(TextUtf8, ValidityRepairAndCount) {
  struct Case {
    std::string in;
    bool valid;
    std::string repaired;
    std::size_t runes;
  } cases[] = {
      {"", true, "", 0},
      {"hello", true, "hello", 5},
      {"h\u00e9llo", true, "h\u00e9llo", 5},
      {"\u4e2d\u6587", true, "\u4e2d\u6587", 2},
      {"\U0001F600!", true, "\U0001F600!", 2},
      {"\uFFFD", true, "\uFFFD", 1},
      {"a\xff" "b", false, "a\uFFFD" "b", 3},
      {"\xe4\xb8", false, "\uFFFD\uFFFD", 2},              // each byte of a cut character
      {"\xe4\xbd\xa0\xe5\xa5", false, "\u4f60\uFFFD\uFFFD", 3},
      {"\xed\xa0\x80", false, "\uFFFD\uFFFD\uFFFD", 3},    // a surrogate
      {"\xc0\xaf", false, "\uFFFD\uFFFD", 2},              // an overlong '/'
      {"\xf4\x90\x80\x80", false, "\uFFFD\uFFFD\uFFFD\uFFFD", 4},
      {"\x80\x80x", false, "\uFFFD\uFFFDx", 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_utf8(c.in), c.valid) << go_quote(c.in);
    EXPECT_EQ(to_valid_utf8(c.in), c.repaired) << go_quote(c.in);
    EXPECT_EQ(rune_count(c.in), c.runes) << go_quote(c.in);
    // Whatever went in, the repaired text must itself pass the validity check.
    EXPECT_TRUE(valid_utf8(to_valid_utf8(c.in)));
  }
}

// ---- cuts -------------------------------------------------------------------------------------

TEST(TextCut, Bytes) {
  // The limit counts bytes and may fall inside a character: four bytes of two three-byte
  // characters keep the first and one byte of the second. The dots are added only when something
  // was removed and do not count toward the limit, so hello cut at 3 becomes six bytes long.
  struct Case {
    std::string in;
    std::size_t n;
    std::string cut;
    std::string truncated;
  } cases[] = {
      {"hello", 3, "hel", "hel..."},
      {"hello", 5, "hello", "hello"},
      {"hello", 9, "hello", "hello"},
      {"hello", 0, "", "..."},
      {"", 0, "", ""},
      {"", 3, "", ""},
      {"\u4e2d\u6587", 4, "\xe4\xb8\xad\xe6", "\xe4\xb8\xad\xe6..."},  // splits a character
      {"\u4e2d\u6587", 6, "\u4e2d\u6587", "\u4e2d\u6587"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cut_bytes(c.in, c.n), c.cut) << c.in << " " << c.n;
    EXPECT_EQ(truncate_bytes(c.in, c.n), c.truncated) << c.in << " " << c.n;
  }
}

// Here the limit counts decoded characters, so two CJK characters keep six bytes. A bad byte
// counts as one character and is passed through unrepaired. A limit at or beyond the length
// returns the input without dots.
TEST(TextCut, Runes) {
  struct Case {
    std::string in;
    std::size_t n;
    std::string cut;
    std::string truncated;
  } cases[] = {
      {"hello", 3, "hel", "hel..."},
      {"hello", 5, "hello", "hello"},
      {"hello", 0, "", "..."},
      {"", 0, "", ""},
      {"\u4e2d\u6587\u5b57", 2, "\u4e2d\u6587", "\u4e2d\u6587..."},
      {"\u4e2d\u6587", 2, "\u4e2d\u6587", "\u4e2d\u6587"},
      {"\u4e2d\u6587", 7, "\u4e2d\u6587", "\u4e2d\u6587"},
      {"h\u00e9llo", 2, "h\u00e9", "h\u00e9..."},
      {"\U0001F600\U0001F600\U0001F600", 1, "\U0001F600", "\U0001F600..."},
      {"a\xff" "bc", 2, "a\xff", "a\xff..."},  // an invalid byte is one character, kept as is
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cut_runes(c.in, c.n), c.cut) << c.in << " " << c.n;
    EXPECT_EQ(truncate_runes(c.in, c.n), c.truncated) << c.in << " " << c.n;
  }
}

// ---- Go's strings package ---------------------------------------------------------------------

TEST(TextStrings, IsSpaceIsUnicodeIsSpace) {
  // White space reaches well beyond ASCII, so a test on single bytes would miss most of these.
  for (const char32_t r : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000',
                           U'\u2005', U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(is_space(r)) << static_cast<std::uint32_t>(r);
  }
  // Near misses that must stay non-space: the control characters 0x1C to 0x1F, zero-width
  // characters, the soft hyphen, and U+3001, which directly follows the ideographic space region.
  for (const char32_t r : {U'a', U'\0', U'\x1c', U'\x1f', U'\u0084', U'\u180E', U'\u200B', U'\u2060', U'\uFEFF',
                           U'\u00AD', U'_', U'\u3001'}) {
    EXPECT_FALSE(is_space(r)) << static_cast<std::uint32_t>(r);
  }
}

// Trimming works on whole decoded characters from both ends and stops at the first one that is not
// a space, so the inner gap in a  b survives. An invalid byte also stops it, although it may
// resemble part of a multi-byte space.
TEST(TextStrings, TrimSpace) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\n hi \r\n", "hi"},
      {"a b", "a b"},
      {"  a  b  ", "a  b"},
      {"\u3000\u4f60\u597d\u3000", "\u4f60\u597d"},
      {"\u00a0x\u2003", "x"},
      {"\u0085x\u205f\u2029", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
      {" \xff ", "\xff"},
      {"\xe3\x80 x", "\xe3\x80 x"},  // a cut ideographic space is not a space
      {"\v\f", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_space(c.in), c.want) << go_quote(c.in);
  }
}

// Runs of white space act as one separator and those at the ends vanish, so no empty pieces
// appear. Splitting on a fixed separator, tested next, does keep empty pieces.
TEST(TextStrings, Fields) {
  using V = std::vector<std::string>;
  struct Case {
    std::string in;
    V want;
  } cases[] = {
      {"", {}},
      {"   ", {}},
      {"  a b\tc\n", {"a", "b", "c"}},
      {"abc", {"abc"}},
      {"a\u3000b\u00a0c\u2028d", {"a", "b", "c", "d"}},
      {"\u4e2d \u6587", {"\u4e2d", "\u6587"}},
      {"a\u200bb", {"a\u200bb"}},
      {"x\xff y", {"x\xff", "y"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fields(c.in), c.want) << go_quote(c.in);
  }
}

TEST(TextStrings, SplitAndJoin) {
  using V = std::vector<std::string>;
  // With a non-empty separator, n matches give n + 1 pieces, empty ones included, so an empty
  // input gives one empty piece. Matches are taken from the left: a--b---c leaves the third dash
  // with the last piece. An empty separator cuts between characters instead, and then an empty
  // input gives no pieces.
  struct Case {
    std::string in;
    std::string sep;
    V want;
  } cases[] = {
      {"a,b,c", ",", {"a", "b", "c"}},
      {"a,b,", ",", {"a", "b", ""}},
      {",", ",", {"", ""}},
      {"", ",", {""}},
      {"abc", ",", {"abc"}},
      {"a--b---c", "--", {"a", "b", "-c"}},
      {"abc", "abc", {"", ""}},
      {"abc", "", {"a", "b", "c"}},
      {"", "", {}},
      {"\u4e2d\u6587", "", {"\u4e2d", "\u6587"}},
      {"a\xff" "b", "", {"a", "\xff", "b"}},
      {"\u4e2d\uff0c\u6587", "\uff0c", {"\u4e2d", "\u6587"}},
  };
  for (const auto& c : cases) {
    const V got = split(c.in, c.sep);
    EXPECT_EQ(got, c.want) << go_quote(c.in) << " by " << go_quote(c.sep);
    // Joining puts back the n separators that splitting removed from between n + 1 pieces, so the
    // input must reappear byte for byte. The check covers the rows that have a real separator.
    if (!c.sep.empty()) {
      EXPECT_EQ(join(got, c.sep), c.in);
    }
  }
  // Separators go only between elements, so an empty list gives nothing and a single element
  // stands alone. Two empty elements still yield one separator.
  EXPECT_EQ(join({}, ","), "");
  EXPECT_EQ(join({"a"}, ","), "a");
  EXPECT_EQ(join({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(join({"", ""}, "-"), "-");
}

// Mapping goes one character to one character, but the byte length can change: U+0130 takes two
// bytes and its lower case i takes one, so the result cannot simply be written over the input. It
// is not reversible either: both forms of small sigma rise to the same capital, which lowers to
// only one of them.
TEST(TextStrings, CaseMapping) {
  struct Case {
    std::string in;
    std::string lower;
    std::string upper;
  } cases[] = {
      {"", "", ""},
      {"Hello, World 123", "hello, world 123", "HELLO, WORLD 123"},
      {"\u00c0\u00c9\u00ce\u00d5\u00dc\u00d7", "\u00e0\u00e9\u00ee\u00f5\u00fc\u00d7", "\u00c0\u00c9\u00ce\u00d5\u00dc\u00d7"},
      {"\u00ff", "\u00ff", "\u0178"},                        // ÿ → Ÿ (Latin Extended-A)
      {"\u00df", "\u00df", "\u00df"},                        // ß has no single upper case
      {"\u00b5", "\u00b5", "\u039c"},                        // micro sign → Greek capital mu
      {"\u0100\u0101\u0139\u013a\u017d\u017e", "\u0101\u0101\u013a\u013a\u017e\u017e",
       "\u0100\u0100\u0139\u0139\u017d\u017d"},
      {"\u0130", "i", "\u0130"},                             // İ
      {"\u0131", "\u0131", "I"},                             // ı
      {"\u017f", "\u017f", "S"},                             // long s
      {"\u01c5", "\u01c6", "\u01c4"},                        // the title-case digraph ǅ
      {"n\u01ce", "n\u01ce", "N\u01cd"},                     // pinyin ǎ
      {"Vi\u1ec7t", "vi\u1ec7t", "VI\u1ec6T"},               // Vietnamese ệ
      {"\u0391\u0392\u0393 \u03a3\u03c2", "\u03b1\u03b2\u03b3 \u03c3\u03c2", "\u0391\u0392\u0393 \u03a3\u03a3"},
      {"\u0386\u03ac", "\u03ac\u03ac", "\u0386\u0386"},
      {"\u041f\u0440\u0438\u0432\u0435\u0442 \u0401\u0451", "\u043f\u0440\u0438\u0432\u0435\u0442 \u0451\u0451",
       "\u041f\u0420\u0418\u0412\u0415\u0422 \u0401\u0401"},
      {"\u0462\u0463\u04c1\u04c2", "\u0463\u0463\u04c2\u04c2", "\u0462\u0462\u04c1\u04c1"},
      {"\uff21\uff42", "\uff41\uff42", "\uff21\uff22"},        // fullwidth Latin
      {"\u212a", "k", "\u212a"},                             // Kelvin sign
      {"\u10d0", "\u10d0", "\u1c90"},                        // Georgian (Unicode 11)
      {"\u4e2d\u6587\u3042\u30a2\ud55c", "\u4e2d\u6587\u3042\u30a2\ud55c", "\u4e2d\u6587\u3042\u30a2\ud55c"},
      {"\U0001F600", "\U0001F600", "\U0001F600"},
      {"\U00010400", "\U00010428", "\U00010400"},            // Deseret
      {"A\xff" "b", "a\uFFFD" "b", "A\uFFFD" "B"},           // invalid bytes become U+FFFD, as in Go
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_lower(c.in), c.lower) << go_quote(c.in);
    EXPECT_EQ(to_upper(c.in), c.upper) << go_quote(c.in);
  }
}

// Two strings match when their characters agree under simple case folding, one by one. Comparing
// lower-cased copies would not be enough: the micro sign lowers to itself while U+039C lowers to
// U+03BC, yet the pair must match. It would also be wrong for U+0130, which lowers to i but must
// not equal it.
TEST(TextStrings, EqualFold) {
  struct Case {
    // Equal strings may differ in byte length, since U+017F takes two bytes and matches a one-byte
    // s. A shortcut that compares sizes first would reject such pairs.
    std::string a, b;
    bool want;
  } cases[] = {
      {"", "", true},
      {"Go", "GO", true},
      {"Go", "Goo", false},
      {"abc", "abd", false},
      {"@", "`", false},  // not letters, though they differ by 0x20
      {"\u00c9t\u00e9", "\u00c9T\u00c9", true},
      {"stra\u00dfe", "STRASSE", false},  // simple folding only
      {"\u00df", "\u1e9e", true},
      {"\u017f", "s", true},
      {"\u017f", "S", true},
      {"\u212a", "k", true},
      {"\u212a", "K", true},
      {"\u00b5", "\u03bc", true},
      {"\u00b5", "\u039c", true},
      {"\u03c3", "\u03c2", true},
      {"\u03a3", "\u03c2", true},
      {"\u03b8", "\u03d1", true},
      {"\u0130", "i", false},
      {"\u0130", "I", false},
      {"\u0131", "I", false},
      {"\u0131", "i", false},
      {"\u01c4", "\u01c5", true},
      {"\u01c5", "\u01c6", true},
      {"\u041f\u0440\u0438\u0432\u0435\u0442", "\u043f\u0420\u0418\u0412\u0415\u0422", true},
      {"\uff41", "\uff21", true},
      {"\u4e2d", "\u4e2d", true},
      {"\u4e2d", "\u6587", false},
      {"\xff", "\xfe", true},       // both decode as U+FFFD, as in Go
      {"\xff", "\uFFFD", true},
      {"a", "a\xff", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equal_fold(c.a, c.b), c.want) << go_quote(c.a) << " " << go_quote(c.b);
    // Swapping the arguments must not change the answer.
    EXPECT_EQ(equal_fold(c.b, c.a), c.want) << go_quote(c.b) << " " << go_quote(c.a);
  }
}

TEST(TextStrings, ContainsAndContainsFold) {
  EXPECT_TRUE(contains("hello", "ell"));
  // An empty needle is found in any of these strings, the empty one included.
  EXPECT_TRUE(contains("hello", ""));
  EXPECT_TRUE(contains("", ""));
  EXPECT_FALSE(contains("", "a"));
  EXPECT_FALSE(contains("hello", "Ell"));
  struct Case {
    std::string s, sub;
    bool want;
  } cases[] = {
      {"Hello World", "WORLD", true},
      {"Hello World", "world!", false},
      {"abc", "", true},
      {"", "", true},
      {"", "a", false},
      {"\u041f\u0440\u0438\u0432\u0435\u0442 \u043c\u0438\u0440", "\u041c\u0418\u0420", true},
      {"\u017ftop", "STOP", true},
      {"Stra\u00dfe", "SS", false},
      {"\u4f60\u597d World", "\u597d w", true},
      {"\u0130", "i", false},  // İ folds only to itself
      {"I\u0307", "i", true},
      {"CAF\u00c9", "caf\u00e9", true},
      {"x\xff", "\xfe", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(contains_fold(c.s, c.sub), c.want) << go_quote(c.s) << " " << go_quote(c.sub);
  }
}

// Matches are taken from the left and do not overlap, so aaa with aa replaced leaves one a behind.
// Searching resumes after the consumed input, never inside the inserted text: the replacement
// [ana] contains the pattern itself and must not be matched again.
TEST(TextStrings, ReplaceAll) {
  struct Case {
    // An empty pattern matches before each character and once at the end, giving n + 1 insertions
    // for n characters: ab becomes -a-b-. Multi-byte characters are not split by this, and a bad
    // byte counts as one character.
    std::string s, from, to, want;
  } cases[] = {
      {"aaa", "a", "b", "bbb"},
      {"aaaa", "aa", "b", "bb"},
      {"aaa", "aa", "b", "ba"},
      {"abc", "x", "y", "abc"},
      {"a.b.c", ".", "", "abc"},
      {"", "a", "b", ""},
      {"ab", "", "-", "-a-b-"},
      {"", "", "-", "-"},
      {"\u4e2d\u6587", "", "|", "|\u4e2d|\u6587|"},
      {"a\xff", "", ".", ".a.\xff."},
      {"\u4e2d\u6587\u4e2d", "\u4e2d", "zh", "zh\u6587zh"},
      {"banana", "ana", "[ana]", "b[ana]na"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(replace_all(c.s, c.from, c.to), c.want) << go_quote(c.s) << " " << go_quote(c.from);
  }
}

TEST(TextStrings, Cjk) {
  // Ideographs, kana and Hangul all count, including half-width kana and ideographs beyond U+FFFF.
  // Several values are the first or last of their block, such as U+3400, U+4DBF and U+9FFF.
  for (const char32_t r : {U'\u4e2d', U'\u9fff', U'\u3400', U'\u4dbf', U'\uf900', U'\ufa6d', U'\U00020000',
                           U'\U0002a6d6', U'\U00030000', U'\u3042', U'\u3093', U'\u30a2', U'\u30f3', U'\u30fc',
                           U'\u31f0', U'\uff71', U'\uac00', U'\ud55c', U'\ud7a3', U'\u1100', U'\u3131'}) {
    EXPECT_TRUE(is_cjk(r)) << std::hex << static_cast<std::uint32_t>(r);
  }
  // Shared punctuation, fullwidth Latin and radicals do not count, nor do U+3005 and U+3007,
  // although both occur within Chinese or Japanese text. Widening a range to a whole block would
  // break these.
  for (const char32_t r : {U'a', U'Z', U'\u00e9', U'\u0416', U'\u3000', U'\u3001', U'\u3002', U'\u3005', U'\u3007',
                           U'\u300c', U'\u303f', U'\uff01', U'\uff21', U'\uff0c', U'\u2e80', U'\u3105', U'\u3200',
                           U'\U0001F600', U'\u0e01'}) {
    EXPECT_FALSE(is_cjk(r)) << std::hex << static_cast<std::uint32_t>(r);
  }
  EXPECT_FALSE(has_cjk(""));
  EXPECT_FALSE(has_cjk("hello, world"));
  EXPECT_FALSE(has_cjk("\u3002\u300c\u300d\uff01"));  // punctuation only
  EXPECT_FALSE(has_cjk("caf\u00e9 \u041f\u0440\u0438\u0432\u0435\u0442 \U0001F600"));
  EXPECT_TRUE(has_cjk("hello \u4e16\u754c"));
  EXPECT_TRUE(has_cjk("\u30ab\u30bf\u30ab\u30ca"));
  EXPECT_TRUE(has_cjk("\ud55c\uad6d\uc5b4"));
  // A bad byte is stepped over and the scan goes on, so the character after it is still found. The
  // cut character on the next line decodes only to replacements, which are not CJK.
  EXPECT_TRUE(has_cjk("\xff\xe4\xb8\xad"));
  EXPECT_FALSE(has_cjk("\xe4\xb8"));
}

// ---- quoting ----------------------------------------------------------------------------------

TEST(TextQuote, MatchesStrconvQuote) {
  struct Case {
    std::string in;
    // Raw literals are used where the output must contain a backslash sequence as text, since
    // escapes are not processed inside them. Ordinary literals are used where the real character
    // must appear unescaped.
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"hello", R"("hello")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"'", R"("'")"},
      {"\a\b\f\r\n\t\v", R"("\a\b\f\r\n\t\v")"},
      {std::string(1, '\0'), R"("\x00")"},
      {"\x04", R"("\x04")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"abc\xff" "def", R"("abc\xffdef")"},
      {"\x80", R"("\x80")"},
      {"a\xe4\xb8", R"("a\xe4\xb8")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\u263a", "\"\u263a\""},
      {"\u4e2d\u6587\uff0c\u3002", "\"\u4e2d\u6587\uff0c\u3002\""},
      {"h\u00e9llo \u00e0 \u00ff \u00a9 \u00b5", "\"h\u00e9llo \u00e0 \u00ff \u00a9 \u00b5\""},
      {"\u20ac \u2122 \u2192 \u00d7", "\"\u20ac \u2122 \u2192 \u00d7\""},
      {"e\u0301", "\"e\u0301\""},                      // combining marks are printable
      {"\U0001F600\u2764\ufe0f", "\"\U0001F600\u2764\ufe0f\""},
      {"\U0001F468\u200d\U0001F469", "\"\U0001F468\\u200d\U0001F469\""},  // the joiner is a format character
      {"\uFFFD", "\"\uFFFD\""},                        // a real U+FFFD is printable
      {"\u0085", R"("\u0085")"},
      {"\u009f", R"("\u009f")"},
      {"!\u00a0!\u2000!\u3000!", R"("!\u00a0!\u2000!\u3000!")"},
      {"\u00ad", R"("\u00ad")"},
      {"\u200b\u200e\u202e", R"("\u200b\u200e\u202e")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\u2060\u2066", R"("\u2060\u2066")"},
      {"\ufeff", R"("\ufeff")"},
      {"\ue000", R"("\ue000")"},
      {"\ufffe", R"("\ufffe")"},
      {"\U0010ffff", R"("\U0010ffff")"},
      {"\U000f0000", R"("\U000f0000")"},
      {"\U000e0001", R"("\U000e0001")"},
      {"\U0001d173", R"("\U0001d173")"},
      {"\U00050000", R"("\U00050000")"},
      {"\U00020000\U0001F9E0", "\"\U00020000\U0001F9E0\""},
  };
  for (const auto& c : cases) {
    // No label is streamed here. Other tests use go_quote to label their rows, so a fault in it
    // would also distort their failure messages.
    EXPECT_EQ(go_quote(c.in), c.want);
  }
}

}  // namespace
}  // namespace zuvo
