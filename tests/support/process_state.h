// Whether a process still runs, for tests that check a child or grandchild was ended.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

#include "support/waits.h"

namespace zuvo::testing {

// Present and not a zombie (an orphan may wait a moment for init to reap it).
inline bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  const char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

// True once the process is gone (within kWait).
inline bool wait_gone(pid_t pid) {
  return eventually([pid] { return !process_alive(pid); });
}

}  // namespace zuvo::testing
