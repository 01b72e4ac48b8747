#include "skills/skill.h"

#include "base/json.h"
#include "base/text.h"

namespace zuvo::skills {

namespace {

// Reads one field when present and not null; a value of the wrong type is an error, as a typed
// decoder reports it.
template <typename T>
Status skill_read_field(const Json& object, std::string_view key, T& out) {
  const Json* value = json_find(object, key);
  if (value == nullptr || value->is_null()) return ok();
  if (!json_read(object, key, out)) return failf("skill file: bad value for key {}", go_quote(key));
  return ok();
}

}  // namespace

void to_json(Json& j, const Skill& skill) {
  j = Json::object();
  j["id"] = skill.id;
  j["name"] = skill.name;
  j["description"] = skill.description;
  j["category"] = skill.category;
  j["source"] = skill.source;
  j["tags"] = json_string_list(skill.tags);
  j["content"] = skill.content;
  j["usage"] = skill.usage;
  j["trigger"] = skill.trigger;
  j["enabled"] = skill.enabled;
  j["builtin"] = skill.builtin;
  j["created_at"] = json_time(skill.created_at);
  j["updated_at"] = json_time(skill.updated_at);
}

std::string encode_skill_file(const Skill& skill) { return json_dump_pretty(Json(skill)); }

Result<Skill> decode_skill_file(std::string_view text) {
  auto parsed = json_parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  Skill skill;
  if (parsed->is_null()) return skill;
  if (!parsed->is_object()) return fail("skill file: expected a JSON object");
  const Json& j = *parsed;
  for (Status st : {skill_read_field(j, "id", skill.id), skill_read_field(j, "name", skill.name),
                    skill_read_field(j, "description", skill.description),
                    skill_read_field(j, "category", skill.category), skill_read_field(j, "source", skill.source),
                    skill_read_field(j, "tags", skill.tags), skill_read_field(j, "content", skill.content),
                    skill_read_field(j, "usage", skill.usage), skill_read_field(j, "trigger", skill.trigger),
                    skill_read_field(j, "enabled", skill.enabled), skill_read_field(j, "builtin", skill.builtin),
                    skill_read_field(j, "created_at", skill.created_at),
                    skill_read_field(j, "updated_at", skill.updated_at)}) {
    if (!st) return std::unexpected(st.error());
  }
  return skill;
}

Status check_skill_id(std::string_view id) {
  const bool bad = id.empty() || id == "." || id == ".." || id.find_first_of(std::string_view("/\\:\0", 4)) !=
                                                                 std::string_view::npos;
  if (bad) {
    return fail(fmt::format("invalid skill ID {}: it must be a plain file name (no \"/\", \"\\\", \":\", \".\" or \"..\")",
                            go_quote(id)),
                Errc::kInvalidArgument);
  }
  return ok();
}

}  // namespace zuvo::skills
