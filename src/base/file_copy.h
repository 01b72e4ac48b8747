// Copies of files and folder trees that keep each file's permission bits and never follow a
// symbolic link: links (and anything but folders and regular files) are left out, so a copy never
// reaches outside the tree it was given. Each file is written to a temporary name beside its
// target, synced and renamed, so a reader never sees half a file. Free functions; thread-safe as
// far as the file system is.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <vector>

#include "base/error.h"

namespace zuvo {

// What a copy does with a symbolic link at the path it was given (links inside copied trees are
// always left out).
enum class GivenLink { kRefuse, kFollow };

// Copies one regular file; `to`'s folder is created (0750) when missing. A special file at `from`
// is refused, and so is a link unless `link` is kFollow (a file the owner points at from the data
// folder, say): then the file it leads to is copied, with that file's permission bits.
Status copy_file_exact(const std::filesystem::path& from, const std::filesystem::path& to,
                       GivenLink link = GivenLink::kRefuse);

// Copies a folder tree entry by entry, merging into `to` (created with mode 0750); the first
// failure ends the copy.
Status copy_tree(const std::filesystem::path& from, const std::filesystem::path& to);

// Calls `visit` for every entry below `dir` that is not a folder, depth first, each folder's
// entries in ascending byte order of their names (a sub-folder's entries where its name falls),
// without recursion and without following links; a folder that cannot be read counts as empty.
// A folder more than `max_depth` levels below `dir` ends the walk with an error ("<path>: folders
// nested deeper than N levels"), and so does the first failure of `visit`.
Status walk_tree(const std::filesystem::path& dir, std::size_t max_depth,
                 const std::function<Status(const std::filesystem::directory_entry&, std::filesystem::file_status)>& visit);

// The entries of `dir` in ascending byte order of their names.
Result<std::vector<std::filesystem::directory_entry>> sorted_entries(const std::filesystem::path& dir);

// What stands at `p` read through links: nothing (also a link that leads to nothing), a regular
// file, or something else (a folder, a pipe). An error when that cannot be told (access refused, a
// loop of links): something may be there.
enum class KindThroughLinks { kNothing, kRegularFile, kOther };
Result<KindThroughLinks> kind_through_links(const std::filesystem::path& p);

// Where a write that replaces the file `p` must land: `p` itself, or, when a symbolic link stands at
// its name (settings the owner keeps with their dotfiles), the regular file it leads to, so the
// owner's link stays. An error when the link leads to anything else (nothing, a folder, a loop).
Result<std::filesystem::path> write_target_of(const std::filesystem::path& p);

// Whether a folder (not a link to one) or a regular file (not a link to one) stands at `p`.
bool is_plain_folder(const std::filesystem::path& p);
bool is_plain_file(const std::filesystem::path& p);

}  // namespace zuvo
