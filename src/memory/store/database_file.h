// Whole-file operations on a memory database: consistent copies while a writer has it open, and a
// replacement that is staged now and put in place only while no connection is open.
//
// A copy goes through SQLite's online backup, never a plain file copy: a database in write-ahead-log
// mode is only whole together with its log. Replacing the live file under an open connection would
// corrupt it, so a replacement is staged beside the database ("<db>.staged") and applied by the
// start-up before the store opens. Free functions; safe from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"

namespace zuvo::memory {

// Copies the database at `source` (opened read-only; another process may be writing) to `dest`,
// written to a temporary file beside `dest` (mode 0600) and renamed over it; stale "-wal"/"-shm"
// files of `dest` are removed first. Errors: "snapshot database: ...".
Status snapshot_database(const Context& ctx, const std::filesystem::path& source, const std::filesystem::path& dest);

// The file a memory database path names: the end of the symbolic links at `db_path` (the owner
// keeps the database elsewhere and links it into the data folder; the file may not exist yet), or
// `db_path` itself when it is no link or cannot be resolved. Everything that writes the database
// (staging, applying, the store) works on this file, beside it, and leaves the link as it is.
std::filesystem::path database_file_of(const std::filesystem::path& db_path);

// Whether a memory database must stand at `db_path`: one does (or is kept aside by an interrupted
// apply), or the program has started on `data_dir` before (its first-run marker ".initialized" is
// there), so a missing one is lost rather than not made yet (the first start makes it).
bool database_expected(const std::filesystem::path& data_dir, const std::filesystem::path& db_path);

// The path a replacement of `db_path` waits at until the next start.
std::filesystem::path staged_database_path(const std::filesystem::path& db_path);
// Where the database a staged one replaced is kept until the new one has opened.
std::filesystem::path replaced_database_path(const std::filesystem::path& db_path);
// A second name (a hard link) of the staged file while an apply puts it in place: how the next
// start tells the file the apply renamed from one made at the database's name meanwhile.
std::filesystem::path applying_database_path(const std::filesystem::path& db_path);

// Checks that the existing file `path` holds only the store's schema objects, in their current or
// an earlier version's shape (another program's SQLite file, or one with a trigger, index, view or
// table the store does not make, fails before the store opens it), then opens the memory store on
// it, reads each of its tables once, and checks it again: every object as the store makes it now,
// and the integrity of each full-text table. `clock` is the opened store's.
Status check_memory_database(const std::filesystem::path& path, Clock& clock);

// Checks a file nothing writes, as it is and without changing it (opened immutable): SQLite's
// integrity check of its pages and indexes, and the store's schema objects in their current or an
// earlier version's shape. Errors (kCorrupt): "... is damaged: ...", "... is not a memory database: ...".
Status check_database_file(const std::filesystem::path& path);

// A replacement of a database, checked and waiting beside it under a temporary name that the
// start-up sweep knows; commit() makes it the staged one (a later stage replaces an earlier one).
// Dropped without a commit it is removed, so a restore that stops before its end stages nothing.
class PreparedDatabase {
 public:
  PreparedDatabase(std::filesystem::path db_path, std::filesystem::path checked);
  PreparedDatabase(const PreparedDatabase&) = delete;
  PreparedDatabase& operator=(const PreparedDatabase&) = delete;
  ~PreparedDatabase();
  Status commit();

 private:
  std::filesystem::path db_path_;
  std::filesystem::path checked_;
  bool committed_ = false;
};

// Checks `replacement` (which nothing writes) as it is (check_database_file). Then copies it to a
// temporary file beside the database file of `db_path` (database_file_of), opens the memory store on
// that copy (check_memory_database) and takes its row counts again from its rows. Nothing is left
// beside `replacement`, and nothing of the owner's changes.
// Errors: "stage database: ... is damaged...", "stage database: ... is not a memory database: ...".
Result<std::unique_ptr<PreparedDatabase>> prepare_database(const Context& ctx, const std::filesystem::path& db_path,
                                                           const std::filesystem::path& replacement, Clock& clock);
// prepare_database and its commit at once.
Status stage_database(const Context& ctx, const std::filesystem::path& db_path,
                      const std::filesystem::path& replacement, Clock& clock);

// Whether a staged replacement of `db_path` waits for the next start (a regular file, not a link).
bool staged_database_waits(const std::filesystem::path& db_path);

// Every name below is taken beside the database file of `db_path` (database_file_of): a link at
// `db_path` stays a link and the file it leads to is replaced.
// When a replacement is staged: checks it as it is (check_database_file; a refused one goes to
// "<db>.refused" before anything else moves), gives it a second name (applying_database_path), keeps the current
// database (with its log) at the replaced path, renames the staged file over it and opens the store
// on it; when that fails the staged file goes to "<db>.refused" and the kept database comes back
// (error "apply staged database: ..."). An apply that a kill interrupted is dealt with first: it is
// finished only when the file at `db_path` is the one it renamed and opens; otherwise the kept
// database comes back and whatever stands at its name goes to "<db>.refused". A finished apply drops
// the kept database's log before the file, and the second name last. A database's
// write-ahead log always moves with it: a log found at the database's name while the kept file has
// none is the one an interrupted move carried ahead, and stays. Something staged that is not a
// regular file (a link, a folder) can never apply: it goes to "<db>.staged.refused". Every repair
// and every file set aside is logged. Gives whether one was applied.
// REQUIRES: no connection to `db_path` is open.
Result<bool> apply_staged_database(const std::filesystem::path& db_path, Clock& clock, Logger& log);
Result<bool> apply_staged_database(const std::filesystem::path& db_path, Clock& clock);

// For tests: called with a step's name between the file operations of an apply and a put-back
// (a test ends the process there to see what the next start makes of it). Empty by default.
void set_database_step_hook(std::function<void(std::string_view step)> hook);

}  // namespace zuvo::memory
