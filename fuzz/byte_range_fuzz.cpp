// The Range header parser: a range it grants lies inside the body, is not empty, and the answer
// does not depend on whitespace around the header.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "net/byte_range.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using Kind = zuvo::net::ByteRangeResult::Kind;
  zuvo::fuzz::FuzzInput in(data, size);
  const std::uint8_t shape = in.take_byte();
  std::uint64_t body_size = in.take_u64();
  // Mostly small sizes, so the fuzzer reaches the edges of real files; sometimes any 64-bit size.
  if ((shape & 3) != 0) body_size %= 1u << (shape >> 2 & 31);
  const std::string_view header = in.rest();

  const auto r = zuvo::net::parse_byte_range(header, body_size);
  if (r.kind == Kind::kRange) {
    FUZZ_CHECK(r.length > 0);
    FUZZ_CHECK(r.start < body_size);
    FUZZ_CHECK(r.length <= body_size - r.start);
  } else {
    FUZZ_CHECK(r.start == 0 && r.length == 0);
  }
  if (r.kind == Kind::kUnsatisfiable) FUZZ_CHECK(header.find("bytes=") != std::string_view::npos);

  const auto padded = zuvo::net::parse_byte_range(" " + std::string(header) + " ", body_size);
  FUZZ_CHECK(padded.kind == r.kind && padded.start == r.start && padded.length == r.length);
  return 0;
}
