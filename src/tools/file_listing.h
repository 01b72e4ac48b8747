// File-system reads shared by the file tools: a folder's entries in name order with their
// details, and a bounded read of a regular file. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace zuvo::tools {

// One folder entry as seen without following a symbolic link.
struct DirEntry {
  std::string name;
  bool has_details = false;  // false: the entry vanished or could not be looked at
  bool is_dir = false;
  bool is_regular = false;
  uint64_t size = 0;
  Time mod_time{};
};

// The entries of `folder` sorted by name (byte order), "." and ".." left out. The error reads
// "open <folder>: <reason>".
Result<std::vector<DirEntry>> read_dir_sorted(const std::filesystem::path& folder);


}  // namespace zuvo::tools
