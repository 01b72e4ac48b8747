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
// std::optional of any of these, maps from texts to any of these (an object, in key order; an entry
// of another type is left out, or an error in strict mode), and records with their own table
// (plain, optional or in a list). In a form only ever written, `json_written` names a member of any
// type with a to_json (or a shared_ptr to one), which reading passes over.
//
// Reading matches keys case-insensitively; a missing or null member leaves the value as it is. A
// member of another type keeps the default (JsonRead::kLenient) or is an error naming `where` and
// the key (JsonRead::kStrict, for files that must be reported when damaged instead of half read).
// A nested record that is not an object is an error in either mode. Included by .cpp files only
// (it brings in nlohmann/json.hpp). Tables are constexpr values: thread-safe.
#pragma once

#include <concepts>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/enum_text.h"
#include "base/error.h"
#include "base/json.h"
#include "base/member_of.h"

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
struct Map : std::false_type {};
template <typename V>
struct Map<std::map<std::string, V, std::less<>>> : std::true_type {
  using Inner = V;
};
template <typename V>
struct Map<std::map<std::string, V>> : std::true_type {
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
  } else if constexpr (Map<V>::value) {
    Json object = Json::object();
    for (const auto& [key, item] : v) object[key] = leaf_json(item);
    return object;
  } else {
    return Json(v);
  }
}

template <typename V>
bool is_empty(const V& v) {
  if constexpr (Open<V>::value) {
    return v.text().empty();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else if constexpr (std::equality_comparable<V>) {
    return v == V{};
  } else {
    return false;
  }
}

// Writes `value` under `name` by `encode`: an unset optional is left out (null with
// kNullWhenEmpty), an empty value follows the omit rule.
template <typename V, typename Encode>
void put(Json& object, std::string_view name, JsonOmit omit, const V& value, Encode encode) {
  if constexpr (Optional<V>::value) {
    if (!value) {
      if (omit == JsonOmit::kNullWhenEmpty) object[std::string(name)] = nullptr;
      return;
    }
    object[std::string(name)] = encode(*value);
  } else {
    const bool empty = is_empty(value);
    if (empty && omit == JsonOmit::kWhenEmpty) return;
    if (empty && omit == JsonOmit::kNullWhenEmpty) {
      object[std::string(name)] = nullptr;
      return;
    }
    object[std::string(name)] = encode(value);
  }
}

// The field of `Member` written by `Encode` and read by `Decode` (stateless function objects).
template <auto Member, typename Encode, typename Decode>
constexpr auto make_field(std::string_view name, JsonOmit omit) {
  using T = typename MemberOf<decltype(Member)>::Class;
  return JsonField<T>{
      name, omit,
      [](Json& object, const JsonField<T>& field, const T& record) {
        put(object, field.name, field.omit, record.*Member, Encode{});
      },
      [](const Json& object, const JsonField<T>& field, T& record, const JsonReadOptions& options) {
        return Decode{}(object, field.name, record.*Member, options);
      }};
}

struct LeafEncode {
  template <typename V>
  Json operator()(const V& v) const {
    return leaf_json(v);
  }
};

struct LeafDecode {
  template <typename V>
  Status operator()(const Json& object, std::string_view key, V& out, const JsonReadOptions& options) const;
};

struct ViewEncode {
  template <typename V>
  Json operator()(const V& v) const {
    if constexpr (requires { v.get(); }) {  // a shared record: its own form, null when unset
      return v ? Json(*v) : Json(nullptr);
    } else {
      return Json(v);
    }
  }
};

struct NoDecode {
  template <typename V>
  Status operator()(const Json&, std::string_view, V&, const JsonReadOptions&) const {
    return ok();
  }
};

template <const auto& Fields>
struct NestedEncode {
  template <typename V>
  Json operator()(const V& v) const;
};

template <const auto& Fields>
struct NestedDecode {
  template <typename V>
  Status operator()(const Json& object, std::string_view key, V& out, const JsonReadOptions& options) const;
};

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
  } else if constexpr (json_fields_detail::Map<V>::value) {
    if (member->is_object()) {
      V entries;
      for (const auto& [name, item] : member->items()) {
        // Each entry is read as a member of its own so that it converts as any value does.
        Json one = Json::object();
        one["v"] = item;
        typename V::mapped_type value{};
        if (json_read(one, "v", value)) {
          entries[name] = std::move(value);
        } else if (options.mode == JsonRead::kStrict) {
          return json_fields_detail::wrong_type(options, std::string(key) + "." + name);
        }
      }
      out = std::move(entries);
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
  return json_fields_detail::make_field<Member, json_fields_detail::LeafEncode, json_fields_detail::LeafDecode>(name,
                                                                                                               omit);
}

// A field holding a record with its own table `Fields`: plain, std::optional (left out when unset)
// or a std::vector (an array of objects; a member that is not an array is read as absent in lenient
// mode).
template <auto Member, const auto& Fields>
constexpr auto json_nested(std::string_view name, JsonOmit omit = JsonOmit::kNever) {
  return json_fields_detail::make_field<Member, json_fields_detail::NestedEncode<Fields>,
                                        json_fields_detail::NestedDecode<Fields>>(name, omit);
}

// A field of a record whose form is only ever written (a view or a status, never read back): the
// value is written through its own to_json (any type with one, or a shared_ptr to one: an unset
// pointer is empty) and reading leaves it as it is.
template <auto Member>
constexpr auto json_written(std::string_view name, JsonOmit omit = JsonOmit::kNever) {
  return json_fields_detail::make_field<Member, json_fields_detail::ViewEncode, json_fields_detail::NoDecode>(name,
                                                                                                             omit);
}

namespace json_fields_detail {

template <typename V>
Status LeafDecode::operator()(const Json& object, std::string_view key, V& out, const JsonReadOptions& options) const {
  return json_read_field(object, key, out, options);
}

template <const auto& Fields>
template <typename V>
Json NestedEncode<Fields>::operator()(const V& v) const {
  if constexpr (List<V>::value) {
    Json list = Json::array();
    for (const auto& item : v) list.push_back(json_object(item, Fields));
    return list;
  } else {
    return json_object(v, Fields);
  }
}

template <const auto& Fields>
template <typename V>
Status NestedDecode<Fields>::operator()(const Json& object, std::string_view key, V& out,
                                        const JsonReadOptions& options) const {
  const Json* member = json_find(object, key);
  if (member == nullptr || member->is_null()) return ok();
  if constexpr (List<V>::value) {
    if (!member->is_array()) return wrong_type(options, key);
    V items;
    for (const Json& item : *member) {
      if (!item.is_object()) return not_an_object(key);
      typename V::value_type one{};
      if (Status st = read_json_fields(item, Fields, one, options); !st) return st;
      items.push_back(std::move(one));
    }
    out = std::move(items);
  } else if constexpr (Optional<V>::value) {
    if (!member->is_object()) return not_an_object(key);
    typename Optional<V>::Inner one{};
    if (Status st = read_json_fields(*member, Fields, one, options); !st) return st;
    out = std::move(one);
  } else {
    if (!member->is_object()) return not_an_object(key);
    if (Status st = read_json_fields(*member, Fields, out, options); !st) return st;
  }
  return ok();
}

}  // namespace json_fields_detail

}  // namespace zuvo
