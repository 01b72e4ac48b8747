/*
 * Runs a table of Range headers and resource sizes through the parser and compares the outcome: a
 * usable range, one that cannot be satisfied, or a header to ignore.
 */
#include "net/byte_range.h"

#include <gtest/gtest.h>

namespace zuvo::net {
namespace {

using RangeKind = ByteRangeResult::Kind;

TEST(ByteRangeTest, Table) {
  struct Case {
    const char* header;
    std::uint64_t size;
    RangeKind kind;
    std::uint64_t start;
    std::uint64_t length;
  };
  // An end past the last byte is clamped: 90-1000 of 100 bytes gives start 90, length 10. A suffix
  // of 10 also starts at 90. The last row holds 2^64, one more than 64 bits can store, and is
  // ignored rather than wrapped to 0.
  const Case cases[] = {
      {"", 100, RangeKind::kIgnore, 0, 0},
      {"bytes=0-9", 100, RangeKind::kRange, 0, 10},
      {"bytes=90-", 100, RangeKind::kRange, 90, 10},
      {"bytes=90-1000", 100, RangeKind::kRange, 90, 10},
      {"bytes=-10", 100, RangeKind::kRange, 90, 10},
      {"bytes=-1000", 100, RangeKind::kRange, 0, 100},
      {"bytes=99-99", 100, RangeKind::kRange, 99, 1},
      {"bytes=100-", 100, RangeKind::kUnsatisfiable, 0, 0},
      {"bytes=200-300", 100, RangeKind::kUnsatisfiable, 0, 0},
      {"bytes=-0", 100, RangeKind::kUnsatisfiable, 0, 0},
      {"bytes=0-", 0, RangeKind::kUnsatisfiable, 0, 0},
      {"bytes=5-2", 100, RangeKind::kIgnore, 0, 0},
      {"bytes=a-b", 100, RangeKind::kIgnore, 0, 0},
      {"bytes=0-1,5-6", 100, RangeKind::kIgnore, 0, 0},
      {"items=0-1", 100, RangeKind::kIgnore, 0, 0},
      {"bytes=18446744073709551616-", 100, RangeKind::kIgnore, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    auto r = parse_byte_range(c.header, c.size);
    EXPECT_EQ(r.kind, c.kind);
    // Start and length are compared just for usable ranges.
    if (c.kind == RangeKind::kRange) {
      EXPECT_EQ(r.start, c.start);
      EXPECT_EQ(r.length, c.length);
    }
  }
}

}  // namespace
}  // namespace zuvo::net
