#include "memory/genetic/dna_registry.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/files.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/text.h"

namespace zuvo::memory::genetic {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kDnaDirMode = 0750;
constexpr mode_t kDnaFileMode = 0640;
// A DNA record is a few hundred bytes; anything far larger is not one.
constexpr std::uintmax_t kDnaMaxFileBytes = 1u << 20;
constexpr double kDnaParentWeight = 0.7;
constexpr double kDnaBaseWeight = 0.2;
constexpr double kDnaMutationRate = 0.1;

}  // namespace

Status check_agent_id(std::string_view agent_id) {
  if (agent_id.empty() || agent_id == "." || agent_id == ".." ||
      agent_id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return fail(Error(fmt::format("invalid agent id {}: it must name a file inside the DNA folder", go_quote(agent_id)),
                      Errc::kInvalidArgument));
  }
  return ok();
}

DNARegistry::DNARegistry(fs::path folder, Logger& log, Clock& clock, RandomSource random)
    : dir_(std::move(folder) / "genetic"), log_(log), clock_(clock), random_(std::move(random)) {
  if (!random_) random_ = process_random;
  (void)make_dirs(dir_, kDnaDirMode);
}

fs::path DNARegistry::file_of(std::string_view agent_id) const {
  return dir_ / fmt::format("dna_{}.json", agent_id);
}

Result<AgentDNA> DNARegistry::create_genesis(std::string_view agent_id) const {
  AgentDNA dna;
  dna.dna_id = new_uuid();
  dna.agent_id = agent_id;
  dna.species = kGenesisSpecies;
  dna.generation = 0;
  dna.traits = default_traits();
  dna.core_values = default_core_values();
  dna.created_at = clock_.now();
  dna.metadata = {{"origin", "genesis"}};
  if (auto s = save(dna); !s) return wrap("save genesis DNA", s.error());
  log_.info("genesis DNA created", {{"agent_id", dna.agent_id}, {"dna_id", dna.dna_id}});
  return dna;
}

Result<AgentDNA> DNARegistry::spawn(const AgentDNA& parent) const {
  AgentDNA child;
  // A parent read from a file may carry any generation: at the largest number there is no next one.
  if (__builtin_add_overflow(parent.generation, 1, &child.generation)) {
    return failf(Errc::kInvalidArgument, "spawn DNA: generation {} cannot be stepped further", parent.generation);
  }
  child.traits = inherit(parent.traits, default_traits(), kDnaParentWeight, kDnaBaseWeight, kDnaMutationRate, random_);
  child.dna_id = new_uuid();
  child.agent_id = new_uuid();
  child.species = parent.species;
  child.parent_dna = parent.dna_id;
  child.core_values = parent.core_values;
  child.default_skills = parent.default_skills;
  child.created_at = clock_.now();
  child.metadata = {{"origin", "spawn"}, {"parent_agent", parent.agent_id}};
  if (auto s = save(child); !s) return wrap("save child DNA", s.error());
  log_.info("child DNA spawned",
            {{"parent_dna", child.parent_dna}, {"child_dna", child.dna_id}, {"generation", child.generation}});
  return child;
}

Result<std::optional<AgentDNA>> DNARegistry::get(std::string_view agent_id) const {
  if (auto s = check_agent_id(agent_id); !s) return fail(s.error());
  const fs::path path = file_of(agent_id);
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (!ec && size > kDnaMaxFileBytes) return wrap("read DNA", Error(fmt::format("{}: file too large", path.string())));
  auto text = read_file(path);
  if (!text) {
    if (text.error().is(Errc::kNotFound)) return std::optional<AgentDNA>();
    return wrap("read DNA", text.error());
  }
  auto dna = agent_dna_from_json(*text);
  if (!dna) return wrap("parse DNA", dna.error().with_code(Errc::kCorrupt));
  return std::optional<AgentDNA>(std::move(*dna));
}

Status DNARegistry::save(const AgentDNA& dna) const {
  if (auto s = check_agent_id(dna.agent_id); !s) return s;
  Json j = dna;
  return write_file_atomic(file_of(dna.agent_id), json_dump_pretty(j), kDnaFileMode);
}

Result<std::vector<AgentDNA>> DNARegistry::list_all() const {
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec == std::errc::no_such_file_or_directory) return std::vector<AgentDNA>{};
  if (ec) return failf(errno_code(ec.value()), "read {}: {}", dir_.string(), ec.message());

  std::vector<fs::path> files;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return failf(errno_code(ec.value()), "read {}: {}", dir_.string(), ec.message());
    std::error_code type_ec;
    // Folders, sockets and pipes are not records (a pipe would block the reader).
    if (it->is_regular_file(type_ec)) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());

  std::vector<AgentDNA> out;
  for (const fs::path& path : files) {
    std::error_code size_ec;
    if (fs::file_size(path, size_ec) > kDnaMaxFileBytes || size_ec) continue;
    auto text = read_file(path);
    if (!text) continue;
    auto dna = agent_dna_from_json(*text);
    if (dna) out.push_back(std::move(*dna));
  }
  return out;
}

}  // namespace zuvo::memory::genetic
