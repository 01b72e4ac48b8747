/*
 * Builds a workspace folder tree and turns what is on disk into records and JSON. create() has to
 * succeed first, since the constructor is private and touches no disk. Both listings go through
 * one helper that sorts by file name, then each filters and maps the entries itself. info() merges
 * the listings and the heartbeat text into one record, and the field tables pair the JSON keys
 * with the record members. The single operations return their errors with a prefix, while info()
 * drops them.
 */
#include "workspace/workspace.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/text.h"

namespace zuvo::workspace {

namespace fs = std::filesystem;

namespace {

// The entries of `dir` in name order.
Result<std::vector<fs::directory_entry>> sorted_entries(const fs::path& dir) {
  // The error_code overloads keep a filesystem failure from throwing. A failed step ends the loop
  // with `ec` set, so the check after it returns an error and a partly read folder is never passed
  // off as complete.
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) return fail(fmt::format("open {}: {}", dir.string(), ec.message()), errno_code(ec.value()));
  std::ranges::sort(entries, [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  return entries;
}

// lstat reads the entry itself, so a symbolic link gives its own time and not its target's.
// Seconds and nanoseconds are added: 5 and 250000000 make 5.25 s.
std::optional<Time> modification_time(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return Time{std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
}

constexpr JsonField<Session> kSessionFields[] = {
    json_field<&Session::id>("id"),
    json_field<&Session::name>("name"),
    json_field<&Session::created_at>("created_at"),
    json_field<&Session::path>("path"),
};

constexpr JsonField<CronJob> kCronJobFields[] = {
    json_field<&CronJob::name>("name"),
    json_field<&CronJob::file_name>("file_name"),
    json_field<&CronJob::path>("path"),
};

// The two tables above are template arguments here, so they must be defined first.
constexpr JsonField<WorkspaceInfo> kWorkspaceInfoFields[] = {
    json_field<&WorkspaceInfo::base_dir>("base_dir"),
    json_field<&WorkspaceInfo::session_count>("session_count"),
    json_field<&WorkspaceInfo::cron_count>("cron_count"),
    json_nested<&WorkspaceInfo::sessions, kSessionFields>("sessions", JsonOmit::kNullWhenEmpty),
    json_nested<&WorkspaceInfo::cron_jobs, kCronJobFields>("cron_jobs", JsonOmit::kNullWhenEmpty),
    json_field<&WorkspaceInfo::heartbeat>("heartbeat"),
};

}  // namespace

void to_json(nlohmann::ordered_json& j, const Session& s) { j = json_object(s, kSessionFields); }

void to_json(nlohmann::ordered_json& j, const CronJob& c) { j = json_object(c, kCronJobFields); }

void to_json(nlohmann::ordered_json& j, const WorkspaceInfo& info) { j = json_object(info, kWorkspaceInfoFields); }

// The subfolders derive from base_dir_ because `base` has been moved from; this relies on
// base_dir_ being declared first in the class.
Workspace::Workspace(fs::path base)
    : base_dir_(std::move(base)), sessions_dir_(base_dir_ / "sessions"), cron_dir_(base_dir_ / "cron") {}

Result<Workspace> Workspace::create(const fs::path& base_dir) {
  Workspace ws(base_dir);
  for (const fs::path& dir : {ws.base_dir_, ws.sessions_dir_, ws.cron_dir_}) {
    if (auto st = make_dirs(dir, 0750); !st) return wrap(fmt::format("create workspace dir {}", dir.string()), st.error());
  }
  const fs::path heartbeat = ws.base_dir_ / kHeartbeatFile;
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling link counts as present and is not
  // written through. Existing text is kept.
  if (!fs::exists(fs::symlink_status(heartbeat, ec))) {
    if (auto st = write_file(heartbeat, kDefaultHeartbeat, 0644); !st) return wrap("create heartbeat", st.error());
  }
  return ws;
}

Result<std::vector<Session>> Workspace::list_sessions() const {
  auto entries = sorted_entries(sessions_dir_);
  if (!entries) return wrap("read sessions", entries.error());
  std::vector<Session> out;
  for (const auto& e : *entries) {
    std::error_code ec;
    if (!e.is_directory(ec)) continue;
    auto mtime = modification_time(e.path());
    // An entry that vanished after the listing is skipped instead of failing the whole call.
    if (!mtime) continue;
    const std::string name = e.path().filename().string();
    out.push_back({name, name, *mtime, e.path().string()});
  }
  return out;
}

Result<Session> Workspace::create_session(const std::string& name, Clock& clock) const {
  // One plain folder name: anything that would leave the sessions folder is refused.
  if (name.empty() || name == "." || name == ".." || contains(name, "/") || contains(name, std::string_view("\0", 1))) {
    return wrap("create session", Error(fmt::format("invalid session name {}", go_quote(name)), Errc::kInvalidArgument));
  }
  const fs::path dir = sessions_dir_ / name;
  if (auto st = make_dirs(dir, 0750); !st) return wrap("create session", st.error());
  // An existing folder also gets the current time here, whereas list_sessions() reports its
  // modification time, so the two can differ.
  return Session{name, name, clock.now(), dir.string()};
}

Result<std::vector<CronJob>> Workspace::list_cron_jobs() const {
  auto entries = sorted_entries(cron_dir_);
  if (!entries) return wrap("read cron", entries.error());
  std::vector<CronJob> out;
  for (const auto& e : *entries) {
    std::error_code ec;
    // A failed type query reads as false, so such an entry stays listed here, while
    // list_sessions() drops it.
    if (e.is_directory(ec)) continue;
    const std::string name = e.path().filename().string();
    out.push_back({name, name, e.path().string()});
  }
  return out;
}

Result<std::string> Workspace::get_heartbeat() const {
  auto text = read_file(base_dir_ / kHeartbeatFile);
  if (!text) return wrap("read heartbeat", text.error());
  return *text;
}

WorkspaceInfo Workspace::info() const {
  WorkspaceInfo info;
  info.base_dir = base_dir_.string();
  if (auto s = list_sessions()) info.sessions = std::move(*s);
  if (auto c = list_cron_jobs()) info.cron_jobs = std::move(*c);
  if (auto h = get_heartbeat()) info.heartbeat = std::move(*h);
  // Counted after the lists are filled, so a failed listing shows 0, just like an empty folder.
  info.session_count = static_cast<int64_t>(info.sessions.size());
  info.cron_count = static_cast<int64_t>(info.cron_jobs.size());
  return info;
}

}  // namespace zuvo::workspace
