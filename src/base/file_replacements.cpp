/*
 * Builds a set of new files under temporary names and swaps them with their targets in one pass.
 * prepare() checks a target, makes its folders and picks the name; the stage methods fill that
 * name and only then add the entry to entries_. From there the entry's placed flag tells whether
 * the temporary name holds the new content or the old, and the later methods move or delete by it.
 * The calls run stage, commit, then finish or undo; the destructor covers a set left at any point.
 */
#include "base/file_replacements.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/file_copy.h"
#include "base/files.h"
#include "base/ids.h"

namespace zuvo {

namespace fs = std::filesystem;

namespace {

bool missing(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) != 0 && errno == ENOENT;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

}  // namespace

// When undo() could not put a file back, its entry is still marked placed, so clear() leaves the
// old content at the temporary name instead of deleting it.
FileReplacements::~FileReplacements() {
  if (committed_) (void)undo();
  clear();
}

Result<FileReplacements::Entry> FileReplacements::prepare(const fs::path& target) {
  struct stat st {};
  Entry e{.target = target, .temp = target.parent_path() / ("." + target.filename().string() + ".tmp-" + short_id())};
  if (::lstat(target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return failf(Errc::kInvalidArgument, "{}: not a regular file", target.string());
    e.existed = true;
  } else if (errno != ENOENT) {
    return fail(file_error("stat", target, errno));
  }
  if (auto made = make_missing_folders(target.parent_path()); !made) return fail(made.error());
  return e;
}

Status FileReplacements::make_missing_folders(const fs::path& folder) {
  // Outermost first, so that undoing removes exactly those, innermost first.
  std::vector<fs::path> needed;
  // With only "/a" present, "/a/b/c" collects "/a/b" and then "/a/b/c".
  for (fs::path dir = folder; !dir.empty() && missing(dir); dir = dir.parent_path()) {
    needed.insert(needed.begin(), dir);
    // The root is its own parent, so the walk up would not end there by itself.
    if (dir == dir.parent_path()) break;
  }
  for (const fs::path& dir : needed) {
    if (auto made = make_dirs(dir, 0750); !made) return made;
    made_folders_.push_back(dir);
  }
  return ok();
}

Status FileReplacements::make_folder(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok();
    return failf(Errc::kInvalidArgument, "{}: not a folder", folder.string());
  }
  return make_missing_folders(folder);
}

Status FileReplacements::stage_copy(const fs::path& from, const fs::path& target) {
  auto e = prepare(target);
  if (!e) return fail(e.error());
  if (auto st = copy_file_exact(from, e->temp); !st) {
    remove_quietly(e->temp);
    return st;
  }
  entries_.push_back(std::move(*e));
  return ok();
}

Status FileReplacements::stage_text(const fs::path& target, std::string_view text, mode_t mode) {
  auto e = prepare(target);
  if (!e) return fail(e.error());
  if (auto st = write_file_atomic(e->temp, text, mode); !st) {
    remove_quietly(e->temp);
    return st;
  }
  entries_.push_back(std::move(*e));
  return ok();
}

Status FileReplacements::put_back(Entry& e) {
  if (!e.placed) return ok();
  if (e.existed) {
    // The exchange brings the new file back to the temporary name; resetting placed then lets
    // clear() delete it.
    if (::renameat2(AT_FDCWD, e.temp.c_str(), AT_FDCWD, e.target.c_str(), RENAME_EXCHANGE) != 0)
      return fail(file_error("put back", e.target, errno));
  } else if (::rename(e.target.c_str(), e.temp.c_str()) != 0) {
    return fail(file_error("take back", e.target, errno));
  }
  e.placed = false;
  return ok();
}

Status FileReplacements::commit() {
  for (Entry& e : entries_) {
    // NOREPLACE fails if something has appeared at the target since prepare() found it missing,
    // and EXCHANGE fails if the old file has gone.
    const int flags = e.existed ? RENAME_EXCHANGE : RENAME_NOREPLACE;
    if (::renameat2(AT_FDCWD, e.temp.c_str(), AT_FDCWD, e.target.c_str(), flags) != 0) {
      const Error err = file_error("replace", e.target, errno);
      committed_ = true;
      (void)undo();
      return fail(err);
    }
    e.placed = true;
  }
  committed_ = true;
  return ok();
}

Status FileReplacements::undo() {
  Status result = ok();
  // One failure does not stop the rest from going back; the first error is returned and the
  // entries are kept.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (auto st = put_back(*it); !st && result) result = st;
  }
  committed_ = false;
  if (result) clear();
  return result;
}

void FileReplacements::finish() {
  committed_ = false;
  for (Entry& e : entries_) {
    // Only an exchange leaves an old file at the temporary name; a plain rename left nothing
    // there.
    if (e.placed && e.existed) remove_quietly(e.temp);
  }
  entries_.clear();
  made_folders_.clear();
}

void FileReplacements::clear() {
  for (const Entry& e : entries_) {
    if (!e.placed) remove_quietly(e.temp);
  }
  entries_.clear();
  // Innermost first; a folder something else was put into meanwhile stays.
  for (auto it = made_folders_.rbegin(); it != made_folders_.rend(); ++it) {
    std::error_code ec;
    fs::remove(*it, ec);
  }
  made_folders_.clear();
}

}  // namespace zuvo
