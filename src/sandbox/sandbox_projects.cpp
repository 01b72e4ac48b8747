// The project operations and project commands of the manager: create, archive, delete, link a
// task, statistics, the report, opening the folder, the summary line, runtimes and commands.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/call_secrets.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/text.h"
#include "platform/process.h"
#include "sandbox/preview_access.h"
#include "sandbox/project_template.h"
#include "sandbox/sandbox_manager.h"

namespace zuvo::sandbox {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kProjectExists =
    "project {} already exists (ID: {}). Use a different name or delete the existing project first";
constexpr int kProjectIdTries = 10;
// An 8-byte id and its dash leave 51 bytes for the slug.
constexpr std::size_t kProjectFolderBytes = 60;
// Matches kProjectMetaFile, so the manager's own metadata is neither counted nor listed, and also
// leaves out whatever else begins this way.
constexpr std::string_view kProjectMetaPrefix = "_sandbox";
constexpr double kBytesPerMB = 1024.0 * 1024.0;
constexpr int64_t kProjectReportEntries = 500;
// Tested before an entry is added, so the listing can pass this by up to one line.
constexpr std::size_t kProjectReportBytes = 32 * 1024;
constexpr std::string_view kProjectReportCut = "  ... (listing cut after {} entries; {} files in all)\n";

std::unexpected<Error> project_not_found(std::string_view id) {
  return failf(Errc::kNotFound, "project {} not found", go_quote(id));
}

// Spaces become "-", lower case, then only a-z, 0-9 and "-" are kept.
std::string project_slug(std::string_view name) {
  std::string lowered = to_lower(replace_all(name, " ", "-"));
  std::string out;
  for (char c : lowered) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') out += c;
  }
  return out;
}

// The size an lstat reports; nullopt when the entry cannot be read.
std::optional<int64_t> project_entry_size(const fs::path& p) {
  struct stat st {};
  // lstat sizes a link itself, not the file it points to, in line with the walk, which does not
  // follow links.
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

// Adds the files below `dir` to `files` and their sizes to `bytes`: every entry that is not a
// folder, links not followed, "_sandbox*" entries left out with what they hold, unreadable entries
// skipped. One lstat per entry and nothing sorted or kept, so that the projects' figures can be
// counted whenever they are listed.
void add_project_figures(const fs::path& dir, int64_t& files, int64_t& bytes) {
  std::error_code ec;
  // The error_code forms do not throw: a folder that cannot be opened or read further ends its own
  // loop, and what was counted so far stays in the totals.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& e = it->path();
    if (e.filename().string().starts_with(kProjectMetaPrefix)) continue;
    struct stat st {};
    if (::lstat(e.c_str(), &st) != 0) continue;
    // A link to a folder is reported as a link, so it counts as one entry and a link pointing back
    // up the tree cannot cause endless recursion.
    if (S_ISDIR(st.st_mode)) {
      add_project_figures(e, files, bytes);
    } else {
      ++files;
      bytes += static_cast<int64_t>(st.st_size);
    }
  }
}

// Walks `dir` in lexical order without following links, calling `visit(relative path, is folder,
// size)` for every entry but those named "_sandbox*" (whose contents are left out too) until
// `visit` gives false; false when it did.
template <typename Visit>
bool project_walk(const fs::path& root, const fs::path& dir, Visit&& visit) {
  // A directory iterator promises no order, so the paths are collected and sorted first to give
  // the same listing each time.
  std::vector<fs::path> entries;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  std::sort(entries.begin(), entries.end());
  for (const fs::path& e : entries) {
    if (e.filename().string().starts_with(kProjectMetaPrefix)) continue;
    std::error_code ec2;
    const fs::file_status st = fs::symlink_status(e, ec2);
    if (ec2) continue;
    const bool is_dir = st.type() == fs::file_type::directory;
    const std::optional<int64_t> size = project_entry_size(e);
    if (!size) continue;
    // The visit comes before the descent, so a folder is reported ahead of its contents. A false
    // result passes up through every level of the recursion and ends the whole walk, not just this
    // folder.
    if (!visit(e.lexically_relative(root).string(), is_dir, *size)) return false;
    if (is_dir && !project_walk(root, e, visit)) return false;
  }
  return true;
}

// A version text cut to its number: the first word that begins with a digit or "v" ("Python
// 3.12.1" gives "3.12.1"); the whole text when it has no space or no such word.
std::string project_short_version(const std::string& version) {
  if (version.find(' ') == std::string::npos) return version;
  for (const std::string& word : split(version, " ")) {
    if (!word.empty() && ((word[0] >= '0' && word[0] <= '9') || word[0] == 'v')) return word;
  }
  return version;
}

// Resolves links and ".." on both sides, then compares folder by folder instead of as text: with
// the base /srv/box, /srv/box/a is inside but /srv/box2/a is not. The base itself is not inside,
// and a path that cannot be resolved counts as outside, so callers refuse in doubt.
bool project_strictly_inside(const fs::path& path, const fs::path& base) {
  std::error_code ec1, ec2;
  const fs::path p = fs::weakly_canonical(path, ec1);
  const fs::path b = fs::weakly_canonical(base, ec2);
  if (ec1 || ec2 || p == b) return false;
  auto pi = p.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++pi) {
    // A base path that ends in a slash has an empty last element; it names no folder and is not
    // compared.
    if (bi->empty() && std::next(bi) == b.end()) break;
    if (pi == p.end() || *pi != *bi) return false;
  }
  // The base has matched completely; the path must still have an element left to lie below it.
  return pi != p.end();
}

}  // namespace

// ---- project operations ----

Result<fs::path> SandboxManager::project_root(std::string_view id) const {
  // Only the path is copied under the lock; the file system is read without it, so a slow disk
  // does not hold up other callers.
  std::string path;
  {
    std::shared_lock lock(mu_);
    auto it = projects_.find(std::string(id));
    if (it == projects_.end()) return project_not_found(id);
    path = it->second.path;
  }
  std::error_code ec;
  // canonical() needs an existing folder. A missing one gives the same code as an unknown id, so a
  // caller who must tell them apart has to look in the table, as start_dev_server() does.
  const fs::path root = fs::canonical(path, ec);
  if (ec) return failf(Errc::kNotFound, "project folder: {}", ec.message());
  // The check runs on the resolved path, and that same path is returned, so the caller uses
  // exactly the folder that was checked.
  if (!project_strictly_inside(root, base_dir_)) {
    log_.warn("project folder outside the sandbox refused", {{"id", std::string(id)}, {"path", root.string()}});
    return failf(Errc::kInvalidArgument, "project folder outside the sandbox");
  }
  return root;
}

Result<Project> SandboxManager::create_project(std::string_view name, std::string_view type,
                                               std::string_view description) {
  if (name.empty()) return fail("project name is required", Errc::kInvalidArgument);
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, p] : projects_) {
      // Archived projects are passed over, so their names can be used again.
      if (p.status != ProjectStatus::kArchived && equal_fold(p.name, name)) {
        return fail(fmt::format(kProjectExists, go_quote(name), id), Errc::kInvalidArgument);
      }
    }
  }
  const std::string slug = project_slug(name);
  {
    std::error_code ec;
    // A folder with the same slug only brings a warning, since the new folder gets its own id in
    // front. "1a2b3c4d-my-app" is compared from after its first dash, as "my-app"; names starting
    // with "_" belong to the manager.
    for (fs::directory_iterator it(base_dir_, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string dir = it->path().filename().string();
      if (dir.starts_with('_')) continue;
      const std::size_t dash = dir.find('-');
      if (dash != std::string::npos && equal_fold(dir.substr(dash + 1), slug)) {
        log_.warn("found matching project directory on disk not in registry",
                  {{"dir", dir}, {"requested_name", std::string(name)}});
      }
    }
  }
  std::string id;
  {
    std::shared_lock lock(mu_);
    // The first 8 characters of a UUID come before its first dash, so a folder name splits cleanly
    // at the first dash. A candidate already in the table is thrown away, and id stays empty if
    // every try collides.
    for (int i = 0; i < kProjectIdTries && id.empty(); ++i) {
      std::string candidate = new_uuid().substr(0, 8);
      if (!projects_.contains(candidate)) id = std::move(candidate);
    }
  }
  if (id.empty()) return fail("failed to generate unique project ID after 10 attempts");

  const fs::path dir = base_dir_ / cut_bytes(id + "-" + slug, kProjectFolderBytes);
  if (Status st = make_dirs(dir, 0750); !st) return wrap("create project dir", st.error());

  Project project;
  project.id = id;
  project.name = std::string(name);
  project.type = std::string(type);
  project.path = dir.string();
  project.created_at = project.updated_at = clock_.now();
  project.description = std::string(description);
  project.status = ProjectStatus::kActive;
  project.preview_key = new_preview_key();
  if (Status st = apply_template(dir, type, name); !st) {
    log_.warn("failed to apply template", {{"error", st.error()}});
  }
  // Written before the project enters the table and the registry, so the folder already carries
  // the metadata from which a later start can adopt it.
  write_project_meta(project);
  {
    std::unique_lock lock(mu_);
    // The project becomes visible to other callers only here, with folder, template and metadata
    // done. The save must come after this and outside the lock, or it would miss the project or
    // deadlock.
    projects_[id] = project;
  }
  save_registry();
  log_.info("project created",
            {{"id", id}, {"name", project.name}, {"type", project.type}, {"path", project.path}});
  return project;
}

Status SandboxManager::archive_project(std::string_view project_id) {
  const std::string id(project_id);
  std::shared_ptr<DevServer> server;
  {
    std::unique_lock lock(mu_);
    auto it = projects_.find(id);
    if (it == projects_.end()) return project_not_found(project_id);
    // The server leaves the table in the same locked step that marks the project archived, so no
    // caller sees an archived project with this server still listed.
    if (auto s = servers_.find(id); s != servers_.end()) {
      server = std::move(s->second);
      servers_.erase(s);
    }
    it->second.status = ProjectStatus::kArchived;
    it->second.port = 0;
  }
  // Stopped without mu_, because requests still being answered may need the lock to finish.
  if (server) (void)server->stop();
  port_pool_.release_by_owner(id);
  save_registry();
  return ok();
}

Status SandboxManager::delete_project(std::string_view project_id) {
  const std::string id(project_id);
  std::shared_ptr<DevServer> server;
  std::string path;
  {
    std::unique_lock lock(mu_);
    auto it = projects_.find(id);
    if (it == projects_.end()) return project_not_found(project_id);
    if (auto s = servers_.find(id); s != servers_.end()) {
      server = std::move(s->second);
      servers_.erase(s);
    }
    // Copied before the erase, which destroys the record. The project leaves the table before its
    // folder is touched, so a lookup meanwhile finds no project instead of one whose files are
    // vanishing.
    path = it->second.path;
    projects_.erase(it);
  }
  // The server has to stop before the removal below, as it is serving that folder.
  if (server) (void)server->stop();
  port_pool_.release_by_owner(id);
  // Only a folder strictly inside the base folder, on canonical paths: a stored "..", an absolute
  // path elsewhere or a link leading out never gets a recursive removal.
  if (!path.empty() && project_strictly_inside(path, base_dir_)) {
    std::error_code ec;
    // remove_all() deletes a link inside the folder as a link and leaves its target alone.
    fs::remove_all(path, ec);
    if (ec) log_.warn("failed to remove project dir", {{"path", path}, {"error", ec.message()}});
  } else if (!path.empty()) {
    log_.warn("project dir not removed: outside the sandbox base dir", {{"path", path}});
  }
  save_registry();
  return ok();
}

Status SandboxManager::link_task(std::string_view project_id, std::string_view task_id) {
  {
    std::unique_lock lock(mu_);
    auto it = projects_.find(std::string(project_id));
    if (it == projects_.end()) return project_not_found(project_id);
    std::vector<std::string>& ids = it->second.linked_task_ids;
    // Linking the same task again succeeds without a change, so it also skips the save.
    if (std::find(ids.begin(), ids.end(), task_id) != ids.end()) return ok();
    ids.emplace_back(task_id);
  }
  save_registry();
  return ok();
}

void SandboxManager::refresh_project_stats(std::string_view project_id) {
  std::string path;
  {
    std::shared_lock lock(mu_);
    auto it = projects_.find(std::string(project_id));
    if (it == projects_.end()) return;
    path = it->second.path;
  }
  int64_t count = 0;
  int64_t bytes = 0;
  add_project_figures(path, count, bytes);
  // The files were counted without the lock, so the project may have been deleted since then; it
  // is looked up again, and the figures are dropped if it has gone.
  std::unique_lock lock(mu_);
  if (auto it = projects_.find(std::string(project_id)); it != projects_.end()) {
    it->second.file_count = count;
    // 1572864 bytes give 1.5.
    it->second.size_mb = static_cast<double>(bytes) / kBytesPerMB;
  }
}

std::vector<Project> SandboxManager::list_projects_counted() {
  // The loop runs over a copy, which leaves refresh_project_stats() free to take the lock for each
  // project. The second list_projects() is needed because that copy still holds the old figures.
  for (const Project& p : list_projects()) refresh_project_stats(p.id);
  return list_projects();
}

Result<std::string> SandboxManager::project_info(std::string_view project_id) {
  {
    std::shared_lock lock(mu_);
    if (!projects_.contains(std::string(project_id))) return project_not_found(project_id);
  }
  refresh_project_stats(project_id);
  Project p;
  {
    std::shared_lock lock(mu_);
    auto it = projects_.find(std::string(project_id));
    // Checked a second time because the project can be deleted while its files are counted.
    if (it == projects_.end()) return project_not_found(project_id);
    // The report is written from this one copy, so its fields belong together and the walk of the
    // folder below needs no lock.
    p = it->second;
  }
  std::string out = fmt::format("Project: {} ({})\n", p.name, p.id);
  out += fmt::format("Type: {}\n", p.type);
  out += fmt::format("Status: {}\n", p.status.text());
  out += fmt::format("Path: {}\n", p.path);
  out += fmt::format("Created: {}\n", format_time(p.created_at, "2006-01-02 15:04"));
  out += fmt::format("Updated: {}\n", format_time(p.updated_at, "2006-01-02 15:04"));
  out += fmt::format("Files: {} ({:.2f} MB)\n", p.file_count, p.size_mb);
  if (p.port > 0) out += fmt::format("Dev Server: {}\n", dev_server_preview_url(p.port, p.preview_key));
  if (!p.description.empty()) out += fmt::format("Description: {}\n", p.description);
  out += "\nFiles:\n";
  // The listing stops at a number of entries and of bytes, so a huge tree gives a bounded text.
  const std::size_t listing_start = out.size();
  int64_t listed = 0;
  const bool whole = project_walk(p.path, p.path, [&](const std::string& rel, bool is_dir, int64_t size) {
    // Refusing the entry after the limit, not the last one allowed, keeps the result exact: a tree
    // of 500 short entries is whole, and only a 501st brings the line about the cut.
    if (listed >= kProjectReportEntries || out.size() - listing_start >= kProjectReportBytes) return false;
    out += is_dir ? fmt::format("  {}/\n", rel) : fmt::format("  {} ({} bytes)\n", rel, size);
    ++listed;
    return true;
  });
  // The two numbers count different things: listed includes folders, file_count does not. A tree
  // of 600 empty folders and 10 files can read "cut after 500 entries; 10 files in all".
  if (!whole) out += fmt::format(kProjectReportCut, listed, p.file_count);
  return out;
}

Status SandboxManager::open_folder(std::string_view project_id) {
  std::string path;
  {
    std::shared_lock lock(mu_);
    auto it = projects_.find(std::string(project_id));
    if (it == projects_.end()) return project_not_found(project_id);
    path = it->second.path;
  }
  if (platform::OpenResult r = opener_->open(path); !r.ok()) return wrap("open folder", *r.error);
  return ok();
}

std::string SandboxManager::summary() const {
  // Must come before the lock: a first detection takes mu_ exclusively to store its table and
  // would deadlock against a shared lock held here.
  ensure_runtimes();
  std::shared_lock lock(mu_);
  int active = 0;
  int serving = 0;
  int64_t serving_port = 0;
  for (const auto& [id, p] : projects_) {
    if (p.status == ProjectStatus::kActive) ++active;
    if (p.status == ProjectStatus::kServing) {
      ++serving;
      // With several servers the line shows the port of the last serving project in id order.
      serving_port = p.port;
    }
  }
  std::string out;
  if (active + serving > 0) {
    out = fmt::format("Projects: {}", active + serving);
    if (serving > 0) out += fmt::format(" ({} serving on :{})", serving, serving_port);
    out += ". ";
  }
  if (runtimes_.empty()) return out + "No runtimes detected";
  std::vector<std::string> entries;
  for (const auto& [name, info] : runtimes_) entries.push_back(name + " " + project_short_version(info.version));
  return out + "Runtimes: " + join(entries, ", ");
}

// ---- runtimes and commands ----

void SandboxManager::ensure_runtimes(const Context& ctx) const {
  if (!runtime_prober_) return;
  // Callers arriving during the detection wait here for its result. If the prober throws, the flag
  // stays unset and the next call tries again. Only the context of the caller that runs the
  // detection counts.
  std::call_once(runtimes_once_, [this, &ctx] {
    std::map<std::string, RuntimeInfo> found = runtime_prober_(runtime_search_, ctx);
    log_.info("runtime detection complete", {{"found", static_cast<int64_t>(found.size())}});
    for (const auto& [name, info] : found) {
      log_.debug("runtime detected", {{"name", name}, {"path", info.path}, {"version", info.version}});
    }
    // Taken only to store the result; the probes ran without it, so lookups went on meanwhile.
    std::unique_lock lock(mu_);
    runtimes_ = std::move(found);
  });
}

void SandboxManager::detect_runtimes_in_background() {
  // The exchange lets just one call spawn the task. A detection already made through another
  // method does not set this flag; the task then finds the once flag used and ends without
  // probing.
  if (!runtime_prober_ || runtimes_started_.exchange(true)) return;
  tasks_.spawn("runtime detection", [this](const Context& ctx) { ensure_runtimes(ctx); });
}

std::map<std::string, RuntimeInfo> SandboxManager::runtimes() const {
  ensure_runtimes();
  std::shared_lock lock(mu_);
  return runtimes_;
}

int SandboxManager::detected_runtimes() const {
  ensure_runtimes();
  std::shared_lock lock(mu_);
  return static_cast<int>(runtimes_.size());
}

std::string SandboxManager::runtime_summary() const {
  ensure_runtimes();
  std::shared_lock lock(mu_);
  // The qualifier is needed: inside the class the plain name means this method, not the free
  // function.
  return sandbox::runtime_summary(runtimes_);
}

std::vector<std::string> SandboxManager::runtime_paths() const {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& [name, info] : runtimes_) {
    // /usr/bin/python3 and /usr/bin/node give "/usr/bin" once. The folders follow the order of the
    // runtimes' names, which becomes their order in PATH.
    std::string dir = fs::path(info.path).parent_path().string();
    if (seen.insert(dir).second) out.push_back(std::move(dir));
  }
  return out;
}

Result<std::string> SandboxManager::run_in_project(const Context& ctx, std::string_view project_id,
                                                   std::string_view command, Duration timeout) {
  std::string dir;
  std::vector<std::string> search = {};
  ensure_runtimes();
  {
    std::shared_lock lock(mu_);
    auto it = projects_.find(std::string(project_id));
    if (it == projects_.end()) return project_not_found(project_id);
    dir = it->second.path;
    search = runtime_paths();
  }
  // The inherited PATH goes last, so a detected runtime wins over a program of the same name
  // there: /opt/py/bin with PATH=/usr/bin:/bin gives /opt/py/bin:/usr/bin:/bin. Without a PATH
  // only the runtimes' folders are searched.
  if (const char* path = std::getenv("PATH")) search.emplace_back(path);
  if (timeout <= Duration::zero()) timeout = kProjectCommandTimeout;

  platform::ProcessOptions options;
  options.dir = dir;
  options.env = {{"PATH", join(search, ":")}};
  options.timeout = timeout;
  const SecretMasker masker = call_masker(ctx);
  // The capture limits must be in options before the command starts; join_project_stream() reads
  // the same options afterwards.
  bound_project_capture(options, masker);
  std::string out = fmt::format("[sandbox:{}] Working dir: {}\n", project_id, dir);
  std::optional<Error> run_error;
  if (auto run = platform::run_shell(ctx, command, options); !run) {
    run_error = run.error();
  } else {
    out += join_project_stream(std::move(run->out), run->out_tail, options);
    if (!run->err.empty()) out += "\n[stderr] " + join_project_stream(std::move(run->err), run->err_tail, options);
    // A time-out takes precedence over the error the run reports, and the output captured until
    // then is already in the text.
    if (run->timed_out) {
      run_error = Error(fmt::format("command timed out after {}", format_duration(timeout)), Errc::kTimeout);
    } else {
      run_error = run->error;
    }
  }
  if (run_error) out += "\n[exit error] " + run_error->text();
  // Applied last, to the whole text, so the heading and the error line fall under the cut as well.
  out = cut_project_output(out, masker);
  {
    // The command may have run for minutes without the lock, so the project is looked up again and
    // may be gone. The time moves on after a failed command too, and this call does not save the
    // registry.
    std::unique_lock lock(mu_);
    if (auto it = projects_.find(std::string(project_id)); it != projects_.end()) it->second.updated_at = clock_.now();
  }
  return out;
}

}  // namespace zuvo::sandbox
