// Copies of files and folder trees that keep each file's permission bits and never follow a
// symbolic link: links (and anything but folders and regular files) are left out, so a copy never
// reaches outside the tree it was given. Each file is written to a temporary name beside its
// target, synced and renamed, so a reader never sees half a file. Free functions; thread-safe as
// far as the file system is.
#pragma once

#include <filesystem>
#include <vector>

#include "base/error.h"

namespace zuvo {

// Copies one regular file; `to`'s folder is created (0750) when missing. A link or special file
// at `from` is refused.
Status copy_file_exact(const std::filesystem::path& from, const std::filesystem::path& to);

// Copies a folder tree entry by entry, merging into `to` (created with mode 0750); the first
// failure ends the copy.
Status copy_tree(const std::filesystem::path& from, const std::filesystem::path& to);

// The entries of `dir` in ascending byte order of their names.
Result<std::vector<std::filesystem::directory_entry>> sorted_entries(const std::filesystem::path& dir);

// Whether a folder (not a link to one) or a regular file (not a link to one) stands at `p`.
bool is_plain_folder(const std::filesystem::path& p);
bool is_plain_file(const std::filesystem::path& p);

}  // namespace zuvo
