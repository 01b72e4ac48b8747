/*
 * Decides whether the file tools may touch a path or an already opened file. canonical_form()
 * reduces a path to the one name that is_within() and FileAccessPolicy compare, so callers run it
 * first. The policy then refuses the agent's secret files and leaves the other paths to its
 * FileGuard. Opened files go through the same two steps, with file identity as an extra test.
 */
#include "tools/file_access.h"

#include <sys/stat.h>

#include <deque>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/secret_files.h"

namespace zuvo::tools {
namespace {

namespace fs = std::filesystem;

// As many links as the kernel follows in one lookup.
constexpr int kMaxLinkHops = 40;

}  // namespace

fs::path canonical_form(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) abs = path;
  abs = abs.lexically_normal();

  // Walks the path one element at a time, replacing every symbolic link by its target (also a
  // link whose target does not exist yet, and links met after a missing element), so the result
  // names the file an open or a create would reach.
  std::deque<std::string> rest;
  for (const fs::path& part : abs.relative_path()) rest.push_back(part.string());
  fs::path current = abs.root_path();
  int hops = 0;
  while (!rest.empty()) {
    std::string part = std::move(rest.front());
    rest.pop_front();
    if (part.empty() || part == ".") continue;
    // The links before this point are already resolved, so the parent is that of the real folder:
    // a link /a/l to ../b leads to /b.
    if (part == "..") {
      current = current.parent_path();
      continue;
    }
    fs::path next = current / part;
    struct stat st {};
    // A failed lstat counts as "not a link", which keeps missing elements as written.
    if (::lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      current = std::move(next);
      continue;
    }
    fs::path target = fs::read_symlink(next, ec);
    if (ec || ++hops > kMaxLinkHops) return abs;
    std::vector<std::string> parts;
    for (const fs::path& t : target.relative_path()) parts.push_back(t.string());
    // The target goes in front of what is left to walk: for /a/l/x with l pointing to b/c, the
    // queue becomes b, c, x and the walk goes on from /a. Links inside the target are thus
    // resolved too.
    rest.insert(rest.begin(), parts.begin(), parts.end());
    if (target.is_absolute()) current = target.root_path();
  }
  return current.lexically_normal();
}

bool is_within(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    // A trailing separator of the folder is an empty last element.
    if (f->empty() && std::next(f) == folder.end()) return true;
    // A path that ends before the folder does is outside it, as /a is for /a/b.
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

std::string lower_extension(std::string_view path) {
  std::size_t slash = path.find_last_of("/\\");
  std::size_t dot = path.rfind('.');
  // A dot in a folder name is no extension, so "a.d/file" gives an empty string, while "x.TAR.GZ"
  // gives ".gz".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return to_lower(path.substr(dot));
}

// The security area's file guard holds the one list of sensitive names, key extensions and
// system folders; enabled, without a whitelist.
Status SensitiveNameGuard::check_read(const fs::path& path) const { return guard_.check_read(path); }

Status SensitiveNameGuard::check_write(const fs::path& path) const { return guard_.check_write(path); }

FileAccessPolicy::FileAccessPolicy(const std::vector<fs::path>& secret_files, std::shared_ptr<const FileGuard> guard)
    : guard_(guard ? std::move(guard) : std::make_shared<SensitiveNameGuard>()) {
  for (const fs::path& f : secret_files) {
    // Brought into canonical form once here, because is_secret() compares whole paths for
    // equality.
    if (!f.empty()) secret_files_.push_back(canonical_form(f));
  }
}

std::shared_ptr<const FileAccessPolicy> FileAccessPolicy::for_data_dir(const fs::path& data_dir,
                                                                       const std::vector<fs::path>& extra,
                                                                       std::shared_ptr<const FileGuard> guard) {
  return std::make_shared<FileAccessPolicy>(platform::secret_files_of(data_dir, extra), std::move(guard));
}

// Expects a canonical path; another spelling of the same file would not match.
bool FileAccessPolicy::is_secret(const fs::path& path) const {
  for (const fs::path& f : secret_files_) {
    if (path == f) return true;
  }
  return platform::is_own_process_secret(path);
}

bool FileAccessPolicy::is_secret_file(const platform::OpenFile& file) const {
  if (is_secret(file.real_path())) return true;
  for (const fs::path& f : secret_files_) {
    // The path test cannot see a hard link, which has a real path of its own but shares the
    // identity.
    if (platform::file_identity(f) == file.identity()) return true;
  }
  return false;
}

// Judges the file actually held open, whatever its name points to by now. The secret test comes
// before the guard, so a guard passed in cannot allow a secret file.
Status FileAccessPolicy::check_opened_read(const platform::OpenFile& file) const {
  if (is_secret_file(file)) {
    return fail(fmt::format("access denied: {} is one of the agent's secret files",
                            file.real_path().filename().string()));
  }
  return guard_->check_read(file.real_path());
}

Status FileAccessPolicy::check_opened_write(const platform::OpenFile& file) const {
  if (is_secret_file(file)) {
    return fail(fmt::format("write denied: {} is one of the agent's secret files",
                            file.real_path().filename().string()));
  }
  return guard_->check_write(file.real_path());
}

Status FileAccessPolicy::check_read(const fs::path& path) const {
  if (is_secret(path)) {
    // Only the file name goes into the message, not the folder it lies in.
    return fail(fmt::format("access denied: {} is one of the agent's secret files", path.filename().string()));
  }
  return guard_->check_read(path);
}

Status FileAccessPolicy::check_write(const fs::path& path) const {
  if (is_secret(path)) {
    return fail(fmt::format("write denied: {} is one of the agent's secret files", path.filename().string()));
  }
  return guard_->check_write(path);
}

}  // namespace zuvo::tools
