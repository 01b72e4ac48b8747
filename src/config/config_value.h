// ConfigValue: one value of the configuration store, and the conversions to the settings' types.
//
// A value is null, text, a boolean, an integer, a real, a duration, a list of values or a map of
// named values (keys kept in their order). Values read from the file or the environment are text
// (or lists and maps of text); defaults and values set by the program may carry their own type.
// The conversions are the "weak" ones the settings are decoded with: text to numbers, booleans
// and durations, a comma-separated text to a list. Values are plain data: thread-safe to copy and
// read, not to mutate concurrently.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace zuvo::config {

class ConfigValue {
 public:
  using List = std::vector<ConfigValue>;
  using Map = std::vector<std::pair<std::string, ConfigValue>>;

  ConfigValue() = default;
  ConfigValue(std::string v) : v_(std::move(v)) {}
  ConfigValue(std::string_view v) : v_(std::string(v)) {}
  ConfigValue(const char* v) : v_(std::string(v)) {}
  ConfigValue(bool v) : v_(v) {}
  ConfigValue(int v) : v_(static_cast<int64_t>(v)) {}
  ConfigValue(int64_t v) : v_(v) {}
  ConfigValue(double v) : v_(v) {}
  ConfigValue(Duration v) : v_(v) {}
  ConfigValue(List v) : v_(std::move(v)) {}
  ConfigValue(Map v) : v_(std::move(v)) {}

  bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
  bool is_list() const { return std::holds_alternative<List>(v_); }
  bool is_map() const { return std::holds_alternative<Map>(v_); }

  const std::string* text_if() const { return std::get_if<std::string>(&v_); }
  const List* list_if() const { return std::get_if<List>(&v_); }
  const Map* map_if() const { return std::get_if<Map>(&v_); }
  const bool* bool_if() const { return std::get_if<bool>(&v_); }
  const int64_t* int_if() const { return std::get_if<int64_t>(&v_); }
  const double* real_if() const { return std::get_if<double>(&v_); }
  const Duration* duration_if() const { return std::get_if<Duration>(&v_); }

  // The default text form people see: text unchanged, numbers and booleans as usual, a duration
  // as "6h0m0s", a list as "[a b]", a map as "map[k:v]" (keys sorted), null as "<nil>".
  std::string to_string() const;

  // A member of a map, matched without regard to case; null when absent or not a map.
  const ConfigValue* find(std::string_view key) const;

  bool operator==(const ConfigValue&) const = default;

 private:
  std::variant<std::monostate, std::string, bool, int64_t, double, Duration, List, Map> v_;
};

// The type a setting is decoded into; the store checks values set at run time against it.
enum class ConfigType {
  kText,
  kInt,
  kReal,
  kBool,
  kDuration,
  kIntList,     // list of 64-bit integers; text is split at commas
  kTextList,    // list of texts; text is split at commas
  kRecordList,  // list of maps (the provider and route lists)
};

std::string_view config_type_name(ConfigType type);

// Conversions used for decoding and for checking a value against its key's type. Null converts to
// the type's zero value. Errors name the problem, not the key.
Result<std::string> config_to_text(const ConfigValue& v);
Result<int64_t> config_to_int(const ConfigValue& v);
Result<double> config_to_real(const ConfigValue& v);
Result<bool> config_to_bool(const ConfigValue& v);
// Duration text ("90s", "1h30m"); a number without a unit counts nanoseconds.
Result<Duration> config_to_duration(const ConfigValue& v);
Result<std::vector<int64_t>> config_to_int_list(const ConfigValue& v);
Result<std::vector<std::string>> config_to_text_list(const ConfigValue& v);
// A list of maps; an empty text or null is an empty list.
Result<std::vector<ConfigValue::Map>> config_to_record_list(const ConfigValue& v);

// Ok when `v` converts to `type`.
Status config_check_type(const ConfigValue& v, ConfigType type);

}  // namespace zuvo::config
