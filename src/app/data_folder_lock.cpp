#include "app/data_folder_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <string>

#include "base/unicode_text.h"

namespace zuvo::app {

namespace {

constexpr std::string_view kInUseFormat = "data folder {} is in use by another zuvolant (pid {})";
constexpr std::size_t kPidTextMax = 32;

// The holder's process id as it wrote it; "unknown" while it has not written it yet.
std::string holder_pid(const std::filesystem::path& lock_path) {
  auto text = read_regular_file(lock_path, kPidTextMax);
  const std::string pid = text ? std::string(trim_space(*text)) : std::string();
  return pid.empty() ? std::string("unknown") : pid;
}

// Writes this process's id into the lock file in place: replacing the file would leave the lock
// on a name nobody else opens.
void write_holder_pid(const std::filesystem::path& lock_path) {
  const int fd = ::open(lock_path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  const std::string text = fmt::format("{}\n", ::getpid());
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

}  // namespace

Result<FileLock> lock_data_folder(const std::filesystem::path& data_dir) {
  if (auto st = make_dirs(data_dir); !st) return wrap("create data folder", st.error());
  const std::filesystem::path path = data_dir / kDataFolderLockName;
  auto lock = lock_file(path, Duration::zero());
  if (!lock) {
    if (lock.error().is(Errc::kTimeout)) {
      return failf(Errc::kInvalidArgument, kInUseFormat, data_dir.string(), holder_pid(path));
    }
    return wrap("lock data folder", lock.error());
  }
  write_holder_pid(path);
  return lock;
}

}  // namespace zuvo::app
