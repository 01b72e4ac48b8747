/*
 * Keeps one process-wide restart target that request_restart sets, restart_requested reads and
 * exec_requested_restart acts on; an empty path means no request. A file is examined before it is
 * recorded, so a failed check leaves an earlier target in place. On success execv replaces the
 * process image, and nothing after it runs.
 */
#include "updater/self_restart.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <mutex>

#include <fmt/format.h>

#include "base/files.h"
#include "platform/system_info.h"

namespace zuvo::updater {

namespace fs = std::filesystem;

namespace {

std::mutex& restart_mu() {
  static std::mutex mu;
  return mu;
}

fs::path& restart_target() {
  static fs::path target;
  return target;
}

// Passing means only that the file may be executed and begins with the ELF magic; its architecture
// and the rest of its contents are not examined. A file shorter than four bytes fails on the read
// count.
Status check_elf(const fs::path& exe) {
  if (::access(exe.c_str(), X_OK) != 0) return fail(file_error("access", exe, errno));
  int fd = ::open(exe.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(file_error("open", exe, errno));
  std::array<char, 4> magic{};
  const ssize_t n = ::read(fd, magic.data(), magic.size());
  ::close(fd);
  if (n != 4 || magic != std::array<char, 4>{'\x7f', 'E', 'L', 'F'})
    return failf(Errc::kInvalidArgument, "{}: not an executable program", exe.string());
  return ok();
}

}  // namespace

Result<fs::path> request_restart(const fs::path& exe) {
  // After an install the new program stands at the running one's path.
  const fs::path target = exe.empty() ? platform::running_executable_path() : exe;
  if (target.empty()) return fail("get executable: /proc/self/exe cannot be read", Errc::kIo);
  if (auto st = check_elf(target); !st) return wrap("start new process", st.error());
  std::lock_guard lock(restart_mu());
  // A later request overwrites an earlier one, so the last file that passed is executed.
  restart_target() = target;
  return target;
}

bool restart_requested() {
  std::lock_guard lock(restart_mu());
  return !restart_target().empty();
}

Status exec_requested_restart(char** argv) {
  fs::path target;
  {
    std::lock_guard lock(restart_mu());
    target = restart_target();
  }
  if (target.empty()) return ok();
  // Nothing of this run may leak into the next: every descriptor but the standard three closes.
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execv(target.c_str(), argv);
  // Reached only when execv failed.
  return wrap("start new process", Error(file_error("exec", target, errno)));
}

}  // namespace zuvo::updater
