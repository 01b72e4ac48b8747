// File-system reads shared by the file tools: a folder's entries in name order with their
// details, and a bounded read of a regular file. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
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

// Most entries read from one folder: a folder of 150,000 names must not become a result of
// megabytes (nor a walk that long).
inline constexpr std::size_t kMaxDirEntries = 10'000;

// The entries of `folder` sorted by name (byte order), "." and ".." left out; reading stops after
// `max_entries` of them (in the order the folder gives them), and `truncated`, when given, tells
// whether it did. The error reads "open <folder>: <reason>".
Result<std::vector<DirEntry>> read_dir_sorted(const std::filesystem::path& folder,
                                              std::size_t max_entries = kMaxDirEntries, bool* truncated = nullptr);


}  // namespace zuvo::tools
