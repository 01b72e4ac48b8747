// Whole-file operations on a memory database: consistent copies while a writer has it open, and a
// replacement that is staged now and put in place only while no connection is open.
//
// A copy goes through SQLite's online backup, never a plain file copy: a database in write-ahead-log
// mode is only whole together with its log. Replacing the live file under an open connection would
// corrupt it, so a replacement is staged beside the database ("<db>.staged") and applied by the
// start-up before the store opens. Free functions; safe from any thread.
#pragma once

#include <filesystem>

#include "base/context.h"
#include "base/error.h"

namespace zuvo::memory {

// Copies the database at `source` (opened read-only; another process may be writing) to `dest`,
// written to a temporary file beside `dest` (mode 0600) and renamed over it; stale "-wal"/"-shm"
// files of `dest` are removed first. Errors: "snapshot database: ...".
Status snapshot_database(const Context& ctx, const std::filesystem::path& source, const std::filesystem::path& dest);

// The path a replacement of `db_path` waits at until the next start.
std::filesystem::path staged_database_path(const std::filesystem::path& db_path);

// Checks that `replacement` is a readable SQLite database and copies it to the staged path of
// `db_path` (a later stage replaces an earlier one). Errors: "stage database: ...".
Status stage_database(const Context& ctx, const std::filesystem::path& db_path,
                      const std::filesystem::path& replacement);

// When a replacement is staged: removes the "-wal"/"-shm" files of `db_path` and renames the staged
// file over it. Gives whether one was applied. REQUIRES: no connection to `db_path` is open.
Result<bool> apply_staged_database(const std::filesystem::path& db_path);

}  // namespace zuvo::memory
