// FaultyFileSystem: the real file system with switches that make one step fail, for testing what a
// store does when its disk misbehaves. `stop_before_rename` acts like a crash between writing the
// temporary file and renaming it: the rename fails and, while the switch is on, nothing is removed,
// so the temporary file stays behind as a killed process would leave it. Counters show which steps ran. Thread-safe.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>

#include "base/file_system.h"

namespace zuvo::testing {

class FaultyFileSystem final : public FileSystem {
 public:
  std::atomic<bool> fail_read{false};
  std::atomic<bool> fail_write{false};
  std::atomic<bool> fail_sync{false};
  std::atomic<bool> fail_rename{false};
  std::atomic<bool> stop_before_rename{false};

  std::atomic<int> writes{0};   // write() calls that reached the disk
  std::atomic<int> renames{0};  // rename() calls that succeeded

  Result<std::string> read(const std::filesystem::path& path) override;
  bool exists(const std::filesystem::path& path) override;
  Status make_dirs(const std::filesystem::path& path, mode_t mode) override;
  Status write(const std::filesystem::path& path, std::string_view data, mode_t mode) override;
  Status sync(const std::filesystem::path& path) override;
  Status rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  Status remove(const std::filesystem::path& path) override;
};

}  // namespace zuvo::testing
