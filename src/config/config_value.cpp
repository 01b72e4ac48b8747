/*
 * Turns configuration values into display text, looks up map members and converts values to the
 * types settings are decoded into. Each conversion branches on the alternative the variant holds,
 * passes text to a strict parser, and answers kInvalidArgument for a kind it can't read. The list
 * conversions first bring their input into list form, then convert item by item and stop at the
 * first failure. The type check runs these same conversions and keeps only the outcome, so
 * checking and decoding can't disagree. Nothing here holds state between calls.
 */
#include "config/config_value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/text.h"

namespace zuvo::config {

namespace {

// Infinities and NaN are spelled out first because fmt would print them as "inf" and "nan". Finite
// values get the shortest digits that read back as the same double, so 0.1 stays "0.1".
std::string config_real_text(double d) {
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  if (std::isnan(d)) return "NaN";
  return fmt::format("{}", d);
}

// std::from_chars takes a minus sign but refuses a plus, so "+5" must lose its sign first. A lone
// "+" is left whole and then fails to parse.
std::string_view config_strip_plus(std::string_view s) {
  if (s.size() > 1 && s.front() == '+') s.remove_prefix(1);
  return s;
}

// Reads base ten. Empty text is 0, the same as a null value. Errors quote the text as given, with
// its plus sign.
Result<int64_t> config_parse_int(std::string_view s) {
  if (s.empty()) return 0;
  std::string_view digits = config_strip_plus(s);
  int64_t out = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (ec == std::errc::result_out_of_range)
    return failf(Errc::kInvalidArgument, "{} is out of range for an integer", go_quote(s));
  // from_chars stops at the first character it can't use and still reports success, so the end
  // pointer is compared too: "12abc" stops after "12" and is refused, as is "12 " with a trailing
  // blank.
  if (ec != std::errc() || p != digits.data() + digits.size())
    return failf(Errc::kInvalidArgument, "{} is not an integer", go_quote(s));
  return out;
}

// from_chars also accepts "inf" and "nan"; they pass here and are refused in config_to_real. A
// number too large for a double, such as "1e999", ends in the "not a number" error.
Result<double> config_parse_real(std::string_view s) {
  if (s.empty()) return 0.0;
  std::string_view digits = config_strip_plus(s);
  double out = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (ec != std::errc() || p != digits.data() + digits.size())
    return failf(Errc::kInvalidArgument, "{} is not a number", go_quote(s));
  return out;
}

// Only these exact spellings count: "yes", "on" and "tRUE" are errors, while empty text is false.
Result<bool> config_parse_bool(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"", "0", "f", "F", "FALSE", "false", "False"};
  if (std::ranges::find(kTrue, s) != std::end(kTrue)) return true;
  if (std::ranges::find(kFalse, s) != std::end(kFalse)) return false;
  return failf(Errc::kInvalidArgument, "{} is not a boolean (true or false)", go_quote(s));
}

std::string config_kind_name(const ConfigValue& v) {
  if (v.is_list()) return "a list";
  if (v.is_map()) return "a map";
  return "a value";
}

}  // namespace

// Lists and maps call back into to_string for their members, so nesting prints in full: a map of
// b=1 and a=[x y] gives "map[a:[x y] b:1]".
std::string ConfigValue::to_string() const {
  struct Visitor {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t i) const { return fmt::to_string(i); }
    std::string operator()(double d) const { return config_real_text(d); }
    std::string operator()(Duration d) const { return format_duration(d); }
    std::string operator()(const List& l) const {
      std::string out = "[";
      for (std::size_t i = 0; i < l.size(); ++i) {
        if (i > 0) out += ' ';
        out += l[i].to_string();
      }
      return out + "]";
    }
    std::string operator()(const Map& m) const {
      // Pointers are sorted rather than the entries, which leaves the map's own order alone and
      // avoids copying nested values.
      std::vector<const std::pair<std::string, ConfigValue>*> sorted;
      for (const auto& kv : m) sorted.push_back(&kv);
      std::ranges::sort(sorted, [](auto* a, auto* b) { return a->first < b->first; });
      std::string out = "map[";
      for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (i > 0) out += ' ';
        out += sorted[i]->first + ":" + sorted[i]->second.to_string();
      }
      return out + "]";
    }
  };
  return std::visit(Visitor{}, v_);
}

// The exact pass runs first so that, in a map holding both "Name" and "name", each is found by its
// own spelling; otherwise the first match without regard to case wins. The pointer refers into
// this value and lasts only while the map is unchanged.
const ConfigValue* ConfigValue::find(std::string_view key) const {
  const Map* m = map_if();
  if (m == nullptr) return nullptr;
  for (const auto& [k, v] : *m)
    if (k == key) return &v;
  for (const auto& [k, v] : *m)
    if (equal_fold(k, key)) return &v;
  return nullptr;
}

std::string_view config_type_name(ConfigType type) {
  switch (type) {
    case ConfigType::kText: return "text";
    case ConfigType::kInt: return "integer";
    case ConfigType::kReal: return "number";
    case ConfigType::kBool: return "boolean";
    case ConfigType::kDuration: return "duration";
    case ConfigType::kIntList: return "list of integers";
    case ConfigType::kTextList: return "list of texts";
    case ConfigType::kRecordList: return "list of records";
  }
  // Reached only by a number cast to ConfigType that matches no enumerator.
  return "value";
}

Result<std::string> config_to_text(const ConfigValue& v) {
  // to_string would give "<nil>" here, which must not end up as a setting's text.
  if (v.is_null()) return std::string();
  if (v.is_list() || v.is_map()) return failf(Errc::kInvalidArgument, "expected text, got {}", config_kind_name(v));
  return v.to_string();
}

Result<int64_t> config_to_int(const ConfigValue& v) {
  if (v.is_null()) return 0;
  if (const auto* i = v.int_if()) return *i;
  if (const auto* b = v.bool_if()) return *b ? 1 : 0;
  if (const auto* d = v.duration_if()) return static_cast<int64_t>(d->count());
  if (const auto* r = v.real_if()) {
    // Casting a double that doesn't fit int64_t is undefined behaviour, so the limit sits just
    // below 2^63 (about 9.22e18). NaN and infinities are caught by the first test.
    if (!std::isfinite(*r) || std::fabs(*r) >= 9.2e18)
      return failf(Errc::kInvalidArgument, "{} is out of range for an integer", *r);
    return static_cast<int64_t>(*r);
  }
  if (const auto* s = v.text_if()) return config_parse_int(*s);
  return failf(Errc::kInvalidArgument, "expected an integer, got {}", config_kind_name(v));
}

namespace {

// A duration has no branch here, so it is refused along with lists and maps.
Result<double> config_to_any_real(const ConfigValue& v) {
  if (v.is_null()) return 0.0;
  if (const auto* r = v.real_if()) return *r;
  if (const auto* i = v.int_if()) return static_cast<double>(*i);
  if (const auto* b = v.bool_if()) return *b ? 1.0 : 0.0;
  if (const auto* s = v.text_if()) return config_parse_real(*s);
  return failf(Errc::kInvalidArgument, "expected a number, got {}", config_kind_name(v));
}

}  // namespace

Result<double> config_to_real(const ConfigValue& v) {
  auto r = config_to_any_real(v);
  // Checked after the conversion so that one test covers both a real holding infinity and the text
  // "inf".
  if (r && !std::isfinite(*r)) return failf(Errc::kInvalidArgument, "{} is not a finite number", v.to_string());
  return r;
}

// Numbers are true when not zero, but text must match a listed spelling: the integer 2 is true,
// the text "2" is an error.
Result<bool> config_to_bool(const ConfigValue& v) {
  if (v.is_null()) return false;
  if (const auto* b = v.bool_if()) return *b;
  if (const auto* i = v.int_if()) return *i != 0;
  if (const auto* r = v.real_if()) return *r != 0;
  if (const auto* s = v.text_if()) return config_parse_bool(*s);
  return failf(Errc::kInvalidArgument, "expected a boolean, got {}", config_kind_name(v));
}

namespace {

// Integers count nanoseconds. Reals and booleans are refused, since no branch takes them.
Result<Duration> config_to_any_duration(const ConfigValue& v) {
  if (v.is_null()) return Duration{0};
  if (const auto* d = v.duration_if()) return *d;
  if (const auto* i = v.int_if()) return Duration{*i};
  if (const auto* s = v.text_if()) {
    // Text without any unit letter is a count of nanoseconds ("5" is 5ns).
    if (!s->empty() && s->find_first_of("nsuµmh") == std::string::npos) return parse_duration(*s + "ns");
    return parse_duration(*s);
  }
  return failf(Errc::kInvalidArgument, "expected a duration such as 90s or 1h30m, got {}", config_kind_name(v));
}

}  // namespace

Result<Duration> config_to_duration(const ConfigValue& v) {
  auto d = config_to_any_duration(v);
  // One test for every source: the integer -5 becomes -5ns above and is refused here.
  if (d && d->count() < 0) return failf(Errc::kInvalidArgument, "{} is negative: a duration cannot be", v.to_string());
  return d;
}


namespace {

// Gives the list conversions one shape to work on. The result is a copy, so the caller's value
// stays untouched.
Result<ConfigValue::List> config_as_list(const ConfigValue& v) {
  if (v.is_null()) return ConfigValue::List{};
  if (const auto* l = v.list_if()) return *l;
  if (const auto* s = v.text_if()) {
    // "10001, 10002" (an environment variable) is two items: blanks around each are not part of it,
    // and an empty item (a trailing comma) is none.
    ConfigValue::List out;
    for (const auto& part : split(*s, ",")) {
      const std::string_view item = trim_space(part);
      if (!item.empty()) out.emplace_back(std::string(item));
    }
    return out;
  }
  if (v.is_map()) return failf(Errc::kInvalidArgument, "expected a list, got a map");
  // A single scalar counts as a one-element list.
  return ConfigValue::List{v};
}

}  // namespace

Result<std::vector<int64_t>> config_to_int_list(const ConfigValue& v) {
  auto list = config_as_list(v);
  if (!list) return fail(list.error());
  std::vector<int64_t> out;
  for (const auto& item : *list) {
    ConfigValue trimmed = item;
    // Items of a real list haven't been trimmed yet, and config_parse_int refuses blanks, so " 7"
    // needs this to become 7. A blank item ends up as 0.
    if (const auto* s = item.text_if()) trimmed = ConfigValue(std::string(trim_space(*s)));
    auto i = config_to_int(trimmed);
    if (!i) return fail(i.error());
    out.push_back(*i);
  }
  return out;
}

// Blank items of a real list stay as empty texts, whereas those in comma-separated text were
// already dropped.
Result<std::vector<std::string>> config_to_text_list(const ConfigValue& v) {
  auto list = config_as_list(v);
  if (!list) return fail(list.error());
  std::vector<std::string> out;
  for (const auto& item : *list) {
    auto s = config_to_text(item);
    if (!s) return fail(s.error());
    out.emplace_back(trim_space(*s));
  }
  return out;
}

// Text is never split here: anything but empty text is refused, because a record can't be written
// as a comma-separated item.
Result<std::vector<ConfigValue::Map>> config_to_record_list(const ConfigValue& v) {
  if (v.is_null()) return std::vector<ConfigValue::Map>{};
  if (const auto* s = v.text_if(); s != nullptr && s->empty()) return std::vector<ConfigValue::Map>{};
  const auto* list = v.list_if();
  if (list == nullptr)
    return failf(Errc::kInvalidArgument, "expected a list of records, got {}", v.is_map() ? "a map" : "a single value");
  std::vector<ConfigValue::Map> out;
  for (const auto& item : *list) {
    if (item.is_null()) {
      // A null entry becomes an empty record instead of being skipped, so later records keep their
      // positions.
      out.emplace_back();
      continue;
    }
    const auto* m = item.map_if();
    if (m == nullptr)
      return failf(Errc::kInvalidArgument, "expected a list of records, got an entry that is not a record");
    out.push_back(*m);
  }
  return out;
}

// Does the full conversion and throws the result away, so the error is the one decoding would
// give.
Status config_check_type(const ConfigValue& v, ConfigType type) {
  auto check = [](const auto& r) -> Status {
    if (!r) return fail(r.error());
    return ok();
  };
  switch (type) {
    case ConfigType::kText: return check(config_to_text(v));
    case ConfigType::kInt: return check(config_to_int(v));
    case ConfigType::kReal: return check(config_to_real(v));
    case ConfigType::kBool: return check(config_to_bool(v));
    case ConfigType::kDuration: return check(config_to_duration(v));
    case ConfigType::kIntList: return check(config_to_int_list(v));
    case ConfigType::kTextList: return check(config_to_text_list(v));
    case ConfigType::kRecordList: return check(config_to_record_list(v));
  }
  return ok();
}

}  // namespace zuvo::config
