#include "gateway/webui/internal/backup_archive.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/file_copy.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/staged_files.h"
#include "base/text.h"
#include "base/unicode_text.h"
#include "config/config_store.h"
#include "config/location_settings.h"
#include "core/identity/identity.h"
#include "memory/deletes_under_way.h"
#include "memory/store/database_file.h"

namespace zuvo::gateway::webui {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kArchivePrefix = "zuvolant-backup-";
constexpr std::string_view kDatabaseEntry = "memory.db";
constexpr std::string_view kConfigEntry = "config.yaml";
constexpr std::string_view kIdentityEntry = core::kIdentityFileName;
constexpr std::string_view kDataFiles[] = {"config.yaml", "memory.db", "llm_router.json", core::kIdentityFileName};
constexpr std::string_view kDataFolders[] = {"skills", "genetic", "workspace/sessions", "workspace/cron"};
// The archive's name for the workspace folder, which the settings may put outside the data folder.
constexpr std::string_view kWorkspaceEntry = "workspace";
constexpr mode_t kWorkFolderMode = 0700;
constexpr mode_t kArchiveMode = 0600;
constexpr mode_t kRestoredFileMode = 0600;
constexpr mode_t kIdentityFileMode = 0640;
constexpr std::size_t kExtractBuffer = 1 << 16;
constexpr std::size_t kArchiveMaxDepth = 64;
constexpr std::string_view kNotAZip = "Invalid or corrupted backup file";
constexpr std::string_view kNoConfig = "Invalid backup: missing config.yaml";

struct ArchiveZipCloser {
  void operator()(zip_t* z) const {
    if (z != nullptr) zip_discard(z);
  }
};
using ArchiveZip = std::unique_ptr<zip_t, ArchiveZipCloser>;

// A private folder for one creation or restore; removed with everything in it when done.
class WorkFolder {
 public:
  explicit WorkFolder(fs::path path) : path_(std::move(path)) {}
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  ~WorkFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

Result<std::unique_ptr<WorkFolder>> make_work_folder(const fs::path& backups_dir, std::string_view stem) {
  const fs::path path = backups_dir / fmt::format(".{}.tmp-{}", stem, short_id());
  if (::mkdir(path.c_str(), kWorkFolderMode) != 0) return fail(file_error("create", path, errno));
  return std::make_unique<WorkFolder>(path);
}

// Work folders of earlier calls that a kill left (calls are serialised, so none is in use).
void remove_stale_work_folders(const fs::path& backups_dir, std::string_view stem_prefix) {
  std::error_code ec;
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(backups_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code kind_ec;
    if (name.starts_with("." + std::string(stem_prefix)) && is_temporary_file_name(name) &&
        it->is_directory(kind_ec) && !it->is_symlink(kind_ec))
      stale.push_back(it->path());
  }
  for (const auto& p : stale) fs::remove_all(p, ec);
}

// Regular files below `folder`, depth first in lexical order (a sub-folder's files where its name
// falls), without recursion; links are neither followed nor taken. A folder nested deeper than
// kArchiveMaxDepth below `folder` is an error: the backup would miss what it holds.
Status archive_walk(const fs::path& folder, std::vector<fs::path>& out) {
  return walk_tree(folder, kArchiveMaxDepth, [&](const fs::directory_entry& e, fs::file_status status) -> Status {
    if (fs::is_regular_file(status)) out.push_back(e.path());
    return ok();
  });
}

Status archive_add_file(zip_t* z, const fs::path& file, const std::string& name) {
  zip_source_t* src = zip_source_file(z, file.c_str(), 0, -1);
  if (src == nullptr) return fail(fmt::format("add {}: {}", name, zip_strerror(z)));
  const zip_int64_t idx = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (idx < 0) {
    zip_source_free(src);
    return fail(fmt::format("add {}: {}", name, zip_strerror(z)));
  }
  (void)zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0);
  return ok();
}

std::string archive_stem(Time now) { return std::string(kArchivePrefix) + format_time(now, "20060102-150405"); }

void archive_prune(const fs::path& backups_dir, const std::string& keep_name, Logger& log) {
  std::error_code ec;
  std::vector<std::pair<fs::file_time_type, fs::path>> zips;
  for (fs::directory_iterator it(backups_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code info_ec;
    const std::string name = it->path().filename().string();
    if (it->is_directory(info_ec) || !name.ends_with(".zip") || name == keep_name) continue;
    const auto t = it->last_write_time(info_ec);
    if (!info_ec) zips.emplace_back(t, it->path());
  }
  // The archive just made always stays and counts as one of the ten.
  const std::size_t others = kBackupKeep - 1;
  if (ec || zips.size() <= others) return;
  std::sort(zips.begin(), zips.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = others; i < zips.size(); ++i) {
    std::error_code rm_ec;
    if (fs::remove(zips[i].second, rm_ec)) {
      log.info("auto-pruned old backup", {{"name", zips[i].second.filename().string()}});
    }
  }
}

// Moves the finished archive to the first name of this second that no file has.
Result<std::string> archive_publish(const fs::path& partial, const fs::path& backups_dir, const std::string& stem) {
  for (int n = 1; n < 1000; ++n) {
    const std::string name = n == 1 ? stem + ".zip" : fmt::format("{}-{}.zip", stem, n);
    const fs::path target = backups_dir / name;
    if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return name;
    if (errno != EEXIST) return fail(file_error("rename", target, errno));
  }
  return failf(Errc::kIo, "no free archive name for {}", stem);
}

std::string zip_open_error(int code) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  std::string text = zip_error_strerror(&ze);
  zip_error_fini(&ze);
  return text;
}

// ---- restore ----

// The entry name as a data-folder path ("./skills//a.md" is "skills/a.md"); empty when it must not
// be written: absolute, "..", backslashes, drive letters, or a folder entry.
std::string restore_normal_name(std::string_view raw) {
  if (raw.empty() || raw.front() == '/' || raw.back() == '/' || raw.find('\\') != std::string_view::npos ||
      (raw.size() >= 2 && raw[1] == ':'))
    return {};
  std::vector<std::string> parts;
  for (std::string_view rest = raw; !rest.empty();) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return {};
    parts.emplace_back(part);
  }
  return join(parts, "/");
}

// Whether an archive of this program carries `name`: one of the data files, or a file below one of
// the data folders. Never the database's log or shared-memory file, a staged database or a token.
bool restore_carried(const std::string& name) {
  if (std::ranges::find(kDataFiles, name) != std::end(kDataFiles)) return true;
  return std::ranges::any_of(kDataFolders, [&](std::string_view folder) {
    return name.size() > folder.size() + 1 && name.starts_with(folder) && name[folder.size()] == '/';
  });
}

// Unix modes with a type other than a regular file (links above all) are refused; a mode that
// carries only permission bits, as many writers set, is a regular file.
bool restore_mode_ok(zip_t* z, zip_uint64_t idx) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(z, idx, 0, &opsys, &attributes) != 0 || opsys != ZIP_OPSYS_UNIX) return true;
  const mode_t type = static_cast<mode_t>(attributes >> 16) & S_IFMT;
  return type == 0 || type == S_IFREG;
}

// True when `target` (not yet canonical) stays inside `root` after resolving the links of the
// folders that exist on its way.
bool restore_inside(const fs::path& root, const fs::path& target) {
  std::error_code ec;
  const fs::path r = fs::weakly_canonical(root, ec);
  if (ec) return false;
  const fs::path t = fs::weakly_canonical(target, ec);
  if (ec) return false;
  const std::string rs = r.string();
  const std::string ts = t.string();
  return ts.size() > rs.size() && ts.starts_with(rs) && ts[rs.size()] == '/';
}

struct RestoreEntry {
  zip_uint64_t index = 0;
  std::string name;
  zip_uint64_t size = 0;
};

// Streams one entry into the new file `path` (mode 0600), reading no more than its declared size:
// an entry that holds more or less is refused and nothing is left. The file is not synced: a
// restore flushes all its files at once.
Status restore_extract(zip_t* z, const RestoreEntry& entry, const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kRestoredFileMode);
  if (fd < 0) return fail(file_error("create", path, errno));
  Status result = ok();
  zip_file_t* f = zip_fopen_index(z, entry.index, 0);
  if (f == nullptr) result = failf(Errc::kCorrupt, "{}: {}", entry.name, zip_strerror(z));
  std::vector<char> buf(kExtractBuffer);
  zip_uint64_t left = entry.size;
  while (result) {
    // One byte beyond what is left shows an entry longer than it says.
    const zip_uint64_t want = std::min<zip_uint64_t>(buf.size(), left + 1);
    const zip_int64_t n = zip_fread(f, buf.data(), want);
    if (n < 0) {
      result = failf(Errc::kCorrupt, "{}: {}", entry.name, zip_file_strerror(f));
      break;
    }
    if (n == 0) break;
    if (static_cast<zip_uint64_t>(n) > left) {
      result = failf(Errc::kCorrupt, "{}: larger than its declared {} bytes", entry.name, entry.size);
      break;
    }
    left -= static_cast<zip_uint64_t>(n);
    for (zip_int64_t done = 0; done < n && result;) {
      const ssize_t w = ::write(fd, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) result = fail(file_error("write", path, errno));
      else done += w;
    }
  }
  if (f != nullptr && zip_fclose(f) != 0 && result) result = failf(Errc::kCorrupt, "{}: damaged entry", entry.name);
  if (result && left != 0) result = failf(Errc::kCorrupt, "{}: shorter than its declared {} bytes", entry.name, entry.size);
  if (::close(fd) != 0 && result) result = fail(file_error("close", path, errno));
  std::error_code ec;
  if (!result) fs::remove(path, ec);
  return result;
}

// Whether the start can put a restored file at `path`: nothing there, a regular file, or a link
// to one (written through).
Status replaceable_at_start(const fs::path& path) {
  auto target = write_target_of(path);
  if (!target) return fail(target.error());
  auto kind = kind_through_links(*target);
  if (!kind) return fail(kind.error());
  if (*kind == KindThroughLinks::kOther) return fail("not a regular file", Errc::kInvalidArgument);
  return ok();
}

uint64_t restore_free_bytes(const fs::path& dir) {
  struct statvfs vfs {};
  if (::statvfs(dir.c_str(), &vfs) != 0) return 0;
  return static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
}

// The entries to write, checked as a whole before anything is written.
Result<std::vector<RestoreEntry>> restore_plan(zip_t* z, const fs::path& data_dir, const RestoreLimits& limits,
                                               Logger& log) {
  const zip_int64_t count = zip_get_num_entries(z, 0);
  if (count > limits.max_entries)
    return failf(Errc::kInvalidArgument, "Invalid backup: {} entries, more than {}", count, limits.max_entries);
  std::vector<RestoreEntry> plan;
  std::set<std::string> seen;
  uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto idx = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(z, idx, ZIP_FL_ENC_GUESS);
    const std::string name = raw == nullptr ? std::string() : restore_normal_name(raw);
    zip_stat_t st;
    zip_stat_init(&st);
    std::string_view skipped;
    if (name.empty() || !restore_carried(name)) {
      skipped = "not a name a backup carries";
    } else if (!restore_mode_ok(z, idx)) {
      skipped = "not a regular file";
    } else if (!seen.insert(name).second) {
      skipped = "a second entry of the same name";
    } else if (zip_stat_index(z, idx, 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) {
      skipped = "no size";
    }
    if (!skipped.empty()) {
      if (raw != nullptr && *raw != '\0' && std::string_view(raw).back() != '/')
        log.warn("backup restore: entry skipped", {{"entry", std::string(raw)}, {"reason", skipped}});
      continue;
    }
    if (st.size > limits.max_total_bytes - std::min(total, limits.max_total_bytes))
      return failf(Errc::kInvalidArgument, "Invalid backup: more than {} bytes to restore", limits.max_total_bytes);
    total += st.size;
    plan.push_back({.index = idx, .name = name, .size = st.size});
  }
  if (const uint64_t free = restore_free_bytes(data_dir); total > free)
    return failf(Errc::kIo, "Invalid backup: {} bytes to restore, {} bytes free", total, free);
  if (std::ranges::none_of(plan, [](const RestoreEntry& e) { return e.name == kConfigEntry || e.name == kDatabaseEntry; }))
    return fail(std::string(kNoConfig), Errc::kInvalidArgument);
  return plan;
}

// Where an entry below the data folders lives: "workspace/..." in the workspace folder, anything
// else in the data folder.
struct EntryPlace {
  fs::path root;  // the folder it must stay inside
  fs::path path;
};
EntryPlace entry_place(std::string_view name, const fs::path& data_dir, const fs::path& workspace_dir) {
  const std::string prefix = std::string(kWorkspaceEntry) + "/";
  if (!workspace_dir.empty() && name.starts_with(prefix))
    return {.root = workspace_dir, .path = workspace_dir / fs::path(name.substr(prefix.size()))};
  return {.root = data_dir, .path = data_dir / fs::path(name)};
}

// Sets the location settings of the extracted settings file `file` back to those of `current` (the
// file in use); gives the ones that differed. An address whose secret a ZUVO_ variable gives is set
// back too where the backup names another place (the variable's secret would go there from the
// next start): each one in `variable_addresses`.
Result<std::vector<std::string>> restore_keep_locations(const fs::path& file, const fs::path& current,
                                                        std::vector<config::VariableAddressKept>& variable_addresses) {
  auto text = read_regular_file(file, config::kConfigMaxFileBytes);
  if (!text) return fail(text.error());
  auto kept = config::keep_restored_settings(*text, current, config::process_variable);
  if (!kept) return fail(kept.error());
  variable_addresses = std::move(kept->variable_addresses);
  if (!kept->locations.empty() || !variable_addresses.empty()) {
    if (auto st = write_file(file, kept->text, kRestoredFileMode); !st) return fail(st.error());
  }
  return std::move(kept->locations);
}

// The name the extracted settings file `file` gives the agent; empty when it gives none.
std::string restore_settings_name(const fs::path& file) {
  auto text = read_regular_file(file, config::kConfigMaxFileBytes);
  if (!text) return {};
  config::ConfigStore store;
  if (!store.read_text(*text, config::ConfigFormat::kYaml)) return {};
  const auto name = store.get("zuvo.name");
  const std::string* given = name ? name->text_if() : nullptr;
  return given == nullptr ? std::string() : std::string(trim_space(*given));
}

// Writes into `file` the identity the restore puts in place: the backup's identity.yaml (at
// `restored`, when it carries one) under the agent's own id, or the live one renamed to `name`,
// the backup's settings' name. False when there is nothing to change.
Result<bool> restore_identity(const fs::path& live, const fs::path& restored, const std::string& name,
                              const fs::path& file) {
  std::optional<std::string> current;
  if (auto text = read_state_file(live); text && text->has_value()) current = std::move(**text);
  std::optional<std::string> backed_up;
  if (!restored.empty()) {
    auto text = read_regular_file(restored, config::kConfigMaxFileBytes);
    if (!text) return fail(text.error());
    backed_up = std::move(*text);
  }
  if (!backed_up && (name.empty() || !current)) return false;
  auto merged = core::restored_identity_text(current, backed_up, name);
  if (!merged) return fail(merged.error());
  if (!backed_up && merged->empty()) return false;
  if (auto st = write_file(file, *merged, kIdentityFileMode); !st) return fail(st.error());
  return true;
}

// Writes the archive "<stem>.zip" in a work folder of its own (removed with it): the database
// through a snapshot, the data files and folders as they are.
Result<std::unique_ptr<WorkFolder>> write_backup_archive(const Context& ctx, const fs::path& data_dir,
                                                         const fs::path& db_path, const fs::path& backups_dir,
                                                         const std::string& stem, Logger& log,
                                                         const fs::path& workspace_dir) {
  auto work = make_work_folder(backups_dir, stem);
  if (!work) return wrap("create zip", work.error());
  const fs::path partial = (*work)->path() / (stem + ".zip");
  int err = 0;
  ArchiveZip z(zip_open(partial.c_str(), ZIP_CREATE | ZIP_EXCL, &err));
  if (!z) return failf(Errc::kIo, "create zip: {}", zip_open_error(err));

  auto missing = [&](std::string_view what, const Error& why) {
    log.warn("backup: file not copied", {{"file", what}, {"error", why.text()}});
    return failf(Errc::kIo, "backup failed: {} could not be copied: {}", what, why.text());
  };
  for (std::string_view file : kDataFiles) {
    if (file == kDatabaseEntry && db_path.empty()) continue;  // the memory lives in PostgreSQL
    fs::path source = file == kDatabaseEntry ? db_path : data_dir / file;
    // Read through a link the owner made (settings kept with the owner's dotfiles); a name of the
    // wrong kind holds nothing of ours and is left out.
    auto kind = kind_through_links(source);
    if (!kind) return missing(file, kind.error());
    if (*kind == KindThroughLinks::kNothing && file == kDatabaseEntry && memory::database_expected(data_dir, source))
      return missing(file, file_error("open", source, ENOENT));
    if (*kind == KindThroughLinks::kNothing) continue;
    if (*kind == KindThroughLinks::kOther) {
      log.warn("backup: file skipped", {{"file", file}, {"reason", "not a regular file"}});
      continue;
    }
    if (file == kDatabaseEntry) {
      // A consistent copy while the agent keeps writing.
      const fs::path snapshot = (*work)->path() / kDatabaseEntry;
      if (auto st = memory::snapshot_database(ctx, source, snapshot); !st) return missing(file, st.error());
      source = snapshot;
    }
    if (auto st = archive_add_file(z.get(), source, std::string(file)); !st) return missing(file, st.error());
  }
  for (std::string_view folder : kDataFolders) {
    const EntryPlace place = entry_place(folder, data_dir, workspace_dir);
    std::vector<fs::path> files;
    if (auto st = archive_walk(place.path, files); !st) return missing(folder, st.error());
    for (const auto& f : files) {
      const std::string rel = (fs::path(folder) / f.lexically_relative(place.path)).generic_string();
      if (auto st = archive_add_file(z.get(), f, rel); !st) return missing(rel, st.error());
    }
  }
  // The files are read here: one that cannot be read fails the whole archive.
  if (zip_close(z.get()) != 0) {
    const std::string text = zip_strerror(z.get());
    log.warn("backup: archive not written", {{"error", text}});
    return failf(Errc::kIo, "backup failed: {}", text);
  }
  (void)z.release();
  if (::chmod(partial.c_str(), kArchiveMode) != 0) return fail(file_error("chmod", partial, errno));
  return std::move(*work);
}

}  // namespace

Result<BackupArchive> create_backup_archive(const Context& ctx, const fs::path& data_dir, const fs::path& db_path,
                                            const fs::path& backups_dir, Time now, Logger& log,
                                            const fs::path& workspace_dir) {
  if (auto st = make_dirs(backups_dir); !st) return wrap("create zip", st.error());
  remove_stale_work_folders(backups_dir, kArchivePrefix);
  const std::string stem = archive_stem(now);
  // A delete that ran while the archive was written may be in it (the database's snapshot began
  // before it, a file was read before it went): the archive is written again, so none handed over
  // holds a message deleted before it was done.
  std::unique_ptr<WorkFolder> work;
  for (int attempt = 1;; ++attempt) {
    // A delete under way, in this process or another on the data folder, answers within moments:
    // the copies begin once it has.
    auto mark = memory::wait_for_no_delete(ctx, data_dir);
    if (!mark) return wrap("backup failed", mark.error());
    auto written = write_backup_archive(ctx, data_dir, db_path, backups_dir, stem, log, workspace_dir);
    if (!written) return fail(written.error());
    work = std::move(*written);
    auto unchanged = memory::no_delete_since(data_dir, *mark);
    if (!unchanged) return wrap("backup failed", unchanged.error());
    if (*unchanged) break;
    work.reset();
    if (attempt == memory::kCopyAttempts) {
      return failf(Errc::kUnavailable, "backup failed: messages were being deleted each of the {} times it was written; try again",
                   memory::kCopyAttempts);
    }
    log.info("messages were deleted while the backup was written: it is written again", {{"attempt", attempt}});
  }
  const fs::path partial = work->path() / (stem + ".zip");
  auto name = archive_publish(partial, backups_dir, stem);
  if (!name) return wrap("backup failed", name.error());
  std::error_code ec;
  const auto size = fs::file_size(backups_dir / *name, ec);
  BackupArchive made{.name = *name, .size = ec ? 0 : static_cast<int64_t>(size)};
  log.info("backup created", {{"name", made.name}, {"size", made.size}});
  archive_prune(backups_dir, made.name, log);
  return made;
}

Result<RestoreOutcome> restore_backup_archive(const Context& ctx, const fs::path& archive, const fs::path& data_dir,
                                              const fs::path& backups_dir, Logger& log, Clock& clock,
                                              const RestoreOptions& options) {
  int err = 0;
  ArchiveZip z(zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err));
  if (!z) return fail(std::string(kNotAZip), Errc::kCorrupt);
  auto plan = restore_plan(z.get(), data_dir, options.limits, log);
  if (!plan) return fail(plan.error());

  const std::string name = archive.filename().string();
  const fs::path db_path = options.db_path.empty() ? data_dir / kDatabaseEntry : options.db_path;
  auto step = [&](std::string_view what) {
    if (options.on_step) options.on_step(what);
  };
  remove_stale_work_folders(backups_dir, "restore-");
  auto work = make_work_folder(backups_dir, "restore-" + name);
  if (!work) return failf(Errc::kIo, "Restore failed: {}", work.error().text());
  RestoreOutcome outcome;
  std::map<std::string, int64_t> placed;  // what was written, by top-level name
  auto not_written = [&](const RestoreEntry& entry, const Error& e) {
    outcome.not_restored.push_back(fmt::format("{}: {}", entry.name, e.text()));
    log.warn("backup restore: entry not written", {{"entry", entry.name}, {"error", e.text()}});
  };
  // The database is checked first: when the store cannot open it, nothing is written. It is staged
  // last, once everything else is in place, and waits beside the live one until the next start.
  std::unique_ptr<memory::PreparedDatabase> database;
  if (auto db = std::ranges::find(*plan, kDatabaseEntry, &RestoreEntry::name); db != plan->end()) {
    if (!options.memory_in_file) {
      not_written(*db, Error("the memory lives in PostgreSQL", Errc::kInvalidArgument));
    } else {
      const fs::path extracted = (*work)->path() / kDatabaseEntry;
      Status st = restore_extract(z.get(), *db, extracted);
      if (st) {
        auto prepared = memory::prepare_database(ctx, db_path, extracted, clock);
        if (prepared) database = std::move(*prepared);
        else st = fail(prepared.error());
      }
      if (!st) {
        log.warn("backup restore: database refused", {{"name", name}, {"error", st.error().text()}});
        return failf(Errc::kCorrupt, "Invalid backup: memory.db cannot be used: {}", st.error().text());
      }
    }
  }
  // Every other entry is extracted into the set that waits for the next start (the running program
  // keeps its own settings, models and skills and would write them over restored files), flushed
  // to disk at once (a sync per file made a restore of many small files take minutes). The set
  // and the database are one restore: the set is dropped by a start that finds no database staged
  // with it, and a new restore replaces whatever an earlier one left waiting.
  auto staged = StagedFiles::begin(restore_staging_folder(data_dir));
  if (!staged) return failf(Errc::kIo, "Restore failed: {}", staged.error().text());
  if (!database && options.memory_in_file) {
    std::error_code ec;
    if (memory::staged_database_waits(db_path)) fs::remove(memory::staged_database_path(db_path), ec);
  }
  // The agent's name and persona: the backup's identity.yaml, or the name its settings hold.
  const RestoreEntry* identity_entry = nullptr;
  fs::path identity_extracted;
  std::string settings_name;
  for (const RestoreEntry& entry : *plan) {
    if (entry.name == kDatabaseEntry) continue;
    const bool data_file = std::ranges::find(kDataFiles, entry.name) != std::end(kDataFiles);
    // A data file may be a link to the owner's file (written through at the start); files below
    // the data folders stay inside their folder (the data folder, or the workspace).
    const EntryPlace place = entry_place(entry.name, data_dir, options.workspace_dir);
    if (!data_file && !restore_inside(place.root, place.path)) {
      not_written(entry, Error("outside the data folder", Errc::kInvalidArgument));
      continue;
    }
    // What stands in its place must be a file the start can replace.
    if (auto st = replaceable_at_start(place.path); !st) {
      not_written(entry, st.error());
      continue;
    }
    if (entry.name == kIdentityEntry) {
      // Put together with the live identity below.
      identity_entry = &entry;
      identity_extracted = (*work)->path() / kIdentityEntry;
      if (auto st = restore_extract(z.get(), entry, identity_extracted); !st) {
        not_written(entry, st.error());
        identity_extracted.clear();
      }
      continue;
    }
    const fs::path file = staged->next_file();
    if (auto st = restore_extract(z.get(), entry, file); !st) {
      not_written(entry, st.error());
      continue;
    }
    if (entry.name == kConfigEntry) {
      settings_name = restore_settings_name(file);
      std::vector<config::VariableAddressKept> variable_addresses;
      auto kept = restore_keep_locations(file, options.config_file.empty() ? data_dir / kConfigEntry : options.config_file,
                                         variable_addresses);
      if (!kept) {
        not_written(entry, kept.error());
        continue;
      }
      for (const config::VariableAddressKept& address : variable_addresses) {
        log.warn("backup restore: address in use kept, an environment variable gives its key",
                 {{"name", name}, {"setting", address.setting}, {"variable", address.variable}});
        outcome.not_restored.push_back(fmt::format(config::kVariableAddressKeptText, address.setting, address.variable));
      }
      outcome.kept_settings.assign(config::kLocationSettings.begin(), config::kLocationSettings.end());
      if (!kept->empty())
        log.info("backup restore: location settings kept", {{"name", name}, {"settings", join(*kept, ",")}});
    }
    staged->add(file, place.path, entry.name);
    ++outcome.restored;
    ++placed[entry.name.substr(0, entry.name.find('/'))];
  }
  if (!identity_entry || !identity_extracted.empty()) {
    const fs::path live = data_dir / kIdentityEntry;
    const fs::path file = staged->next_file();
    auto made = replaceable_at_start(live) ? restore_identity(live, identity_extracted, settings_name, file)
                                           : Result<bool>(fail("not a regular file", Errc::kInvalidArgument));
    if (!made && identity_entry != nullptr) not_written(*identity_entry, made.error());
    if (!made && identity_entry == nullptr)
      log.warn("backup restore: name not restored", {{"name", name}, {"error", made.error().text()}});
    if (made && *made) {
      staged->add(file, live, std::string(kIdentityEntry));
      if (identity_entry != nullptr) {
        ++outcome.restored;
        ++placed[std::string(kIdentityEntry)];
      }
    }
  }
  if (auto st = staged->commit(database ? memory::staged_database_path(db_path) : fs::path()); !st) {
    return failf(Errc::kIo, "Restore failed: {}", st.error().text());
  }
  if (!staged->empty()) step("staged files");
  if (database) {
    if (auto st = database->commit(); !st) {
      staged->discard();
      return failf(Errc::kIo, "Restore failed: memory.db: {}", st.error().text());
    }
    step("staged memory.db");
    ++outcome.restored;
    placed[std::string(kDatabaseEntry)] = 1;
  }
  log.info("backup restored", {{"name", name}, {"files_restored", outcome.restored}});
  if (outcome.restored == 0)
    return failf(Errc::kIo, "Restore failed: none of the {} entries could be written", outcome.not_restored.size());
  for (const auto& [top, count] : placed) {
    const bool folder = std::ranges::find(kDataFiles, top) == std::end(kDataFiles);
    outcome.items.push_back(folder ? fmt::format("{}/ ({})", top, count) : top);
  }
  return outcome;
}

bool restored_files_wait(const fs::path& data_dir) { return staged_files_wait(restore_staging_folder(data_dir)); }

bool restore_waits_for_restart(const fs::path& data_dir, const fs::path& db_path) {
  return restored_files_wait(data_dir) || (!db_path.empty() && memory::staged_database_waits(db_path));
}

}  // namespace zuvo::gateway::webui
