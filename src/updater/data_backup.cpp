#include "updater/data_backup.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include <fcntl.h>
#include <stdio.h>

#include "base/file_copy.h"
#include "base/file_replacements.h"
#include "base/ids.h"
#include "base/files.h"
#include "base/text.h"
#include "base/json.h"
#include "config/config_store.h"
#include "core/identity/identity.h"
#include "config/location_settings.h"
#include "memory/deletes_under_way.h"
#include "memory/store/cognitive_store.h"
#include "memory/store/database_file.h"

namespace zuvo::updater {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBackupPrefix = "pre-update-";
constexpr std::string_view kPartialSuffix = ".partial";
constexpr std::string_view kStampLayout = "20060102-150405";
constexpr std::string_view kDatabase = "memory.db";
constexpr mode_t kFolderMode = 0750;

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
constexpr std::string_view kConfigFile = "config.yaml";
constexpr std::string_view kIdentityFile = "identity.yaml";
// How deep a backup's folders may nest: deeper is no backup this program made.
constexpr std::size_t kMaxRestoreDepth = 32;
// What the program writes at the data folder's top level (besides the memory database): the only
// stems whose temporary copies the start-up sweep removes there.
constexpr std::string_view kTopLevelFiles[] = {
    "config.yaml",         "config.yaml.bak",        "identity.yaml",       "identity.json",
    "tasks.json",          "contacts.json",          "groups.json",         "growth.json",
    "llm_router.json",     "llm_stats.json",         "llm_daily_usage.json", "free_llm_keys.json",
    "catalog_overrides.json", "skill_hubs.json",     "market_catalog.json", "market_transactions.json",
    "security_audit.json", "heartbeat_tasks.json",   "sandbox_registry.json", "HEARTBEAT.md",
    "经验记录.md",          ".initialized",           "webui_token",          "dingtalk_webhooks.json",
};
// The prefixes of what backups and restores make in the `backups` folder.
constexpr std::string_view kBackupsFolderPrefixes[] = {"pre-update-", "zuvolant-backup-", "restore-"};

bool is_complete_backup(const fs::directory_entry& e) {
  const std::string name = e.path().filename().string();
  return name.starts_with(kBackupPrefix) && !name.ends_with(kPartialSuffix) && is_plain_folder(e.path());
}

// The database is the one file that must come from the online backup; everything else is copied,
// through the link the owner may have put at its name.
Status copy_item(const Context& ctx, std::string_view name, const fs::path& from, const fs::path& to) {
  if (name == kDatabase) return memory::snapshot_database(ctx, from, to);
  return copy_file_exact(from, to, GivenLink::kFollow);
}

// Where a listed name comes from: the memory database from where the settings put it.
fs::path backup_source(const DataPlaces& places, std::string_view name) {
  return name == kDatabase ? places.db_path : places.data_dir / name;
}


// A restored config.yaml with the location settings of the file in use and the addresses a
// variable's key goes to, staged through a link at its name (the owner's file stays where the
// owner keeps it).
Status stage_settings(const fs::path& from, const fs::path& target, const fs::path& current_config,
                      FileReplacements& files, RestoreSummary& summary) {
  auto text = read_regular_file(from, config::kConfigMaxFileBytes);
  if (!text) return fail(text.error());
  auto settings = config::keep_restored_settings(*text, current_config, config::process_variable);
  if (!settings) return fail(settings.error());
  auto dest = write_target_of(target);
  if (!dest) return fail(dest.error());
  if (auto st = files.stage_text(*dest, settings->text, 0600); !st) return st;
  summary.kept_settings = std::move(settings->locations);
  summary.kept_addresses = std::move(settings->variable_addresses);
  return ok();
}

// A state file comes back only when the program can read it (the identity as the start loads it,
// the JSON state files as JSON: an unreadable one would replace the owner's good file), staged
// through a link at its name.
Status stage_state_file(std::string_view name, const fs::path& from, const fs::path& target, FileReplacements& files) {
  if (name == kIdentityFile || name.ends_with(".json")) {
    std::error_code ec;
    const auto size = fs::file_size(from, ec);
    if (ec) return fail(file_error("stat", from, ec.value()));
    auto text = read_regular_file(from, static_cast<std::size_t>(size) + 1);
    if (!text) return fail(text.error());
    if (name == kIdentityFile) {
      if (auto st = core::check_identity_text(*text); !st) return st;
    } else if (auto parsed = json_parse(*text); !parsed) {
      return fail(parsed.error());
    }
  }
  auto dest = write_target_of(target);
  if (!dest) return fail(dest.error());
  return files.stage_copy(from, *dest);
}

// The backup's folder `from` with its folders and regular files, staged at their places below `to`;
// links and special files inside are left out, as a copy of the tree leaves them.
Status stage_tree(const fs::path& from, const fs::path& to, FileReplacements& files) {
  if (auto st = files.make_folder(to); !st) return st;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(from, ec), end; it != end; it.increment(ec)) {
    if (ec) break;
    if (static_cast<std::size_t>(it.depth()) >= kMaxRestoreDepth)
      return failf(Errc::kInvalidArgument, "{}: folders nested deeper than {} levels", from.string(), kMaxRestoreDepth);
    const fs::file_status status = it->symlink_status(ec);
    if (ec) break;
    const fs::path dest = to / it->path().lexically_relative(from);
    Status st = ok();
    if (fs::is_directory(status)) {
      st = files.make_folder(dest);
    } else if (fs::is_regular_file(status)) {
      st = files.stage_copy(it->path(), dest);
    }
    if (!st) return st;
  }
  if (ec) return fail(file_error("read", from, ec.value()));
  return ok();
}

bool backup_carries(std::string_view name) {
  return std::ranges::find(kBackupFiles, name) != kBackupFiles.end() ||
         std::ranges::find(kBackupFolders, name) != kBackupFolders.end();
}

// Renames the finished work folder to the first free "pre-update-<stamp>[-NN]" name: a second
// backup in the same second never replaces the first.
Result<fs::path> publish_backup(const fs::path& work, const fs::path& backups, const std::string& stem) {
  for (int n = 1; n < 100; ++n) {
    const fs::path target = backups / (n == 1 ? stem : fmt::format("{}-{:02}", stem, n));
    if (::renameat2(AT_FDCWD, work.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
    if (errno != EEXIST && errno != ENOTEMPTY) return fail(file_error("rename", target, errno));
  }
  return failf(Errc::kIo, "complete backup: no free name for {} in {}", stem, backups.string());
}

// Copies what a backup carries into `work`: gives how many items were copied; `failed` gets the
// names of those that could not be (logged).
int copy_backup_items(const Context& ctx, const DataPlaces& places, const Env& env, const fs::path& work,
                              std::vector<std::string>& failed) {
  const fs::path& data_dir = places.data_dir;
  int copied = 0;
  for (std::string_view name : kBackupFiles) {
    if (name == kDatabase && places.db_path.empty()) continue;  // the memory lives in PostgreSQL
    const fs::path source = backup_source(places, name);
    // A listed file is read through a link the owner made (settings kept with the owner's dotfiles).
    auto kind = kind_through_links(source);
    if (kind && *kind == KindThroughLinks::kNothing && name == kDatabase &&
        memory::database_expected(data_dir, source)) {
      env.log.warn("backup file failed", {{"file", name}, {"error", fmt::format("{}: no such file", source.string())}});
      failed.push_back(fmt::format("{} ({} does not exist)", name, source.string()));
      continue;
    }
    if (kind && *kind == KindThroughLinks::kNothing) continue;
    if (kind && *kind == KindThroughLinks::kOther) {
      // A folder or a pipe under a file's name holds nothing of ours: left out, not a failure.
      env.log.warn("backup file failed", {{"file", name}, {"error", fmt::format("{}: not a regular file", source.string())}});
      continue;
    }
    const Status copy = kind ? copy_item(ctx, name, source, work / name) : fail(kind.error());
    if (!copy) {
      env.log.warn("backup file failed", {{"file", name}, {"error", copy.error()}});
      failed.emplace_back(name);
    } else {
      ++copied;
    }
  }
  for (std::string_view name : kBackupFolders) {
    if (!is_plain_folder(data_dir / name)) continue;
    if (auto st = copy_tree(data_dir / name, work / name); !st) {
      env.log.warn("backup dir failed", {{"dir", name}, {"error", st.error()}});
      failed.emplace_back(name);
    } else {
      ++copied;
    }
  }
  return copied;
}

}  // namespace

Result<fs::path> backup_data(const Context& ctx, const DataPlaces& places, const Env& env) {
  const fs::path& data_dir = places.data_dir;
  const fs::path backups = data_dir / "backups";
  const std::string stem = std::string(kBackupPrefix) + format_time(env.clock.now(), kStampLayout);
  if (auto st = make_dirs(backups, kFolderMode); !st) return wrap("create backup dir", st.error());
  env.log.info("backing up data before update", {{"backup_dir", (backups / stem).string()}});
  if (places.db_path.empty())
    env.log.warn("the backup leaves out the memory's tables: the memory lives in PostgreSQL",
                 {{"tables", memory::memory_tables_list()}});

  // A delete that ran while the copies were made may be in them (the database's snapshot began
  // before it, a file was copied before it went): the backup is made again, so none it hands over
  // holds a message deleted before it was done.
  std::error_code ec;
  fs::path work;
  int copied = 0;
  for (int attempt = 1;; ++attempt) {
    // Built in a work folder that the start-up sweep removes when a kill leaves it behind.
    work = backups / ("." + stem + ".tmp-" + short_id());
    if (auto st = make_dirs(work, kFolderMode); !st) return wrap("create backup dir", st.error());
    // A delete under way, in this process or another on the data folder, answers within moments:
    // the copies begin once it has.
    auto mark = memory::wait_for_no_delete(ctx, data_dir);
    if (!mark) {
      fs::remove_all(work, ec);
      return wrap("backup not made", mark.error());
    }
    std::vector<std::string> failed;
    copied = copy_backup_items(ctx, places, env, work, failed);
    if (!failed.empty()) {
      // An incomplete backup is no backup: it is removed and prunes nothing.
      fs::remove_all(work, ec);
      return failf(Errc::kIo, "backup incomplete, not kept: could not copy {}", join(failed, ", "));
    }
    auto unchanged = memory::no_delete_since(data_dir, *mark);
    if (!unchanged) {
      fs::remove_all(work, ec);
      return wrap("backup not kept", unchanged.error());
    }
    if (*unchanged) break;
    fs::remove_all(work, ec);
    if (attempt == memory::kCopyAttempts) {
      return failf(Errc::kUnavailable, "backup not kept: messages were being deleted each of the {} times it was made; try again",
                   memory::kCopyAttempts);
    }
    env.log.info("messages were deleted while the backup was made: it is made again", {{"attempt", attempt}});
  }
  auto target = publish_backup(work, backups, stem);
  if (!target) {
    fs::remove_all(work, ec);
    return wrap("complete backup", target.error());
  }
  env.log.info("backup complete", {{"files_copied", copied}, {"path", target->string()}});
  clean_old_backups(backups, kKeptBackups, *target);
  return *target;
}

void clean_old_backups(const fs::path& backups_dir, int keep, const fs::path& newest) {
  auto entries = sorted_entries(backups_dir);
  if (!entries) return;
  std::vector<fs::path> complete;
  std::error_code ec;
  for (const auto& e : *entries) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(kBackupPrefix) && name.ends_with(kPartialSuffix) && is_plain_folder(e.path())) {
      fs::remove_all(e.path(), ec);  // the unfinished backup of an earlier version: no backup writes these now
    } else if (is_complete_backup(e) && e.path().filename() != newest.filename()) {
      complete.push_back(e.path());
    }
  }
  // The backup just made always stays and counts as one of those kept.
  const std::size_t others = static_cast<std::size_t>(std::max(keep - (newest.empty() ? 0 : 1), 0));
  for (std::size_t i = 0; i + others < complete.size(); ++i) fs::remove_all(complete[i], ec);
}

std::size_t sweep_data_leftovers(const DataPlaces& places, Time older_than) {
  const fs::path& data_dir = places.data_dir;
  const fs::path backups = data_dir / "backups";
  // The names of copies of the database: its own, the staged one and the backups a bundle import keeps,
  // and the copy made of the staged one's temporary file while it was checked (".<db>.staged.tmp-<id>").
  // Beside the file a link at the configured name leads to: where the database's copies are made.
  const fs::path db_file = places.db_path.empty() ? fs::path() : memory::database_file_of(places.db_path);
  const std::string db_name = db_file.filename().string();
  auto database_stem = [db_name](std::string_view stem) {
    if (db_name.empty()) return false;
    if (const auto inner = temporary_file_stem(stem)) stem = *inner;
    if (stem == db_name) return true;
    if (!stem.starts_with(db_name)) return false;
    const std::string_view rest = stem.substr(db_name.size());
    return rest == ".staged" || rest.starts_with(".bak.");
  };
  std::error_code ec;
  const fs::path db_dir = db_file.empty() ? fs::path() : fs::weakly_canonical(db_file.parent_path(), ec);
  const bool db_in_data = !db_dir.empty() && db_dir == fs::weakly_canonical(data_dir, ec);
  // A copy names its temporary file "<name>.tmp-<id>" where a write names it ".<name>.tmp-<id>", so the
  // stem of ".initialized.tmp-<id>" reads without its dot.
  auto top_level_file = [](std::string_view stem) {
    return std::ranges::any_of(kTopLevelFiles, [stem](std::string_view name) {
      return name == stem || (name.starts_with('.') && name.substr(1) == stem);
    });
  };
  const SweepRule top{.stem = [&](std::string_view stem) {
    return (db_in_data && database_stem(stem)) || top_level_file(stem);
  }};
  std::size_t removed = sweep_temporary_files(data_dir, older_than, top);
  if (!db_dir.empty() && !db_in_data) removed += sweep_temporary_files(db_file.parent_path(), older_than, {.stem = database_stem});
  auto ours = [](std::string_view name) {
    return std::ranges::any_of(kBackupsFolderPrefixes, [&](std::string_view prefix) { return name.starts_with(prefix); });
  };
  removed += sweep_temporary_files(backups, older_than, {.stem = ours, .folders = true});
  auto entries = sorted_entries(backups);
  if (!entries) return removed;
  for (const auto& e : *entries) {
    const std::string name = e.path().filename().string();
    // Names that earlier versions left when killed: unfinished backups and archives, database
    // snapshots taken for an archive, databases extracted for a restore and their logs.
    const bool folder = is_plain_folder(e.path());
    const bool leftover =
        (folder && name.starts_with(kBackupPrefix) && name.ends_with(kPartialSuffix)) ||
        (!folder && is_plain_file(e.path()) && name.starts_with("zuvolant-backup-") &&
         (name.ends_with(".zip.partial") || contains(name, ".zip.memory.db"))) ||
        (!folder && is_plain_file(e.path()) && contains(name, ".zip.restore.db"));
    if (!leftover) continue;
    const auto changed = fs::last_write_time(e.path(), ec);
    if (ec || fs::file_time_type::clock::to_sys(changed) >= older_than) continue;
    if (fs::remove_all(e.path(), ec) > 0 && !ec) ++removed;
  }
  return removed;
}

fs::path find_latest_backup(const fs::path& backups_dir) {
  auto entries = sorted_entries(backups_dir);
  if (!entries) return {};
  fs::path latest;
  for (const auto& e : *entries)
    if (is_complete_backup(e)) latest = e.path();
  return latest;
}

Result<RestoreSummary> restore_data(const Context& ctx, const fs::path& backup_dir, const DataPlaces& places,
                                    const fs::path& current_config, const Env& env) {
  const fs::path& data_dir = places.data_dir;
  auto entries = sorted_entries(backup_dir);
  if (!entries) return wrap("read backup dir", entries.error());
  RestoreSummary summary;
  // 1. Everything is checked and written beside its target first; the owner's files stay as they
  // are until every entry is ready. The database is checked by opening a copy with the store.
  FileReplacements files;
  std::unique_ptr<memory::PreparedDatabase> database;
  for (const auto& e : *entries) {
    const std::string name = e.path().filename().string();
    // The database's journals are read with it, beside it (memory::prepare_database), never
    // written on their own.
    if (name == std::string(kDatabase) + "-wal" || name == std::string(kDatabase) + "-journal" ||
        name == std::string(kDatabase) + "-shm") {
      env.log.debug("restore reads the database's journal with the database", {{"entry", name}});
      continue;
    }
    // Only what a backup carries: never a staged file or the console's token.
    if (!backup_carries(name)) {
      env.log.warn("restore skipped an entry no backup carries", {{"entry", name}});
      continue;
    }
    const fs::path target = data_dir / name;
    const bool folder_name = std::ranges::find(kBackupFolders, name) != kBackupFolders.end();
    Status st = ok();
    if (folder_name && is_plain_folder(e.path())) {
      st = stage_tree(e.path(), target, files);
    } else if (!folder_name && name == kDatabase && is_plain_file(e.path())) {
      if (places.db_path.empty()) {
        env.log.warn("restore skipped the memory database: the memory lives in PostgreSQL", {{"entry", name}});
        continue;
      }
      // The agent may have the database open: it is put in place at the next start.
      auto prepared = memory::prepare_database(ctx, places.db_path, e.path(), env.clock);
      if (prepared) database = std::move(*prepared);
      else st = fail(prepared.error());
    } else if (!folder_name && name == kConfigFile && is_plain_file(e.path())) {
      st = stage_settings(e.path(), target, current_config, files, summary);
    } else if (!folder_name && is_plain_file(e.path())) {
      st = stage_state_file(name, e.path(), target, files);
    } else {
      env.log.warn("restore skipped an entry of the wrong kind", {{"entry", name}});
      continue;  // links, special files, a folder under a file's name and the reverse
    }
    if (!st) {
      env.log.warn("restore refused", {{"entry", name}, {"error", st.error()}});
      return wrap(fmt::format("restore refused, nothing was written: {}", name), st.error());
    }
    summary.restored.push_back(name);
  }
  if (summary.restored.empty()) return failf(Errc::kNotFound, "restore: {} holds nothing to restore", backup_dir.string());
  // 2. All in place or none: the files, then the database staged for the next start.
  if (auto st = files.commit(); !st) return wrap("restore failed, nothing was written", st.error());
  if (database) {
    if (auto st = database->commit(); !st) {
      Status back = files.undo();
      return wrap(back ? "restore failed, nothing was written" : "restore failed, and not every file could be put back",
                  st.error());
    }
  }
  files.finish();
  // The database is listed last: it takes effect only at the next start.
  if (auto db = std::ranges::find(summary.restored, kDatabase); db != summary.restored.end()) {
    summary.restored.erase(db);
    summary.restored.emplace_back(kDatabase);
  }
  env.log.info("data restored", {{"items", static_cast<int>(summary.restored.size())}, {"from", backup_dir.string()}});
  return summary;
}

int data_integrity_check(const DataPlaces& places, const Env& env) {
  const fs::path& data_dir = places.data_dir;
  std::vector<std::string_view> missing;
  std::error_code ec;
  for (std::string_view name : kRequiredFiles)
    if ((!places.db_path.empty() || name != kDatabase) && !fs::exists(fs::symlink_status(backup_source(places, name), ec)))
      missing.push_back(name);
  for (std::string_view name : kRequiredFolders)
    if (!fs::is_directory(data_dir / name, ec)) missing.push_back(name);
  if (missing.empty()) {
    env.log.debug("data integrity check passed — all files present");
    return 0;
  }
  // Most of these are written only once there is something to keep (a folder that never had a group
  // has no groups.json): a missing one is worth a warning only when it was there before, which the
  // newest backup holding it shows (and the program's marker of a started folder shows for the
  // database, made at every start). The rest are not written yet.
  const fs::path backups = data_dir / "backups";
  const fs::path latest = find_latest_backup(backups);
  auto in_backup = [&](std::string_view name) {
    return !latest.empty() && (is_plain_folder(latest / name) || is_plain_file(latest / name));
  };
  std::vector<std::string_view> lost;        // there before; the backup holds them
  std::vector<std::string_view> not_held;    // there before; no backup holds them
  std::vector<std::string_view> not_yet;     // never written, as far as anything shows
  for (std::string_view name : missing) {
    if (in_backup(name)) lost.push_back(name);
    else if (name == kDatabase && memory::database_expected(data_dir, places.db_path)) not_held.push_back(name);
    else not_yet.push_back(name);
  }
  const auto names_of = [](const std::vector<std::string_view>& list) {
    std::string names;
    for (std::string_view n : list) names += (names.empty() ? "" : " ") + std::string(n);
    return "[" + names + "]";
  };
  if (!not_yet.empty()) env.log.debug("data integrity check: not written yet", {{"missing", names_of(not_yet)}});
  std::vector<std::string_view> warned = lost;
  warned.insert(warned.end(), not_held.begin(), not_held.end());
  if (warned.empty()) return 0;
  env.log.warn("data integrity check: missing files detected",
               {{"missing", names_of(warned)}, {"count", static_cast<int>(warned.size())}});
  if (!not_held.empty()) {
    if (latest.empty()) env.log.warn("no backup found to restore from", {{"backup_dir", backups.string()}});
    else env.log.warn("the newest backup does not hold them", {{"missing", names_of(not_held)}, {"backup", latest.string()}});
  }
  if (lost.empty()) return 0;
  env.log.info("attempting auto-restore from backup", {{"backup", latest.string()}});
  int restored = 0;
  for (std::string_view name : lost) {
    const fs::path from = latest / name;
    if (is_plain_folder(from)) {
      if (auto st = copy_tree(from, data_dir / name); !st) {
        env.log.warn("restore dir failed", {{"dir", name}, {"error", st.error()}});
        continue;
      }
      env.log.info("restored directory from backup", {{"dir", name}});
    } else {
      // Nothing has the data folder open yet: the database is staged and put in place at once, so a
      // stale log of the lost one is never replayed into it.
      const fs::path target = backup_source(places, name);
      Status st = name == kDatabase ? memory::stage_database(Context::background(), target, from, env.clock)
                                    : copy_file_exact(from, target);
      if (st && name == kDatabase) {
        if (auto applied = memory::apply_staged_database(target, env.clock, env.log); !applied) st = fail(applied.error());
      }
      if (!st) {
        env.log.warn("restore file failed", {{"file", name}, {"error", st.error()}});
        continue;
      }
      env.log.info("restored file from backup", {{"file", name}});
    }
    ++restored;
  }
  if (restored > 0)
    env.log.info("data integrity auto-restore complete", {{"restored", restored}, {"from", latest.string()}});
  return restored;
}

}  // namespace zuvo::updater
