// Field lists: one table per record names its JSON members in file order and drives both writing
// and reading, so a record's wire form is spelled once.
//
//   constexpr JsonField<Step> kStepFields[] = {
//       json_field<&Step::index>("index"),
//       json_field<&Step::tool_call_id>("tool_call_id", JsonOmit::kWhenEmpty),
//       json_field<&Step::ended_at>("ended_at"),  // an optional: left out when unset
//   };
//   constexpr JsonField<Task> kTaskFields[] = {
//       json_field<&Task::id>("id"),
//       json_nested<&Task::steps, kStepFields>("steps"),  // a list of records with their own table
//   };
//   Json j = json_object(task, kTaskFields);
//   Status st = read_json_fields(j, kTaskFields, task);
//
// Values are texts, booleans, integers, floats, lists of texts, times (RFC 3339 with nanoseconds,
// see json_time), durations (integer nanoseconds), enums with a text table (base/enum_text.h),
// std::optional of any of these, and records with their own table (plain, optional or in a list).
//
// Reading matches keys case-insensitively; a missing or null member leaves the value as it is. A
// member of another type keeps the default (JsonRead::kLenient) or is an error naming `where` and
// the key (JsonRead::kStrict, for files that must be reported when damaged instead of half read).
// A nested record that is not an object is an error in either mode. Included by .cpp files only
// (it brings in nlohmann/json.hpp). Tables are constexpr values: thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/enum_text.h"
#include "base/error.h"
#include "base/json.h"

namespace zuvo {

// How a member with an empty value is written.
enum class JsonOmit : unsigned char {
  kNever,          // always written; an empty list as [] and an unset optional left out
  kWhenEmpty,      // left out when empty: "", an empty list, 0, false, Time{}, an unset optional
  kNullWhenEmpty,  // written as null when empty (a list never filled)
};

enum class JsonRead : unsigned char { kLenient, kStrict };

struct JsonReadOptions {
  JsonRead mode = JsonRead::kLenient;
  std::string_view where;  // names the record in a strict error: "<where>: <key>: unexpected value type"
};

template <typename T>
struct JsonField {
  std::string_view name;
  JsonOmit omit = JsonOmit::kNever;
  void (*write)(Json& object, const JsonField& field, const T& record) = nullptr;
  Status (*read)(const Json& object, const JsonField& field, T& record, const JsonReadOptions& options) = nullptr;
};

// Reads the member `key` of `object` into `out` (any value type above but records): absent or null
// leaves `out` as it is; another type keeps it too, and is an error in strict mode.
template <typename V>
Status json_read_field(const Json& object, std::string_view key, V& out, const JsonReadOptions& options = {});

namespace json_fields_detail {

template <typename M>
struct MemberOf;
template <typename C, typename V>
struct MemberOf<V C::*> {
  using Class = C;
  using Value = V;
};

template <typename V>
struct Optional : std::false_type {};
template <typename V>
struct Optional<std::optional<V>> : std::true_type {
  using Inner = V;
};

template <typename V>
struct List : std::false_type {};
template <typename V>
struct List<std::vector<V>> : std::true_type {
  using Inner = V;
};

template <typename V>
struct Open : std::false_type {};
template <typename E>
struct Open<OpenEnum<E>> : std::true_type {};

template <typename V>
Json leaf_json(const V& v) {
  if constexpr (std::is_same_v<V, Time>) {
    return json_time(v);
  } else if constexpr (std::is_same_v<V, Duration>) {
    return static_cast<int64_t>(v.count());
  } else if constexpr (TextEnum<V>) {
    return std::string(to_text(v));
  } else if constexpr (Open<V>::value) {
    return std::string(v.text());
  } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
    Json list = Json::array();
    for (const std::string& s : v) list.push_back(s);
    return list;
  } else {
    return Json(v);
  }
}

template <typename V>
bool leaf_empty(const V& v) {
  if constexpr (Open<V>::value) {
    return v.text().empty();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return v == V{};
  }
}

// Writes `value` (already known to be present) under the field's name, honouring its omit rule.
template <typename V, typename Encode>
void put(Json& object, std::string_view name, JsonOmit omit, const V& value, bool empty, Encode&& encode) {
  if (empty && omit == JsonOmit::kWhenEmpty) return;
  if (empty && omit == JsonOmit::kNullWhenEmpty) {
    object[std::string(name)] = nullptr;
    return;
  }
  object[std::string(name)] = encode(value);
}

Status wrong_type(const JsonReadOptions& options, std::string_view key);
Status not_an_object(std::string_view key);

}  // namespace json_fields_detail

template <typename V>
Status json_read_field(const Json& object, std::string_view key, V& out, const JsonReadOptions& options) {
  const Json* member = json_find(object, key);
  if (member == nullptr || member->is_null()) return ok();
  if constexpr (json_fields_detail::Optional<V>::value) {
    typename json_fields_detail::Optional<V>::Inner value{};
    if (json_read(object, key, value)) {
      out = std::move(value);
      return ok();
    }
  } else {
    if (json_read(object, key, out)) return ok();
  }
  return json_fields_detail::wrong_type(options, key);
}

// The object holding every field of `record`, in table order.
template <typename T, std::size_t N>
Json json_object(const T& record, const JsonField<T> (&fields)[N]) {
  Json j = Json::object();
  for (const JsonField<T>& f : fields) f.write(j, f, record);
  return j;
}

// Reads every field of `record` from `object` (which the caller has checked is an object); stops at
// the first error.
template <typename T, std::size_t N>
Status read_json_fields(const Json& object, const JsonField<T> (&fields)[N], T& record,
                        const JsonReadOptions& options = {}) {
  for (const JsonField<T>& f : fields) {
    if (Status st = f.read(object, f, record, options); !st) return st;
  }
  return ok();
}

// A field of a plain value (see the header comment for the types).
template <auto Member>
constexpr auto json_field(std::string_view name, JsonOmit omit = JsonOmit::kNever) {
  using T = typename json_fields_detail::MemberOf<decltype(Member)>::Class;
  using V = typename json_fields_detail::MemberOf<decltype(Member)>::Value;
  JsonField<T> f{name, omit, nullptr, nullptr};
  f.write = [](Json& object, const JsonField<T>& field, const T& record) {
    const V& value = record.*Member;
    if constexpr (json_fields_detail::Optional<V>::value) {
      if (!value) {
        if (field.omit == JsonOmit::kNullWhenEmpty) object[std::string(field.name)] = nullptr;
        return;
      }
      object[std::string(field.name)] = json_fields_detail::leaf_json(*value);
    } else {
      json_fields_detail::put(object, field.name, field.omit, value, json_fields_detail::leaf_empty(value),
                              [](const V& v) { return json_fields_detail::leaf_json(v); });
    }
  };
  f.read = [](const Json& object, const JsonField<T>& field, T& record, const JsonReadOptions& options) {
    return json_read_field(object, field.name, record.*Member, options);
  };
  return f;
}

// A field holding a record with its own table `Fields`: plain, std::optional (left out when unset)
// or a std::vector (an array of objects; a member that is not an array is read as absent in lenient
// mode).
template <auto Member, const auto& Fields>
constexpr auto json_nested(std::string_view name, JsonOmit omit = JsonOmit::kNever) {
  using T = typename json_fields_detail::MemberOf<decltype(Member)>::Class;
  using V = typename json_fields_detail::MemberOf<decltype(Member)>::Value;
  JsonField<T> f{name, omit, nullptr, nullptr};
  f.write = [](Json& object, const JsonField<T>& field, const T& record) {
    const V& value = record.*Member;
    if constexpr (json_fields_detail::Optional<V>::value) {
      if (value) object[std::string(field.name)] = json_object(*value, Fields);
    } else if constexpr (json_fields_detail::List<V>::value) {
      json_fields_detail::put(object, field.name, field.omit, value, value.empty(), [](const V& items) {
        Json list = Json::array();
        for (const auto& item : items) list.push_back(json_object(item, Fields));
        return list;
      });
    } else {
      object[std::string(field.name)] = json_object(value, Fields);
    }
  };
  f.read = [](const Json& object, const JsonField<T>& field, T& record, const JsonReadOptions& options) -> Status {
    const Json* member = json_find(object, field.name);
    if (member == nullptr || member->is_null()) return ok();
    V& value = record.*Member;
    if constexpr (json_fields_detail::List<V>::value) {
      if (!member->is_array()) return json_fields_detail::wrong_type(options, field.name);
      V items;
      for (const Json& item : *member) {
        if (!item.is_object()) return json_fields_detail::not_an_object(field.name);
        typename V::value_type one{};
        if (Status st = read_json_fields(item, Fields, one, options); !st) return st;
        items.push_back(std::move(one));
      }
      value = std::move(items);
    } else {
      if (!member->is_object()) return json_fields_detail::not_an_object(field.name);
      if constexpr (json_fields_detail::Optional<V>::value) {
        typename json_fields_detail::Optional<V>::Inner one{};
        if (Status st = read_json_fields(*member, Fields, one, options); !st) return st;
        value = std::move(one);
      } else {
        if (Status st = read_json_fields(*member, Fields, value, options); !st) return st;
      }
    }
    return ok();
  };
  return f;
}

}  // namespace zuvo
