/*
 * Converts a skill to and from the text of its file and checks the id that names the file. One
 * field table drives both directions, so decode_skill_file reads back the same keys that
 * encode_skill_file writes.
 */
#include "skills/skill.h"

#include "base/json_fields.h"
#include "base/text.h"

namespace zuvo::skills {

namespace {

// Entry order is the key order in the file. A field added to Skill but not here would be neither
// saved nor loaded.
constexpr JsonField<Skill> kSkillFields[] = {
    json_field<&Skill::id>("id"),
    json_field<&Skill::name>("name"),
    json_field<&Skill::description>("description"),
    json_field<&Skill::category>("category"),
    json_field<&Skill::source>("source"),
    json_field<&Skill::tags>("tags", JsonOmit::kNullWhenEmpty),
    json_field<&Skill::content>("content"),
    json_field<&Skill::usage>("usage"),
    json_field<&Skill::trigger>("trigger"),
    json_field<&Skill::enabled>("enabled"),
    json_field<&Skill::builtin>("builtin"),
    json_field<&Skill::created_at>("created_at"),
    json_field<&Skill::updated_at>("updated_at"),
};

}  // namespace

void to_json(Json& j, const Skill& skill) { j = json_object(skill, kSkillFields); }

std::string encode_skill_file(const Skill& skill) { return json_dump_pretty(Json(skill)); }

Result<Skill> decode_skill_file(std::string_view text) {
  auto parsed = json_parse(text);
  if (!parsed) return fail(parsed.error());
  Skill skill;
  if (parsed->is_null()) return skill;
  if (!parsed->is_object()) return fail("skill file: expected a JSON object");
  if (Status st = read_json_fields(*parsed, kSkillFields, skill, {.mode = JsonRead::kStrict, .where = "skill file"});
      !st) {
    return fail(st.error());
  }
  return skill;
}

Status check_skill_id(std::string_view id) {
  // The explicit length 4 brings the NUL byte into the set; a view built from the bare literal
  // would end before it. Dots are refused only as the whole id, so "a..b" passes.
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
