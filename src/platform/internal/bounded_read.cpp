/*
 * Reads to end of file in 64 KiB pieces, counting the bytes itself instead of asking for a size,
 * and closes the descriptor before each return that follows a successful open.
 */
#include "platform/internal/bounded_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace zuvo::platform::internal {

Result<std::string> read_bounded(const std::filesystem::path& path, std::size_t cap) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return fail(Error(fmt::format("open {}: {}", path.string(), errno_text(err)),
                      err == ENOENT || err == ENOTDIR ? Errc::kNotFound : Errc::kGeneric));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno before the message is built.
      const int err = errno;
      ::close(fd);
      return failf("read {}: {}", path.string(), errno_text(err));
    }
    if (n == 0) break;
    // Checked before the append, so out never grows past cap: with cap 100 and 60 bytes held, 40
    // more pass and 41 fail.
    if (out.size() + static_cast<std::size_t>(n) > cap) {
      ::close(fd);
      return failf("{}: larger than {} bytes", path.string(), cap);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace zuvo::platform::internal
