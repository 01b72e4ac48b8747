// FileSystem: the few file operations a state file needs, behind an interface so tests can make
// any step fail (or stop half-way) and check what a store does about it.
//
// replace_file() is the atomic replacement every store writes through: a temporary file beside the
// target, synced to disk (or left for the caller to sync), renamed over the target. Readers see the old content or the new one,
// never a torn file; it reports which step failed. The real file system is thread-safe as far as
// the operating system is; two writers of one file must be serialised by the caller.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zuvo {

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // The whole file; an error with Errc::kNotFound when it does not exist.
  virtual Result<std::string> read(const std::filesystem::path& path) = 0;
  // True when anything (file, folder, dangling link) stands at `path`.
  virtual bool exists(const std::filesystem::path& path) = 0;
  // Creates `path` and missing parents with `mode`; existing folders are left as they are.
  virtual Status make_dirs(const std::filesystem::path& path, mode_t mode) = 0;
  // Creates or truncates `path` and writes `data`; the file ends with exactly `mode`.
  virtual Status write(const std::filesystem::path& path, std::string_view data, mode_t mode) = 0;
  // Flushes a written file (or a folder's entries) to disk.
  virtual Status sync(const std::filesystem::path& path) = 0;
  // Flushes everything written to the file system that holds `inside` (a folder or file on it):
  // one call after many files were written without a sync each.
  virtual Status sync_all(const std::filesystem::path& inside) = 0;
  virtual Status rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  virtual Status remove(const std::filesystem::path& path) = 0;
  // The names of the regular files directly in `dir` (links and folders left out), in no order; an
  // error with Errc::kNotFound when the folder does not exist.
  virtual Result<std::vector<std::string>> list_files(const std::filesystem::path& dir);
};

// The process's real file system (POSIX calls). Thread-safe.
FileSystem& real_file_system();

// The step of replace_file() that failed.
enum class ReplaceStep { kWrite, kSync, kRename };

struct ReplaceError {
  ReplaceStep step;
  Error error;
};

// When replace_file() makes the new content durable. kNow: the temporary file is synced before the
// rename and the folder after it, so the replacement survives a power cut once the call returns.
// kLater: no sync; the replacement survives a crash of the program at once (the kernel holds it)
// and a power cut once the caller has synced the file and then the folder.
enum class ReplaceSync { kNow, kLater };

// Writes `data` to a temporary file in `path`'s folder and renames it over `path`, syncing as
// `sync` says. On failure the temporary file is removed and the target is untouched.
std::expected<void, ReplaceError> replace_file(FileSystem& fs, const std::filesystem::path& path,
                                               std::string_view data, mode_t mode,
                                               ReplaceSync sync = ReplaceSync::kNow);

}  // namespace zuvo
