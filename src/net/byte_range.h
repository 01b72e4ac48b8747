// Parsing of the HTTP Range header for single byte ranges. Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

namespace zuvo::net {

struct ByteRangeResult {
  enum class Kind {
    kIgnore,         // no header, malformed, several ranges, or another unit: send the whole body
    kRange,          // one satisfiable range: 206 with [start, start + length)
    kUnsatisfiable,  // 416
  };
  Kind kind = Kind::kIgnore;
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

// `header` is the Range header's value ("" when absent); `size` the full body's size.
ByteRangeResult parse_byte_range(std::string_view header, std::uint64_t size);

}  // namespace zuvo::net
