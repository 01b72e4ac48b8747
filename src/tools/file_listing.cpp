/*
 * Reads the entries of one folder through a single open directory stream, looks each one up
 * relative to that stream, and returns them sorted, so callers such as search_walk see a
 * repeatable order.
 */
#include "tools/file_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "base/files.h"

namespace zuvo::tools {
namespace {

Time listing_mtime(const struct stat& st) {
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                         std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

Result<std::vector<DirEntry>> read_dir_sorted(const std::filesystem::path& folder, std::size_t max_entries,
                                              bool* truncated) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return fail(file_error("open", folder, errno));
  const int dir_fd = ::dirfd(dir);
  std::vector<DirEntry> entries;
  if (truncated != nullptr) *truncated = false;
  while (const dirent* d = ::readdir(dir)) {
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    // Tested only once a further entry turns up: a folder of exactly `max_entries` entries is read
    // whole and `truncated` stays false.
    if (entries.size() >= max_entries) {
      if (truncated != nullptr) *truncated = true;
      break;
    }
    DirEntry e;
    e.name = name;
    struct stat st {};
    // A failed lookup still lists the entry by name, with the other fields at their defaults.
    if (::fstatat(dir_fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      e.has_details = true;
      e.is_dir = S_ISDIR(st.st_mode);
      e.is_regular = S_ISREG(st.st_mode);
      e.size = static_cast<uint64_t>(st.st_size);
      e.mod_time = listing_mtime(st);
    }
    entries.push_back(std::move(e));
  }
  ::closedir(dir);
  // Sorting comes after the cut, so a truncated listing is an ordered sample, not the first names
  // of the folder.
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace zuvo::tools
