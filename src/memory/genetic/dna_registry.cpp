/*
 * Makes, spawns, reads and lists DNA records, with RecordFiles doing the file work. create_genesis
 * and spawn fill a record in memory and then go through save, which checks the agent id,
 * serialises the record and writes it. get reads one record by agent id and list_all gathers those
 * of the folder; both cap the size and parse with agent_dna_from_json. spawn works from the parent
 * it is handed and neither reads nor writes the parent's file.
 */
#include "memory/genetic/dna_registry.h"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/ids.h"
#include "base/json.h"
#include "base/text.h"

namespace zuvo::memory::genetic {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kDirMode = 0750;
constexpr mode_t kDnaFileMode = 0640;
// A DNA record is a few hundred bytes; anything far larger is not one.
constexpr std::uintmax_t kMaxFileBytes = 1u << 20;
// The first two weights add up to 0.9, and the rate lets a trait move by 0.05 up to 0.15. With
// curiosity 0.8 in both parent and defaults, the mix is 0.56 + 0.16 = 0.72, so the child lands
// between 0.57 and 0.87.
constexpr double kParentWeight = 0.7;
constexpr double kBaseWeight = 0.2;
constexpr double kMutationRate = 0.1;

}  // namespace

Status check_agent_id(std::string_view agent_id) {
  // The length 3 is given because the set holds a NUL, at which a plain literal would end. Only
  // the whole ids "." and ".." are refused; "a..b" passes.
  if (agent_id.empty() || agent_id == "." || agent_id == ".." ||
      agent_id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return fail(Error(fmt::format("invalid agent id {}: it must name a file inside the DNA folder", go_quote(agent_id)),
                      Errc::kInvalidArgument));
  }
  return ok();
}

namespace {

// The record of an agent: "dna_<agent id>" (the file adds ".json").
std::string dna_record_name(std::string_view agent_id) { return fmt::format("dna_{}", agent_id); }

}  // namespace

DNARegistry::DNARegistry(fs::path folder, const Env& env, RandomSource random)
    : clock_(env.clock),
      log_(env.log),
      records_(RecordFilesOptions{.dir = std::move(folder) / "genetic",
                                  .what = "DNA",
                                  .suffix = ".json",
                                  .mode = kDnaFileMode,
                                  .dir_mode = kDirMode},
               env),
      random_(std::move(random)) {
  // Calling an empty std::function throws, so the default is put in here, before spawn can pass it
  // to inherit.
  if (!random_) random_ = process_random;
  (void)env.fs.make_dirs(records_.dir(), kDirMode);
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
  // save checks the id before it writes, so a refused id leaves no file. It also replaces: a
  // second genesis for the same agent overwrites the first under a new dna_id.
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
  // Reached only once the generation is known to fit, so a refused spawn draws no random numbers.
  child.traits = inherit(parent.traits, default_traits(), kParentWeight, kBaseWeight, kMutationRate, random_);
  child.dna_id = new_uuid();
  child.agent_id = new_uuid();
  child.species = parent.species;
  // The child points back twice: parent_dna holds the parent's DNA id, while parent_agent in the
  // metadata holds its agent id, which is what get looks up.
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
  const std::string name = dna_record_name(agent_id);
  auto path = records_.path_of(name);
  if (!path) return wrap("read DNA", path.error());
  // Checked before reading: a file this large is no record and is not read into memory.
  std::error_code ec;
  // An error here, as for a missing file, is passed over on purpose: the read below decides
  // whether that means no record or a failure. A file of exactly 1048576 bytes still passes the
  // cap.
  const auto size = fs::file_size(*path, ec);
  if (!ec && size > kMaxFileBytes) return wrap("read DNA", Error(fmt::format("{}: file too large", path->string())));
  auto text = records_.read(name);
  if (!text) return fail(text.error());
  if (!*text) return std::optional<AgentDNA>();
  auto dna = agent_dna_from_json(**text);
  // Sets kCorrupt on every parse failure, since several errors of agent_dna_from_json are made
  // without naming a code.
  if (!dna) return wrap("parse DNA", dna.error().with_code(Errc::kCorrupt));
  return std::optional<AgentDNA>(std::move(*dna));
}

Status DNARegistry::save(const AgentDNA& dna) const {
  // Must come before the name is built, as the id becomes part of the file name.
  if (auto s = check_agent_id(dna.agent_id); !s) return s;
  Json j = dna;
  return records_.write(dna_record_name(dna.agent_id), json_dump_pretty(j));
}

Result<std::vector<AgentDNA>> DNARegistry::list_all() const {
  std::vector<AgentDNA> out;
  const RecordFilesLoad loaded = records_.load([&](std::string_view, std::string_view text) -> Status {
    if (text.size() > kMaxFileBytes) return failf(Errc::kCorrupt, "{} bytes is too large for a DNA record", text.size());
    auto dna = agent_dna_from_json(text);
    if (!dna) return fail(dna.error());
    out.push_back(std::move(*dna));
    return ok();
  });
  // Failures returned by the callback concern one file and do not fail the call; only a folder
  // that cannot be listed does.
  if (loaded.list_error) return wrap("list DNA", *loaded.list_error);
  return out;
}

}  // namespace zuvo::memory::genetic
