// AgentDNA: an agent's inheritable record: species, generation, personality traits (0 to 1), core
// values and default skills, with its origin. One JSON file per agent; every key is always written,
// in declared order, with the keys of `traits` and `metadata` in ascending order and empty lists as
// []. Plain values; the functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/error.h"

namespace zuvo::memory::genetic {

// JSON keys: dna_id, agent_id, species, generation, parent_dna, traits, core_values,
// default_skills, created_at, metadata.
struct AgentDNA {
  std::string dna_id;       // a version-4 UUID
  std::string agent_id;     // also names the file
  std::string species;      // "zuvo" at genesis; children take the parent's
  std::int64_t generation = 0;
  std::string parent_dna;   // the parent's dna_id; empty at genesis
  std::map<std::string, double> traits;
  std::vector<std::string> core_values;
  std::vector<std::string> default_skills;
  Time created_at{};
  std::map<std::string, std::string> metadata;  // "origin": "genesis"/"spawn"; "parent_agent"

  bool operator==(const AgentDNA&) const = default;
};

inline constexpr std::string_view kGenesisSpecies = "zuvo";

// The eight built-in traits (curiosity 0.8, loyalty 0.9, ...): the base of every genesis and
// every inheritance.
const std::map<std::string, double>& default_traits();
// "truthfulness", "helpfulness", "continuous_learning", "user_safety".
const std::vector<std::string>& default_core_values();

void to_json(nlohmann::ordered_json& j, const AgentDNA& dna);
// Any JSON object reads (missing keys stay zero); a key of the wrong type is an error.
Result<AgentDNA> agent_dna_from_json(std::string_view text);

}  // namespace zuvo::memory::genetic
