// The JSON reader and writer: any text either parses or fails with a message; a parsed value,
// written compact or pretty, with or without HTML escaping, parses back to the same value; any
// bytes written as a JSON string read back as a string; the typed readers take any member.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "fuzz_support.h"

namespace {

void fuzz_round_trip(const zuvo::Json& value) {
  for (const zuvo::JsonWriteOptions options : {zuvo::JsonWriteOptions{}, zuvo::JsonWriteOptions{.indent = 2},
                                              zuvo::JsonWriteOptions{.indent = -1, .escape_html = false}}) {
    const std::string text = zuvo::json_dump(value, options);
    const auto again = zuvo::json_parse(text);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == value);
    // From the second writing on the text is stable ("-0" reads as the integer 0, written "0").
    const std::string second = zuvo::json_dump(*again, options);
    const auto third = zuvo::json_parse(second);
    FUZZ_CHECK(third.has_value() && zuvo::json_dump(*third, options) == second);
  }
}

void fuzz_typed_reads(const zuvo::Json& object, std::string_view key) {
  std::string text;
  bool flag = false;
  int small = 0;
  std::int64_t big = 0;
  double real = 0;
  std::vector<std::string> list;
  zuvo::Time time{};
  zuvo::Duration duration{};
  zuvo::json_read(object, key, text);
  zuvo::json_read(object, key, flag);
  zuvo::json_read(object, key, small);
  zuvo::json_read(object, key, big);
  zuvo::json_read(object, key, real);
  zuvo::json_read(object, key, list);
  zuvo::json_read(object, key, time);
  zuvo::json_read(object, key, duration);
  if (zuvo::json_find(object, key) != nullptr) FUZZ_CHECK(object.is_object());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zuvo::fuzz::FuzzInput in(data, size);
  const std::string_view key = in.take_line();
  const std::string_view text = in.rest();

  const std::string raw(text);
  const auto as_string = zuvo::json_parse(zuvo::json_dump(zuvo::Json(raw)));
  FUZZ_CHECK(as_string.has_value() && as_string->is_string());

  const auto parsed = zuvo::json_parse(text);
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().message().empty());
    return 0;
  }
  fuzz_round_trip(*parsed);
  fuzz_typed_reads(*parsed, key);
  if (parsed->is_object()) {
    for (auto it = parsed->begin(); it != parsed->end(); ++it) fuzz_typed_reads(*parsed, it.key());
  }
  return 0;
}
