// The skill record and its file form.
//
// A skill is a named, reusable piece of instruction for the model: Markdown content with a
// description, a trigger text that says when it applies, a usage hint, a category, tags and a
// record of where it came from. Each skill is kept as one JSON file named after its id, so an id
// must be a single plain file-name component. All functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/error.h"

namespace zuvo::skills {

// Values of Skill::source written by the system's own producers; the skill_manager tool passes
// whatever the model gives, so any other text may appear too.
inline constexpr std::string_view kSourceGenerated = "generated:llm";
inline constexpr std::string_view kSourceGitHubPrefix = "github:";
inline constexpr std::string_view kSourceTovaluxPrefix = "tovalux:";
inline constexpr std::string_view kSourceManualWebUI = "manual:webui";
inline constexpr std::string_view kSourceMarketPrefix = "market:";

// JSON keys in declared order: id, name, description, category, source, tags, content, usage,
// trigger, enabled, builtin, created_at, updated_at.
struct Skill {
  std::string id;           // unique key and file-name stem; required
  std::string name;         // display name; required
  std::string description;  // one or two sentences; matched and listed
  std::string category;     // free text: "workflow", "development", "research", ...; may be empty
  std::string source;       // where the skill came from (kSource*; empty for the built-in skills)
  std::vector<std::string> tags;  // keywords; an empty list is written as null
  std::string content;      // the instructions, Markdown
  std::string usage;        // how the skill is invoked; stored and handed out only
  std::string trigger;      // when the skill applies; matched word by word
  bool enabled = false;
  bool builtin = false;
  Time created_at{};  // set once, by the first add that finds it unset
  Time updated_at{};  // set by every add and set_enabled

  bool operator==(const Skill&) const = default;
};

void to_json(nlohmann::ordered_json& j, const Skill& skill);

// The file text: the thirteen keys in order, two-space indentation, no trailing line break.
std::string encode_skill_file(const Skill& skill);

// Reads a skill file's text. Keys match without regard to letter case; unknown keys are ignored;
// null leaves a field at its default. Text that is not JSON, a top level that is neither an
// object nor null, a field of the wrong type or a time that is not RFC 3339 is an error.
Result<Skill> decode_skill_file(std::string_view text);

// ok() when `id` can be used unchanged as a file name inside the skill folder: not empty, no
// "/", "\", ":" or NUL byte, and neither "." nor "..". The error names the id.
Status check_skill_id(std::string_view id);

}  // namespace zuvo::skills
