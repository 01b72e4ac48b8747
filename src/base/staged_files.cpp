#include "base/staged_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/file_copy.h"
#include "base/files.h"
#include "base/json.h"

namespace zuvo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStagingFolder = "restore-waiting";
constexpr std::string_view kManifest = "manifest.json";
constexpr mode_t kStagingMode = 0700;
// A manifest names a few thousand files at most; a larger one is no manifest of ours.
constexpr std::size_t kManifestMaxBytes = 64u << 20;

void remove_folder(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
}

// Puts one staged file over its target: a rename, or on another file system a synced copy
// renamed into place. A link at the target's name is written through, so the owner's link stays.
Status place_staged(const fs::path& file, const fs::path& target) {
  auto through = write_target_of(target);
  if (!through) return fail(through.error());
  if (auto st = make_dirs(through->parent_path()); !st) return st;
  if (::rename(file.c_str(), through->c_str()) == 0) return ok();
  if (errno != EXDEV) return fail(file_error("rename", *through, errno));
  if (auto st = copy_file_exact(file, *through); !st) return st;
  std::error_code ec;
  fs::remove(file, ec);
  return ok();
}

}  // namespace

fs::path restore_staging_folder(const fs::path& data_dir) { return data_dir / kStagingFolder; }

Result<StagedFiles> StagedFiles::begin(fs::path folder) {
  remove_folder(folder);
  if (::mkdir(folder.c_str(), kStagingMode) != 0) return fail(file_error("create", folder, errno));
  return StagedFiles(std::move(folder));
}

StagedFiles::StagedFiles(StagedFiles&& other) noexcept
    : folder_(std::exchange(other.folder_, fs::path())),
      entries_(std::move(other.entries_)),
      committed_(other.committed_),
      next_(other.next_) {}

StagedFiles::~StagedFiles() {
  if (!committed_ && !folder_.empty()) remove_folder(folder_);
}

fs::path StagedFiles::next_file() { return folder_ / fmt::format("file-{}", next_++); }

void StagedFiles::add(const fs::path& file, const fs::path& target, std::string name) {
  entries_.push_back({.file = file, .target = target, .name = std::move(name)});
}

Status StagedFiles::commit(const fs::path& companion) {
  if (entries_.empty()) return ok();
  if (auto st = sync_file_system(folder_); !st) return st;
  Json files = Json::array();
  for (const Entry& e : entries_) {
    files.push_back(Json{{"name", e.name}, {"file", e.file.filename().string()}, {"target", e.target.string()}});
  }
  Json manifest = Json{{"files", std::move(files)}};
  if (!companion.empty()) manifest["companion"] = companion.string();
  // The manifest appears whole or not at all: until it does, nothing waits.
  if (auto st = write_file_atomic(folder_ / kManifest, json_dump(manifest), 0600); !st) return st;
  committed_ = true;
  return ok();
}

void StagedFiles::discard() {
  remove_folder(folder_);
  committed_ = false;
}

bool staged_files_wait(const fs::path& folder) {
  struct stat st{};
  return ::lstat((folder / kManifest).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<StagedFilesApplied> apply_staged_files(const fs::path& folder) {
  StagedFilesApplied applied;
  if (!staged_files_wait(folder)) {
    // A set that was never committed (a kill while it was built) is dropped.
    remove_folder(folder);
    return applied;
  }
  auto text = read_regular_file(folder / kManifest, kManifestMaxBytes);
  if (!text) return fail(text.error());
  auto doc = json_parse(*text);
  if (!doc || !doc->is_object() || !doc->contains("files") || !(*doc)["files"].is_array()) {
    return failf(Errc::kCorrupt, "{}: not a manifest of staged files", (folder / kManifest).string());
  }
  std::string companion;
  json_read(*doc, "companion", companion);
  if (std::error_code ec; !companion.empty() && !fs::exists(fs::symlink_status(companion, ec))) {
    applied.dropped = true;
    remove_folder(folder);
    return applied;
  }
  for (const Json& e : (*doc)["files"]) {
    std::string name;
    std::string file;
    std::string target;
    if (e.is_object()) {
      json_read(e, "name", name);
      json_read(e, "file", file);
      json_read(e, "target", target);
    }
    const fs::path staged = folder / fs::path(file).filename();
    if (file.empty() || target.empty() || !fs::path(target).is_absolute()) {
      applied.not_placed.push_back(fmt::format("{}: not a staged file", name));
      continue;
    }
    std::error_code ec;
    // Put in place by an earlier start that a kill interrupted.
    if (!fs::exists(fs::symlink_status(staged, ec))) {
      applied.placed.push_back(name);
      continue;
    }
    if (auto st = place_staged(staged, target); !st) {
      applied.not_placed.push_back(fmt::format("{}: {}", name, st.error().text()));
      continue;
    }
    applied.placed.push_back(name);
  }
  (void)sync_file_system(folder.parent_path());
  remove_folder(folder);
  return applied;
}

}  // namespace zuvo
