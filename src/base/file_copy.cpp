/*
 * Copies single files and whole folder trees, walks a tree for a visitor, and tells what a path is
 * with or without following links. Tree work lists each folder in sorted order, so runs over the
 * same tree go in the same order, and it judges entries by their own status, so a link to a folder
 * is never entered. Failures come back as a Status or Result naming the step and the path.
 */
#include "base/file_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/files.h"
#include "base/ids.h"

namespace zuvo {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kCopyFolderMode = 0750;

Status errno_status(std::string_view what, const fs::path& path) {
  // Saved first, because building the message may change errno.
  const int err = errno;
  return fail(file_error(what, path, err));
}

}  // namespace

// Copies one regular file, keeping the source's permission bits. The copy goes to a temporary name
// and is renamed, so a reader never sees half a file.
Status copy_file_exact(const fs::path& from, const fs::path& to, GivenLink link) {
  const int follow = link == GivenLink::kFollow ? 0 : O_NOFOLLOW;
  // O_NONBLOCK keeps the open from hanging on a pipe with no writer. The kind is then checked on
  // the open descriptor, so the file tested is the file read.
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | follow);
  if (in < 0) return errno_status("open", from);
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return fail(fmt::format("{}: not a regular file", from.string()), Errc::kInvalidArgument);
  }
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  // The temporary file sits beside the target, so the rename stays within one folder and replaces
  // the target in one step.
  fs::path tmp = to;
  tmp += ".tmp-" + short_id();
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 0777);
  if (out < 0) {
    // Built before close(), which may overwrite errno.
    Status s = errno_status("create", tmp);
    ::close(in);
    return s;
  }
  std::array<char, 1 << 16> buf{};
  Status result = ok();
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      result = errno_status("read", from);
      break;
    }
    // write() may take fewer bytes than offered: if 40000 of 65536 go out, the next call starts at
    // offset 40000 with 25536 left.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        result = errno_status("write", tmp);
        break;
      }
      done += w;
    }
    if (!result) break;
  }
  // The mode given to open() is cut by the umask; this sets it exactly. A 0666 source under umask
  // 022 is created as 0644 and becomes 0666 here.
  if (result && ::fchmod(out, st.st_mode & 0777) != 0) result = errno_status("chmod", tmp);
  // The data must reach the disk before the rename gives it the final name.
  if (result && ::fsync(out) != 0) result = errno_status("sync", tmp);
  ::close(in);
  // The descriptor is closed in every case, but its error counts only when no earlier one is held.
  if (::close(out) != 0 && result) result = errno_status("close", tmp);
  if (result) {
    fs::rename(tmp, to, ec);
    if (ec) result = fail(file_error("rename", to, ec.value()));
  }
  if (!result) fs::remove(tmp, ec);
  return result;
}

// The entries of `dir` in ascending byte order of their names.
Result<std::vector<fs::directory_entry>> sorted_entries(const fs::path& dir) {
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  // An error midway also ends the loop, so a partial list is never returned as a full one.
  if (ec) return fail(file_error("read dir", dir, ec.value()));
  std::ranges::sort(entries, {}, [](const fs::directory_entry& e) { return e.path().filename().string(); });
  return entries;
}

// Walks depth first with its own stack of frames instead of recursion. Folders are entered, and
// everything else goes to `visit`, whose first error ends the walk.
Status walk_tree(const fs::path& dir, std::size_t max_depth,
                 const std::function<Status(const fs::directory_entry&, fs::file_status)>& visit) {
  struct Frame {
    std::vector<fs::directory_entry> entries;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  auto enter = [&](const fs::path& folder) -> Status {
    // The stack holds one frame per open folder: with max_depth 2, `dir` and two levels below it
    // are entered, and a third is refused.
    if (stack.size() > max_depth)
      return failf(Errc::kInvalidArgument, "{}: folders nested deeper than {} levels", folder.string(), max_depth);
    auto entries = sorted_entries(folder);
    // A folder that cannot be listed gets an empty frame, so the walk passes over it and goes on.
    stack.push_back(Frame{.entries = entries ? std::move(*entries) : std::vector<fs::directory_entry>{}, .next = 0});
    return ok();
  };
  if (auto st = enter(dir); !st) return st;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.entries.size()) {
      stack.pop_back();
      continue;
    }
    // Advance the index before enter(), which may grow the stack and leave `top` dangling; do not
    // use `top` after this line.
    const fs::directory_entry e = top.entries[top.next++];
    std::error_code ec;
    const fs::file_status status = e.symlink_status(ec);
    if (ec) continue;
    if (auto st = fs::is_directory(status) ? enter(e.path()) : visit(e, status); !st) return st;
  }
  return ok();
}

// Copies a folder tree entry by entry, merging into `to`. Links (and anything but folders and
// regular files) are left out: a copy never follows one out of the data folder.
Status copy_tree(const fs::path& from, const fs::path& to) {
  if (auto st = make_dirs(to, kCopyFolderMode); !st) return st;
  auto entries = sorted_entries(from);
  if (!entries) return fail(entries.error());
  // The first failure ends the copy, and entries copied before it stay in place.
  for (const auto& e : *entries) {
    std::error_code ec;
    const auto status = e.symlink_status(ec);
    const fs::path target = to / e.path().filename();
    if (fs::is_directory(status)) {
      if (auto st = copy_tree(e.path(), target); !st) return st;
    } else if (fs::is_regular_file(status)) {
      if (auto st = copy_file_exact(e.path(), target); !st) return st;
    }
  }
  return ok();
}

Result<KindThroughLinks> kind_through_links(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    // stat() follows links, so a link whose target is gone also counts as nothing.
    if (errno == ENOENT || errno == ENOTDIR) return KindThroughLinks::kNothing;
    return fail(file_error("stat", p, errno));
  }
  return S_ISREG(st.st_mode) ? KindThroughLinks::kRegularFile : KindThroughLinks::kOther;
}

Result<fs::path> write_target_of(const fs::path& p) {
  std::error_code ec;
  // A path that is no link, or where nothing stands yet, is returned unchanged.
  if (!fs::is_symlink(fs::symlink_status(p, ec))) return p;
  // canonical() needs the target to exist, so a dangling link is an error here.
  const fs::path target = fs::canonical(p, ec);
  if (ec) return fail(file_error("resolve link", p, ec.value()));
  if (!fs::is_regular_file(fs::symlink_status(target, ec)))
    return failf(Errc::kInvalidArgument, "{}: the link leads to {}, not a regular file", p.string(), target.string());
  return target;
}

bool is_plain_folder(const fs::path& p) {
  std::error_code ec;
  // On failure the status is neither folder nor file, so the answer is false without reading `ec`.
  return fs::is_directory(fs::symlink_status(p, ec));
}

bool is_plain_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec));
}

}  // namespace zuvo
