// The skill gene record and its file form: where a skill came from (lineage), what it costs and
// earns (economics), how well it performs (fitness) and what it needs to run (payload). One gene
// is one JSON file "<gene id>.json". Plain value types and pure functions: thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/error.h"

namespace zuvo::genome {

inline constexpr std::string_view kGeneIdPrefix = "zuvo-gene-";
inline constexpr std::string_view kMethodForked = "forked";
inline constexpr std::string_view kMethodSelfDiscovered = "self_discovered";

// One change in a gene's history.
struct Mutation {
  int64_t generation = 0;  // the gene's generation after the change
  std::string change{};
  Time timestamp{};

  bool operator==(const Mutation&) const = default;
};

struct Lineage {
  std::string creator{};
  std::string creation_method{};             // "forked", "self_discovered", anything else counts as manual
  std::vector<std::string> parent_skills{};  // gene ids of the parents; a fork has exactly one
  int64_t generation = 0;
  std::vector<Mutation> mutations{};  // oldest first
  int64_t fork_count = 0;
  std::vector<std::string> children{};  // gene ids of the forks, in the order made

  bool operator==(const Lineage&) const = default;
};

struct Economics {
  std::string license = "free";
  std::string price_model = "free";
  double price_per_use = 0;
  double creator_royalty = 0.7;
  double ancestor_share = 0.1;
  double platform_fee = 0.2;
  double total_revenue = 0;
  int64_t total_installs = 0;
  int64_t active_users = 0;

  bool operator==(const Economics&) const = default;
};

struct Fitness {
  double success_rate = 0;
  double user_rating = 0;  // out of 5
  double speed_score = 0;
  double resource_efficiency = 0;
  double adaptability = 0;
  double overall_fitness = 0;  // always computed from the five parts
  int64_t invocation_count = 0;
  Time last_invoked{};  // always written; the zero time before the first invocation

  bool operator==(const Fitness&) const = default;
};

struct Payload {
  std::string type{};
  std::string entry{};
  std::vector<std::string> dependencies{};
  int64_t min_tier = 0;
  std::vector<int64_t> supported_tiers{};

  bool operator==(const Payload&) const = default;
};

// JSON keys in declared order; lists never filled are written as null.
struct SkillGene {
  std::string gene_id{};
  std::string skill_id{};
  std::string version{};  // "major.minor.patch"
  Lineage lineage{};
  Economics economics{};
  Fitness fitness{};
  Payload payload{};
  Time created_at{};
  Time updated_at{};

  bool operator==(const SkillGene&) const = default;
};

void to_json(nlohmann::ordered_json& j, const SkillGene& gene);

// 0.3 × success rate + 0.25 × (rating ÷ 5) + 0.15 × speed + 0.15 × efficiency + 0.15 × adaptability.
double compute_overall_fitness(const Fitness& f);

// The file text: two-space indentation, keys in declared order.
std::string encode_gene_file(const SkillGene& gene);
// Reads a gene file. Keys match without regard to case, unknown keys are ignored; text that is
// not a JSON object or a member of the wrong type is an error (the file is not read half).
Result<SkillGene> decode_gene_file(std::string_view text);

// ok() when `gene_id` can be a file name directly inside the genes folder: not empty, no "/",
// "\", ":" or NUL, neither "." nor "..".
Status check_gene_id(std::string_view gene_id);

}  // namespace zuvo::genome
