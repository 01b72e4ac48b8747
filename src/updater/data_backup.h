// Pre-update backups of the data folder, restore from one, and the start-up integrity check.
//
// A backup is a folder "pre-update-<YYYYMMDD-HHMMSS>" in the data folder's `backups` folder holding
// copies of the critical files and folders; the memory database goes in through SQLite's online
// backup (the agent may be writing it). A backup is built in a temporary work folder and renamed
// to a name no other backup has only when every item was copied, so only complete backups count:
// for the newest, and for the three that are kept; an incomplete one is removed and prunes nothing.
// Restoring writes only the names a backup carries, all or none, and never the memory database under
// an open connection: it is staged and put in place at the next start. Free functions; no locks (the
// owners of the files keep writing).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "config/location_settings.h"

namespace zuvo::updater {

inline constexpr int kKeptBackups = 3;

// Where the data lives.
struct DataPlaces {
  std::filesystem::path data_dir{};
  // The memory database the settings name (memory.db_path, in the data folder or elsewhere); a
  // backup holds it as "memory.db". Empty when the memory lives in PostgreSQL: no backup carries a
  // database then.
  std::filesystem::path db_path{};
};

// Copies the critical files and folders and the memory database into a new backup folder and
// prunes the oldest beyond three. A listed file is copied through a symbolic link at its name; a
// name of the wrong kind (a folder under a file's name, a pipe) is logged ("backup file failed")
// and left out. An item that exists but cannot be copied, and a memory database missing from a
// data folder the program has started in, are logged and fail the backup ("backup incomplete, not
// kept: could not copy ..."): nothing of it is kept and nothing is pruned. Before the first start
// there is no database yet, and a backup without it is complete. Gives the backup folder.
Result<std::filesystem::path> backup_data(const Context& ctx, const DataPlaces& places, const Env& env);

struct RestoreSummary {
  std::vector<std::string> restored;       // the backup's entries written back, in name order
  std::vector<std::string> kept_settings;  // location settings of the restored config.yaml set back
  // Addresses of the restored config.yaml set back to the ones in use: a ZUVO_ variable gives the
  // key sent there.
  std::vector<config::VariableAddressKept> kept_addresses;
};

// Copies the entries of `backup_dir` that a backup carries back into the data folder (folders
// merged; other names are skipped), all or nothing: every entry is checked and written beside its
// target first (the database checked by opening a copy with the store, identity.yaml as the start
// loads it, the JSON state files as JSON, config.yaml as settings), and only then put in place
// together; "memory.db" is staged for the next start at the configured database (beside the file a
// link there leads to), last. A restored config.yaml keeps the location settings of
// `current_config` (the settings file in use) and the addresses a variable's key goes to
// (config::keep_restored_settings); files are written through a link at their name.
// Errors (nothing of the data folder changed): "read backup dir: ...", "restore refused, nothing was
// written: <entry>: <reason>", "restore failed, nothing was written: ...", "restore: ... holds
// nothing to restore".
// REQUIRES: no program runs on the data folder (its lock, held by the caller): it would write its
// own files over the restored ones.
Result<RestoreSummary> restore_data(const Context& ctx, const std::filesystem::path& backup_dir,
                                    const DataPlaces& places, const std::filesystem::path& current_config,
                                    const Env& env);

// Copies missing essential files and folders back from the newest backup; gives how many came back.
// A missing item is warned about only when it was there before: the newest backup holds it, or it
// is the database of a folder the program has started in ("missing files detected", and then "no
// backup found to restore from" or "the newest backup does not hold them" for the database no
// backup brings back); the others are not written yet (debug). Runs at start, before anything
// opens the data folder's files. Without a database path (the memory lives in another store) a
// missing database is neither reported nor restored.
int data_integrity_check(const DataPlaces& places, const Env& env);

// The newest complete backup in `backups_dir`; empty when there is none.
std::filesystem::path find_latest_backup(const std::filesystem::path& backups_dir);

// Removes the oldest complete backups beyond `keep`; `newest` (the backup just made) always stays.
void clean_old_backups(const std::filesystem::path& backups_dir, int keep, const std::filesystem::path& newest = {});

// The start-up sweep of the data folder, for leftovers last changed before `older_than`: temporary
// copies of the files the program writes at the data folder's top level (config.yaml, the memory
// database and its companions, the state files) and beside the configured database (the file a link
// at its name leads to), only regular files; in the `backups` folder the work folders and temporary
// files of backups and restores with the program's own prefixes, and what killed backups of earlier
// versions left there
// ("pre-update-*.partial", "zuvolant-backup-*.zip.partial", "zuvolant-backup-*.zip.memory.db*",
// "*.zip.restore.db*"). The owner's files and folders stay whatever their names, and nothing below
// these folders (the workspace, the projects) is touched. Gives the count.
std::size_t sweep_data_leftovers(const DataPlaces& places, Time older_than);

}  // namespace zuvo::updater
