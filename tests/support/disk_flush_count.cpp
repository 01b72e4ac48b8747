#include "support/disk_flush_count.h"

#include <dlfcn.h>
#include <unistd.h>

namespace zuvo::testing {

namespace {

thread_local int64_t flushes = 0;

// The C library's own definition of `name`, the one these stand in front of.
template <typename Call>
Call c_library(const char* name) {
  return reinterpret_cast<Call>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

int64_t thread_disk_flushes() { return flushes; }

}  // namespace zuvo::testing

extern "C" int fsync(int fd) {
  static const auto call = zuvo::testing::c_library<int (*)(int)>("fsync");
  ++zuvo::testing::flushes;
  return call(fd);
}

extern "C" int fdatasync(int fd) {
  static const auto call = zuvo::testing::c_library<int (*)(int)>("fdatasync");
  ++zuvo::testing::flushes;
  return call(fd);
}

extern "C" int syncfs(int fd) noexcept {
  static const auto call = zuvo::testing::c_library<int (*)(int)>("syncfs");
  ++zuvo::testing::flushes;
  return call(fd);
}
