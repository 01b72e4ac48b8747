// SandboxManager: the owner's projects (folders under one base folder, kept across restarts in
// `_registry.json` and in each folder's `_sandbox.json`), their development servers on a pool of
// local ports, and the instant pages.
//
// Construction loads the registry (the list form of older versions too), adopts project folders
// the registry does not know (from their metadata file, or from a folder name "<8-byte id>-<slug>"),
// repairs moved folders, drops projects whose folder is gone and writes the registry back. It never
// fails: problems are logged. An unreadable registry is set aside before it is rewritten.
//
// Runtimes are detected once, never in the constructor (their version probes can take a second):
// on the first call that needs them, or in the background when detect_runtimes_in_background()
// asks; later calls read the cached table. Project commands run through /bin/sh -c in the
// project folder with the runtimes' folders ahead of PATH, in their own process group (a time-out
// kills the group), standard input from /dev/null and without ZUVO_* variables.
//
// Servers listen on 127.0.0.1 and are bound before the call that starts them returns. Instant
// pages are served each on its own pooled port with a call-back route; a clean-up task closes pages
// older than their time to live. Page events ("created", "callback", "closed") go to one handler.
//
// Thread-safety: every method may be called from any thread. One reader-writer lock (mu_) guards
// the project, server and page tables and the page event handler; lookups hand out copies. Lock
// order: the registry writer's save lock, then mu_, then the port pool's own lock. No server is
// ever stopped, no page event sent and no registry written while mu_ is held, so a stopping
// server's requests and an event handler may call back into the manager.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/state_file_writer.h"
#include "base/task_group.h"
#include "platform/opener.h"
#include "sandbox/dev_server.h"
#include "sandbox/ephemeral_page.h"
#include "sandbox/port_pool.h"
#include "sandbox/project.h"
#include "sandbox/runtimes.h"

namespace zuvo::sandbox {

// The manager's settings (the sandbox section of the configuration).
struct SandboxOptions {
  std::filesystem::path base_dir;  // made absolute against the current folder
  int64_t port_min = 24100;
  int64_t port_max = 24200;  // end of the range, not itself used
  PortPool::PortProbe port_probe;  // empty: is_port_free
  // Where runtimes are looked for; detect_runtimes false leaves the table empty (tests).
  RuntimeSearch runtime_search{};
  bool detect_runtimes = true;
  // Runs the detection; empty: sandbox::detect_runtimes.
  std::function<std::map<std::string, RuntimeInfo>(const RuntimeSearch&, const Context&)> runtime_prober{};
  // Opens project folders on the desktop; null: xdg-open.
  std::shared_ptr<platform::Opener> opener{};
};

// What run_in_project waits by default.
inline constexpr std::chrono::seconds kProjectCommandTimeout{300};

// One running server, JSON keys in declared order: project_id, port, url, uptime.
struct DevServerInfo {
  std::string project_id;
  int64_t port = 0;
  std::string url;
  std::string uptime;  // "1h2m3s"
};
void to_json(nlohmann::ordered_json& j, const DevServerInfo& info);

struct PortPoolInfo {
  int64_t min = 0;
  int64_t max = 0;
  int64_t allocated = 0;
};

// Receives page events; may run on several threads at once, never under the manager's lock.
using PageEventHandler = std::function<void(std::string_view event, const EphemeralPage& page)>;

inline constexpr std::string_view kRegistryFile = "_registry.json";
inline constexpr std::string_view kProjectMetaFile = "_sandbox.json";
inline constexpr std::string_view kEphemeralFolder = "_ephemeral";
// How often the clean-up task looks for expired pages.
inline constexpr std::chrono::seconds kPageCleanupInterval{30};

class SandboxManager {
 public:
  SandboxManager(SandboxOptions options, const Env& env);
  // Stops the clean-up task and every server; removes the page folders.
  ~SandboxManager();
  SandboxManager(const SandboxManager&) = delete;
  SandboxManager& operator=(const SandboxManager&) = delete;

  const std::filesystem::path& base_dir() const { return base_dir_; }
  // The web console's port (0 or less: none); preview addresses point at the console when set.
  void set_web_ui_port(int64_t port) { web_ui_port_.store(port); }
  int64_t web_ui_port() const { return web_ui_port_.load(); }

  // ---- projects ----
  // By exact id; else, for queries longer than 3 bytes, by id prefix; else by name ignoring case
  // (archived projects included).
  std::optional<Project> get_project(std::string_view query) const;
  // The canonical folder of the project with exactly this id, for serving its files. Errors:
  // `project "<id>" not found` (kNotFound); "project folder outside the sandbox" (kInvalidArgument)
  // when the folder, links followed, is not strictly inside the base folder (a project folder
  // swapped for a link to elsewhere).
  Result<std::filesystem::path> project_root(std::string_view id) const;
  // The preview key of the project with exactly this id; nullopt for an unknown id.
  std::optional<std::string> preview_key(std::string_view project_id) const;
  // A project that is not archived, by name ignoring case.
  std::optional<Project> get_project_by_name(std::string_view name) const;
  // Every project that is not archived, by id.
  std::vector<Project> list_projects() const;
  // The same, each project's figures (file_count, size_mb) counted from its folder first: the
  // figures are kept in memory only, and files change outside the manager (tools, commands).
  std::vector<Project> list_projects_counted();

  // ---- project operations ----
  // Every operation by id takes the exact id and fails with `project "<id>" not found`
  // (Errc::kNotFound) for an unknown one; archived projects are acted on like any other.

  // A new project from the type's template in "<id>-<slug>" (cut to 60 bytes) under the base
  // folder. Errors: "project name is required" (kInvalidArgument); `project "x" already exists (ID:
  // <id>). Use a different name or delete the existing project first` (kInvalidArgument) for an
  // active or serving project of that name (ignoring case); "failed to generate unique project ID
  // after 10 attempts"; "create project dir: ...". A template that cannot be written is logged and
  // the project is still created.
  Result<Project> create_project(std::string_view name, std::string_view type, std::string_view description);
  // Stops the project's server, frees its ports and marks it archived; the folder stays.
  Status archive_project(std::string_view project_id);
  // Stops the server, forgets the project and removes its folder, but only a folder strictly
  // inside the base folder (checked on canonical paths, so a link cannot lead out); a failed
  // removal is logged. The registry is saved before the call returns.
  Status delete_project(std::string_view project_id);
  // Adds `task_id` to the project's linked tasks once.
  Status link_task(std::string_view project_id, std::string_view task_id);
  // Counts the project's files (not "_sandbox*") and their size; an unknown id does nothing.
  void refresh_project_stats(std::string_view project_id);
  // The report of one project for the model: its fields, then the files and folders below it
  // (at most 500 entries and about 32 KB of listing; a cut listing ends with a line saying so).
  // Refreshes the statistics first.
  Result<std::string> project_info(std::string_view project_id);
  // Starts the desktop's folder opener on the project folder, not waited for. "open folder: ..."
  // when the opener cannot be started.
  Status open_folder(std::string_view project_id);
  // One line: "Projects: N (S serving on :P). Runtimes: python 3.12.1, npm 10.2.4".
  std::string summary() const;

  // ---- runtimes and commands ----
  // Each of these detects the runtimes first when that has not happened yet (waiting for a
  // detection already running).
  std::map<std::string, RuntimeInfo> runtimes() const;
  int detected_runtimes() const;
  std::string runtime_summary() const;
  // Starts the detection on the manager's task group unless it has run or is running; returns at
  // once. The program calls it once it is up, so the first use finds the table ready.
  void detect_runtimes_in_background();
  // Runs `command` through /bin/sh -c in the project folder (exact id), waiting at most `timeout`
  // (zero: 300 s), and gives "[sandbox:<id>] Working dir: <path>\n", the output, "\n[stderr] ..."
  // and "\n[exit error] ..." as one text, cut by cut_project_output. Fails only for an unknown
  // project; a failing, silent, cancelled or timed-out command is reported inside the text.
  Result<std::string> run_in_project(const Context& ctx, std::string_view project_id, std::string_view command,
                                     Duration timeout = Duration::zero());

  // ---- development servers ----
  // Starts the project's server (exact id) and returns its preview address, which holds the
  // project's preview key: the console's "/project/<id>/<key>/" (relative, so that it names the
  // host the owner opened the console at) when the console port is set, else the server's own
  // "http://localhost:<port>/<key>/". A project that already has a server gets its address again.
  Result<std::string> start_dev_server(std::string_view project_id);
  Status stop_dev_server(std::string_view project_id);
  // Shut-down: stops every server (in parallel, each bounded), sets their projects back to active,
  // removes every instant page and its folder. No page event; the registry is not written.
  void stop_all_servers();
  std::vector<DevServerInfo> running_servers() const;
  PortPoolInfo port_pool_info() const;

  // ---- instant pages ----
  // A new page served on its own port; `ttl` zero or less means ten minutes.
  Result<EphemeralPage> create_ephemeral(std::string_view title, std::string_view body, Duration ttl);
  // Replaces title and body of an active page and rewrites its HTML.
  Status update_ephemeral(std::string_view id, std::string_view title, std::string_view body);
  // Stores an answer (replacing an earlier one) and sends "callback"; the page stays active.
  Result<EphemeralPage> handle_ephemeral_callback(std::string_view id, const CallbackData& data);
  // Stops the page's server, frees its port, removes its folder, sends "closed" and forgets it.
  // A page that is already being closed counts as not found.
  Status close_ephemeral(std::string_view id);
  std::optional<EphemeralPage> get_ephemeral(std::string_view id) const;
  std::vector<EphemeralPage> list_ephemeral() const;
  void set_page_event_handler(PageEventHandler handler);
  // Starts the clean-up task: every 30 s of the clock, until `ctx` ends or the manager goes.
  void start_ephemeral_cleanup(const Context& ctx);
  // One pass of the clean-up: closes every active page older than its time to live.
  void cleanup_expired_pages();
  // "Active instant pages: N" and one line per page; "" without pages.
  std::string ephemeral_summary() const;

  // ---- registry ----
  // Writes `_registry.json` (through its StateFileWriter: atomically, 0640) with the projects as
  // they are now. Saves never overlap. REQUIRES: mu_ not held.
  void save_registry();

 private:
  // Construction step: removes the folders of instant pages a killed run left.
  void remove_orphaned_pages();
  // Construction steps. REQUIRES: mu_ held exclusively.
  void load_registry();
  void scan_projects(bool only_new);
  void validate_and_repair();
  // The registry file's text. Called by registry_file_ with its save lock held; takes mu_ shared.
  std::string registry_text() const;
  // Writes the project's `_sandbox.json`; failures are logged.
  void write_project_meta(const Project& project) const;
  // The path relative to the base folder when it lies inside it, else unchanged.
  std::string to_relative_path(const std::string& path) const;
  // A relative path joined to the base folder; a missing absolute path rebased on the base folder
  // by its last element when that exists.
  std::string to_absolute_path(const std::string& path) const;
  // Detects the runtimes once (later and concurrent calls wait for that one). REQUIRES: mu_ not held.
  // The background detection passes its task's context, so that closing the manager stops the probes.
  void ensure_runtimes(const Context& ctx = Context::background()) const;
  // Folders of the detected runtimes, each once. REQUIRES: mu_ held.
  std::vector<std::string> runtime_paths() const;
  // REQUIRES: mu_ held (the project is one of projects_).
  std::string preview_address(const Project& project, int64_t port) const;
  // REQUIRES: mu_ not held.
  void send_page_event(std::string_view event, const EphemeralPage& page);

  Clock& clock_;
  Logger& log_;
  std::filesystem::path base_dir_;
  PortPool port_pool_;
  std::atomic<int64_t> web_ui_port_{0};
  std::shared_ptr<platform::Opener> opener_;

  mutable std::shared_mutex mu_;
  std::map<std::string, Project> projects_;                    // guarded by mu_
  std::map<std::string, std::shared_ptr<DevServer>> servers_;  // guarded by mu_; by project or page id
  std::map<std::string, EphemeralPage> pages_;                 // guarded by mu_
  // guarded by mu_; a cache written once, by ensure_runtimes (which const readers call)
  mutable std::map<std::string, RuntimeInfo> runtimes_;
  PageEventHandler on_page_event_;                             // guarded by mu_

  // `_registry.json`; its save lock serialises registry writes. Blocked when an unusable registry
  // could not be set aside at construction. Declared after the tables its snapshot reads.
  StateFileWriter registry_file_;

  // The runtime detection: what it runs, and the flag that makes it run once.
  std::function<std::map<std::string, RuntimeInfo>(const RuntimeSearch&, const Context&)> runtime_prober_;
  RuntimeSearch runtime_search_;
  mutable std::once_flag runtimes_once_;
  std::atomic<bool> runtimes_started_{false};

  TaskGroup tasks_;  // the clean-up task
};

}  // namespace zuvo::sandbox
