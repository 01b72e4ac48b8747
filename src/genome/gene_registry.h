// GeneRegistry: one skill gene per skill, each kept as its own JSON file in the `genes` folder of
// the data folder, with lineage walks, version steps, fitness figures, rankings and statistics.
//
// The registry names skills only by id; it never reads skill records. Construction loads every
// gene file; a file that cannot be read or parsed is set aside ("<name>.corrupt-<time>") with a
// warning, so a later save can never make its loss silent. Every change rewrites that gene's file
// at once, atomically (temporary file, then rename).
//
// Thread-safety: one reader-writer lock (mu_) guards the maps and the records. Changes hold it
// exclusively including their file write; lookups, walks, rankings and statistics share it.
// Results are copies. Walks keep a visited set, so cycles planted in the files end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/record_files.h"
#include "genome/skill_gene.h"

namespace zuvo::genome {

inline constexpr std::string_view kGenesFolder = "genes";

// The result of a version bump. JSON keys in declared order.
struct MutationRecord {
  std::string gene_id{};
  std::string skill_id{};
  int64_t generation = 0;
  std::string old_version{};
  std::string new_version{};
  std::string change{};
  Time timestamp{};
};

// Registry-wide figures. JSON keys in declared order.
struct GeneStats {
  int64_t total_genes = 0;
  double avg_fitness = 0;
  int64_t total_forks = 0;
  int64_t total_installs = 0;
  double total_revenue = 0;
  int64_t self_discovered = 0;
  int64_t manual = 0;
  int64_t forked = 0;
  std::string top_fitness{};
  std::string most_forked{};
  std::string most_installed{};
};

class GeneRegistry {
 public:
  // Loads every "*.json" file of `data_dir`/genes (created with mode 0750 when missing).
  GeneRegistry(const std::filesystem::path& data_dir, const Env& env);
  GeneRegistry(const GeneRegistry&) = delete;
  GeneRegistry& operator=(const GeneRegistry&) = delete;

  // Stores `gene` as the skill's gene: an empty gene id becomes "zuvo-gene-<skill id>", the
  // version defaults to "1.0.0", a creator royalty of exactly 0 brings the default economics.
  // The save's error is the result; the record stays in memory either way.
  Status attach_gene(const std::string& skill_id, SkillGene gene);
  std::optional<SkillGene> get_by_skill(std::string_view skill_id) const;
  std::optional<SkillGene> get_by_gene(std::string_view gene_id) const;
  // A child gene "zuvo-gene-<new skill id>" of generation parent + 1. Refused when the parent is
  // unknown ("gene not found: <id>") or when the child's id would be the parent's own.
  Result<SkillGene> fork(const std::string& parent_gene_id, const std::string& new_skill_id,
                         const std::string& creator);
  // Replaces the fitness figures; the overall fitness is recomputed.
  Status update_fitness(const std::string& gene_id, const Fitness& fitness);
  // Counts one invocation: smoothed success rate (0.1 new, 0.9 old), overall fitness recomputed.
  void record_invocation(const std::string& gene_id, bool success);
  std::vector<SkillGene> get_all() const;
  // Genes whose skill id, gene id or creator contains the lower-cased query; all for "".
  std::vector<SkillGene> search(std::string_view query) const;
  std::size_t count() const;
  std::string summary() const;

  // ---- lineage, versions and analytics ----
  // The printable lineage of one gene; "Gene not found." for an unknown id.
  std::string lineage_tree(const std::string& gene_id) const;
  // Depth first, nearest first along each branch; an id reached along two paths is listed each
  // time but followed once; the starting id only when a cycle leads back to it.
  std::vector<std::string> get_ancestors(const std::string& gene_id) const;
  std::vector<std::string> get_descendants(const std::string& gene_id) const;
  // Generation + 1, a mutation appended, the patch number stepped for a three-part version.
  Status record_mutation(const std::string& gene_id, const std::string& change);
  Result<MutationRecord> bump_minor_version(const std::string& gene_id, const std::string& change);
  Result<MutationRecord> bump_major_version(const std::string& gene_id, const std::string& change);
  std::vector<Mutation> get_mutation_history(const std::string& gene_id) const;
  // Highest first; n above 0 and below the count cuts the list.
  std::vector<SkillGene> fitness_ranking(int n) const;
  std::vector<SkillGene> popular_skills(int n) const;
  GeneStats stats() const;

  const std::filesystem::path& folder() const { return folder_; }

 private:
  void load();                                            // REQUIRES: mu_ held exclusively
  Status save_gene(const SkillGene& gene);                // REQUIRES: mu_ held exclusively
  SkillGene* find(std::string_view gene_id);              // REQUIRES: mu_ held
  const SkillGene* find(std::string_view gene_id) const;  // REQUIRES: mu_ held
  // The walk behind get_ancestors / get_descendants over `next` (parents or children).
  std::vector<std::string> walk(const std::string& gene_id,
                                const std::vector<std::string>& (*next)(const SkillGene&)) const;
  Result<MutationRecord> bump(const std::string& gene_id, const std::string& change, bool major);
  // The figures rankings and statistics read, kept beside each stored gene so that those walks
  // touch one small contiguous table instead of every record.
  struct GeneFigures {
    const std::string* gene_id;  // the key of the gene's node in genes_ (nodes are never erased)
    double fitness;
    int64_t installs;
    int64_t forks;
    double revenue;
    std::string_view method;  // "forked", "self_discovered" or "" (manual)
  };
  // Refreshes the figures of a stored gene. REQUIRES: mu_ held exclusively.
  void note_figures(const SkillGene& gene);
  std::vector<SkillGene> ranking(int n, double GeneFigures::*value) const;
  std::vector<SkillGene> ranking(int n, int64_t GeneFigures::*value) const;

  const std::filesystem::path folder_;
  Clock& clock_;
  Logger& log_;
  FileSystem& fs_;
  RecordFiles files_;  // one "<gene id>.json" per gene; written under mu_ held exclusively
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, SkillGene> genes_;               // guarded by mu_; by gene id
  std::unordered_map<std::string, std::string> by_skill_;          // guarded by mu_; skill id -> gene id
  std::vector<GeneFigures> figures_;                               // guarded by mu_; one per gene
  std::unordered_map<std::string_view, std::size_t> figure_slot_;  // guarded by mu_; gene id -> index
};

void to_json(nlohmann::ordered_json& j, const MutationRecord& r);
void to_json(nlohmann::ordered_json& j, const GeneStats& s);

}  // namespace zuvo::genome
