/*
 * Keeps skill genes in memory by gene id and writes each changed gene to its own JSON file.
 * Construction fills the maps from the folder; after that a change takes mu_ exclusively, alters
 * the stored record and hands it to save_gene, which refreshes the figures table before it writes.
 * Lookups share the lock and return copies, since a pointer from find is good only while the lock
 * is held. A failed write does not undo the change in memory: attach_gene and update_fitness
 * return the error, while fork and record_invocation only log it.
 */
#include "genome/gene_registry.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "base/json_fields.h"
#include "base/state_file_writer.h"
#include "base/text.h"

namespace zuvo::genome {
namespace {

namespace fs = std::filesystem;

// Three dotted parts, the shape that record_mutation and bump_minor_version need before they step
// a version: a new gene goes from 1.0.0 to 1.0.1 with its first mutation.
constexpr std::string_view kDefaultGeneVersion = "1.0.0";

constexpr JsonField<MutationRecord> kMutationRecordFields[] = {
    json_field<&MutationRecord::gene_id>("gene_id"),         json_field<&MutationRecord::skill_id>("skill_id"),
    json_field<&MutationRecord::generation>("generation"),   json_field<&MutationRecord::old_version>("old_version"),
    json_field<&MutationRecord::new_version>("new_version"), json_field<&MutationRecord::change>("change"),
    json_field<&MutationRecord::timestamp>("timestamp"),
};

constexpr JsonField<GeneStats> kGeneStatsFields[] = {
    json_field<&GeneStats::total_genes>("total_genes"),
    json_field<&GeneStats::avg_fitness>("avg_fitness"),
    json_field<&GeneStats::total_forks>("total_forks"),
    json_field<&GeneStats::total_installs>("total_installs"),
    json_field<&GeneStats::total_revenue>("total_revenue"),
    json_field<&GeneStats::self_discovered>("self_discovered"),
    json_field<&GeneStats::manual>("manual"),
    json_field<&GeneStats::forked>("forked"),
    json_field<&GeneStats::top_fitness>("top_fitness"),
    json_field<&GeneStats::most_forked>("most_forked"),
    json_field<&GeneStats::most_installed>("most_installed"),
};

Error gene_not_found(std::string_view gene_id) {
  return Error(fmt::format("gene not found: {}", gene_id), Errc::kNotFound);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const MutationRecord& r) { j = json_object(r, kMutationRecordFields); }
void to_json(nlohmann::ordered_json& j, const GeneStats& s) { j = json_object(s, kGeneStatsFields); }

// files_ is built from folder_, so folder_ must stay declared before it in the class: members are
// initialised in declaration order, not in the order written here.
GeneRegistry::GeneRegistry(const fs::path& data_dir, const Env& env)
    : folder_(data_dir / kGenesFolder),
      clock_(env.clock),
      log_(env.log),
      fs_(env.fs),
      files_({.dir = folder_, .what = "gene file", .suffix = ".json", .mode = 0644, .dir_mode = 0750}, env) {
  // Taken because load requires mu_ held exclusively, although no other thread can reach the
  // object yet.
  std::unique_lock lock(mu_);
  load();
}

void GeneRegistry::load() {
  (void)fs_.make_dirs(folder_, 0750);
  // A file that cannot be read or parsed is set aside with a warning by files_, before a save could
  // replace it.
  (void)files_.load([&](std::string_view, std::string_view text) -> Status {
    Result<SkillGene> gene = decode_gene_file(text);
    if (!gene) return fail(gene.error());
    // Read here, before the record is moved into genes_ below. When two files name the same skill,
    // the one loaded last is the one get_by_skill finds.
    if (!gene->skill_id.empty()) by_skill_[gene->skill_id] = gene->gene_id;
    std::string id = gene->gene_id;
    note_figures(genes_.insert_or_assign(std::move(id), std::move(*gene)).first->second);
    return ok();
  });
}

void GeneRegistry::note_figures(const SkillGene& gene) {
  // Looked up again to reach the key inside the map node. Its address survives rehashing and
  // reassignment of the record, so figures_ and figure_slot_ can point at it; the gene_id inside
  // the record would not do, as assigning a new record may free its text.
  const auto node = genes_.find(gene.gene_id);
  if (node == genes_.end()) return;
  // Mapped to a constant rather than viewed in the record, whose string may be replaced later. A
  // method that is neither of the two becomes empty, which stats counts as manual.
  const std::string_view method = gene.lineage.creation_method == kMethodForked           ? kMethodForked
                                  : gene.lineage.creation_method == kMethodSelfDiscovered ? kMethodSelfDiscovered
                                                                                          : std::string_view();
  const GeneFigures figures{&node->first,
                            gene.fitness.overall_fitness,
                            gene.economics.total_installs,
                            gene.lineage.fork_count,
                            gene.economics.total_revenue,
                            method};
  // A new gene gets the index that push_back is about to fill: with 3 figures stored, slot 3. A
  // known gene keeps its slot and is overwritten there, so the table holds one entry per gene.
  auto [slot, fresh] = figure_slot_.try_emplace(std::string_view(node->first), figures_.size());
  if (fresh) {
    figures_.push_back(figures);
  } else {
    figures_[slot->second] = figures;
  }
}

Status GeneRegistry::save_gene(const SkillGene& gene) {
  // Comes before the id check and the write, both of which can fail, because the record in memory
  // has already changed and the rankings must agree with it.
  note_figures(gene);
  if (auto s = check_gene_id(gene.gene_id); !s) return s;
  if (auto written = files_.write(gene.gene_id, encode_gene_file(gene)); !written) {
    return wrap("save gene " + gene.gene_id, written.error());
  }
  return ok();
}

// The map is keyed by std::string, so the view is copied for the lookup. The pointer refers to the
// stored record and must not be used after the caller releases mu_.
SkillGene* GeneRegistry::find(std::string_view gene_id) {
  auto it = genes_.find(std::string(gene_id));
  return it == genes_.end() ? nullptr : &it->second;
}

const SkillGene* GeneRegistry::find(std::string_view gene_id) const {
  auto it = genes_.find(std::string(gene_id));
  return it == genes_.end() ? nullptr : &it->second;
}

Status GeneRegistry::attach_gene(const std::string& skill_id, SkillGene gene) {
  std::unique_lock lock(mu_);
  if (gene.gene_id.empty()) gene.gene_id = std::string(kGeneIdPrefix) + skill_id;
  // Checked before the maps are touched, so a refused id leaves the registry as it was.
  if (auto s = check_gene_id(gene.gene_id); !s) return s;
  gene.skill_id = skill_id;
  if (gene.version.empty()) gene.version = kDefaultGeneVersion;
  const Time now = clock_.now();
  // A creation time set by the caller is kept; only an unset one becomes now. The update time is
  // always overwritten.
  if (gene.created_at == Time{}) gene.created_at = now;
  gene.updated_at = now;
  // Replaces the whole economics record, so installs and revenue passed along with a zero royalty
  // go back to their defaults too.
  if (gene.economics.creator_royalty == 0) gene.economics = Economics{};
  by_skill_[skill_id] = gene.gene_id;
  SkillGene& stored = genes_.insert_or_assign(gene.gene_id, std::move(gene)).first->second;
  return save_gene(stored);
}

std::optional<SkillGene> GeneRegistry::get_by_skill(std::string_view skill_id) const {
  std::shared_lock lock(mu_);
  auto it = by_skill_.find(std::string(skill_id));
  if (it == by_skill_.end()) return std::nullopt;
  const SkillGene* g = find(it->second);
  if (!g) return std::nullopt;
  // The copy is made before the lock is released, so the caller's gene cannot change under it.
  return *g;
}

std::optional<SkillGene> GeneRegistry::get_by_gene(std::string_view gene_id) const {
  std::shared_lock lock(mu_);
  const SkillGene* g = find(gene_id);
  if (!g) return std::nullopt;
  return *g;
}

Result<SkillGene> GeneRegistry::fork(const std::string& parent_gene_id, const std::string& new_skill_id,
                                     const std::string& creator) {
  std::unique_lock lock(mu_);
  SkillGene* parent = find(parent_gene_id);
  if (!parent) return fail(gene_not_found(parent_gene_id));
  SkillGene child;
  child.gene_id = std::string(kGeneIdPrefix) + new_skill_id;
  // Forking into the parent's own id would replace the parent by its own child.
  if (child.gene_id == parent->gene_id) {
    return failf(Errc::kInvalidArgument, "cannot fork gene {} into its own id", parent_gene_id);
  }
  // The last check that can refuse the fork; the parent is altered only after it, so a refused
  // fork leaves no trace in the parent.
  if (auto s = check_gene_id(child.gene_id); !s) return fail(s.error());
  const Time now = clock_.now();
  child.skill_id = new_skill_id;
  child.version = kDefaultGeneVersion;
  child.lineage.creator = creator;
  child.lineage.creation_method = kMethodForked;
  child.lineage.parent_skills = {parent->gene_id};
  // A parent of generation 2 gives a child of generation 3. Only the payload is copied: the child
  // starts with default fitness and economics and with no mutations.
  child.lineage.generation = parent->lineage.generation + 1;
  child.payload = parent->payload;
  child.created_at = now;
  child.updated_at = now;

  parent->lineage.fork_count += 1;
  parent->lineage.children.push_back(child.gene_id);
  parent->updated_at = now;
  by_skill_[new_skill_id] = child.gene_id;
  // Adding an element may rehash the map, but references to its elements stay valid, so stored can
  // still be used after the lookup of the parent.
  SkillGene& stored = genes_.insert_or_assign(child.gene_id, std::move(child)).first->second;
  // The parent first, then the child; the records stay changed in memory when a save fails.
  if (auto s = save_gene(*find(parent_gene_id)); !s) log_.warn("failed to save gene", {{"error", s.error()}});
  if (auto s = save_gene(stored); !s) log_.warn("failed to save gene", {{"error", s.error()}});
  return stored;
}

Status GeneRegistry::update_fitness(const std::string& gene_id, const Fitness& fitness) {
  std::unique_lock lock(mu_);
  SkillGene* g = find(gene_id);
  if (!g) return fail(gene_not_found(gene_id));
  // The whole structure is replaced, including invocation count and success rate, so
  // record_invocation continues from the caller's numbers. The caller's overall figure is then
  // overwritten by the computed one.
  g->fitness = fitness;
  g->fitness.overall_fitness = compute_overall_fitness(g->fitness);
  g->updated_at = clock_.now();
  return save_gene(*g);
}

void GeneRegistry::record_invocation(const std::string& gene_id, bool success) {
  std::unique_lock lock(mu_);
  SkillGene* g = find(gene_id);
  // An unknown gene is ignored without an error or a log line.
  if (!g) return;
  const Time now = clock_.now();
  Fitness& f = g->fitness;
  f.invocation_count += 1;
  f.last_invoked = now;
  const double outcome = success ? 1.0 : 0.0;
  // The first outcome is taken whole, as there is no earlier rate to smooth with. Success,
  // failure, success gives 1.0, then 0.9 * 1.0 = 0.9, then 0.1 + 0.9 * 0.9 = 0.91.
  f.success_rate = f.invocation_count == 1 ? outcome : 0.1 * outcome + 0.9 * f.success_rate;
  // Must follow the new count and rate, since it is computed from the updated figures.
  f.overall_fitness = compute_overall_fitness(f);
  g->updated_at = now;
  if (auto s = save_gene(*g); !s) log_.warn("failed to save gene", {{"error", s.error()}});
}

std::vector<SkillGene> GeneRegistry::get_all() const {
  std::shared_lock lock(mu_);
  std::vector<SkillGene> out;
  out.reserve(genes_.size());
  // The order is that of the hash map, so callers must not rely on it; search and summary share
  // this.
  for (const auto& [id, g] : genes_) out.push_back(g);
  return out;
}

std::vector<SkillGene> GeneRegistry::search(std::string_view query) const {
  // Lowered once, before the lock is taken; the fields are lowered one by one in the loop, which
  // makes the match ignore case on both sides.
  const std::string q = to_lower(query);
  std::shared_lock lock(mu_);
  std::vector<SkillGene> out;
  for (const auto& [id, g] : genes_) {
    if (q.empty() || contains(to_lower(g.skill_id), q) || contains(to_lower(g.gene_id), q) ||
        contains(to_lower(g.lineage.creator), q)) {
      out.push_back(g);
    }
  }
  return out;
}

std::size_t GeneRegistry::count() const {
  std::shared_lock lock(mu_);
  return genes_.size();
}

std::string GeneRegistry::summary() const {
  std::shared_lock lock(mu_);
  if (genes_.empty()) return "No skill genes registered.";
  std::string out = fmt::format("Skill Genes: {} total\n", genes_.size());
  for (const auto& [id, g] : genes_) {
    out += fmt::format("  - {} (v{}) gen:{} fitness:{:.2f} installs:{}\n", g.skill_id, g.version, g.lineage.generation,
                       g.fitness.overall_fitness, g.economics.total_installs);
  }
  return out;
}

}  // namespace zuvo::genome
