// The console's backup archives: making one of the data folder and restoring one over it, apart
// from the HTTP routes that call them.
//
// An archive is built in a private work folder (mode 0700, a temporary name the start-up sweep
// removes) and moved into the backup folder, mode 0600, only when every file it set out to copy is
// in it; a creation that could not copy a file leaves nothing and prunes nothing. A restore writes
// only the names an archive of this program carries, after normalising them, streams each entry to
// disk and stops at its declared size, and checks the entry count and the total size (against an
// absolute cap and the free space) before it writes anything. Nothing is replaced while the
// program runs: the running program keeps its settings, models and skills and writes them again,
// so every entry waits for the next start, which puts the whole restore in place before anything
// reads it. The memory database is staged after the store has opened a copy of it, and after every
// other entry: a restore that stops half-way leaves nothing that the next start applies. The
// database is the one the settings name (memory.db_path), wherever it lies; a restored config.yaml
// keeps the location settings in use. The caller serialises the calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"

namespace zuvo::gateway::webui {

inline constexpr int kBackupKeep = 10;

struct BackupArchive {
  std::string name;
  int64_t size = 0;
};

// Writes "zuvolant-backup-<stamp>[-N].zip" into `backups_dir` (created when missing) and prunes the
// folder to the ten newest archives, never the one just made. The archive's "memory.db" is a
// snapshot of the database at `db_path` (empty: the memory lives in PostgreSQL and no archive
// carries one). The sessions and scheduled tasks come from `workspace_dir` (zuvo.workspace_dir;
// empty: the data folder's "workspace"), archived as "workspace/sessions/..." and
// "workspace/cron/..." wherever it lies. A listed data file is read through a symbolic link at its
// name; a name of the wrong kind (a folder) is logged and left out. Errors: "create zip: ..." when
// the archive file cannot be made; "backup failed: ..." when anything that exists and that it set
// out to copy could not be copied, and when the database is missing from a data folder the program
// has started in.
Result<BackupArchive> create_backup_archive(const Context& ctx, const std::filesystem::path& data_dir,
                                            const std::filesystem::path& db_path,
                                            const std::filesystem::path& backups_dir, Time now, Logger& log,
                                            const std::filesystem::path& workspace_dir = {});

struct RestoreLimits {
  int64_t max_entries = 50000;
  uint64_t max_total_bytes = uint64_t{16} << 30;
};

struct RestoreOptions {
  // Where a restored memory.db goes (staged beside it); empty: memory.db in the data folder.
  std::filesystem::path db_path{};
  // False: the memory lives in PostgreSQL and an archive's memory.db is not restored.
  bool memory_in_file = true;
  // The settings file in use, whose location settings a restored config.yaml keeps; empty: the
  // data folder's config.yaml.
  std::filesystem::path config_file{};
  // Where the archive's "workspace/..." entries (sessions, scheduled tasks) go: zuvo.workspace_dir;
  // empty: the data folder's "workspace".
  std::filesystem::path workspace_dir{};
  RestoreLimits limits{};
  // For tests: called with a step's name after each file operation that changes the data folder.
  std::function<void(std::string_view step)> on_step{};
};

struct RestoreOutcome {
  int64_t restored = 0;                   // entries written
  std::vector<std::string> items;         // what they were: "config.yaml", "memory.db", "skills/ (3)"
  std::vector<std::string> not_restored;  // "<entry>: <why>" for each entry that could not be written
  std::vector<std::string> kept_settings;  // the location settings config.yaml kept (it was restored)
};

// Restores `archive` over `data_dir`. The error texts are the answer's own: "Invalid or corrupted
// backup file", "Invalid backup: missing config.yaml", "Invalid backup: ...", "Restore failed: ...".
// A settings file linked in at config.yaml (or llm_router.json) is written through the link.
Result<RestoreOutcome> restore_backup_archive(const Context& ctx, const std::filesystem::path& archive,
                                              const std::filesystem::path& data_dir,
                                              const std::filesystem::path& backups_dir, Logger& log, Clock& clock,
                                              const RestoreOptions& options = {});

// Whether a restore waits for the next start: restored files in the data folder's staging folder,
// or a memory database beside the live one at `db_path` (empty: none is looked for), which the start
// puts in place of everything written to the live one until then.
bool restore_waits_for_restart(const std::filesystem::path& data_dir, const std::filesystem::path& db_path);
// Whether restored files wait for the next start (changes to what they replace would be lost).
bool restored_files_wait(const std::filesystem::path& data_dir);

}  // namespace zuvo::gateway::webui
