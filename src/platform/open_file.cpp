/*
 * Opens files and folders so that later checks and accesses rest on the descriptor, not on the
 * name. open_regular_file looks at the name, opens it, then takes type, identity, size and real
 * path from the descriptor. open_folder does the same for a directory's path, and its entries are
 * then reached through the held descriptor. Both fill a local object that owns the descriptor from
 * the moment of opening, so an early error return closes it.
 */
#include "platform/open_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/files.h"

namespace zuvo::platform {
namespace {

namespace fs = std::filesystem;

Error not_regular(const fs::path& path) {
  return Error(path.string() + " is not a regular file", Errc::kInvalidArgument);
}

// The path the kernel holds for an open descriptor.
Result<fs::path> descriptor_path(int fd) {
  char target[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  // readlink adds no terminating zero, so the string is built from the returned length.
  if (n <= 0) return fail(file_error("readlink", link, errno));
  return fs::path(std::string(target, static_cast<std::size_t>(n)));
}

}  // namespace

OpenFolder::~OpenFolder() {
  if (fd_ >= 0) ::close(fd_);
}

fs::path OpenFolder::entry(const std::string& name) const {
  // With descriptor 7 and name "a.txt" this is /proc/self/fd/7/a.txt. The number means something
  // only in this process and only while the folder is open.
  return fs::path("/proc/self/fd") / std::to_string(fd_) / name;
}

std::optional<FileIdentity> OpenFolder::entry_identity(const std::string& name) const {
  struct stat st {};
  // Any failure of the lookup, not just a missing entry, gives nothing.
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

Result<OpenFolder> open_folder(const fs::path& path) {
  OpenFolder folder;
  folder.fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder.fd_ < 0) return fail(file_error("open", path, errno));
  auto real = descriptor_path(folder.fd_);
  if (!real) return fail(real.error());
  folder.real_path_ = std::move(*real);
  return folder;
}

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed before it is replaced, or it would leak. Setting the
    // source to -1 keeps its destructor from closing the one taken over. The move constructor also
    // comes through here, with fd_ still -1.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    real_path_ = std::move(other.real_path_);
    identity_ = other.identity_;
    size_ = other.size_;
    created_ = other.created_;
  }
  return *this;
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::string> OpenFile::read_all(std::size_t max_bytes) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(file_error("read", real_path_, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Checked after the append, so up to one buffer beyond the limit is held for a moment; exactly
    // max_bytes is accepted.
    if (out.size() > max_bytes) {
      return failf(Errc::kInvalidArgument, "read {}: more than the limit of {} bytes", real_path_.string(), max_bytes);
    }
  }
  return out;
}

Status OpenFile::write_all(std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // One write may take only part of the data, so each round goes on from the bytes already
    // accepted.
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(file_error("write", real_path_, errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return ok();
}

Status OpenFile::close() {
  // Given up before the close, so the destructor never closes the same number again, even after a
  // failure. A second call finds -1 and succeeds.
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) return fail(file_error("close", real_path_, errno));
  return ok();
}

Result<OpenFile> open_regular_file(const fs::path& path, OpenFor how) {
  // A look first, so that a device is not even opened (opening some has effects); the check
  // that counts is the one of the descriptor below.
  struct stat st {};
  bool missing = false;
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return fail(not_regular(path));
  } else if (errno == ENOENT && how == OpenFor::kAppend) {
    missing = true;
  } else {
    return fail(file_error("open", path, errno));
  }

  // O_NONBLOCK keeps the open from waiting on a FIFO that replaced the file after the look;
  // O_NOCTTY keeps a terminal from becoming the controlling one.
  const int base = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  OpenFile file;
  if (how == OpenFor::kRead) {
    file.fd_ = ::open(path.c_str(), base | O_RDONLY);
  } else {
    file.fd_ = ::open(path.c_str(), base | O_WRONLY | O_APPEND);
    // Creation needs the look to have found nothing too: a file that was there and has vanished
    // since is an error, not a reason to make a new one.
    if (file.fd_ < 0 && errno == ENOENT && missing) {
      // Exclusive: a file that appeared meanwhile is not taken over as "created".
      file.fd_ = ::open(path.c_str(), base | O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
      file.created_ = file.fd_ >= 0;
      // Another writer created it just now: append to theirs.
      if (file.fd_ < 0 && errno == EEXIST) file.fd_ = ::open(path.c_str(), base | O_WRONLY | O_APPEND);
    }
  }
  // ENXIO: a FIFO without a reader, opened for writing without blocking.
  if (file.fd_ < 0) {
    if (errno == ENXIO) return fail(not_regular(path));
    return fail(file_error("open", path, errno));
  }
  if (::fstat(file.fd_, &st) != 0) return fail(file_error("stat", path, errno));
  // The name may have been pointed elsewhere since the look, so the type is tested again on what
  // was really opened.
  if (!S_ISREG(st.st_mode)) return fail(not_regular(path));
  // Regular files never block; later reads and writes need no special handling.
  ::fcntl(file.fd_, F_SETFL, ::fcntl(file.fd_, F_GETFL) & ~O_NONBLOCK);
  file.identity_ = FileIdentity{st.st_dev, st.st_ino};
  // The size at the time of opening; later writes do not update it.
  file.size_ = static_cast<std::uint64_t>(st.st_size);

  auto real = descriptor_path(file.fd_);
  if (!real) return fail(real.error());
  file.real_path_ = std::move(*real);
  return file;
}

}  // namespace zuvo::platform
