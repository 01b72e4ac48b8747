/*
 * Checks the text forms of durations and times against fixed tables whose expected strings follow
 * Go's time package. The table tests hand each row to the function under test and name the input
 * on most failures, while the round-trip tests send one function's output through its inverse.
 * Results in local time depend on the process time zone, so tests that read it hold a
 * ScopedTimeZone while they assert. Tests that need a named zone skip when the system has no data
 * for it. Expected instants come from the small helpers at the top, which do their own arithmetic
 * and don't call the code under test.
 */
#include "base/time_text.h"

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

// The largest 64-bit nanosecond count, 2^63-1. As a duration it is a little over 2562047 hours; as
// an instant counted from 1970 it falls on 2262-04-11.
constexpr std::int64_t kMaxNs = std::numeric_limits<std::int64_t>::max();
// The magnitude is one more than kMaxNs, so negating this value overflows. Code that strips the
// sign and works on a signed magnitude fails here first, which is why the value sits in several
// tables.
constexpr std::int64_t kMinNs = std::numeric_limits<std::int64_t>::min();

// The instant y-m-d h:mi:s.ns UTC.
Time utc(int y, unsigned m, unsigned d, int h = 0, int mi = 0, int s = 0, std::int64_t ns = 0) {
  // sys_days counts days from 1970-01-01 in UTC and reads no time zone, so the expected values
  // stay the same whatever TZ a test has set.
  const std::chrono::sys_days day{std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d}};
  // The clock fields are added as plain durations, so nothing is checked or clamped. The sum has
  // to lie between 1677-09-21 and 2262-04-11 to fit 64-bit nanoseconds.
  return Time{day.time_since_epoch() + std::chrono::hours{h} + std::chrono::minutes{mi} + std::chrono::seconds{s} +
              std::chrono::nanoseconds{ns}};
}

// ns is added to the seconds, also when secs is negative, so -1 s with 999'999'999 ns means one
// nanosecond before 1970. The product must fit 64 bits, which limits secs to about 9.2 billion
// either way.
Time unix_time(std::int64_t secs, std::int64_t ns = 0) { return Time{std::chrono::nanoseconds{secs * 1'000'000'000 + ns}}; }

// Tests compare these integers instead of Time values, so a failed check prints two nanosecond
// counts that can be subtracted by hand.
std::int64_t unix_ns(Time t) { return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(); }

// Looks for the zone file itself. The C library doesn't report an unknown TZ name but quietly uses
// UTC, so without this check a machine lacking tzdata would show wrong offsets instead of a
// skipped test.
bool have_zone(const char* name) { return std::filesystem::exists(std::filesystem::path("/usr/share/zoneinfo") / name); }

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would leave the helper and the test would carry on. Assertions placed before it in a test have
// already run.
#define REQUIRE_ZONE(name) \
  if (!have_zone(name)) GTEST_SKIP() << "no tzdata for " << name

// ---- durations --------------------------------------------------------------------------------

TEST(TextDuration, FormatsLikeGo) {
  // Below one second a single unit is chosen and trailing zeros of the fraction go: 2'200'000 ns
  // is 2.2ms. From one second on, the text starts at the largest non-zero unit and keeps every
  // smaller one, so 300 s is 5m0s and 245.001 s is 4m5.001s. Hours are the largest unit, hence
  // 48h0m0s for two days.
  struct Case {
    std::int64_t ns;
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
  // A wrong row doesn't stop the loop, and the count streamed after it tells which row it was.
  for (const auto& c : cases) {
    EXPECT_EQ(format_duration(Duration{c.ns}), c.want) << c.ns;
  }
}

// The accepted form is one optional sign, then number and unit pairs that are added up. The sign
// covers the whole sum, so -2m3.4s is -123.4 s, and units may come in any order: 10.5s4m is
// 4m10.5s. A bare 0 is accepted without a unit.
TEST(TextDuration, ParsesLikeGo) {
  // Nanoseconds in a second, so a row can spell out its sum: 3h30m is 12600 * kS.
  constexpr std::int64_t kS = 1'000'000'000;
  // Whole numbers must stay in integer arithmetic: 9007199254740993 is 2^53+1, which a double
  // can't hold. Fractions are looser. 0.3333333333333333333h is expected to give exactly 20
  // minutes, although cutting the exact product would give 1199999999999 ns.
  struct Case {
    const char* in;
    // The last two rows have 21 fraction digits, more than a 64-bit integer holds, yet they parse;
    // surplus digits must not count as overflow. What remains below a nanosecond is cut:
    // 0.8301034832854775807h is 2988.3725398277 s and ends in 827 ns.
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
    // Reading the count needs a value, so a failed parse ends the test here. The streamed error()
    // is evaluated just on that failing path, where an error exists.
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().text();
    EXPECT_EQ(r->count(), c.want) << c.in;
  }
}

// Three messages are told apart. Text with no digits where a number should start, or a total that
// overflows, is an invalid duration; a number with nothing after it lacks a unit; any other text
// after a number is an unknown unit.
TEST(TextDuration, ParseErrorsReadLikeGo) {
  struct Case {
    // The unit runs up to the next digit or point, so 1s-2s reports "s-" and 1hour reports "hour".
    // Overflow rows sit just past the limit: 2562047h still fits and 2562048h doesn't.
    // 9223372036854775808ns fails as a positive value but is valid with a minus sign. Literals
    // such as "\xff" "ff" are split because a hex escape swallows every hex digit after it.
    std::string in;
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
    // The count is streamed if a bad input was accepted, so the message shows what it was taken
    // for.
    ASSERT_FALSE(r.has_value()) << c.in << " parsed as " << r->count();
    // The whole message is compared, so a change to the wording or the quoting of the error shows
    // up here.
    EXPECT_EQ(r.error().text(), c.want) << c.in;
    EXPECT_EQ(r.error().code(), Errc::kInvalidArgument) << c.in;
  }
}

TEST(TextDuration, FormatThenParseRoundTrips) {
  // The values lie on both sides of the points where the format changes unit: 999 and 1'000 ns,
  // 999'999'999 and 1'000'000'000 ns, just under and exactly one minute and one hour. The two
  // extremes check that neither direction overflows.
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
  // Only format then parse is lossless. The other way round, 1.5h would come back as 1h30m0s, the
  // same duration in different text.
  for (const std::int64_t ns : values) {
    const std::string text = format_duration(Duration{ns});
    const auto back = parse_duration(text);
    // The formatter writes microseconds with U+00B5, so the 1'234 ns row passes only if the parser
    // accepts that character as well as a plain u.
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error().text();
    EXPECT_EQ(back->count(), ns) << text;
  }
}

// ---- time stamps ------------------------------------------------------------------------------

// 2009-02-13T23:31:30.123456789Z, a Friday, day 44 of the year.
const Time kFriday = unix_time(1'234'567'890, 123'456'789);

// A layout is an example: each part of Go's reference time, Mon Jan 2 15:04:05 MST 2006, stands
// for the same part of the real time, and other text is copied through.
TEST(TextTime, FormatsGoLayoutsInUtc) {
  struct Case {
    // Close spellings differ: 002 is the day of the year padded with zeros and __2 the same padded
    // with spaces, so day 44 prints as 044 and " 44". In _2006 the underscore is literal and 2006
    // the year, not _2 followed by 006. Fractions are cut, not rounded.
    const char* layout;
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
    // The final true asks for UTC, so this table needs no ScopedTimeZone.
    EXPECT_EQ(format_time(kFriday, c.layout, true), c.want) << c.layout;
  }
}

// Nines drop trailing zeros, and the point as well if no digit is left; zeros keep their full
// width. A tenth of a second is therefore .1 in one form and .100000 in the other.
TEST(TextTime, FractionElementsTrimOrKeepZeros) {
  const Time tenth = unix_time(1'234'567'890, 100'000'000);
  const Time whole = unix_time(1'234'567'890);
  EXPECT_EQ(format_time(tenth, "05.999999999", true), "30.1");
  EXPECT_EQ(format_time(tenth, "05.000000", true), "30.100000");
  EXPECT_EQ(format_time(whole, "05.999", true), "30");
  EXPECT_EQ(format_time(whole, "05.000", true), "30.000");
  EXPECT_EQ(format_time(unix_time(1'234'567'890, 1), "05.999999999", true), "30.000000001");
  // Two places of 0.000000001 are 00, which trims to nothing, so the point must go too.
  EXPECT_EQ(format_time(unix_time(1'234'567'890, 1), "05.99", true), "30");
}

// The hour is taken modulo 12 and 0 is shown as 12, so 00:05 is 12:05 AM and 13:05 is 1:05 PM. The
// case of PM in the layout sets the case of the output.
TEST(TextTime, MidnightAndNoonOnTheTwelveHourClock) {
  EXPECT_EQ(format_time(utc(2024, 5, 1, 0, 5), "3:04 PM", true), "12:05 AM");
  EXPECT_EQ(format_time(utc(2024, 5, 1, 12, 5), "03:04 pm", true), "12:05 pm");
  EXPECT_EQ(format_time(utc(2024, 5, 1, 13, 5), "3:04 PM", true), "1:05 PM");
}

// Time{} prints as the first instant of year 1, which lies far outside the range of 64-bit
// nanoseconds around 1970. It is thus a special value that the formatters must recognise before
// any calendar arithmetic.
TEST(TextTime, ZeroTimeIsGosZeroTimeInAnyZone) {
  // In POSIX TZ strings the sign is reversed, so CST-8 is eight hours ahead of UTC. Were the zone
  // applied, the hour would come out as 08 with a +08:00 offset.
  zuvo::testing::ScopedTimeZone tz("CST-8");
  EXPECT_EQ(format_rfc3339(Time{}), "0001-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339_nano(Time{}), "0001-01-01T00:00:00Z");
  // UTC was not requested here, yet the zone name is still UTC. The two blanks before the 1 come
  // from _2, which pads to two places.
  EXPECT_EQ(format_time(Time{}, "Mon Jan _2 15:04:05 MST 2006"), "Mon Jan  1 00:00:00 UTC 0001");
  EXPECT_EQ(format_time(Time{}, "2006-01-02 15:04:05 -0700", true), "0001-01-01 00:00:00 +0000");
}

TEST(TextTime, Rfc3339InUtc) {
  // These formatters take no UTC flag and write local time, so the zone is fixed to get the Z
  // suffix.
  zuvo::testing::ScopedTimeZone tz("UTC");
  struct Case {
    Time t;
    const char* seconds;
    // Trailing zeros are trimmed from the fraction. For kMinNs the seconds round down to
    // -9223372037, which leaves 1'000'000'000 - 854'775'808 = 145'224'192 ns.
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
  REQUIRE_ZONE("Asia/Shanghai");
  {
    zuvo::testing::ScopedTimeZone tz("Asia/Shanghai");
    // Eight hours after 23:31:30 is 07:31:30 on the next day, so the date has to move along with
    // the hour; the weekday below moves to Saturday as well.
    EXPECT_EQ(format_rfc3339(kFriday), "2009-02-14T07:31:30+08:00");
    EXPECT_EQ(format_rfc3339_nano(kFriday), "2009-02-14T07:31:30.123456789+08:00");
    EXPECT_EQ(format_time(kFriday, "2006-01-02 15:04:05 MST -0700 Mon"), "2009-02-14 07:31:30 CST +0800 Sat");
    // utc=true ignores the zone.
    EXPECT_EQ(format_time(kFriday, "2006-01-02T15:04:05Z07:00", true), "2009-02-13T23:31:30Z");
    // Before 1901 Shanghai used local mean time, +8:05:43: the minute forms drop the seconds.
    const Time lmt = utc(1900, 1, 1);
    // The printed offset is 43 seconds short of the real one, so this text would parse back as
    // 00:00:43Z. Such old local times don't survive a round trip.
    EXPECT_EQ(format_rfc3339(lmt), "1900-01-01T08:05:43+08:05");
    EXPECT_EQ(format_time(lmt, "-07:00:00 Z070000 MST"), "+08:05:43 +080543 LMT");
  }
  {
    // The zone is changed within the same test, so an offset remembered from the Shanghai block
    // would show up here.
    zuvo::testing::ScopedTimeZone tz("UTC");
    EXPECT_EQ(format_rfc3339_nano(kFriday), "2009-02-13T23:31:30.123456789Z");
    EXPECT_EQ(format_time(kFriday, "MST -07:00"), "UTC +00:00");
  }
}

TEST(TextTime, NegativeAndHalfHourOffsets) {
  {
    zuvo::testing::ScopedTimeZone tz("<+0530>-5:30");  // POSIX form: needs no tzdata
    EXPECT_EQ(format_rfc3339(kFriday), "2009-02-14T05:01:30+05:30");
    // The -07 form has no room for minutes and shows +05 for a +05:30 offset. MST prints the
    // zone's own abbreviation, which this TZ string defines as +0530.
    EXPECT_EQ(format_time(kFriday, "-0700 -07 MST"), "+0530 +05 +0530");
  }
  // The skip stands below the first block on purpose: the half-hour checks still run on a machine
  // without tzdata.
  REQUIRE_ZONE("America/New_York");
  zuvo::testing::ScopedTimeZone tz("America/New_York");
  EXPECT_EQ(format_rfc3339(kFriday), "2009-02-13T18:31:30-05:00");
  // The offset follows the date being formatted, not the current date: 12:00 UTC is 08:00 EDT in
  // July, while the January case below uses -05:00.
  EXPECT_EQ(format_time(utc(2024, 7, 1, 12), "2006-01-02T15:04:05Z07:00 MST"), "2024-07-01T08:00:00-04:00 EDT");
  EXPECT_EQ(format_time(utc(2024, 1, 1, 12), "Z0700 -07:00:00"), "-0500 -05:00:00");
}

// Each text carries its own offset, which is subtracted to reach UTC: 07:31:30+08:00 is 23:31:30Z
// the day before. The expected values therefore hold in any local zone, and none is set.
TEST(TextTime, ParsesRfc3339) {
  struct Case {
    const char* in;
    // The tenth digit of .1234567899 is dropped, not rounded up to ...790. Year 1 is accepted at
    // exactly its first instant after the offset is applied, so 08:00:00+08:00 on that day also
    // yields Time{}.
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
    EXPECT_EQ(unix_ns(*r), unix_ns(c.want)) << c.in;
  }
}

TEST(TextTime, Rfc3339ParseErrors) {
  // The middle part shared by the syntax errors. They name the full layout, then quote the unread
  // input and the layout element that was expected there.
  constexpr const char* kAs = R"( as "2006-01-02T15:04:05Z07:00": cannot parse )";
  struct Case {
    std::string in;
    // The quoted rest starts at the element that failed, not at the bad character: 20x9 is
    // reported from the 2 because the year is read as four digits at once. Range errors give just
    // the input and the field. A point without digits is no fraction, so .Z is left for the zone
    // element to reject. The concatenated rows begin with std::string because two character
    // pointers can't be added.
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
    ASSERT_FALSE(r.has_value()) << c.in << " parsed as " << unix_ns(*r);
    EXPECT_EQ(r.error().text(), c.want) << c.in;
    EXPECT_EQ(r.error().code(), Errc::kInvalidArgument) << c.in;
  }
}

// These texts are well formed, but 64-bit nanoseconds can't hold them. The last two lie one
// nanosecond beyond either end, and 0001-01-01T00:00:01Z shows that year 1 is allowed at its zero
// instant alone.
TEST(TextTime, Rfc3339OutsideTheTimeRangeIsAnError) {
  for (const char* in : {"1500-01-01T00:00:00Z", "0001-01-01T00:00:01Z", "9999-12-31T23:59:59Z",
                         "2262-04-11T23:47:16.854775808Z", "1677-09-21T00:12:43.145224191Z"}) {
    const auto r = parse_rfc3339(in);
    ASSERT_FALSE(r.has_value()) << in;
    // Just the word "range" is required, so the rest of the message may change.
    EXPECT_NE(r.error().text().find("range"), std::string::npos) << r.error().text();
  }
}

TEST(TextTime, Rfc3339RoundTrips) {
  {
    zuvo::testing::ScopedTimeZone tz("UTC");
    // Each text is already in the form the formatter writes, with Z for UTC and no trailing zeros.
    // An equal instant spelled otherwise, such as 30.50Z, would come back as different text.
    for (const char* s : {"2009-02-13T23:31:30Z", "2009-02-13T23:31:30.123456789Z", "2009-02-13T23:31:30.5Z",
                          "2026-01-15T10:00:00.00012Z", "1969-12-31T23:59:59.999999999Z", "0001-01-01T00:00:00Z"}) {
      const auto r = parse_rfc3339(s);
      ASSERT_TRUE(r.has_value()) << s;
      EXPECT_EQ(format_rfc3339_nano(*r), s);
    }
  }
  REQUIRE_ZONE("Asia/Shanghai");
  zuvo::testing::ScopedTimeZone tz("Asia/Shanghai");
  // The zero time returns with Z although the other rows carry +08:00, since it is printed in UTC
  // in any zone.
  for (const char* s : {"2009-02-14T07:31:30+08:00", "2009-02-14T07:31:30.000000001+08:00",
                        "2024-12-31T23:59:59.9+08:00", "0001-01-01T00:00:00Z"}) {
    const auto r = parse_rfc3339(s);
    ASSERT_TRUE(r.has_value()) << s;
    EXPECT_EQ(format_rfc3339_nano(*r), s);
  }
  // Other offsets come back in the local zone.
  const auto ny = parse_rfc3339("2009-02-13T18:31:30.25-05:00");
  ASSERT_TRUE(ny.has_value());
  // 18:31:30.25 at -05:00 is 23:31:30.25 UTC, hence 07:31:30.25 the next morning in Shanghai. The
  // original offset isn't kept in the Time.
  EXPECT_EQ(format_rfc3339_nano(*ny), "2009-02-14T07:31:30.25+08:00");
  // Formatting at the second truncates, never rounds.
  EXPECT_EQ(format_rfc3339(unix_time(1'234'567'890, 999'999'999)), "2009-02-14T07:31:30+08:00");
}

// ---- local calendar helpers -------------------------------------------------------------------

TEST(TextLocal, CalendarInShanghai) {
  REQUIRE_ZONE("Asia/Shanghai");
  zuvo::testing::ScopedTimeZone tz("Asia/Shanghai");
  // The extra parentheses are needed: braces don't protect commas from the preprocessor, which
  // would otherwise split LocalDate{2009, 2, 14} into several macro arguments.
  EXPECT_EQ(local_date(kFriday), (LocalDate{2009, 2, 14}));
  const LocalClock clock = local_clock(kFriday);
  EXPECT_EQ(clock.hour, 7);
  EXPECT_EQ(clock.minute, 31);
  EXPECT_EQ(clock.second, 30);
  EXPECT_EQ(clock.weekday, 6);  // Saturday
  EXPECT_EQ(unix_ns(local_midnight(kFriday)), unix_ns(utc(2009, 2, 13, 16)));
  // An instant that is already local midnight maps to itself, and one second earlier belongs to
  // the day before.
  EXPECT_EQ(unix_ns(local_midnight(utc(2009, 2, 13, 16))), unix_ns(utc(2009, 2, 13, 16)));
  EXPECT_EQ(unix_ns(local_midnight(utc(2009, 2, 13, 15, 59, 59))), unix_ns(utc(2009, 2, 12, 16)));
  EXPECT_EQ(unix_ns(make_local_time(2009, 2, 14, 7, 31, 30)), unix_ns(unix_time(1'234'567'890)));
  // mktime normalises out-of-range fields.
  EXPECT_EQ(unix_ns(make_local_time(2009, 1, 32, 0, 0, 0)), unix_ns(utc(2009, 1, 31, 16)));
  // February 2024 has 29 days, so day 30 is 1 March, whose midnight in Shanghai is 16:00 UTC on 29
  // February.
  EXPECT_EQ(unix_ns(make_local_time(2024, 2, 30, 0, 0, 0)), unix_ns(utc(2024, 2, 29, 16)));
  EXPECT_EQ(unix_ns(make_local_time(2024, 12, 31, 24, 0, 0)), unix_ns(utc(2024, 12, 31, 16)));
  // Month 13 of 2024 and hour 24 of 31 December both mean the start of 2025, so this row and the
  // one above expect the same instant.
  EXPECT_EQ(unix_ns(make_local_time(2024, 13, 1, 0, 0, 0)), unix_ns(utc(2024, 12, 31, 16)));
  // One minute apart, these fall on 31 December 2024 and 1 January 2025 in local time. The order
  // must compare the year first, since the later date has the smaller month and day.
  EXPECT_LT(local_date(utc(2024, 12, 31, 15, 59)), local_date(utc(2024, 12, 31, 16)));
}

TEST(TextLocal, CalendarInUtc) {
  zuvo::testing::ScopedTimeZone tz("UTC");
  EXPECT_EQ(local_date(kFriday), (LocalDate{2009, 2, 13}));
  const LocalClock clock = local_clock(kFriday);
  EXPECT_EQ(clock.hour, 23);
  EXPECT_EQ(clock.weekday, 5);  // Friday
  EXPECT_EQ(unix_ns(local_midnight(kFriday)), unix_ns(utc(2009, 2, 13)));
  EXPECT_EQ(unix_ns(make_local_time(2009, 2, 13, 23, 31, 30)), unix_ns(unix_time(1'234'567'890)));
  // Before 1970 too.
  EXPECT_EQ(local_date(Time{std::chrono::nanoseconds{-1}}), (LocalDate{1969, 12, 31}));
  // One nanosecond before 1970 is still 31 December 1969. Dividing towards zero would move it to
  // second 0 and give the wrong day.
  EXPECT_EQ(unix_ns(local_midnight(Time{std::chrono::nanoseconds{-1}})), unix_ns(utc(1969, 12, 31)));
}

TEST(TextLocal, MidnightAcrossDaylightSavingChanges) {
  REQUIRE_ZONE("America/New_York");
  // Midnight can't be found by subtracting the clock reading from the instant. On 10 March 16:00
  // UTC reads 12:00, which would give 04:00 UTC, but midnight was at 05:00 because the day lost an
  // hour. In November the same shortcut misses by an hour the other way.
  zuvo::testing::ScopedTimeZone tz("America/New_York");
  // 2024-03-10: clocks jump from 02:00 EST to 03:00 EDT; midnight was still EST.
  EXPECT_EQ(unix_ns(local_midnight(utc(2024, 3, 10, 16))), unix_ns(utc(2024, 3, 10, 5)));
  // 2024-11-03: clocks fall back from 02:00 EDT to 01:00 EST; midnight was EDT.
  EXPECT_EQ(unix_ns(local_midnight(utc(2024, 11, 3, 17))), unix_ns(utc(2024, 11, 3, 4)));
  // The caller passes no daylight saving flag, so the offset must come from the date: 08:00 in
  // July and 07:00 in January are both 12:00 UTC.
  EXPECT_EQ(unix_ns(make_local_time(2024, 7, 1, 8, 0, 0)), unix_ns(utc(2024, 7, 1, 12)));
  EXPECT_EQ(unix_ns(make_local_time(2024, 1, 1, 7, 0, 0)), unix_ns(utc(2024, 1, 1, 12)));
  EXPECT_EQ(local_clock(utc(2024, 7, 1, 12)).hour, 8);
}

// ---- UTF-8 ------------------------------------------------------------------------------------

}  // namespace
}  // namespace zuvo
