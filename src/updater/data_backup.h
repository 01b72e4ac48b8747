// Pre-update backups of the data folder, restore from one, and the start-up integrity check.
//
// A backup is a folder "pre-update-<YYYYMMDD-HHMMSS>" in the data folder's `backups` folder holding
// copies of the critical files and folders; the memory database goes in through SQLite's online
// backup (the agent may be writing it). A backup is built in a temporary work folder and renamed
// to a name no other backup has only when every item was copied, so only complete backups count:
// for the newest, and for the three that are kept; an incomplete one is removed and prunes nothing.
// Restoring writes only the names a backup carries and never the memory database under an open
// connection: it is staged and put in place at the next start. Free functions; no locks (the
// owners of the files keep writing).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/env.h"
#include "base/error.h"

namespace zuvo::updater {

inline constexpr int kKeptBackups = 3;

// Copies the critical files and folders into a new backup folder and prunes the oldest beyond
// three. A listed file is copied through a symbolic link at its name; a name of the wrong kind (a
// folder under a file's name, a pipe) is logged ("backup file failed") and left out. An item that
// exists but cannot be copied is logged and fails the backup ("backup incomplete, not kept: could
// not copy ..."): nothing of it is kept and nothing is pruned. Gives the backup folder.
Result<std::filesystem::path> backup_data(const Context& ctx, const std::filesystem::path& data_dir, const Env& env);

// Copies the entries of `backup_dir` that a backup carries back into the data folder (folders
// merged; other names are skipped); the memory database is staged for the next start, after the
// store has opened a copy of it. Errors: "read backup dir: ...", "restore incomplete: could not
// restore ..." (the other entries are restored), "restore: ... holds nothing to restore".
Status restore_data(const Context& ctx, const std::filesystem::path& backup_dir, const std::filesystem::path& data_dir,
                    const Env& env);

// Copies missing essential files and folders back from the newest backup; gives how many came back.
// Runs at start, before anything opens the data folder's files. Without `database_in_folder` (the
// memory lives in another store) a missing memory.db is neither reported nor restored.
int data_integrity_check(const std::filesystem::path& data_dir, const Env& env, bool database_in_folder = true);

// The newest complete backup in `backups_dir`; empty when there is none.
std::filesystem::path find_latest_backup(const std::filesystem::path& backups_dir);

// Removes the oldest complete backups beyond `keep`; `newest` (the backup just made) always stays.
void clean_old_backups(const std::filesystem::path& backups_dir, int keep, const std::filesystem::path& newest = {});

// The start-up sweep of the data folder: what killed writes, copies and staged databases left
// directly in the data folder, and what killed backups and restores (of earlier versions too) left
// in its `backups` folder (work folders, "*.partial", "*.zip.memory.db*", "*.restore.db*"), when
// last changed before `older_than`. Only the exact names the program makes, and only in those two
// folders: nothing below them (the workspace, the projects, the owner's files) is touched. Gives
// the count.
std::size_t sweep_data_leftovers(const std::filesystem::path& data_dir, Time older_than);

}  // namespace zuvo::updater
