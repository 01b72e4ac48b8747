/*
 * Scans for the first "VmRSS:" line and converts its kB figure, so 123456 kB / 1024 = 120.5625
 * gives 120.6; a malformed line gives 0.
 */
#include "agent/process_memory.h"

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

namespace zuvo::agent {

double process_mem_mb(const std::filesystem::path& status_file) {
  std::ifstream in(status_file);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("VmRSS:")) continue;
    std::istringstream fields(line.substr(6));
    double kib = 0;
    std::string unit;
    if (!(fields >> kib >> unit) || unit != "kB" || kib < 0) return 0;
    return std::round(kib / 1024 * 10) / 10;
  }
  return 0;
}

}  // namespace zuvo::agent
