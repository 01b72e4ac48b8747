// JSON reading and writing with the wire forms the system's files and peers expect.
//
// Writing never throws: invalid UTF-8 (byte cuts make it all the time) becomes U+FFFD; keys keep
// their insertion order (Json is nlohmann::ordered_json); '<', '>' and '&' are written as
// \u003c, \u003e, \u0026 unless html escaping is turned off; whole floats print without a fraction
// and floats use the shortest text that reads back the same. Reading never throws either: parse
// errors come back as Error values, and key lookups fall back to a case-insensitive match the way
// Go's decoder does, so hand-edited files with other capitals still read. All functions are thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/enum_text.h"
#include "base/error.h"

namespace zuvo {

using Json = nlohmann::ordered_json;

struct JsonWriteOptions {
  int indent = -1;  // -1: compact; n: pretty with n spaces
  bool escape_html = true;
};

std::string json_dump(const Json& value, JsonWriteOptions options = {});
// Two-space indented, the form of state files.
std::string json_dump_pretty(const Json& value);

// Arrays and objects nested deeper than this are refused: writing, copying and comparing values
// recurse once per level, so an outside text of a few kilobytes of brackets could otherwise
// exhaust the stack of whichever thread handles it. No document the system reads comes near it.
inline constexpr int kJsonMaxDepth = 1000;

// Errors: "invalid JSON: ..." for a malformed text or one nested deeper than kJsonMaxDepth.
Result<Json> json_parse(std::string_view text);

// The deepest nesting of arrays and objects in a JSON text (brackets inside strings do not count);
// a linear scan that recurses nowhere, for refusing deep texts before anything parses them.
int json_nesting_depth(std::string_view text);

// The member `key` of an object: the exact key first, then the first key equal under Unicode case
// folding. Null when absent or when `object` is not an object.
const Json* json_find(const Json& object, std::string_view key);

// Typed readers: each returns true and sets `out` when the member exists with a fitting type;
// otherwise `out` keeps its value. A JSON null counts as absent.
bool json_read(const Json& object, std::string_view key, std::string& out);
bool json_read(const Json& object, std::string_view key, bool& out);
bool json_read(const Json& object, std::string_view key, int& out);
bool json_read(const Json& object, std::string_view key, int64_t& out);
// A negative number does not fit and keeps `out`.
bool json_read(const Json& object, std::string_view key, uint64_t& out);
bool json_read(const Json& object, std::string_view key, double& out);
bool json_read(const Json& object, std::string_view key, std::vector<std::string>& out);
// RFC 3339 text.
bool json_read(const Json& object, std::string_view key, Time& out);
// Integer nanoseconds.
bool json_read(const Json& object, std::string_view key, Duration& out);
// A word of the enum's table; another word leaves `out` as it is.
template <TextEnum E>
bool json_read(const Json& object, std::string_view key, E& out) {
  std::string text;
  if (!json_read(object, key, text)) return false;
  const std::optional<E> value = parse_enum<E>(text);
  if (!value) return false;
  out = *value;
  return true;
}
// Any text: a word outside the table is kept verbatim.
template <TextEnum E>
bool json_read(const Json& object, std::string_view key, OpenEnum<E>& out) {
  std::string text;
  if (!json_read(object, key, text)) return false;
  out = OpenEnum<E>::from_text(text);
  return true;
}

// A time as the state files store it: RFC 3339 with nanoseconds and the local offset; Time{}
// as Go's zero time.
Json json_time(Time t);
// A list of texts, null when `nil` (a list never filled) and [] when set but empty.
Json json_string_list(const std::vector<std::string>& items, bool nil_when_empty = true);

}  // namespace zuvo
