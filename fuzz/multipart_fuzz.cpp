// The multipart/form-data parser on arbitrary bodies (the first line is the Content-Type): it
// keeps within its limits, and every part's data is a piece of the body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "net/multipart.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zuvo::fuzz::FuzzInput in(data, size);
  const std::uint8_t limit_byte = in.take_byte();
  const std::string_view content_type = in.take_line();
  const std::string_view body = in.rest();
  const zuvo::net::MultipartLimits limits{.max_bytes = 16u + 16u * limit_byte, .max_parts = 1u + limit_byte % 16u};

  const auto parts = zuvo::net::parse_multipart(content_type, body, limits);
  if (!parts) {
    FUZZ_CHECK(!parts.error().message().empty());
    return 0;
  }
  FUZZ_CHECK(parts->size() <= limits.max_parts);
  std::size_t total = 0;
  for (const auto& part : *parts) {
    total += part.data.size();
    FUZZ_CHECK(body.find(part.data) != std::string_view::npos);
    FUZZ_CHECK(zuvo::net::find_part(*parts, part.name) != nullptr);
  }
  FUZZ_CHECK(total <= limits.max_bytes);
  // The parameter reader on the same text never reads past it.
  if (auto boundary = zuvo::net::header_param(content_type, "boundary")) FUZZ_CHECK(boundary->size() <= content_type.size());
  return 0;
}
