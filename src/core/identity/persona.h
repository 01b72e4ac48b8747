// The agent's persona: its character, the system-prompt template and the greeting template.
//
// A persona comes from the YAML file that `zuvo.persona` names or, when that setting is empty or the
// file does not exist, from the built-in cyber-cat. Persona is a plain value; the functions are
// thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zuvo::core {

// YAML keys in declared order: name, personality, language, tone, traits, system_prompt, greeting,
// long_goal, relationships, core_values (the last three left out when empty). A key left out of a
// persona file is empty.
struct Persona {
  std::string name;
  std::string personality;   // one sentence of character, inserted into the prompt
  std::string language;      // stored only
  std::string tone;          // stored only
  std::vector<std::string> traits;  // stored only
  std::string system_prompt;  // the system-prompt template
  std::string greeting;       // the greeting template
  std::string long_goal;                          // stored only
  std::map<std::string, std::string> relationships;  // stored only
  std::vector<std::string> core_values;          // stored only

  bool operator==(const Persona&) const = default;
};

// The built-in template of the system prompt.
extern const std::string_view kBuiltinSystemPrompt;

Persona builtin_persona();

// Decodes a persona from YAML text. An empty document gives an empty persona.
Result<Persona> parse_persona(std::string_view yaml_text);

// The persona of `path`: the built-in one for an empty path or a file that cannot be read (missing,
// no permission, not a file) or is empty; the file decoded otherwise. A decoding failure is an error.
Result<Persona> load_persona(const std::string& path);

}  // namespace zuvo::core
