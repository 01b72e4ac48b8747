#include "skills/skill_secrets.h"

#include <string>
#include <vector>

#include "base/hidden_values.h"
#include "base/text.h"

namespace zuvo::skills {

namespace {

// The texts of a skill, each with the same text of the skill it replaces.
std::vector<ReplacingText> skill_texts(Skill& skill, const Skill* before) {
  auto of = [before](std::string Skill::*field) { return before != nullptr ? before->*field : std::string(); };
  std::vector<ReplacingText> out;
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
  for (ReplacingText& t : skill_texts(skill, nullptr)) *t.text = names.masked(*t.text);
  return skill;
}

Status put_back_skill_secrets(Skill& skill, const Skill* before, const SecretsSource& secrets) {
  std::vector<ReplacingText> texts = skill_texts(skill, before);
  return put_back_secrets_in(texts, secrets);
}

}  // namespace zuvo::skills
