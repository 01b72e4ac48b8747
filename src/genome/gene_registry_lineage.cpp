// Lineage text, ancestor and descendant walks, mutations and version steps, rankings and
// statistics of the gene registry: the same records, lock and files as gene_registry.cpp.
#include <algorithm>
#include <charconv>
#include <mutex>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "base/text.h"
#include "genome/gene_registry.h"

namespace zuvo::genome {
namespace {

// Both accessors return a reference into the stored record. walk keeps the address of the list, so
// returning a copy would leave it pointing at a destroyed vector.
const std::vector<std::string>& gene_parents(const SkillGene& g) { return g.lineage.parent_skills; }
const std::vector<std::string>& gene_children(const SkillGene& g) { return g.lineage.children; }

// The leading decimal integer of a version part (blanks and a sign allowed before it); 0 when the
// part does not begin with one.
int64_t version_number(std::string_view part) {
  std::size_t i = 0;
  while (i < part.size() && (part[i] == ' ' || part[i] == '\t')) ++i;
  // The sign is handled by hand because std::from_chars does not accept a leading plus.
  const bool negative = i < part.size() && part[i] == '-';
  if (i < part.size() && (part[i] == '+' || part[i] == '-')) ++i;
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(part.data() + i, part.data() + part.size(), value);
  // Digits too large for int64_t also end here and give 0. Text after the number is ignored, so
  // "7-beta" gives 7.
  if (ec != std::errc{} || ptr == part.data() + i) return 0;
  return negative ? -value : value;
}

// One step up from `n`; nullopt at the largest number (the step would overflow).
std::optional<int64_t> next_number(int64_t n) {
  int64_t next = 0;
  // The builtin reports overflow instead of performing it, as signed overflow is undefined
  // behaviour in C++.
  if (__builtin_add_overflow(n, 1, &next)) return std::nullopt;
  return next;
}

// Takes the gene id first, then the version as it stands before the step.
constexpr std::string_view kVersionAtLimit = "gene {}: version {} cannot be stepped further";
constexpr std::string_view kGenerationAtLimit = "gene {}: generation {} cannot be stepped further";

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
    // Counts every listed child id, while the lines below show only children found in the
    // registry, so there may be fewer lines than the number says.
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
  // No lock is taken here: walk takes it, and locking a std::shared_mutex twice in one thread is
  // undefined behaviour. The same holds for get_descendants.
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
    // A second visit pushes no frame, which is what ends a cycle. An id without a stored gene is
    // still listed by the loop, but there is nothing to follow.
    if (!visited.insert(std::string_view(id)).second) return;
    if (const SkillGene* g = find(id)) stack.push_back({&next(*g), 0});
  };
  // Marks the start as visited without listing it. For an unknown gene the stack stays empty and
  // so does the result.
  visit(gene_id);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.at == top.ids->size()) {
      stack.pop_back();
      continue;
    }
    // The position moves on before the visit, so this frame resumes at the next neighbour once the
    // deeper ones are done. With A having children B and C, and both having child D, the result is
    // B, D, C, D. The reference points into the record's list, not into the stack, and so survives
    // the stack's growth.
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
  // Every step is worked out before anything changes: at a limit the gene stays as it was.
  const auto generation = next_number(g->lineage.generation);
  if (!generation) return failf(Errc::kInvalidArgument, kGenerationAtLimit, gene_id, g->lineage.generation);
  const std::vector<std::string> parts = split(g->version, ".");
  std::string version = g->version;
  // Only the third part is stepped, and the first two are kept as text: "1.4.9" becomes "1.4.10".
  // A version of another shape, such as "2.1", stays as it is while the generation still rises and
  // the mutation is still recorded.
  if (parts.size() == 3) {
    const auto patch = next_number(version_number(parts[2]));
    if (!patch) return failf(Errc::kInvalidArgument, kVersionAtLimit, gene_id, g->version);
    version = fmt::format("{}.{}.{}", parts[0], parts[1], *patch);
  }
  const Time now = clock_.now();
  g->lineage.generation = *generation;
  // The entry carries the generation already stepped, so the first mutation of a generation 1 gene
  // is stored under generation 2.
  g->lineage.mutations.push_back({g->lineage.generation, change, now});
  g->updated_at = now;
  g->version = std::move(version);
  // The caller gets the write error, but the mutation stays in memory, so a retry would add a
  // second one.
  return save_gene(*g);
}

Result<MutationRecord> GeneRegistry::bump_minor_version(const std::string& gene_id, const std::string& change) {
  return bump(gene_id, change, false);
}

Result<MutationRecord> GeneRegistry::bump_major_version(const std::string& gene_id, const std::string& change) {
  // The prefix becomes part of the change text, both in the stored mutation and in the returned
  // record.
  return bump(gene_id, "BREAKING: " + change, true);
}

Result<MutationRecord> GeneRegistry::bump(const std::string& gene_id, const std::string& change, bool major) {
  std::unique_lock lock(mu_);
  SkillGene* g = find(gene_id);
  if (!g) return failf(Errc::kNotFound, "gene not found: {}", gene_id);
  const auto generation = next_number(g->lineage.generation);
  // This and the version limit below return before the gene is touched, so a refused bump changes
  // nothing.
  if (!generation) return failf(Errc::kInvalidArgument, kGenerationAtLimit, gene_id, g->lineage.generation);
  const Time now = clock_.now();
  MutationRecord record;
  // Taken before the gene gets its new version below; afterwards the old text is gone.
  record.old_version = g->version;
  const std::vector<std::string> parts = split(g->version, ".");
  std::string version = g->version;
  // A major bump works on a version of any shape, a minor one only on three parts. "2.5.1" becomes
  // "3.0.0" or "2.6.0"; "7" becomes "8.0.0" with a major bump and stays "7" with a minor one,
  // though the generation rises in both cases.
  if (major || parts.size() == 3) {
    const auto step = next_number(version_number(major ? (parts.empty() ? std::string() : parts[0]) : parts[1]));
    if (!step) return failf(Errc::kInvalidArgument, kVersionAtLimit, gene_id, g->version);
    version = major ? fmt::format("{}.0.0", *step) : fmt::format("{}.{}.0", parts[0], *step);
  }
  g->version = std::move(version);
  g->lineage.generation = *generation;
  g->lineage.mutations.push_back({g->lineage.generation, change, now});
  g->updated_at = now;
  // Unlike record_mutation, a failed write is only logged, so a returned record does not prove
  // that the file was written.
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
  // An unknown gene and a gene without mutations both give an empty list.
  if (!g) return {};
  return g->lineage.mutations;
}

// The type of the member pointer picks the overload of ranking: double for fitness, int64_t for
// installs.
std::vector<SkillGene> GeneRegistry::fitness_ranking(int n) const { return ranking(n, &GeneFigures::fitness); }

std::vector<SkillGene> GeneRegistry::popular_skills(int n) const { return ranking(n, &GeneFigures::installs); }

namespace {

// The first `n` (all for n outside 1..size-1) figures, highest `value` first.
template <typename Figures, typename Value>
std::vector<const Figures*> gene_top(const std::vector<Figures>& figures, int n, Value Figures::*value) {
  // Pointers are sorted instead of the figures, because figure_slot_ holds indexes into the table
  // and its order must not change. The figures type is a template parameter since GeneFigures is
  // private and a free function cannot name it.
  std::vector<const Figures*> order;
  order.reserve(figures.size());
  for (const Figures& f : figures) order.push_back(&f);
  // Without the test for n above 0, a request for 0 would keep nothing instead of everything. Of
  // 10 genes, 3 keeps 3, while 0, -1 and 50 keep all 10.
  const std::size_t keep =
      n > 0 && static_cast<std::size_t>(n) < order.size() ? static_cast<std::size_t>(n) : order.size();
  // Only the first part is put in order, which is cheaper than a full sort for a short list. Genes
  // with equal values come in no particular order.
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(),
                    [&](const Figures* a, const Figures* b) { return a->*value > b->*value; });
  order.resize(keep);
  return order;
}

}  // namespace

std::vector<SkillGene> GeneRegistry::ranking(int n, double GeneFigures::*value) const {
  std::shared_lock lock(mu_);
  std::vector<SkillGene> out;
  // The pointers lead into figures_ and the keys of genes_, so the lock must last until the
  // records are copied. Only the chosen genes are copied.
  for (const GeneFigures* f : gene_top(figures_, n, value)) out.push_back(genes_.at(*f->gene_id));
  return out;
}

std::vector<SkillGene> GeneRegistry::ranking(int n, int64_t GeneFigures::*value) const {
  std::shared_lock lock(mu_);
  std::vector<SkillGene> out;
  for (const GeneFigures* f : gene_top(figures_, n, value)) out.push_back(genes_.at(*f->gene_id));
  return out;
}

GeneStats GeneRegistry::stats() const {
  std::shared_lock lock(mu_);
  GeneStats s;
  // Leaves every figure at zero and avoids the division by zero at the end.
  if (figures_.empty()) return s;
  double fitness_sum = 0;
  double best_fitness = 0;
  int64_t best_forks = 0;
  int64_t best_installs = 0;
  for (const GeneFigures& f : figures_) {
    s.total_genes += 1;
    fitness_sum += f.fitness;
    // Adds up the fork counters kept by the parents, whereas forked below counts genes whose own
    // method is forking; the two need not agree.
    s.total_forks += f.forks;
    s.total_installs += f.installs;
    s.total_revenue += f.revenue;
    if (f.method == kMethodForked) {
      s.forked += 1;
    } else if (f.method == kMethodSelfDiscovered) {
      s.self_discovered += 1;
    } else {
      // Takes every method that note_figures left empty, so the three counters add up to
      // total_genes.
      s.manual += 1;
    }
    // The first gene with a value strictly above the best so far (starting from 0) is named.
    if (f.fitness > best_fitness) {
      best_fitness = f.fitness;
      s.top_fitness = *f.gene_id;
    }
    // When no gene has been forked the name stays empty, and the same goes for fitness and
    // installs. On a tie the gene that entered figures_ first is kept.
    if (f.forks > best_forks) {
      best_forks = f.forks;
      s.most_forked = *f.gene_id;
    }
    if (f.installs > best_installs) {
      best_installs = f.installs;
      s.most_installed = *f.gene_id;
    }
  }
  s.avg_fitness = fitness_sum / static_cast<double>(s.total_genes);
  return s;
}

}  // namespace zuvo::genome
