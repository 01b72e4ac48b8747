/*
 * Turns the JSON argument text a model sends into typed C++ values, and builds the schemas and
 * definitions offered to it. For decoding, decode_args parses the text, tool_field_for picks the
 * target of each key, and tool_assign checks the JSON type and writes through the caller's
 * pointer, which must stay valid during the call. For definitions, properties from schema_property
 * go into a schema that schema_text encodes, and make_tool_def wraps the resulting text. Nothing
 * is kept between calls.
 */
#include "tools/tool.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/json.h"
#include "base/text.h"

namespace zuvo::tools {
namespace {

// The JSON kind of a value as the decoder's errors name it.
std::string_view tool_json_kind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "null";
  }
}

// Only numbers are quoted by value: 1.5 for an integer field `n` reads "cannot unmarshal number
// 1.5 into field n of type integer".
Error tool_type_error(const Json& value, std::string_view field, std::string_view want) {
  std::string what(tool_json_kind(value));
  if (value.is_number()) what += " " + json_dump(value);
  return Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", what, field, want),
               Errc::kInvalidArgument);
}

Status tool_assign(const Json& value, const ArgField& field) {
  // Tested before the type, so a null suits every kind of field and the caller's default survives.
  if (value.is_null()) return ok();
  if (auto* s = std::get_if<std::string*>(&field.target)) {
    if (!value.is_string()) return fail(tool_type_error(value, field.name, "string"));
    // A NUL ends a name for the operating system but not for the checks made on it
    // ("config.yaml\0.txt"); no argument of any tool may carry one.
    if (value.get_ref<const std::string&>().find('\0') != std::string::npos) {
      return fail(fmt::format("json: field {} holds a NUL character", field.name), Errc::kInvalidArgument);
    }
    **s = value.get<std::string>();
    return ok();
  }
  if (auto* b = std::get_if<bool*>(&field.target)) {
    if (!value.is_boolean()) return fail(tool_type_error(value, field.name, "bool"));
    **b = value.get<bool>();
    return ok();
  }
  if (auto* list = std::get_if<std::vector<std::string>*>(&field.target)) {
    if (!value.is_array()) return fail(tool_type_error(value, field.name, "[]string"));
    // Collected apart, so a bad element leaves the target list untouched. A null element becomes
    // an empty string and keeps its position.
    std::vector<std::string> items;
    for (const Json& item : value) {
      if (item.is_null()) {
        items.emplace_back();
        continue;
      }
      if (!item.is_string()) return fail(tool_type_error(item, field.name, "string"));
      items.push_back(item.get<std::string>());
    }
    **list = std::move(items);
    return ok();
  }
  // The last alternative left. A type added to the variant without its own branch above would make
  // this std::get throw.
  int64_t* i = std::get<int64_t*>(field.target);
  // (is_number_integer() is also true for unsigned values, which may not fit.)
  if (value.is_number_unsigned()) {
    // 9223372036854775807 still fits; 9223372036854775808 does not and falls through to the error
    // at the end.
    if (value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      *i = static_cast<int64_t>(value.get<uint64_t>());
      return ok();
    }
  } else if (value.is_number_integer()) {
    *i = value.get<int64_t>();
    return ok();
  }
  return fail(tool_type_error(value, field.name, "integer"));
}

// The field a key decodes into: the exact name first, then one equal without regard to case.
const ArgField* tool_field_for(std::string_view key, const std::vector<ArgField>& fields) {
  // The exact pass must finish over all fields first: with fields "id" and "ID", the key "ID"
  // would otherwise land in "id".
  for (const ArgField& f : fields) {
    if (f.name == key) return &f;
  }
  for (const ArgField& f : fields) {
    if (equal_fold(f.name, key)) return &f;
  }
  return nullptr;
}

// Copies a value with the members of every object in byte order of their keys.
Json tool_sorted(const Json& v) {
  if (v.is_object()) {
    std::vector<std::pair<std::string, const Json*>> members;
    for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), &it.value());
    // The output object keeps insertion order, so sorting before inserting fixes the order of the
    // text.
    std::sort(members.begin(), members.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    Json out = Json::object();
    for (const auto& [key, value] : members) out[key] = tool_sorted(*value);
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    // Elements keep their places, since order has meaning in an array; only objects inside them
    // are sorted.
    for (const Json& item : v) out.push_back(tool_sorted(item));
    return out;
  }
  return v;
}

}  // namespace

Status decode_args(std::string_view arguments, const std::vector<ArgField>& fields) {
  if (trim_space(arguments).empty()) {
    return fail("unexpected end of JSON input", Errc::kInvalidArgument);
  }
  auto parsed = json_parse(arguments);
  if (!parsed) return fail(parsed.error());
  const Json& doc = *parsed;
  if (doc.is_null()) return ok();
  if (!doc.is_object()) {
    return fail(fmt::format("json: cannot unmarshal {} into an argument object", tool_json_kind(doc)),
                Errc::kInvalidArgument);
  }
  // Stops at the first bad value, but fields assigned before it keep their new values, so callers
  // must not use the record after a failure.
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const ArgField* field = tool_field_for(it.key(), fields);
    if (field == nullptr) continue;
    if (auto s = tool_assign(it.value(), *field); !s) return s;
  }
  return ok();
}

std::string schema_text(const nlohmann::ordered_json& schema) {
  std::string text = json_dump(tool_sorted(schema));
  // Valid JSON is never empty text, so an empty dump can only mean that encoding failed.
  if (text.empty()) return std::string(kEmptyObjectSchema);
  return text;
}

nlohmann::ordered_json schema_property(std::string_view type, std::string_view description) {
  // Pairs that each start with a string make the JSON library build an object here, not an array
  // of arrays.
  return Json{{"type", type}, {"description", description}};
}

llm::ToolDef make_tool_def(std::string name, std::string description, std::string parameters) {
  llm::ToolDef def;
  def.type = "function";
  def.function.name = std::move(name);
  def.function.description = std::move(description);
  def.function.parameters = std::move(parameters);
  return def;
}

}  // namespace zuvo::tools
