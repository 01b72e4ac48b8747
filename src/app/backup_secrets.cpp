#include "app/backup_secrets.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "app/secret_values.h"
#include "base/files.h"
#include "documents/zip_archive.h"

namespace zuvo::app {

namespace {

namespace fs = std::filesystem;

// The files of a backup that hold secrets.
constexpr std::array<std::string_view, 4> kBackupSecretFiles = {"config.yaml", "llm_router.json", "free_llm_keys.json",
                                                                "skill_hubs.json"};
constexpr std::string_view kArchivePrefix = "zuvolant-backup-";
constexpr std::string_view kArchiveSuffix = ".zip";
constexpr std::string_view kPreUpdatePrefix = "pre-update-";
// The settings files onboard kept: "config.yaml.bak" of earlier versions, "config.yaml.bak-<time>".
constexpr std::string_view kKeptSettings = "config.yaml.bak";
// A settings or state file is small; a larger entry is no file of the program's.
constexpr std::size_t kBackupFileMaxBytes = 8u << 20;

}  // namespace

void BackupSecrets::add_file(std::string_view name, const Result<std::string>& text, KnownSecrets& out) {
  if (!text) return;
  KnownSecrets found = secrets_in_file(name, *text);
  for (NamedSecret& v : found.values) {
    if (out.holding(v.value) == nullptr) out.add(fmt::format("old-key-{}", ++old_keys_), std::move(v.value));
  }
  out.add({.values = {}, .credentials = std::move(found.credentials)});
}

namespace {

// A file's or folder's version: its size and time of change; "" when it is not there.
std::string backup_version(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return fmt::format("{}|{}|{}.{}", path.string(), st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

}  // namespace

bool BackupSecrets::first_look(const fs::path& path) {
  watched_.push_back(path);
  std::string version = backup_version(path);
  return !version.empty() && read_.insert(std::move(version)).second;
}

std::string BackupSecrets::watched_stamp() const {
  std::string stamp;
  for (const fs::path& path : watched_) stamp += backup_version(path) + "\n";
  return stamp;
}

void BackupSecrets::gather_new(KnownSecrets& out) {
  if (data_dir_.empty()) return;
  // A folder's time of change moves when an entry is added, removed or renamed; a file's when it
  // is written.
  if (last_stamp_ && *last_stamp_ == watched_stamp()) return;
  watched_ = {data_dir_, data_dir_ / "backups"};
  // In the order of their names (and so of their times), so old keys are numbered alike each run.
  std::vector<fs::path> kept;
  std::error_code ec;
  for (fs::directory_iterator it(data_dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == kKeptSettings || name.starts_with(std::string(kKeptSettings) + "-")) kept.push_back(it->path());
  }
  std::sort(kept.begin(), kept.end());
  for (const fs::path& file : kept) {
    if (first_look(file)) add_file("config.yaml", read_regular_file(file, kBackupFileMaxBytes), out);
  }
  std::vector<fs::path> items;
  for (fs::directory_iterator it(data_dir_ / "backups", ec), end; !ec && it != end; it.increment(ec)) items.push_back(it->path());
  std::sort(items.begin(), items.end());
  for (const fs::path& item : items) {
    const std::string name = item.filename().string();
    if (name.starts_with(kPreUpdatePrefix) && fs::is_directory(item, ec)) {
      watched_.push_back(item);
      for (std::string_view file : kBackupSecretFiles) {
        if (first_look(item / file)) add_file(file, read_regular_file(item / file, kBackupFileMaxBytes), out);
      }
    } else if (name.starts_with(kArchivePrefix) && name.ends_with(kArchiveSuffix) && first_look(item)) {
      auto zip = documents::ZipReader::open(item, {.max_entries = 100'000,
                                                   .max_entry_bytes = kBackupFileMaxBytes,
                                                   .max_total_bytes = kBackupFileMaxBytes * kBackupSecretFiles.size()});
      if (!zip) continue;
      for (std::string_view file : kBackupSecretFiles) {
        if (const int64_t at = zip->find(file); at >= 0) add_file(file, zip->read(static_cast<std::size_t>(at)), out);
      }
    }
  }
  last_stamp_ = watched_stamp();
}

}  // namespace zuvo::app
