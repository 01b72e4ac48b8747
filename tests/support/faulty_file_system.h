// FaultyFileSystem: the real file system with switches that make one step fail, for testing what a
// store does when its disk misbehaves. `stop_before_rename` acts like a crash between writing the
// temporary file and renaming it: the rename fails and, while the switch is on, nothing is removed,
// so the temporary file stays behind as a killed process would leave it. `stall_syncs` makes sync()
// wait until it is turned off, as a busy disk holds a writer; `stall_writes` does so to write().
// Counters show which steps ran.
// Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>

#include "base/file_system.h"

namespace zuvo::testing {

class FaultyFileSystem final : public FileSystem {
 public:
  std::atomic<bool> fail_read{false};
  std::atomic<bool> fail_write{false};
  std::atomic<bool> fail_sync{false};
  std::atomic<bool> fail_rename{false};
  std::atomic<bool> fail_remove{false};
  std::atomic<bool> stop_before_rename{false};

  // While on, every sync() and sync_all() waits until it is turned off again.
  void stall_syncs(bool on);
  // Waits up to `limit` until a sync() is held by the stall; true when one is.
  bool wait_for_stalled_sync(std::chrono::milliseconds limit);
  // While on, every write() waits until it is turned off again.
  void stall_writes(bool on);
  bool wait_for_stalled_write(std::chrono::milliseconds limit);

  std::atomic<int> writes{0};   // write() calls that reached the disk
  std::atomic<int> renames{0};  // rename() calls that succeeded
  std::atomic<int> whole_syncs{0};  // sync_all() calls that reached the disk

  Result<std::string> read(const std::filesystem::path& path) override;
  bool exists(const std::filesystem::path& path) override;
  Status make_dirs(const std::filesystem::path& path, mode_t mode) override;
  Status write(const std::filesystem::path& path, std::string_view data, mode_t mode) override;
  Status sync(const std::filesystem::path& path) override;
  Status sync_all(const std::filesystem::path& inside) override;
  Status rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  Status remove(const std::filesystem::path& path) override;

 private:
  // Waits while `stalled` (guarded by stall_mu_) is on, counted in `held`.
  void hold_while_stalled(const bool& stalled, int& held);

  std::mutex stall_mu_;
  std::condition_variable stall_cv_;
  bool stalled_ = false;         // guarded by stall_mu_
  int held_syncs_ = 0;           // guarded by stall_mu_
  bool writes_stalled_ = false;  // guarded by stall_mu_
  int held_writes_ = 0;          // guarded by stall_mu_
};

}  // namespace zuvo::testing
