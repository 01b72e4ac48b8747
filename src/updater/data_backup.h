// Pre-update backups of the data folder, restore from one, and the start-up integrity check.
//
// A backup is a folder "pre-update-<YYYYMMDD-HHMMSS>" in the data folder's `backups` folder holding
// copies of the critical files and folders; the memory database goes in through SQLite's online
// backup (the agent may be writing it). A backup is built under "<name>.partial" and renamed when
// complete, so only complete backups count: for the newest, and for the three that are kept.
// Restoring never writes the memory database under an open connection: it is staged and put in
// place at the next start. Free functions; no locks (the owners of the files keep writing).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"

namespace zuvo::updater {

inline constexpr int kKeptBackups = 3;

// Copies the critical files and folders into a new backup folder and prunes the oldest beyond
// three. Single items that cannot be copied are logged and skipped. Gives the backup folder.
Result<std::filesystem::path> backup_data(const Context& ctx, const std::filesystem::path& data_dir, const Env& env);

// Copies every entry of `backup_dir` back into the data folder (folders merged); the memory
// database is staged for the next start. Errors: "read backup dir: ...".
Status restore_data(const Context& ctx, const std::filesystem::path& backup_dir, const std::filesystem::path& data_dir,
                    const Env& env);

// Copies missing essential files and folders back from the newest backup; gives how many came back.
// Runs at start, before anything opens the data folder's files. Without `database_in_folder` (the
// memory lives in another store) a missing memory.db is neither reported nor restored.
int data_integrity_check(const std::filesystem::path& data_dir, const Env& env, bool database_in_folder = true);

// The newest complete backup in `backups_dir`; empty when there is none.
std::filesystem::path find_latest_backup(const std::filesystem::path& backups_dir);

// Removes the oldest complete backups beyond `keep`, and leftovers of interrupted ones.
void clean_old_backups(const std::filesystem::path& backups_dir, int keep);

}  // namespace zuvo::updater
