// DNARegistry: the agents' DNA records, one JSON file "dna_<agent id>.json" per agent in the
// `genetic` folder under the folder it is given. Makes genesis records, spawns children (traits
// inherited with mutation), reads, saves and lists them.
//
// An agent id is a file-name component only: an empty id, one holding '/', '\' or NUL, and "." or
// ".." are refused, so every file stays inside the folder. Records are kept through RecordFiles:
// each written atomically (temporary file, then rename) with mode 0640, so two saves of one agent
// never interleave and a reader never sees half a file. The registry holds no state besides its
// folder; it is thread-safe as far as the Env's file system is.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/record_files.h"
#include "memory/genetic/dna.h"
#include "memory/genetic/mutation.h"

namespace zuvo::memory::genetic {

// Refuses an agent id that cannot safely name a file (Errc::kInvalidArgument).
Status check_agent_id(std::string_view agent_id);

class DNARegistry {
 public:
  // Creates `folder`/genetic (mode 0750, with missing parents; a failure shows at the first save).
  // `random` defaults to the process-wide generator.
  DNARegistry(std::filesystem::path folder, const Env& env, RandomSource random = {});

  // A generation-0 record with the default traits and core values, saved; "save genesis DNA: ..."
  // when saving fails.
  Result<AgentDNA> create_genesis(std::string_view agent_id) const;
  // A child with new DNA and agent ids, generation + 1 and traits inherited from the parent with
  // mutation, saved; "save child DNA: ..." when saving fails.
  Result<AgentDNA> spawn(const AgentDNA& parent) const;
  // The agent's record; nullopt (and no error) without a file; "read DNA: ...", "parse DNA: ...".
  Result<std::optional<AgentDNA>> get(std::string_view agent_id) const;
  // Writes the record to its agent's file, replacing an earlier one.
  Status save(const AgentDNA& dna) const;
  // Every record ("*.json" file) of the folder that parses, by ascending file name; a file that
  // cannot be read or parsed is set aside with a warning. A missing folder gives an empty list; one
  // that cannot be listed an error.
  Result<std::vector<AgentDNA>> list_all() const;

  // The `genetic` folder.
  const std::filesystem::path& folder() const { return records_.dir(); }

 private:
  Clock& clock_;
  Logger& log_;
  mutable RecordFiles records_;
  RandomSource random_;
};

}  // namespace zuvo::memory::genetic
