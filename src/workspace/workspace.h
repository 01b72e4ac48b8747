// Workspace: the folder in which the agent does its file work, as the web console shows it: the
// session folders under `sessions`, the files under `cron`, and the workspace's own HEARTBEAT.md.
//
// The object holds only its three paths; every call reads the folders anew, so it is safe to call
// from any thread. Nothing here deletes anything.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/error.h"

namespace zuvo::workspace {

inline constexpr std::string_view kHeartbeatFile = "HEARTBEAT.md";
inline constexpr std::string_view kDefaultHeartbeat =
    "# ZUVOLANT Heartbeat\n\nActive tasks and proactive work items go here.\n";

// One session folder. JSON keys: id, name, created_at, path.
struct Session {
  std::string id;
  std::string name;
  Time created_at{};  // the folder's modification time when listed
  std::string path;
};

// One file of the cron folder. JSON keys: name, file_name, path.
struct CronJob {
  std::string name;
  std::string file_name;
  std::string path;
};

// What the console shows. JSON keys: base_dir, session_count, cron_count, sessions, cron_jobs,
// heartbeat; an empty list is written as null.
struct WorkspaceInfo {
  std::string base_dir;
  int64_t session_count = 0;
  int64_t cron_count = 0;
  std::vector<Session> sessions;
  std::vector<CronJob> cron_jobs;
  std::string heartbeat;  // empty when the file cannot be read
};

void to_json(nlohmann::ordered_json& j, const Session& s);
void to_json(nlohmann::ordered_json& j, const CronJob& c);
void to_json(nlohmann::ordered_json& j, const WorkspaceInfo& info);

class Workspace {
 public:
  // Creates the folder, `sessions` and `cron` (mode 0750) and a missing HEARTBEAT.md (0644).
  // Errors: "create workspace dir <path>: ...", "create heartbeat: ...".
  static Result<Workspace> create(const std::filesystem::path& base_dir);

  // Session folders in name order; other entries are left out. "read sessions: ...".
  Result<std::vector<Session>> list_sessions() const;
  // Creates (or keeps) the folder `name` under `sessions`. The name must be one plain folder name.
  // "create session: ...".
  Result<Session> create_session(const std::string& name, Clock& clock) const;
  // Files of the cron folder in name order; folders are left out. "read cron: ...".
  Result<std::vector<CronJob>> list_cron_jobs() const;
  // The whole text of HEARTBEAT.md. "read heartbeat: ...".
  Result<std::string> get_heartbeat() const;
  // The listings and the heartbeat, each failure giving no records or an empty text.
  WorkspaceInfo info() const;

  const std::filesystem::path& base_dir() const { return base_dir_; }
  const std::filesystem::path& sessions_dir() const { return sessions_dir_; }
  const std::filesystem::path& cron_dir() const { return cron_dir_; }

 private:
  explicit Workspace(std::filesystem::path base);

  std::filesystem::path base_dir_;
  std::filesystem::path sessions_dir_;
  std::filesystem::path cron_dir_;
};

}  // namespace zuvo::workspace
