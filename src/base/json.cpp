/*
 * Writes JSON values as text, parses text under a depth limit, and reads typed members out of
 * objects. Writing appends to one string that json_dump hands down through write_value. Parsing
 * repairs the UTF-8, measures the nesting and then parses, in that order. The json_read overloads
 * share one lookup in which a missing member and a null one look the same; when they return false
 * they leave `out` untouched, so a caller can set a default first.
 */
#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/text.h"

namespace zuvo {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHexDigits[(code >> 12) & 0xF];
  out += kHexDigits[(code >> 8) & 0xF];
  out += kHexDigits[(code >> 4) & 0xF];
  out += kHexDigits[code & 0xF];
}

// True for an ASCII byte that is written as it is.
bool plain_ascii(unsigned char c, bool escape_html) {
  return c >= 0x20 && c != '"' && c != '\\' && !(escape_html && (c == '<' || c == '>' || c == '&'));
}

void write_ascii_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    default: append_u_escape(out, c);
  }
}

// Runs of bytes that need no escape are copied whole; only the bytes between them are looked at
// one by one.
void write_string(std::string& out, std::string_view s, bool escape_html) {
  out += '"';
  std::size_t run = 0;  // start of the bytes not written yet, all to be copied as they are
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!plain_ascii(c, escape_html)) {
        out.append(s.substr(run, i - run));
        write_ascii_escape(out, c);
        run = i + 1;
      }
      ++i;
      continue;
    }
    const Rune r = decode_rune(s, i);
    // A real U+FFFD takes three bytes in UTF-8, so size 1 tells a broken byte from one that
    // belongs to the text; the real one is copied unchanged.
    const bool invalid = r.value == 0xFFFD && r.size == 1;
    // U+2028 and U+2029 are legal in JSON but are line terminators in JavaScript, so they are
    // escaped whatever escape_html says.
    if (invalid || r.value == 0x2028 || r.value == 0x2029) {
      out.append(s.substr(run, i - run));
      if (invalid) {
        out += "\\ufffd";
      } else {
        append_u_escape(out, static_cast<unsigned>(r.value));
      }
      // The next run starts after the whole character; otherwise its raw bytes would follow their
      // own escape.
      run = i + r.size;
    }
    i += r.size;
  }
  out.append(s.substr(run));
  out += '"';
}

void write_float(std::string& out, double f) {
  if (!std::isfinite(f)) {  // not representable in JSON
    out += "null";
    return;
  }
  char buf[64];
  const double a = std::fabs(f);
  // Zero stays in fixed form although it is below 1e-6. A whole number loses its fraction: 50.0 is
  // written as 50 and parses back as an integer.
  const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  // Without a precision, to_chars gives the shortest digits that read back as the same double; in
  // these ranges they fit well within the buffer.
  auto res = std::to_chars(buf, buf + sizeof buf, f,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, res.ptr);
  if (exponent) {
    // "1e-07" -> "1e-7": exponents without padding zeros, the Go form our files use.
    const std::size_t n = text.size();
    // Only e-07 to e-09 have a zero to drop: large values start at e+21, and e-10 or smaller uses
    // all its digits.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      text.erase(n - 2, 1);
    }
  }
  out += text;
}

void newline_indent(std::string& out, const JsonWriteOptions& o, int depth) {
  // A negative indent means compact output; zero still breaks lines, but without leading spaces.
  if (o.indent < 0) return;
  out += '\n';
  out.append(static_cast<std::size_t>(o.indent * depth), ' ');
}

// Members are written at depth + 1 and the closing bracket at depth, which lines it up with the
// line that opened it.
void write_value(std::string& out, const Json& v, const JsonWriteOptions& o, int depth) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: out += "null"; return;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); return;
    // Kept apart from the signed case so that values above INT64_MAX keep their digits.
    case Json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); return;
    case Json::value_t::number_float: write_float(out, v.get<double>()); return;
    case Json::value_t::string: write_string(out, v.get_ref<const std::string&>(), o.escape_html); return;
    case Json::value_t::binary: out += "null"; return;
    case Json::value_t::array: {
      // An empty container stays on one line even in indented output.
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const Json& item : v) {
        if (!first) out += ',';
        first = false;
        newline_indent(out, o, depth + 1);
        write_value(out, item, o, depth + 1);
      }
      newline_indent(out, o, depth);
      out += ']';
      return;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        newline_indent(out, o, depth + 1);
        write_string(out, it.key(), o.escape_html);
        out += o.indent >= 0 ? ": " : ":";
        write_value(out, it.value(), o, depth + 1);
      }
      newline_indent(out, o, depth);
      out += '}';
      return;
    }
  }
}

}  // namespace

// Counts brackets outside strings without checking that they match: [{"a":"[["}] gives 2.
// Malformed text gets a number too; rejecting it is left to the parser.
int json_nesting_depth(std::string_view text) {
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so an escaped quote does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      deepest = std::max(deepest, ++depth);
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return deepest;
}

std::string json_dump(const Json& value, JsonWriteOptions options) {
  std::string out;
  write_value(out, value, options, 0);
  return out;
}

std::string json_dump_pretty(const Json& value) { return json_dump(value, {.indent = 2}); }

Result<Json> json_parse(std::string_view input) {
  // Invalid UTF-8 inside strings reads as U+FFFD, as Go's decoder does, instead of failing.
  std::string repaired;
  // May come to view `repaired`, which therefore has to live as long as this view is used.
  std::string_view text = input;
  if (!valid_utf8(input)) {
    repaired = to_valid_utf8(input);
    text = repaired;
  }
  // The parser keeps its own stack, but writing, copying and comparing the value recurse once per
  // level: a text nested too deep is refused before it is parsed. (A parse callback could count
  // the levels too, but nlohmann's callback parser is some forty times slower.)
  if (json_nesting_depth(text) > kJsonMaxDepth)
    return fail("invalid JSON: nested deeper than " + std::to_string(kJsonMaxDepth) + " levels", Errc::kInvalidArgument);
  Json parsed = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) {
    // Parse again with exceptions to get the position and reason.
    try {
      Json discarded = Json::parse(text.begin(), text.end());
    } catch (const std::exception& e) {
      return fail(std::string("invalid JSON: ") + e.what(), Errc::kInvalidArgument);
    }
    return fail("invalid JSON", Errc::kInvalidArgument);
  }
  return parsed;
}

// An exact key wins; otherwise the first key that differs only in case is taken. With "Name" and
// "name" both present, "name" finds the second. The pointer refers into `object` and must not
// outlive it.
const Json* json_find(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it != object.end()) return &*it;
  for (auto i = object.begin(); i != object.end(); ++i) {
    if (equal_fold(i.key(), key)) return &i.value();
  }
  return nullptr;
}

namespace {

// A null under the exact key counts as missing, even if a key in another case holds a value.
const Json* present(const Json& object, std::string_view key) {
  const Json* v = json_find(object, key);
  if (v == nullptr || v->is_null()) return nullptr;
  return v;
}

}  // namespace

bool json_read(const Json& object, std::string_view key, std::string& out) {
  const Json* v = present(object, key);
  if (v == nullptr || !v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool json_read(const Json& object, std::string_view key, bool& out) {
  const Json* v = present(object, key);
  if (v == nullptr || !v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

bool json_read(const Json& object, std::string_view key, int64_t& out) {
  const Json* v = present(object, key);
  if (v == nullptr) return false;
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return true;
  }
  if (v->is_number_float()) {  // "50" may have been written by another program as 50.0
    const double d = v->get<double>();
    // The bound stays under 2^63 (about 9.22e18), beyond which the cast is undefined. 50.0 reads
    // as 50; 50.5 is refused, not rounded.
    if (std::trunc(d) == d && std::fabs(d) < 9.2e18) {
      out = static_cast<int64_t>(d);
      return true;
    }
  }
  return false;
}

bool json_read(const Json& object, std::string_view key, int& out) {
  int64_t wide = 0;
  if (!json_read(object, key, wide)) return false;
  // Out-of-range numbers are refused, not wrapped: 3000000000 returns false.
  if (wide < INT32_MIN || wide > INT32_MAX) return false;
  out = static_cast<int>(wide);
  return true;
}

bool json_read(const Json& object, std::string_view key, uint64_t& out) {
  const Json* v = present(object, key);
  if (v == nullptr) return false;
  // Tried first because values above INT64_MAX do not fit the signed path below, which handles the
  // rest, such as 7.0, and refuses negatives.
  if (v->is_number_unsigned()) {
    out = v->get<uint64_t>();
    return true;
  }
  int64_t value = 0;
  if (!json_read(object, key, value) || value < 0) return false;
  out = static_cast<uint64_t>(value);
  return true;
}

bool json_read(const Json& object, std::string_view key, double& out) {
  const Json* v = present(object, key);
  if (v == nullptr || !v->is_number()) return false;
  out = v->get<double>();
  return true;
}

bool json_read(const Json& object, std::string_view key, std::vector<std::string>& out) {
  const Json* v = present(object, key);
  if (v == nullptr || !v->is_array()) return false;
  // Collected aside so that a list like ["a", 1] fails without leaving "a" in `out`.
  std::vector<std::string> items;
  for (const Json& item : *v) {
    if (!item.is_string()) return false;
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
  return true;
}

bool json_read(const Json& object, std::string_view key, Time& out) {
  std::string text;
  if (!json_read(object, key, text)) return false;
  auto t = parse_rfc3339(text);
  if (!t) return false;
  out = *t;
  return true;
}

// Takes a plain integer as the duration's tick count, not text with a unit.
bool json_read(const Json& object, std::string_view key, Duration& out) {
  int64_t ns = 0;
  if (!json_read(object, key, ns)) return false;
  out = Duration(ns);
  return true;
}

Json json_time(Time t) { return format_rfc3339_nano(t); }

// `nil_when_empty` chooses between null and [] for an empty list; json_read of a string list
// refuses null but accepts [].
Json json_string_list(const std::vector<std::string>& items, bool nil_when_empty) {
  if (items.empty()) return nil_when_empty ? Json(nullptr) : Json::array();
  Json list = Json::array();
  for (const auto& s : items) list.push_back(s);
  return list;
}

}  // namespace zuvo
