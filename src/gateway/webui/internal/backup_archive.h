// The console's backup archives: making one of the data folder and restoring one over it, apart
// from the HTTP routes that call them.
//
// An archive is built in a private work folder (mode 0700, a temporary name the start-up sweep
// removes) and moved into the backup folder, mode 0600, only when every file it set out to copy is
// in it; a creation that could not copy a file leaves nothing and prunes nothing. A restore writes
// only the names an archive of this program carries, after normalising them, streams each entry to
// disk and stops at its declared size, and checks the entry count and the total size (against an
// absolute cap and the free space) before it writes anything. The memory database is staged for
// the next start, after the store has opened a copy of it. The caller serialises the calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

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
// folder to the ten newest archives, never the one just made. A listed data file is read through a
// symbolic link at its name; a name of the wrong kind (a folder) is logged and left out. Errors:
// "create zip: ..." when the archive file cannot be made; "backup failed: ..." when anything that
// exists and that it set out to copy could not be copied.
Result<BackupArchive> create_backup_archive(const Context& ctx, const std::filesystem::path& data_dir,
                                            const std::filesystem::path& backups_dir, Time now, Logger& log);

struct RestoreLimits {
  int64_t max_entries = 50000;
  uint64_t max_total_bytes = uint64_t{16} << 30;
};

// Restores `archive` over `data_dir`; gives how many entries were written. The error texts are the
// answer's own: "Invalid or corrupted backup file", "Invalid backup: missing config.yaml",
// "Invalid backup: ...", "Restore failed: ...".
Result<int64_t> restore_backup_archive(const Context& ctx, const std::filesystem::path& archive,
                                       const std::filesystem::path& data_dir, const std::filesystem::path& backups_dir,
                                       Logger& log, Clock& clock, const RestoreLimits& limits = {});

// Whether a restored memory database waits beside the live one for the next start, which puts it
// in place of everything written to the live one until then.
bool restore_waits_for_restart(const std::filesystem::path& data_dir);

}  // namespace zuvo::gateway::webui
