// test_env: the Env a test hands to a component: its own (fake) clock and logger, and the real
// file system unless the test gives another one (a FaultyFileSystem).
#pragma once

#include "base/env.h"

namespace zuvo::testing {

inline Env test_env(Clock& clock, Logger& log, FileSystem& fs = real_file_system()) {
  return Env{.clock = clock, .log = log, .fs = fs};
}

}  // namespace zuvo::testing
