// The number of threads of this process, as the kernel counts them ("Threads:" in
// /proc/self/status); -1 when it cannot be read. For tests that check work does not leave threads
// behind. Thread-safe.
#pragma once

#include <fstream>
#include <string>

namespace zuvo::testing {

inline int process_thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

}  // namespace zuvo::testing
