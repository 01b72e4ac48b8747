// HTTP date parsing: any text is read without overflow, and a date that is read formats back to a
// text that reads as the same instant.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "net/http_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = zuvo::net::parse_http_date(text);
  if (!parsed) return 0;
  const std::string formatted = zuvo::net::format_http_date(*parsed);
  const auto again = zuvo::net::parse_http_date(formatted);
  if (!again || *again != *parsed) std::fprintf(stderr, "read %lld, written \"%s\"\n", static_cast<long long>(parsed->time_since_epoch().count()), formatted.c_str());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *parsed);
  return 0;
}
