/*
 * Turns a path into an absolute, normalised string and tests that text against fixed name lists
 * and an editable whitelist. Both checks run the same first steps under one shared lock: the
 * enabled flag, normalising, the sensitive-name test. Then they part, reads going to the whitelist
 * and writes to the system folders. Whitelist entries pass through the same normalising helper, so
 * the checks can compare them as plain strings.
 */
#include "security/file_guard.h"

#include <algorithm>
#include <array>
#include <mutex>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"

namespace zuvo::security {
namespace {

namespace fs = std::filesystem;

// The stated size must equal the number of names: with fewer, the array would end in empty views.
// A name holding a slash, such as ".aws/credentials", can match only through the whole-path test,
// since a last element has no slash.
constexpr std::array<std::string_view, 12> kSensitiveNames = {
    ".env",           ".env.local", ".env.production", "id_rsa",           "id_ed25519", "id_ecdsa",
    "credentials.json", "service-account.json", ".aws/credentials", ".ssh/config", "shadow", "passwd"};
constexpr std::array<std::string_view, 4> kKeyExtensions = {".pem", ".key", ".pfx", ".p12"};
constexpr std::array<std::string_view, 9> kSystemFolders = {
    "/etc", "/usr", "/bin", "/sbin", "/boot", "/sys", "/proc", "C:\\Windows", "C:\\Program Files"};

// The strip makes "/data/app/" and "/data/app" one string, and the size test keeps the root as
// "/". For "/data/app/../x/", normalising gives "/data/x/" and the strip "/data/x".
Result<std::string> guard_absolute(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return fail(Error(ec.message()));
  std::string s = abs.lexically_normal().string();
  while (s.size() > 1 && s.ends_with('/')) s.pop_back();
  return s;
}

std::string guard_last_element(const std::string& abs) {
  const std::size_t slash = abs.rfind('/');
  return slash == std::string::npos ? abs : abs.substr(slash + 1);
}

std::string guard_extension(const std::string& last) {
  const std::size_t dot = last.rfind('.');
  return dot == std::string::npos ? std::string() : to_lower(last.substr(dot));
}

// ".env" is also found inside longer names: "/srv/app/.env.staging" equals no entry but contains
// ".env". The extension is lowered first, so "server.PEM" is tested as ".pem".
bool guard_is_sensitive(const std::string& abs) {
  const std::string last = guard_last_element(abs);
  for (std::string_view name : kSensitiveNames) {
    if (equal_fold(last, name) || contains(abs, name)) return true;
  }
  const std::string ext = guard_extension(last);
  return std::find(kKeyExtensions.begin(), kKeyExtensions.end(), ext) != kKeyExtensions.end();
}

bool guard_has_prefix_fold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equal_fold(s.substr(0, prefix.size()), prefix);
}

}  // namespace

std::span<const std::string_view> sensitive_file_names() { return kSensitiveNames; }
std::span<const std::string_view> key_file_extensions() { return kKeyExtensions; }
std::span<const std::string_view> system_folders() { return kSystemFolders; }

Status FileGuard::check_read(const fs::path& path) const {
  std::shared_lock lock(mu_);
  if (!enabled_) return ok();
  auto abs = guard_absolute(path);
  if (!abs) return wrap("invalid path", abs.error());
  // Tested before the whitelist, so listing a folder does not open the key files in it.
  if (guard_is_sensitive(*abs)) {
    return failf(Errc::kInvalidArgument, "access denied: {} is a sensitive file", guard_last_element(*abs));
  }
  if (allowed_dirs_.empty()) return ok();
  for (const std::string& dir : allowed_dirs_) {
    // The added slash keeps the match on a folder boundary: "/data/app" admits "/data/app/a.txt"
    // but not "/data/app2/a.txt". The root already ends in a slash and gets no second one.
    if (*abs == dir || abs->starts_with(dir.ends_with('/') ? dir : dir + "/")) return ok();
  }
  return failf(Errc::kInvalidArgument, "access denied: {} is outside allowed directories", *abs);
}

Status FileGuard::check_write(const fs::path& path) const {
  std::shared_lock lock(mu_);
  if (!enabled_) return ok();
  auto abs = guard_absolute(path);
  if (!abs) return wrap("invalid path", abs.error());
  if (guard_is_sensitive(*abs)) {
    return failf(Errc::kInvalidArgument, "write denied: {} is a sensitive file", guard_last_element(*abs));
  }
  for (std::string_view folder : kSystemFolders) {
    if (guard_has_prefix_fold(*abs, folder)) {
      return failf(Errc::kInvalidArgument, "write denied: {} is a system directory", folder);
    }
  }
  return ok();
}

void FileGuard::add_allowed_dir(const fs::path& dir) {
  auto abs = guard_absolute(dir);
  if (!abs) return;
  std::unique_lock lock(mu_);
  if (std::find(allowed_dirs_.begin(), allowed_dirs_.end(), *abs) == allowed_dirs_.end()) {
    allowed_dirs_.push_back(*abs);
  }
}

void FileGuard::remove_allowed_dir(const fs::path& dir) {
  auto abs = guard_absolute(dir);
  if (!abs) return;
  std::unique_lock lock(mu_);
  if (auto it = std::find(allowed_dirs_.begin(), allowed_dirs_.end(), *abs); it != allowed_dirs_.end()) {
    allowed_dirs_.erase(it);
  }
}

void FileGuard::set_allowed_dirs(const std::vector<std::string>& dirs) {
  // The new list is built before the write lock is taken, so checks wait only for the move and see
  // either the old list or the new one. Folders with no absolute form are left out.
  std::vector<std::string> next;
  for (const std::string& d : dirs) {
    if (auto abs = guard_absolute(d)) next.push_back(std::move(*abs));
  }
  std::unique_lock lock(mu_);
  allowed_dirs_ = std::move(next);
}

std::vector<std::string> FileGuard::allowed_dirs() const {
  std::shared_lock lock(mu_);
  return allowed_dirs_;
}

void FileGuard::set_enabled(bool enabled) {
  std::unique_lock lock(mu_);
  enabled_ = enabled;
}

bool FileGuard::is_enabled() const {
  std::shared_lock lock(mu_);
  return enabled_;
}

Json FileGuard::status() const {
  std::error_code ec;
  // Asked for before locking, so the file system call does not hold up edits.
  const fs::path cwd = fs::current_path(ec);
  std::shared_lock lock(mu_);
  Json j = Json::object();
  j["enabled"] = enabled_;
  j["allowed_dirs"] = allowed_dirs_;
  j["blocked_files"] = kSensitiveNames.size();
  Json exts = Json::array();
  for (std::string_view e : kKeyExtensions) exts.push_back(e);
  j["blocked_exts"] = exts;
  j["cwd"] = ec ? std::string() : cwd.string();
  return j;
}

}  // namespace zuvo::security
