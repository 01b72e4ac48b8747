// Opening a file for a check of what was opened, not of the name that was asked for.
//
// A name can change between a check and an open (a symbolic link swapped in between), and a
// hard link gives a file a second name. So the file is opened first, without ever blocking
// (a FIFO with no writer, a device), anything but a regular file is refused, and the caller
// checks the opened file's real path (read back from /proc/self/fd) and its device and inode.
// An OpenFile owns its descriptor; it is movable, not copyable, and used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "platform/secret_files.h"

namespace zuvo::platform {

enum class OpenFor {
  kRead,
  // Writing at the end; a missing file is created (mode 0644) and reported as created.
  kAppend,
};

class OpenFile {
 public:
  OpenFile() = default;
  OpenFile(OpenFile&& other) noexcept { *this = std::move(other); }
  OpenFile& operator=(OpenFile&& other) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();

  int fd() const { return fd_; }
  // The path the kernel holds for the descriptor (links resolved).
  const std::filesystem::path& real_path() const { return real_path_; }
  FileIdentity identity() const { return identity_; }
  std::uint64_t size() const { return size_; }
  // kAppend only: the open created the file.
  bool created() const { return created_; }

  // The whole rest of the file; more than `max_bytes` is an error (Errc::kInvalidArgument).
  Result<std::string> read_all(std::size_t max_bytes);
  // Writes all of `data`.
  Status write_all(std::string_view data);
  // Closes now and reports a failure of the close (for writes).
  Status close();

 private:
  friend Result<OpenFile> open_regular_file(const std::filesystem::path& path, OpenFor how);
  int fd_ = -1;
  std::filesystem::path real_path_;
  FileIdentity identity_;
  std::uint64_t size_ = 0;
  bool created_ = false;
};

// A folder held open so that names inside it are reached through the descriptor: a folder swapped
// for a symbolic link after it was opened does not redirect them.
class OpenFolder {
 public:
  OpenFolder() = default;
  OpenFolder(OpenFolder&& other) noexcept : fd_(std::exchange(other.fd_, -1)), real_path_(std::move(other.real_path_)) {}
  OpenFolder& operator=(OpenFolder&&) = delete;
  OpenFolder(const OpenFolder&) = delete;
  ~OpenFolder();

  const std::filesystem::path& real_path() const { return real_path_; }
  // A path naming `name` inside this very folder ("/proc/self/fd/<n>/<name>"), usable with every
  // path-taking call while the folder is open.
  std::filesystem::path entry(const std::string& name) const;
  // The identity of the entry `name` itself (a link is not followed); nothing when it is missing.
  std::optional<FileIdentity> entry_identity(const std::string& name) const;

 private:
  friend Result<OpenFolder> open_folder(const std::filesystem::path& path);
  int fd_ = -1;
  std::filesystem::path real_path_;
};

// Opens a folder (symbolic links followed) and reads back its real path.
Result<OpenFolder> open_folder(const std::filesystem::path& path);

// Opens `path` (symbolic links followed) without blocking and refuses anything but a regular file
// ("<path> is not a regular file", Errc::kInvalidArgument). Open errors are file_error texts.
Result<OpenFile> open_regular_file(const std::filesystem::path& path, OpenFor how);

}  // namespace zuvo::platform
