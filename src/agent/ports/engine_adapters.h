// Adapters that let the agent reach the emotional-intelligence engine and the skill registry
// through the narrow interfaces it declares (EmotionAdvisor, SkillLibrary). Each only forwards;
// thread-safety is that of the wrapped component (both are safe for concurrent calls).
#pragma once

#include <memory>

#include "agent/ports/emotion_advisor.h"
#include "agent/ports/skill_library.h"
#include "base/call_secrets.h"

namespace zuvo::eq {
class EQEngine;
}
namespace zuvo::skills {
class Registry;
}

namespace zuvo::agent {

// The engine's guidance for a message of a user chat.
std::shared_ptr<EmotionAdvisor> make_emotion_advisor(std::shared_ptr<eq::EQEngine> engine);
// The registry's counts, summaries and matches; the secrets `secrets` gathers (when given) are
// shown by their names in a skill's full text before it is cut for the prompt.
std::shared_ptr<SkillLibrary> make_skill_library(std::shared_ptr<skills::Registry> registry, SecretsSource secrets = {});

}  // namespace zuvo::agent
