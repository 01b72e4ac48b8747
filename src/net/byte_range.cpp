/*
 * Turns a Range header into a start and length within a body of known size. The result starts as
 * kIgnore, so each early return for a form that is not handled means the whole body is sent.
 */
#include "net/byte_range.h"

#include <charconv>
#include <optional>

#include "base/text.h"

namespace zuvo::net {

namespace {

std::optional<std::uint64_t> parse_range_number(std::string_view s) {
  s = trim_space(s);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Digits must fill the whole text: "12x" stops early and fails, as do a sign and a number beyond
  // 64 bits.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

ByteRangeResult parse_byte_range(std::string_view header, std::uint64_t size) {
  ByteRangeResult r;
  header = trim_space(header);
  if (!header.starts_with("bytes=")) return r;
  std::string_view spec = trim_space(header.substr(6));
  if (spec.empty() || spec.find(',') != std::string_view::npos) return r;  // several ranges: whole body
  std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return r;
  std::string_view first = trim_space(spec.substr(0, dash));
  std::string_view last = trim_space(spec.substr(dash + 1));

  if (first.empty()) {
    // "-n": the last n bytes.
    auto n = parse_range_number(last);
    if (!n) return r;
    if (*n == 0 || size == 0) {
      r.kind = ByteRangeResult::Kind::kUnsatisfiable;
      return r;
    }
    // With size 1000, "-200" gives start 800 and length 200, while "-5000" is clamped to the whole
    // body.
    std::uint64_t len = *n > size ? size : *n;
    r.kind = ByteRangeResult::Kind::kRange;
    r.start = size - len;
    r.length = len;
    return r;
  }
  auto start = parse_range_number(first);
  if (!start) return r;
  std::optional<std::uint64_t> end;
  if (!last.empty()) {
    end = parse_range_number(last);
    // Tested before the size, so "5-3" is ignored even for a 2-byte body rather than reported as
    // unsatisfiable.
    if (!end || *end < *start) return r;  // malformed
  }
  // An empty body always ends here, so size - 1 below cannot wrap around.
  if (*start >= size) {
    r.kind = ByteRangeResult::Kind::kUnsatisfiable;
    return r;
  }
  // The end is inclusive: with size 1000, "990-2000" stops at 999 and has length 10.
  std::uint64_t stop = (!end || *end >= size) ? size - 1 : *end;
  r.kind = ByteRangeResult::Kind::kRange;
  r.start = *start;
  r.length = stop - *start + 1;
  return r;
}

}  // namespace zuvo::net
