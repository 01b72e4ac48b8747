// A skill's texts and the program's secrets: views show a stored skill with each secret it holds
// by its name ("[secret:llm.api_key]"), and a skill written back from such a view (by the owner in
// the console, or by the model) gets each named secret put back, as the model's file writes do
// (base/hidden_values.h). The texts are the name, description, category, source, content, usage,
// trigger and tags. Pure functions, safe from any thread.
#pragma once

#include "base/call_secrets.h"
#include "base/error.h"
#include "base/secret_masker.h"
#include "skills/skill.h"

namespace zuvo::skills {

// `skill` with the secrets `names` knows shown by their names in every text.
Skill skill_with_secret_names(Skill skill, const SecretMasker& names);

// Puts the secrets the texts of `skill` name back, each text against the same text of `before`
// (the skill it replaces; null for a new one). `secrets` is asked only when a text holds a name or
// an earlier mask. Refused as put_back_secrets refuses (Errc::kInvalidArgument); `skill` may then
// be partly changed and is not to be stored.
Status put_back_skill_secrets(Skill& skill, const Skill* before, const SecretsSource& secrets);

}  // namespace zuvo::skills
