/*
 * Drops and restores the calling thread's permission-bypassing capabilities through the raw capget
 * and capset system calls. The constructor saves the effective set before changing it and the
 * destructor writes it back, so both must run on the same thread.
 */
#include "support/file_permissions.h"

#include <initializer_list>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <initializer_list>

namespace zuvo::testing {

namespace {

struct ThreadCaps {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};  // pid 0: the calling thread
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
};

bool caps_get(ThreadCaps& caps) { return ::syscall(SYS_capget, &caps.header, caps.data) == 0; }
bool caps_set(ThreadCaps& caps) { return ::syscall(SYS_capset, &caps.header, caps.data) == 0; }

}  // namespace

FilePermissionsEnforced::FilePermissionsEnforced() {
  ThreadCaps caps;
  if (!caps_get(caps)) return;
  for (int i = 0; i < _LINUX_CAPABILITY_U32S_3; ++i) saved_effective_[i] = caps.data[i].effective;
  // Capabilities are bits spread over 32-bit words. These three are numbers 1, 2 and 3, so all lie
  // in word 0 and clearing them removes the bits 0x0E.
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
    caps.data[CAP_TO_INDEX(cap)].effective &= ~CAP_TO_MASK(cap);
  active_ = caps_set(caps);
}

FilePermissionsEnforced::~FilePermissionsEnforced() {
  if (!active_) return;
  ThreadCaps caps;
  // The sets are read afresh because capset writes the permitted and inheritable ones too; only
  // the effective words are replaced.
  if (!caps_get(caps)) return;
  for (int i = 0; i < _LINUX_CAPABILITY_U32S_3; ++i) caps.data[i].effective = saved_effective_[i];
  (void)caps_set(caps);
}

mode_t permission_bits(const std::filesystem::path& path) {
  struct stat st {};
  // The mask drops the file type and keeps the set-id and sticky bits: 0100644 becomes 0644.
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

}  // namespace zuvo::testing
