// Lineage text, ancestor and descendant walks, mutations and version steps, rankings and
// statistics of the gene registry: the same records, lock and files as gene_registry.cpp.
#include <algorithm>
#include <charconv>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>

#include "base/text.h"
#include "genome/gene_registry.h"

namespace zuvo::genome {
namespace {

const std::vector<std::string>& gene_parents(const SkillGene& g) { return g.lineage.parent_skills; }
const std::vector<std::string>& gene_children(const SkillGene& g) { return g.lineage.children; }
double gene_fitness_value(const SkillGene& g) { return g.fitness.overall_fitness; }
double gene_installs_value(const SkillGene& g) { return static_cast<double>(g.economics.total_installs); }

// The leading decimal integer of a version part (blanks and a sign allowed before it); 0 when the
// part does not begin with one.
int64_t version_number(std::string_view part) {
  std::size_t i = 0;
  while (i < part.size() && (part[i] == ' ' || part[i] == '\t')) ++i;
  const bool negative = i < part.size() && part[i] == '-';
  if (i < part.size() && (part[i] == '+' || part[i] == '-')) ++i;
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(part.data() + i, part.data() + part.size(), value);
  if (ec != std::errc{} || ptr == part.data() + i) return 0;
  return negative ? -value : value;
}

}  // namespace

std::string GeneRegistry::lineage_tree(const std::string& gene_id) const {
  std::shared_lock lock(mu_);
  const SkillGene* g = find(gene_id);
  if (!g) return "Gene not found.";
  const Lineage& l = g->lineage;
  std::string out = fmt::format("🧬 Lineage: {} (v{})\n", g->skill_id, g->version);
  out += fmt::format("   Creator: {}\n", l.creator);
  out += fmt::format("   Method:  {}\n", l.creation_method);
  out += fmt::format("   Gen:     {}\n", l.generation);
  if (!l.parent_skills.empty()) out += "   Parents: " + join(l.parent_skills, ", ") + "\n";
  if (!l.children.empty()) {
    out += fmt::format("   Forks:   {} children\n", l.children.size());
    for (const std::string& child_id : l.children) {
      if (const SkillGene* child = find(child_id)) {
        out += fmt::format("     └─ {} (v{})\n", child->skill_id, child->version);
      }
    }
  }
  if (!l.mutations.empty()) {
    out += "   Mutations:\n";
    for (const Mutation& m : l.mutations) {
      out += fmt::format("     Gen {}: {} ({})\n", m.generation, m.change, format_time(m.timestamp, "2006-01-02"));
    }
  }
  return out;
}

std::vector<std::string> GeneRegistry::get_ancestors(const std::string& gene_id) const {
  return walk(gene_id, gene_parents);
}

std::vector<std::string> GeneRegistry::get_descendants(const std::string& gene_id) const {
  return walk(gene_id, gene_children);
}

std::vector<std::string> GeneRegistry::walk(const std::string& gene_id,
                                            const std::vector<std::string>& (*next)(const SkillGene&)) const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  // Views into the neighbour lists and the argument, which outlive the walk (the lock is held).
  std::unordered_set<std::string_view> visited;
  // Depth first with an explicit stack (lineages may be thousands deep): each frame is a gene's
  // neighbour list and the position of the next neighbour to list.
  struct Frame {
    const std::vector<std::string>* ids;
    std::size_t at;
  };
  std::vector<Frame> stack;
  auto visit = [&](const std::string& id) {
    if (!visited.insert(std::string_view(id)).second) return;
    if (const SkillGene* g = find(id)) stack.push_back({&next(*g), 0});
  };
  visit(gene_id);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.at == top.ids->size()) {
      stack.pop_back();
      continue;
    }
    const std::string& id = (*top.ids)[top.at++];
    out.push_back(id);
    visit(id);  // may grow the stack: `top` is not used afterwards
  }
  return out;
}

Status GeneRegistry::record_mutation(const std::string& gene_id, const std::string& change) {
  std::unique_lock lock(mu_);
  SkillGene* g = find(gene_id);
  if (!g) return failf(Errc::kNotFound, "gene not found: {}", gene_id);
  const Time now = clock_.now();
  g->lineage.generation += 1;
  g->lineage.mutations.push_back({g->lineage.generation, change, now});
  g->updated_at = now;
  const std::vector<std::string> parts = split(g->version, ".");
  if (parts.size() == 3) g->version = fmt::format("{}.{}.{}", parts[0], parts[1], version_number(parts[2]) + 1);
  return save_gene(*g);
}

Result<MutationRecord> GeneRegistry::bump_minor_version(const std::string& gene_id, const std::string& change) {
  return bump(gene_id, change, false);
}

Result<MutationRecord> GeneRegistry::bump_major_version(const std::string& gene_id, const std::string& change) {
  return bump(gene_id, "BREAKING: " + change, true);
}

Result<MutationRecord> GeneRegistry::bump(const std::string& gene_id, const std::string& change, bool major) {
  std::unique_lock lock(mu_);
  SkillGene* g = find(gene_id);
  if (!g) return failf(Errc::kNotFound, "gene not found: {}", gene_id);
  const Time now = clock_.now();
  MutationRecord record;
  record.old_version = g->version;
  const std::vector<std::string> parts = split(g->version, ".");
  if (major) {
    g->version = fmt::format("{}.0.0", version_number(parts.empty() ? std::string() : parts[0]) + 1);
  } else if (parts.size() == 3) {
    g->version = fmt::format("{}.{}.0", parts[0], version_number(parts[1]) + 1);
  }
  g->lineage.generation += 1;
  g->lineage.mutations.push_back({g->lineage.generation, change, now});
  g->updated_at = now;
  if (auto s = save_gene(*g); !s) log_.warn("failed to save gene", {{"error", s.error()}});
  record.gene_id = gene_id;
  record.skill_id = g->skill_id;
  record.generation = g->lineage.generation;
  record.new_version = g->version;
  record.change = change;
  record.timestamp = now;
  return record;
}

std::vector<Mutation> GeneRegistry::get_mutation_history(const std::string& gene_id) const {
  std::shared_lock lock(mu_);
  const SkillGene* g = find(gene_id);
  if (!g) return {};
  return g->lineage.mutations;
}

std::vector<SkillGene> GeneRegistry::fitness_ranking(int n) const { return ranking(n, gene_fitness_value); }

std::vector<SkillGene> GeneRegistry::popular_skills(int n) const { return ranking(n, gene_installs_value); }

std::vector<SkillGene> GeneRegistry::ranking(int n, double (*value)(const SkillGene&)) const {
  std::shared_lock lock(mu_);
  std::vector<const SkillGene*> order;
  order.reserve(genes_.size());
  for (const auto& [id, g] : genes_) order.push_back(&g);
  const std::size_t keep =
      n > 0 && static_cast<std::size_t>(n) < order.size() ? static_cast<std::size_t>(n) : order.size();
  // Only the kept head is ordered: a top-ten over many genes copies ten records.
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(),
                    [&](const SkillGene* a, const SkillGene* b) { return value(*a) > value(*b); });
  std::vector<SkillGene> out;
  out.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) out.push_back(*order[i]);
  return out;
}

GeneStats GeneRegistry::stats() const {
  std::shared_lock lock(mu_);
  GeneStats s;
  if (genes_.empty()) return s;
  double fitness_sum = 0;
  double best_fitness = 0;
  int64_t best_forks = 0;
  int64_t best_installs = 0;
  for (const auto& [id, g] : genes_) {
    s.total_genes += 1;
    fitness_sum += g.fitness.overall_fitness;
    s.total_forks += g.lineage.fork_count;
    s.total_installs += g.economics.total_installs;
    s.total_revenue += g.economics.total_revenue;
    if (g.lineage.creation_method == kMethodForked) {
      s.forked += 1;
    } else if (g.lineage.creation_method == kMethodSelfDiscovered) {
      s.self_discovered += 1;
    } else {
      s.manual += 1;
    }
    if (g.fitness.overall_fitness > best_fitness) {
      best_fitness = g.fitness.overall_fitness;
      s.top_fitness = g.gene_id;
    }
    if (g.lineage.fork_count > best_forks) {
      best_forks = g.lineage.fork_count;
      s.most_forked = g.gene_id;
    }
    if (g.economics.total_installs > best_installs) {
      best_installs = g.economics.total_installs;
      s.most_installed = g.gene_id;
    }
  }
  s.avg_fitness = fitness_sum / static_cast<double>(s.total_genes);
  return s;
}

}  // namespace zuvo::genome
