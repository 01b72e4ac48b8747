#include "updater/data_backup.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/file_copy.h"
#include "base/files.h"
#include "base/text.h"
#include "memory/store/database_file.h"

namespace zuvo::updater {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBackupPrefix = "pre-update-";
constexpr std::string_view kPartialSuffix = ".partial";
constexpr std::string_view kStampLayout = "20060102-150405";
constexpr std::string_view kDatabase = "memory.db";
constexpr mode_t kBackupFolderMode = 0750;

constexpr std::array<std::string_view, 12> kBackupFiles = {
    "memory.db",      "config.yaml",     "identity.yaml",        "tasks.json",
    "contacts.json",  "groups.json",     "llm_router.json",      "growth.json",
    "heartbeat_tasks.json", "free_llm_keys.json", "sandbox_registry.json", ".initialized",
};
constexpr std::array<std::string_view, 3> kBackupFolders = {"genetic", "skills", "vectors"};
constexpr std::array<std::string_view, 7> kRequiredFiles = {
    "memory.db", "tasks.json", "contacts.json", "groups.json", "llm_router.json", "growth.json", "identity.yaml",
};
constexpr std::array<std::string_view, 2> kRequiredFolders = {"skills", "vectors"};

bool is_complete_backup(const fs::directory_entry& e) {
  const std::string name = e.path().filename().string();
  return name.starts_with(kBackupPrefix) && !name.ends_with(kPartialSuffix) && is_plain_folder(e.path());
}

// The database is the one file that must come from the online backup; everything else is copied.
Status copy_item(const Context& ctx, const fs::path& from, const fs::path& to) {
  if (from.filename() == kDatabase) return memory::snapshot_database(ctx, from, to);
  return copy_file_exact(from, to);
}

}  // namespace

Result<fs::path> backup_data(const Context& ctx, const fs::path& data_dir, const Env& env) {
  const fs::path backups = data_dir / "backups";
  const fs::path target = backups / (std::string(kBackupPrefix) + format_time(env.clock.now(), kStampLayout));
  fs::path partial = target;
  partial += kPartialSuffix;
  std::error_code ec;
  fs::remove_all(partial, ec);
  if (auto st = make_dirs(partial, kBackupFolderMode); !st) return wrap("create backup dir", st.error());
  env.log.info("backing up data before update", {{"backup_dir", target.string()}});

  int copied = 0;
  // The file order matters only for the log; the marker goes with the other files.
  for (std::string_view name : kBackupFiles) {
    if (!is_plain_file(data_dir / name)) continue;
    if (auto st = copy_item(ctx, data_dir / name, partial / name); !st) {
      env.log.warn("backup file failed", {{"file", name}, {"error", st.error()}});
    } else {
      ++copied;
    }
  }
  for (std::string_view name : kBackupFolders) {
    if (!is_plain_folder(data_dir / name)) continue;
    if (auto st = copy_tree(data_dir / name, partial / name); !st) {
      env.log.warn("backup dir failed", {{"dir", name}, {"error", st.error()}});
    } else {
      ++copied;
    }
  }
  // Two backups in one second: the later one replaces the earlier.
  fs::remove_all(target, ec);
  fs::rename(partial, target, ec);
  if (ec) return wrap("complete backup", Error(file_error("rename", target, ec.value())));
  env.log.info("backup complete", {{"files_copied", copied}, {"path", target.string()}});
  clean_old_backups(backups, kKeptBackups);
  return target;
}

void clean_old_backups(const fs::path& backups_dir, int keep) {
  auto entries = sorted_entries(backups_dir);
  if (!entries) return;
  std::vector<fs::path> complete;
  std::error_code ec;
  for (const auto& e : *entries) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with(kBackupPrefix) || !is_plain_folder(e.path())) continue;
    if (name.ends_with(kPartialSuffix)) {
      fs::remove_all(e.path(), ec);  // left by an interrupted backup
    } else {
      complete.push_back(e.path());
    }
  }
  for (std::size_t i = 0; i + static_cast<std::size_t>(std::max(keep, 0)) < complete.size(); ++i)
    fs::remove_all(complete[i], ec);
}

fs::path find_latest_backup(const fs::path& backups_dir) {
  auto entries = sorted_entries(backups_dir);
  if (!entries) return {};
  fs::path latest;
  for (const auto& e : *entries)
    if (is_complete_backup(e)) latest = e.path();
  return latest;
}

Status restore_data(const Context& ctx, const fs::path& backup_dir, const fs::path& data_dir, const Env& env) {
  auto entries = sorted_entries(backup_dir);
  if (!entries) return wrap("read backup dir", entries.error());
  int restored = 0;
  for (const auto& e : *entries) {
    const std::string name = e.path().filename().string();
    const fs::path target = data_dir / name;
    Status st = ok();
    if (is_plain_folder(e.path())) {
      st = copy_tree(e.path(), target);
      if (!st) env.log.warn("restore dir failed", {{"dir", name}, {"error", st.error()}});
    } else if (name == kDatabase) {
      // The agent may have the database open: it is put in place at the next start.
      st = memory::stage_database(ctx, target, e.path());
      if (!st) env.log.warn("restore file failed", {{"file", name}, {"error", st.error()}});
    } else if (is_plain_file(e.path())) {
      st = copy_file_exact(e.path(), target);
      if (!st) env.log.warn("restore file failed", {{"file", name}, {"error", st.error()}});
    } else {
      continue;  // links and special files are never restored
    }
    if (st) ++restored;
  }
  env.log.info("data restored", {{"items", restored}, {"from", backup_dir.string()}});
  return ok();
}

int data_integrity_check(const fs::path& data_dir, const Env& env, bool database_in_folder) {
  std::vector<std::string_view> missing;
  std::error_code ec;
  for (std::string_view name : kRequiredFiles)
    if ((database_in_folder || name != kDatabase) && !fs::exists(fs::symlink_status(data_dir / name, ec))) missing.push_back(name);
  for (std::string_view name : kRequiredFolders)
    if (!fs::is_directory(data_dir / name, ec)) missing.push_back(name);
  if (missing.empty()) {
    env.log.debug("data integrity check passed — all files present");
    return 0;
  }
  std::string names;
  for (std::string_view n : missing) names += (names.empty() ? "" : " ") + std::string(n);
  env.log.warn("data integrity check: missing files detected",
               {{"missing", "[" + names + "]"}, {"count", static_cast<int>(missing.size())}});
  const fs::path backups = data_dir / "backups";
  const fs::path latest = find_latest_backup(backups);
  if (latest.empty()) {
    env.log.warn("no backup found to restore from", {{"backup_dir", backups.string()}});
    return 0;
  }
  env.log.info("attempting auto-restore from backup", {{"backup", latest.string()}});
  int restored = 0;
  for (std::string_view name : missing) {
    const fs::path from = latest / name;
    if (is_plain_folder(from)) {
      if (auto st = copy_tree(from, data_dir / name); !st) {
        env.log.warn("restore dir failed", {{"dir", name}, {"error", st.error()}});
        continue;
      }
      env.log.info("restored directory from backup", {{"dir", name}});
    } else if (is_plain_file(from)) {
      // Nothing has the data folder open yet: the database is staged and put in place at once, so a
      // stale log of the lost one is never replayed into it.
      Status st = name == kDatabase ? memory::stage_database(Context::background(), data_dir / name, from)
                                    : copy_file_exact(from, data_dir / name);
      if (st && name == kDatabase) {
        if (auto applied = memory::apply_staged_database(data_dir / name); !applied) st = fail(applied.error());
      }
      if (!st) {
        env.log.warn("restore file failed", {{"file", name}, {"error", st.error()}});
        continue;
      }
      env.log.info("restored file from backup", {{"file", name}});
    } else {
      continue;
    }
    ++restored;
  }
  if (restored > 0)
    env.log.info("data integrity auto-restore complete", {{"restored", restored}, {"from", latest.string()}});
  return restored;
}

}  // namespace zuvo::updater
