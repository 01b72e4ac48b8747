/*
 * Brings the sandbox up and down, looks projects up, and starts and stops their development
 * servers. Three places have to agree on a server: the port pool, servers_ and the project's port
 * and status. A start fills them in that order under the exclusive lock; a stop clears the tables
 * under the lock, then stops the server and gives the port back without it. The registry is saved
 * last, once mu_ is free, because building its text takes mu_ again. Lookups hold the lock shared
 * and return copies, so a caller's Project does not follow later changes.
 */
#include "sandbox/sandbox_manager.h"

#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "sandbox/preview_access.h"

namespace zuvo::sandbox {

namespace {

// How long the destructor waits for the clean-up task.
constexpr std::chrono::seconds kTaskJoinBound{10};

// Fixes one spelling of the base folder: absolute, so a later change of the current folder does
// not move it, with ".." folded as text (links are not resolved) and no trailing slash, though a
// lone "/" stays. With the current folder /srv, "data/../box/" becomes "/srv/box".
std::filesystem::path sandbox_absolute_base(const std::filesystem::path& base) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(base, ec);
  if (ec) return base;
  std::string s = abs.lexically_normal().string();
  while (s.size() > 1 && s.ends_with('/')) s.pop_back();
  return s;
}

}  // namespace

void to_json(Json& j, const DevServerInfo& info) {
  j = Json::object();
  j["project_id"] = info.project_id;
  j["port"] = info.port;
  j["url"] = info.url;
  j["uptime"] = info.uptime;
}

SandboxManager::SandboxManager(SandboxOptions options, const Env& env)
    : clock_(env.clock),
      log_(env.log),
      base_dir_(sandbox_absolute_base(options.base_dir)),
      port_pool_(options.port_min, options.port_max, std::move(options.port_probe)),
      opener_(options.opener ? std::move(options.opener) : std::make_shared<platform::XdgOpener>()),
      registry_file_(StateFileOptions{.path = base_dir_ / kRegistryFile,
                                      .what = "sandbox registry",
                                      .mode = 0640,
                                      .write_failed_log = "failed to write registry",
                                      .rename_failed_log = "failed to write registry"},
                     [this] { return registry_text(); }, env),
      tasks_(Context::background(), env.log) {
  if (Status st = make_dirs(base_dir_, 0750); !st) {
    log_.warn("failed to create sandbox base dir", {{"error", st.error()}});
  }
  remove_orphaned_pages();
  {
    // The load needs mu_ held exclusively, and the block must end before save_registry(), whose
    // snapshot takes mu_ shared: the mutex is not recursive, so saving in here would deadlock.
    std::unique_lock lock(mu_);
    load_registry();
  }
  // With detection off runtime_prober_ stays empty, which makes ensure_runtimes() return at once.
  if (options.detect_runtimes) {
    runtime_prober_ = options.runtime_prober ? std::move(options.runtime_prober)
                                             : [](const RuntimeSearch& search, const Context& ctx) { return detect_runtimes(search, ctx); };
    runtime_search_ = std::move(options.runtime_search);
  }
  save_registry();
  log_.info("sandbox initialized",
            {{"base_dir", base_dir_.string()}, {"ports", fmt::format("{}-{}", options.port_min, options.port_max)}});
}

SandboxManager::~SandboxManager() {
  // The tasks end first because they work on the same tables that stop_all_servers() empties.
  tasks_.close(kTaskJoinBound);
  stop_all_servers();
}

// ---- projects ----

std::optional<Project> SandboxManager::get_project(std::string_view query) const {
  std::shared_lock lock(mu_);
  if (auto it = projects_.find(std::string(query)); it != projects_.end()) return it->second;
  // "ab12" can find "ab12cd34", while "ab1" is tried only as a name. If several ids share the
  // prefix, the first in id order wins, and an id prefix beats an equal name.
  if (query.size() > 3) {
    for (const auto& [id, p] : projects_) {
      if (id.starts_with(query)) return p;
    }
  }
  for (const auto& [id, p] : projects_) {
    if (equal_fold(p.name, query)) return p;
  }
  return std::nullopt;
}

std::optional<Project> SandboxManager::get_project_by_name(std::string_view name) const {
  std::shared_lock lock(mu_);
  for (const auto& [id, p] : projects_) {
    if (p.status != ProjectStatus::kArchived && equal_fold(p.name, name)) return p;
  }
  return std::nullopt;
}

std::vector<Project> SandboxManager::list_projects() const {
  std::shared_lock lock(mu_);
  std::vector<Project> out;
  for (const auto& [id, p] : projects_) {
    if (p.status != ProjectStatus::kArchived) out.push_back(p);
  }
  return out;
}

// ---- development servers ----

std::string SandboxManager::preview_address(const Project& project, int64_t port) const {
  if (web_ui_port() > 0) return console_preview_path(project.id, project.preview_key);
  return dev_server_preview_url(port, project.preview_key);
}

std::optional<std::string> SandboxManager::preview_key(std::string_view project_id) const {
  std::shared_lock lock(mu_);
  auto it = projects_.find(std::string(project_id));
  if (it == projects_.end()) return std::nullopt;
  return it->second.preview_key;
}

Result<std::string> SandboxManager::start_dev_server(std::string_view project_id) {
  // Served from its canonical folder, which must lie inside the base folder; a link swapped in later
  // leads nowhere, since the server keeps serving the folder it resolved here.
  auto root = project_root(project_id);
  // kNotFound is held back because it has two meanings here: an unknown id or a folder that cannot
  // be resolved. The table decides below: an unknown id gets its own message, a project already
  // served still gets its address, and only then is the folder's error returned.
  if (!root && root.error().code() != Errc::kNotFound) return wrap("start dev server", root.error());
  std::string address;
  {
    // Held from the lookup in servers_ to the insertion, so two starts of one project at the same
    // time cannot both create a server; the second gets the first one's address.
    std::unique_lock lock(mu_);
    const std::string id(project_id);
    auto it = projects_.find(id);
    if (it == projects_.end()) return failf(Errc::kNotFound, "project {} not found", go_quote(project_id));
    if (auto s = servers_.find(id); s != servers_.end()) return preview_address(it->second, s->second->port());
    if (!root) return fail(root.error());
    const std::optional<int64_t> allocated = port_pool_.allocate(id);
    if (!allocated) {
      auto [min, max] = port_pool_.range();
      return failf(Errc::kGeneric, "no free port available in range {}-{}", min, max);
    }
    const int64_t port = *allocated;
    auto server = std::make_shared<DevServer>(id, *root, port, CallbackHandler{}, it->second.preview_key, clock_, log_);
    if (Status st = server->start(); !st) {
      // The server never reached servers_, so no later stop would give this port back.
      port_pool_.release(port);
      return wrap("start dev server", st.error());
    }
    servers_[id] = server;
    it->second.port = port;
    it->second.status = ProjectStatus::kServing;
    log_.info("dev server started", {{"project", id}, {"port", port}});
    address = preview_address(it->second, port);
  }
  save_registry();
  return address;
}

Status SandboxManager::stop_dev_server(std::string_view project_id) {
  const std::string id(project_id);
  std::shared_ptr<DevServer> server;
  {
    std::unique_lock lock(mu_);
    auto it = servers_.find(id);
    if (it == servers_.end()) return failf(Errc::kNotFound, "no dev server for project {}", go_quote(project_id));
    // Once the entry is out of the table, a second stop gets kNotFound, and this local pointer
    // keeps the server alive until it has stopped.
    server = std::move(it->second);
    servers_.erase(it);
    if (auto p = projects_.find(id); p != projects_.end()) {
      p->second.port = 0;
      p->second.status = ProjectStatus::kActive;
    }
  }
  // A failed stop is only logged: the tables are already cleared, so the port is still released
  // and the call succeeds.
  if (Status st = server->stop(); !st) log_.warn("error stopping dev server", {{"error", st.error()}});
  port_pool_.release_by_owner(id);
  save_registry();
  return ok();
}

void SandboxManager::stop_all_servers() {
  std::map<std::string, std::shared_ptr<DevServer>> servers;
  std::map<std::string, EphemeralPage> pages;
  {
    std::unique_lock lock(mu_);
    // Swapping both tables out under one lock leaves the manager empty at once; the slow stops and
    // removals then work on the local copies.
    servers.swap(servers_);
    pages.swap(pages_);
    for (const auto& [owner, server] : servers) {
      if (auto p = projects_.find(owner); p != projects_.end()) {
        p->second.port = 0;
        p->second.status = ProjectStatus::kActive;
      }
    }
  }
  {
    // Each stop waits up to its own bound; in parallel the whole shut-down takes one bound.
    std::vector<std::jthread> stoppers;
    for (const auto& [owner, server] : servers) {
      // Each thread holds its own shared pointer. The vector joins them at the end of the block,
      // so page folders and ports go only after every stop has returned.
      stoppers.emplace_back([server] { (void)server->stop(); });
    }
  }
  for (const auto& [owner, server] : servers) port_pool_.release_by_owner(owner);
  for (const auto& [id, page] : pages) {
    if (!page.dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(page.dir, ec);
    }
    port_pool_.release_by_owner(id);
  }
}

std::vector<DevServerInfo> SandboxManager::running_servers() const {
  const Time now = clock_.now();
  std::shared_lock lock(mu_);
  std::vector<DevServerInfo> out;
  for (const auto& [owner, server] : servers_) {
    DevServerInfo info;
    info.project_id = owner;
    info.port = server->port();
    // An instant page's server is no project: its own address.
    auto project = projects_.find(owner);
    info.url = project != projects_.end() ? preview_address(project->second, server->port()) : server->url();
    // Rounded to whole seconds, not cut: 59.7 s counts as 60.
    info.uptime = format_duration(std::chrono::round<std::chrono::seconds>(now - server->started_at()));
    out.push_back(std::move(info));
  }
  return out;
}

PortPoolInfo SandboxManager::port_pool_info() const {
  auto [min, max] = port_pool_.range();
  return PortPoolInfo{min, max, static_cast<int64_t>(port_pool_.snapshot().size())};
}

}  // namespace zuvo::sandbox
