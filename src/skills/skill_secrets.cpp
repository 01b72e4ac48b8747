#include "skills/skill_secrets.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/hidden_values.h"
#include "base/text.h"

namespace zuvo::skills {

namespace {

// A text of a skill and the same text of the skill it replaces.
struct SkillText {
  std::string* text;
  std::string before;
};

std::vector<SkillText> skill_texts(Skill& skill, const Skill* before) {
  auto of = [before](std::string Skill::*field) { return before != nullptr ? before->*field : std::string(); };
  std::vector<SkillText> out;
  for (std::string Skill::*field : {&Skill::name, &Skill::description, &Skill::category, &Skill::source,
                                    &Skill::content, &Skill::usage, &Skill::trigger}) {
    out.push_back({&(skill.*field), of(field)});
  }
  // A tag may come back in another place: the earlier tags are one text, a line each.
  const std::string before_tags = before != nullptr ? join(before->tags, "\n") : std::string();
  for (std::string& tag : skill.tags) out.push_back({&tag, before_tags});
  return out;
}

}  // namespace

Skill skill_with_secret_names(Skill skill, const SecretMasker& names) {
  if (names.empty()) return skill;
  for (SkillText& t : skill_texts(skill, nullptr)) *t.text = names.masked(*t.text);
  return skill;
}

Status put_back_skill_secrets(Skill& skill, const Skill* before, const SecretsSource& secrets) {
  std::vector<SkillText> texts = skill_texts(skill, before);
  if (std::none_of(texts.begin(), texts.end(), [](const SkillText& t) { return holds_secret_marks(*t.text, true); })) {
    return ok();
  }
  const KnownSecrets known = secrets ? secrets() : KnownSecrets{};
  for (SkillText& t : texts) {
    auto put = put_back_secrets(*t.text, known, [&t] { return Result<std::string>(t.before); }, true);
    if (!put) return fail(put.error());
    *t.text = std::move(*put);
  }
  return ok();
}

}  // namespace zuvo::skills
