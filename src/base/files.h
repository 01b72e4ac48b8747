// File helpers for state files: atomic replacement with a mode, plain writes, reads, folders, and
// setting a corrupt file aside. Thread-safe as far as the file system is; two writers of one file
// must be serialised by the caller (each store holds its own lock).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/error.h"
#include "base/logger.h"

namespace zuvo {

namespace fs = std::filesystem;

// "<op> <path>: <errno text>", coded as errno_code() gives (kNotFound, kNoSpace or kIo).
Error file_error(std::string_view op, const fs::path& path, int err);

// Writes `data` to a temporary file in the same folder, flushes it to disk, applies `mode` with
// fchmod (so a looser existing mode is tightened) and renames it over `path`. Readers see the old
// content or the new one, never a torn file.
Status write_file_atomic(const fs::path& path, std::string_view data, mode_t mode = 0644);
// Writes in place (create or truncate); a new file gets `mode`, an existing one keeps its mode.
Status write_file(const fs::path& path, std::string_view data, mode_t mode = 0644);
// The whole file. A missing file gives an error with Errc::kNotFound.
Result<std::string> read_file(const fs::path& path);
// The whole of a regular file of at most `max_bytes`. Anything else (a folder, a FIFO, a device
// such as /dev/zero, also behind a link) is refused without blocking, and so is a larger file.
Result<std::string> read_regular_file(const fs::path& path, std::size_t max_bytes);

// An advisory lock (flock) held on a lock file until destroyed. Serialises a read-change-write
// of a file across processes; the lock file itself stays in place (a file replaced by rename
// cannot carry the lock).
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  friend Result<FileLock> lock_file(const fs::path& lock_path, Duration wait);
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};
// Takes the exclusive lock on `lock_path` (created with mode 0600), waiting at most `wait`.
Result<FileLock> lock_file(const fs::path& lock_path, Duration wait);

// Flushes to disk everything written to the file system that holds `inside` (a folder or file on
// it): one call after many files were written without a sync each.
Status sync_file_system(const fs::path& inside);

// Creates `path` and missing parents with `mode` (existing folders are left as they are).
Status make_dirs(const fs::path& path, mode_t mode = 0750);
// For files that hold secrets: a regular file at `path` that others may read or write gets `mode`,
// with a warning naming `what` (a missing file is left alone). Writes apply the mode themselves;
// this covers a file that is only read, or read before it is written.
void restrict_file_mode(const fs::path& path, mode_t mode, std::string_view what, Logger& log);
// Renames `path` to "<path>.corrupt-YYYYMMDD-HHMMSS" (local time of `now`) and returns the new path.
Result<fs::path> set_aside_corrupt(const fs::path& path, Time now);
// Writes `data` (synced, with `mode`) to a new file "<path>.<tag>-YYYYMMDD-HHMMSS" (local time of
// `now`; "-1", "-2", ... appended when that name is taken) and returns its path. An existing file
// is never written over: each call keeps a copy of its own.
Result<fs::path> keep_dated_copy(const fs::path& path, std::string_view data, std::string_view tag, Time now,
                                 mode_t mode);

// True for exactly the names this program gives its temporary files and work folders:
// "<name>.tmp-<id>" or ".<name>.tmp-<id>" with an id of eight lower-case hexadecimal digits
// (short_id), possibly followed by "-wal", "-shm" or "-journal" (a copy of the database that SQLite
// opened). Names an owner makes up ("draft.tmp-backup", "data.tmp-v2final") are not of this shape.
bool is_temporary_file_name(std::string_view name);
// The name a temporary file or work folder (is_temporary_file_name) stands in for: "config.yaml"
// for ".config.yaml.tmp-0f1e2d3c" and "memory.db.tmp-1a2b3c4d-wal"; nullopt for other names.
std::optional<std::string_view> temporary_file_stem(std::string_view name);

// Which leftovers a sweep of one folder removes: temporary names (is_temporary_file_name) whose stem
// is one the program writes there, regular files always, folders only when `folders` is set (the
// work folders the program makes in that folder). An empty `stem` takes every stem.
struct SweepRule {
  std::function<bool(std::string_view stem)> stem{};
  bool folders = false;
};
// Removes the leftovers of `rule` that a killed process left directly in `folder` (never in its
// sub-folders), when they were last changed before `older_than` (a temporary file of a write still
// running elsewhere is left alone). Links are neither followed nor removed. Returns how many were
// removed; a folder that cannot be read is passed over.
std::size_t sweep_temporary_files(const fs::path& folder, Time older_than, const SweepRule& rule);

// The name a set-aside copy (set_aside_corrupt, set_aside_unparsable) stands in for: "tasks.json" for
// "tasks.json.corrupt-20240102-030405" and "tasks.json.corrupt-20240102-030405-2"; nullopt for other names.
std::optional<std::string_view> set_aside_file_stem(std::string_view name);
// Removes the set-aside copies (set_aside_file_stem) directly in `folder` whose stem `stem` accepts and
// that were set aside (their status last changed) before `older_than`. Regular files only; links are
// neither followed nor removed. Gives how many went; a folder that cannot be read is passed over.
std::size_t sweep_set_aside_files(const fs::path& folder, Time older_than,
                                  const std::function<bool(std::string_view stem)>& stem);

// Reads a state file the way every store does: nullopt when it does not exist or is empty (it
// counts as empty); its text otherwise. Read errors other than "missing" are returned.
Result<std::optional<std::string>> read_state_file(const fs::path& path);
// For a state file whose content did not parse: logs a warning naming `what` and the parse error,
// then sets the file aside so that the next save cannot overwrite it. True when nothing stands at
// `path` any more; false when the file could not be moved (saving over it would destroy it).
bool set_aside_unparsable(const fs::path& path, std::string_view what, const Error& parse_error, Logger& log,
                          Time now);

// How loading a state file went.
struct StateFileLoad {
  bool present = false;         // the file existed with content and `decode` accepted it
  bool save_allowed = true;     // false: an unusable file is still in place and must not be overwritten
  std::optional<Error> error;   // why the file was unusable (already set aside and logged)
  bool records_left_out = false;  // the decoder left records out (the file was set aside)
};
// Loads a state file from the real file system (stores load through StateFileWriter::load, which
// does the same through their FileSystem): a missing or blank file counts as empty; otherwise `decode`
// reads the text into the caller's temporaries. A file that cannot be read or that `decode` refuses
// is set aside (set_aside_unparsable), never left to be overwritten by the next save.
StateFileLoad load_state_file(const fs::path& path, std::string_view what, Logger& log, Time now,
                              const std::function<Status(std::string_view text)>& decode);

}  // namespace zuvo
