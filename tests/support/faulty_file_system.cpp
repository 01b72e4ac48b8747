/*
 * Wraps the real file system, checking the switches for a step before passing the call on.
 * exists() and make_dirs() have no switch and go straight through. The switches and counters are
 * atomics, while the two stalls share stall_mu_ and stall_cv_: a held call announces itself
 * through its counter, which the wait_for_stalled_* methods watch, and sleeps until its stall is
 * turned off.
 */
#include "support/faulty_file_system.h"

namespace zuvo::testing {

Result<std::string> FaultyFileSystem::read(const std::filesystem::path& path) {
  if (fail_read) return fail("read " + path.string() + ": input/output error");
  return real_file_system().read(path);
}

bool FaultyFileSystem::exists(const std::filesystem::path& path) { return real_file_system().exists(path); }

Status FaultyFileSystem::make_dirs(const std::filesystem::path& path, mode_t mode) {
  return real_file_system().make_dirs(path, mode);
}

Status FaultyFileSystem::write(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  // The stall comes before the failure check, so a test can hold a write, set fail_write and then
  // release it to see that very write fail.
  hold_while_stalled(writes_stalled_, held_writes_);
  if (fail_write) return fail("write " + path.string() + ": no space left on device");
  auto st = real_file_system().write(path, data, mode);
  // Counted after success, so injected and real failures both leave the counter alone.
  if (st) ++writes;
  return st;
}

void FaultyFileSystem::stall_syncs(bool on) {
  std::lock_guard lock(stall_mu_);
  stalled_ = on;
  stall_cv_.notify_all();
}

bool FaultyFileSystem::wait_for_stalled_sync(std::chrono::milliseconds limit) {
  std::unique_lock lock(stall_mu_);
  return stall_cv_.wait_for(lock, limit, [&] { return held_syncs_ > 0; });
}

// `stalled` is a reference because it must be read again after each wake-up; a copy would never
// change and the caller would sleep for good. Calls come here without stall_mu_ held, since it is
// taken here.
void FaultyFileSystem::hold_while_stalled(const bool& stalled, int& held) {
  std::unique_lock lock(stall_mu_);
  if (!stalled) return;
  ++held;
  // One condition variable serves both the held calls and the tests waiting for them, so
  // notify_all is needed: notify_one could wake a thread whose condition has not changed.
  stall_cv_.notify_all();
  stall_cv_.wait(lock, [&] { return !stalled; });
  --held;
}

void FaultyFileSystem::stall_writes(bool on) {
  std::lock_guard lock(stall_mu_);
  writes_stalled_ = on;
  stall_cv_.notify_all();
}

bool FaultyFileSystem::wait_for_stalled_write(std::chrono::milliseconds limit) {
  std::unique_lock lock(stall_mu_);
  return stall_cv_.wait_for(lock, limit, [&] { return held_writes_ > 0; });
}

Status FaultyFileSystem::sync(const std::filesystem::path& path) {
  hold_while_stalled(stalled_, held_syncs_);
  if (fail_sync) return fail("sync " + path.string() + ": input/output error");
  return real_file_system().sync(path);
}

Status FaultyFileSystem::sync_all(const std::filesystem::path& inside) {
  hold_while_stalled(stalled_, held_syncs_);
  if (fail_sync) return fail("sync " + inside.string() + ": input/output error");
  // Counted before the real call, so unlike `writes` it includes syncs that the real file system
  // then fails.
  ++whole_syncs;
  return real_file_system().sync_all(inside);
}

Status FaultyFileSystem::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Checked before fail_rename, so with both switches on the simulated crash decides the error.
  if (stop_before_rename) return fail("stopped before renaming " + from.string());
  if (fail_rename) return fail("rename " + to.string() + ": permission denied");
  auto st = real_file_system().rename(from, to);
  if (st) ++renames;
  return st;
}

Status FaultyFileSystem::remove(const std::filesystem::path& path) {
  if (stop_before_rename) return ok();  // a stopped process cleans nothing up
  if (fail_remove) return fail("remove " + path.string() + ": permission denied");
  return real_file_system().remove(path);
}

}  // namespace zuvo::testing
