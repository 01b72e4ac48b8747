// FilePermissionsEnforced: while alive, the calling thread obeys file permission bits even when it
// runs as root, so that a test can make a folder read-only and see the failure root would
// otherwise walk past. It takes out of the thread's effective capabilities the ones that bypass
// permission checks (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER); they stay permitted and
// are put back when it ends. Capabilities belong to a thread: work on other threads is unaffected.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>

namespace zuvo::testing {

class FilePermissionsEnforced {
 public:
  FilePermissionsEnforced();
  ~FilePermissionsEnforced();
  FilePermissionsEnforced(const FilePermissionsEnforced&) = delete;
  FilePermissionsEnforced& operator=(const FilePermissionsEnforced&) = delete;

  // False when the capabilities could not be read or changed: permissions may then be bypassed.
  bool active() const { return active_; }

 private:
  bool active_ = false;
  uint32_t saved_effective_[2] = {0, 0};
};

// The permission bits of the file at `path` (links followed); 0 when it cannot be read.
mode_t permission_bits(const std::filesystem::path& path);

}  // namespace zuvo::testing
