// The skills the system ships with, and the loader that adds them to the registry at start.
//
// The loader adds each built-in skill whose id the registry does not hold yet; a stored one is
// left exactly as it is, so the owner's edits and switches survive restarts, and a deleted one
// comes back at the next start. The table is fixed in the program. Thread-safety: the table is
// immutable; load_builtins may run beside other registry users (its check and add are two separate
// registry calls).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/logger.h"
#include "skills/registry.h"

namespace zuvo::skills {

// One entry of the built-in table (JSON keys as the field names, in this order).
struct BuiltinSkill {
  std::string_view id{};  // always begins "builtin-"
  std::string_view name{};
  std::string_view description{};
  std::string_view category{};
  std::vector<std::string_view> tags{};
  std::string_view content{};  // Markdown
  std::string_view usage{};    // empty for most
  std::string_view trigger{};  // empty for the task recipes
  int min_tier = 0;          // lowest capability tier meant for the skill; loading ignores it
};

// The 18 built-in skills in loading order.
const std::vector<BuiltinSkill>& builtin_skills();

class BuiltinLoader {
 public:
  BuiltinLoader(Registry& registry, Logger& log) : registry_(registry), log_(log) {}

  // Adds every built-in skill the registry lacks (enabled, built-in, no source, times stamped by
  // the registry) and gives the number added. A skill that cannot be added is logged and left
  // out; loading never fails as a whole.
  int load_builtins();

 private:
  Registry& registry_;
  Logger& log_;
};

}  // namespace zuvo::skills
