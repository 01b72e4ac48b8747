/*
 * Checks the text in which times are stored and the two readers of it: one reports text it can't
 * read as an error, the other turns it into the zero time. Expected instants come from RFC 3339
 * literals, so they don't depend on the code under test. The written text depends on the local
 * zone, so the fixture pins it for every test. Later tests join writing and reading: a round trip
 * keeps the nanosecond, and text order is time order.
 */
#include "memory/store/db_time.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/text.h"
#include "support/time_zone.h"

namespace zuvo::memory {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

Time rfc(std::string_view s) { return parse_rfc3339(s).value(); }

// Pins the local zone for one test: "CST-8" is UTC+8 named CST, without needing tzdata.
class DbTime : public ::testing::Test {
 private:
  // POSIX zone strings count the offset west of UTC as positive, so "-8" means eight hours ahead.
  zuvo::testing::ScopedTimeZone zone_{"CST-8"};
};

TEST_F(DbTime, FormatsTheStoredForm) {
  struct Case {
    Time t;
    std::string want;
  };
  // 02:00Z is written as 10:00 local. A fraction loses its trailing zeros (.5) but keeps leading
  // ones (.000000123), and the zero time is written in UTC whatever the local zone.
  const Case cases[] = {
      {rfc("2026-01-15T02:00:00Z"), "2026-01-15 10:00:00 +0800 CST"},
      {rfc("2026-01-15T02:00:00.5Z"), "2026-01-15 10:00:00.5 +0800 CST"},
      {rfc("2026-01-15T02:00:00.000000123Z"), "2026-01-15 10:00:00.000000123 +0800 CST"},
      {Time{}, "0001-01-01 00:00:00 +0000 UTC"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_db_time(c.t), c.want);
}

TEST_F(DbTime, ZoneWithoutAbbreviationRepeatsTheOffset) {
  // Replaces the fixture's zone until this test ends. The angle brackets let a POSIX zone name
  // hold a sign and digits.
  const zuvo::testing::ScopedTimeZone zone("<+0530>-5:30");
  EXPECT_EQ(format_db_time(rfc("2026-01-15T00:00:00Z")), "2026-01-15 05:30:00 +0530 +0530");
}

TEST_F(DbTime, ReadsEveryAcceptedForm) {
  struct Case {
    std::string text;
    std::optional<Time> want;  // nullopt: unreadable
  };
  // Most forms below name this one instant. The offset in the text decides it, not the pinned
  // zone: 07:30 +0530 is 02:00Z too, and text without an offset is read as UTC.
  const Time t = rfc("2026-01-15T02:00:00Z");
  const Case cases[] = {
      {"2026-01-15 10:00:00 +0800 CST", t},
      {"2026-01-15 10:00:00.25 +0800 CST", t + milliseconds(250)},
      {"2026-01-15 10:00:00 +0800 CST m=+12.345678901", t},
      {"2026-01-15 07:30:00 +0530 +0530", t},
      {"2026-01-15\t10:00:00  +0800\nCST", t},                        // any run of blanks separates
      {"2026-01-15 10:00:00 +0800 \u4e2d\u56fd\u00a0", t},               // a non-ASCII zone name
      {"2026-01-15\u00a010:00:00 +0800 CST", t},                        // a non-ASCII blank
      {"2026-01-15 10:00:00.2500000000000000000000000000000000000000000000001 +0800 CST",
       t + milliseconds(250)},  // digits beyond nanoseconds dropped, however many
      {"2026-01-15 10:00:00 +0800 CST extra", std::nullopt},
      {"0001-01-01 00:00:00 +0000 UTC", Time{}},
      {"2026-01-15 02:00:00", t},  // SQLite's CURRENT_TIMESTAMP: UTC
      {"2026-01-15T02:00:00Z", t},
      {"2026-01-15T10:00:00+08:00", t},
      {"2026-01-15 02:00:00.5", t + milliseconds(500)},
      {"2026-01-15 02:00", t},
      {"2026-01-15", rfc("2026-01-15T00:00:00Z")},
      {"2026-01-15T02:00Z", t},  // a final "Z" is dropped: UTC
      {"2026-01-15Z", rfc("2026-01-15T00:00:00Z")},
      {"2026-01-15 10:00+08:00", std::nullopt},  // hours and minutes take no offset
      {"2026-01-15T10:00:00+08:00Z", std::nullopt},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
      {"2026-01-15 10:00:00 +08 CST", std::nullopt},
      {"2026/01/15 10:00:00", std::nullopt},
      {"2026-01-15 25:00:00", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = parse_db_time(c.text);
    // Time{} is a wanted value, not nullopt, so the stored zero time must be read successfully
    // here.
    if (c.want) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().text();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
}

TEST_F(DbTime, RoundTripsToTheNanosecond) {
  const Time base = rfc("2026-03-01T23:59:59Z");
  // No fraction, the smallest one, one with zeros to trim (.12), and the last nanosecond before
  // the next second.
  for (nanoseconds extra : {nanoseconds(0), nanoseconds(1), nanoseconds(120'000'000), nanoseconds(999'999'999)}) {
    const Time t = base + extra;
    auto back = parse_db_time(format_db_time(t));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, t) << format_db_time(t);
  }
  EXPECT_EQ(parse_db_time(format_db_time(Time{})).value(), Time{});
}

TEST_F(DbTime, StoredTextsSortInTimeOrder) {
  const Time t = rfc("2026-01-15T02:00:00Z");
  // A whole second sorts before the same second with a fraction (the blank before the point).
  EXPECT_LT(format_db_time(t), format_db_time(t + milliseconds(1)));
  // Here the seconds digit decides (00.999 against 01), before the length of the fraction can
  // matter.
  EXPECT_LT(format_db_time(t + milliseconds(999)), format_db_time(t + milliseconds(1000)));
  EXPECT_LT(format_db_time(Time{}), format_db_time(t));
}

TEST_F(DbTime, LenientReaderNeverFails) {
  const Time t = rfc("2026-01-15T02:00:00Z");
  // Empty text, a bare zero date and unreadable text all give the same zero time, so a caller
  // can't tell them apart.
  EXPECT_EQ(parse_db_time_lenient(""), Time{});
  EXPECT_EQ(parse_db_time_lenient("0001-01-01"), Time{});
  EXPECT_EQ(parse_db_time_lenient("not a time"), Time{});
  EXPECT_EQ(parse_db_time_lenient("2026-01-15 10:00:00 +0800 CST"), t);
  EXPECT_EQ(parse_db_time_lenient("2026-01-15T10:00:00+08:00"), t);
  EXPECT_EQ(parse_db_time_lenient("2026-01-15 02:00:00"), t);
  EXPECT_EQ(parse_db_time_lenient("2026-01-15 10:00:00 +0800 CST m=+3.000000001"), t);
  // Only those three forms: the wider column forms read as zero here.
  for (const char* other : {"2026-01-15", "2026-01-15 02:00", "2026-01-15T02:00Z", "2026-01-15 10:00:00+08:00"}) {
    EXPECT_EQ(parse_db_time_lenient(other), Time{}) << other;
  }
}

}  // namespace
}  // namespace zuvo::memory
