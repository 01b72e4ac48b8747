// Env: the dependencies every component takes from its owner, as one bundle: the clock, the
// logger and the file system. The real ones are built only by the composition root; tests pass a
// fake clock, a capturing logger and a faulty file system. A borrowed bundle of references: the
// referenced objects must outlive every component given the Env. Safe to copy.
#pragma once

#include "base/clock.h"
#include "base/file_system.h"
#include "base/logger.h"

namespace zuvo {

struct Env {
  Clock& clock;
  Logger& log;
  FileSystem& fs;
};

// The real clock and file system with `log`.
inline Env real_env(Logger& log) { return Env{.clock = real_clock(), .log = log, .fs = real_file_system()}; }

}  // namespace zuvo
