// What the agent needs of the emotional-intelligence engine: for each message of a user chat, the
// guidance text that goes into the system prompt (updating the engine's mood, rapport and style on
// the way). The engine is reached through an adapter. Must be safe for concurrent calls.
#pragma once

#include <string>

#include "base/context.h"

namespace zuvo::agent {

class EmotionAdvisor {
 public:
  virtual ~EmotionAdvisor() = default;
  // The guidance for the prompt, possibly empty. `ctx` reaches only an optional model call.
  virtual std::string process_message(const Context& ctx, const std::string& text) = 0;
};

}  // namespace zuvo::agent
