// The memory the process holds, for the agent's status: the resident set size as the kernel reports
// it in /proc/self/status ("VmRSS:"). Thread-safe.
#pragma once

#include <filesystem>

namespace zuvo::agent {

// Megabytes (1,048,576 bytes) rounded half away from zero to one decimal; 0 when the file cannot
// be read or has no resident-set line. `status_file` is for tests.
double process_mem_mb(const std::filesystem::path& status_file = "/proc/self/status");

}  // namespace zuvo::agent
