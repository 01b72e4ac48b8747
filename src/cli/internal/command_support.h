// What the report commands (status, doctor, onboard) share: the command logger, the hardware probe
// with its tier, and the memory database's counts. Main thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/env.h"
#include "base/error.h"
#include "base/logger.h"
#include "config/app_config.h"
#include "evolution/hardware_profile.h"
#include "evolution/tiers/tier.h"
#include "memory/store/memory_records.h"

namespace zuvo::cli::internal {

// A size as the reports show it: "12.34 MB" (bytes divided by 1048576), or "unknown" when it could
// not be read.
std::string megabytes_text(const memory::RowCount& bytes);

// A row count as the reports print it: the number, or "unknown" when it could not be read.
std::string count_text(const memory::RowCount& count);

// A line of `width` "═" characters.
std::string rule(int width);

// key=value records on standard error, debug level with --verbose.
std::unique_ptr<Logger> command_logger(bool verbose);

struct ProbedMachine {
  evolution::HardwareProfile profile;
  int tier = 0;
  evolution::tiers::TierCapabilities caps;
};

// Probes the machine afresh and places it in its tier. The connectivity check goes to the address
// in ZUVO_PROBE_CONNECTIVITY_URL when that is set (the setting `probe.connectivity_url`, which these
// commands read before or without the settings file), else to the public check.
Result<ProbedMachine> probe_machine(const Env& env);

struct DatabaseReport {
  memory::StoreStats stats;
  std::string agent_status;  // the "agent_status" record, empty when never written
  std::string label;         // "SQLite database" or "PostgreSQL database"
  std::string place;         // the SQLite file, or the setting that names the server (its URL may hold a password)
  bool not_made_yet = false;  // no SQLite file before the first start (it makes it): counts are 0
};

// Reads the counts and the agent's status record of the memory store the settings name: a SQLite
// file read-only, changing nothing on disk (memory::read_database_summary); a PostgreSQL server
// that does not answer fails within a few seconds. A SQLite file missing from a data folder the program never started in is
// not made yet: zero counts, no error; missing after a start, it is an error. Every error names
// the file (or the setting); a damaged file's is coded kCorrupt.
Result<DatabaseReport> read_database(const config::MemoryConfig& memory, const std::filesystem::path& data_dir,
                                     const Env& env);

}  // namespace zuvo::cli::internal
