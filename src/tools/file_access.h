// Which files the file tools may read or write, beyond what each tool checks itself.
//
// Two rules apply to every path a file tool reads (read_file, the grep of file_search) or writes
// (write_file), always on the path's canonical form so that a symbolic link cannot lead around them:
//  1. The agent's own secret files (its configuration, the model keys, the memory database) are
//     refused, also through another name of the same file (a hard link: same device and inode),
//     and so are the entries of this process's /proc folder that expose its environment or memory.
//  2. A file guard is asked: the security namespace's when the program has one, else the built-in
//     guard of sensitive names (key files, credentials, system account files).
// All classes here are immutable after construction and safe to use from any number of threads.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/open_file.h"
#include "security/file_guard.h"

namespace zuvo::tools {

// Absolute, lexically normal, with every symbolic link resolved, also one whose target does not
// exist yet: the file that opening or creating the path would reach. Elements that do not exist
// are kept as written.
std::filesystem::path canonical_form(const std::filesystem::path& path);

// True when `path` is `folder` itself or lies inside it. Both are compared element by element, so
// "/work2" is not inside "/work"; callers pass canonical forms.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& folder);

// The last "." element of the last path element, lower-cased (".pdf"); empty when there is none.
std::string lower_extension(std::string_view path);

// A check of file reads and writes. Implementations return an error whose text says why a path
// is refused ("access denied: id_rsa is a sensitive file").
class FileGuard {
 public:
  virtual ~FileGuard() = default;
  virtual Status check_read(const std::filesystem::path& path) const = 0;
  virtual Status check_write(const std::filesystem::path& path) const = 0;
};

// The built-in guard: the security file guard's answers without its audit log (sensitive names,
// key-file extensions; writes into system folders are refused too).
class SensitiveNameGuard final : public FileGuard {
 public:
  Status check_read(const std::filesystem::path& path) const override;
  Status check_write(const std::filesystem::path& path) const override;

 private:
  security::FileGuard guard_;
};

class FileAccessPolicy {
 public:
  // `secret_files`: files never read or written by the tools (typically the secret files of the
  // data folder, the loaded configuration file and the memory database). `guard` null uses the
  // SensitiveNameGuard.
  FileAccessPolicy(const std::vector<std::filesystem::path>& secret_files, std::shared_ptr<const FileGuard> guard);

  // The secret files of `data_dir` (platform::secret_files_of) plus `extra`, with the built-in
  // guard unless `guard` is set.
  static std::shared_ptr<const FileAccessPolicy> for_data_dir(const std::filesystem::path& data_dir,
                                                              const std::vector<std::filesystem::path>& extra = {},
                                                              std::shared_ptr<const FileGuard> guard = nullptr);

  // `path` in canonical form (canonical_form).
  Status check_read(const std::filesystem::path& path) const;
  Status check_write(const std::filesystem::path& path) const;
  // The check of a file already opened (platform::open_regular_file): its real path as above, and
  // its device and inode against those the secret files have now (they are replaced by renames,
  // so identities are not kept).
  Status check_opened_read(const platform::OpenFile& file) const;
  Status check_opened_write(const platform::OpenFile& file) const;

 private:
  bool is_secret(const std::filesystem::path& path) const;
  bool is_secret_file(const platform::OpenFile& file) const;

  std::vector<std::filesystem::path> secret_files_;  // canonical forms
  std::shared_ptr<const FileGuard> guard_;
};

}  // namespace zuvo::tools
