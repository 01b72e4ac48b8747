// What the agent runtime needs of the skill registry: counts and summaries for the persona prompt,
// and the skills that match a message. The skills area's registry is reached through an adapter
// that implements this interface. Implementations must be safe for concurrent calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zuvo::agent {

// The fields of a skill that the runtime reads.
struct SkillInfo {
  std::string id;
  std::string name;
  std::string description;
  std::string category;

  bool operator==(const SkillInfo&) const = default;
};

class SkillLibrary {
 public:
  virtual ~SkillLibrary() = default;
  virtual int64_t count() = 0;
  // Every stored skill, in no fixed order.
  virtual std::vector<SkillInfo> skills() = 0;
  // The one-line skills hint for the persona prompt; "" without skills.
  virtual std::string summary_brief() = 0;
  // The skills matching `text`, best first, at most `limit`.
  virtual std::vector<SkillInfo> match_skills(const std::string& text, int limit) = 0;
  // The prompt block with the full content of the enabled skills among `ids`.
  virtual std::string skill_full_content(const std::vector<std::string>& ids) = 0;
};

}  // namespace zuvo::agent
