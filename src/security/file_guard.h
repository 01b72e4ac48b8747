// FileGuard: decides whether a file may be read or written. It knows the sensitive file names
// (credentials, private keys, system account files), the key-file extensions, the operating
// system's folders (refused for writing) and an optional whitelist of folders for reading (empty:
// no restriction). This is the one list of such names in the program; the file tools ask it.
//
// Paths are taken in their absolute, lexically clean form; callers that must not be led around
// by symbolic links pass canonical paths. The settings live in memory only: after a restart the
// guard is enabled with an empty whitelist.
//
// Thread-safe: checks and readers take the read lock, the edits the write lock.
#pragma once

#include <filesystem>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace zuvo::security {

// Sensitive names, in the order they are tested: a path is sensitive when its last element equals
// one ignoring case, or when the whole path contains one (keeping case).
std::span<const std::string_view> sensitive_file_names();
// Extensions of key files, lower case with their dot.
std::span<const std::string_view> key_file_extensions();
// Folders refused for writing, tested in order as a plain text prefix ignoring case.
std::span<const std::string_view> system_folders();

class FileGuard {
 public:
  FileGuard() = default;

  // "access denied: <last element> is a sensitive file", "access denied: <path> is outside allowed
  // directories" (a non-empty whitelist), "invalid path: ...". Disabled: always allowed.
  Status check_read(const std::filesystem::path& path) const;
  // "write denied: <last element> is a sensitive file", "write denied: <folder> is a system
  // directory". The whitelist is not consulted. Disabled: always allowed.
  Status check_write(const std::filesystem::path& path) const;

  // Whitelist edits take absolute forms; an add of a folder already listed does nothing, a remove
  // drops the first equal entry, set replaces the list (in order, duplicates kept).
  void add_allowed_dir(const std::filesystem::path& dir);
  void remove_allowed_dir(const std::filesystem::path& dir);
  void set_allowed_dirs(const std::vector<std::string>& dirs);
  std::vector<std::string> allowed_dirs() const;
  void set_enabled(bool enabled);
  bool is_enabled() const;
  // {"enabled", "allowed_dirs", "blocked_files" (12), "blocked_exts", "cwd"}.
  nlohmann::ordered_json status() const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::string> allowed_dirs_;  // guarded by mu_; absolute forms
  bool enabled_ = true;                    // guarded by mu_
};

}  // namespace zuvo::security
