// The registry side of the manager: loading, scanning the base folder, repairing and saving.
#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "sandbox/preview_access.h"
#include "sandbox/sandbox_manager.h"

namespace zuvo::sandbox {

namespace fs = std::filesystem;

namespace {

// A metadata file larger than this is not one of ours.
constexpr off_t kProjectMetaMaxBytes = 1 << 20;

// Lexically clean, without a trailing separator.
std::string registry_clean(const fs::path& p) {
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.ends_with('/')) s.pop_back();
  return s;
}

bool registry_exists(const fs::path& p) {
  std::error_code ec;
  return !p.empty() && fs::exists(p, ec);
}

// The names of the base folder's sub-folders (not links to folders) that can hold projects,
// in name order. Empty when the folder cannot be read.
std::vector<std::string> registry_project_folders(const fs::path& base) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with('_')) continue;
    std::error_code ec2;
    if (it->symlink_status(ec2).type() == fs::file_type::directory) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A project's metadata file as found in its folder.
struct RegistryMeta {
  enum class Kind { kMissing, kInvalid, kValid };
  Kind kind = Kind::kMissing;
  Project project;
  std::optional<Error> error;
};

// Only a regular file of reasonable size is read: the folder's contents are written by commands
// the agent runs, so the name may stand for a link or a device.
RegistryMeta registry_read_meta(const fs::path& file) {
  RegistryMeta m;
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return m;
    m.kind = RegistryMeta::Kind::kInvalid;
    m.error = file_error("stat", file, errno);
    return m;
  }
  m.kind = RegistryMeta::Kind::kInvalid;
  if (!S_ISREG(st.st_mode)) {
    m.error = Error("not a regular file");
    return m;
  }
  if (st.st_size > kProjectMetaMaxBytes) {
    m.error = Error("file too large");
    return m;
  }
  auto text = read_file(file);
  if (!text) {
    m.error = text.error();
    return m;
  }
  auto parsed = json_parse(*text);
  if (!parsed) {
    m.error = parsed.error();
    return m;
  }
  auto project = project_from_json(*parsed);
  if (!project) {
    m.error = project.error();
    return m;
  }
  if (project->id.empty()) {
    m.error = Error("project without an id");
    return m;
  }
  m.kind = RegistryMeta::Kind::kValid;
  m.project = std::move(*project);
  return m;
}

// Reads the registry text: the version 2 object, or the bare list of older versions.
Status registry_decode(std::string_view text, std::vector<Project>& out, bool& list_form) {
  auto parsed = json_parse(text);
  if (!parsed) return fail(parsed.error());
  const Json* items = nullptr;
  int64_t version = 0;
  if (parsed->is_object() && json_read(*parsed, "version", version) && version >= 2) {
    items = json_find(*parsed, "projects");
    list_form = false;
    if (items == nullptr || items->is_null()) return ok();
  } else if (parsed->is_array()) {
    items = &*parsed;
    list_form = true;
  } else {
    return fail("neither a version 2 registry object nor a list of projects");
  }
  if (!items->is_array()) return fail("projects: expected a list");
  for (const Json& item : *items) {
    auto p = project_from_json(item);
    if (!p) return fail(p.error());
    out.push_back(std::move(*p));
  }
  return ok();
}

}  // namespace

std::string SandboxManager::to_relative_path(const std::string& path) const {
  fs::path p(path);
  if (p.is_relative()) return path;
  std::string rel = fs::path(registry_clean(p)).lexically_relative(base_dir_).string();
  if (rel.empty() || rel.starts_with("..")) return path;
  return rel;
}

std::string SandboxManager::to_absolute_path(const std::string& path) const {
  fs::path p(path);
  if (p.is_relative()) return registry_clean(base_dir_ / p);
  if (registry_exists(p)) return path;
  // A base folder that was moved keeps its projects: look for the folder's name inside it.
  std::string last = fs::path(registry_clean(p)).filename().string();
  if (last.empty() || last == "." || last == "..") return path;
  fs::path rebased = base_dir_ / last;
  if (registry_exists(rebased)) return rebased.string();
  return path;
}

void SandboxManager::write_project_meta(const Project& project) const {
  Project copy = project;
  copy.path = to_relative_path(project.path);
  const fs::path file = fs::path(project.path) / kProjectMetaFile;
  // The registry file still names the project; a lost metadata file only costs a later rescan.
  if (Status st = write_file_atomic(file, json_dump_pretty(Json(copy)), 0640); !st) {
    log_.warn("failed to write project metadata", {{"path", file.string()}, {"error", st.error()}});
  }
}

void SandboxManager::load_registry() {
  std::vector<Project> loaded;
  bool list_form = false;
  bool decoded = false;
  const StateFileLoad load = registry_file_.load([&](std::string_view text) -> Status {
    decoded = true;
    Status st = registry_decode(text, loaded, list_form);
    if (!st) {
      loaded.clear();
      log_.warn("failed to parse registry", {{"error", st.error()}});
    }
    return st;
  });
  if (!load.present) {
    if (load.error && !decoded) log_.warn("failed to read registry", {{"error", *load.error}});
    // Without a usable registry the projects come back from the folders alone.
    scan_projects(decoded);
    validate_and_repair();
    return;
  }
  for (Project& p : loaded) {
    if (p.id.empty()) {
      log_.warn("dropped registry entry without an id", {{"project", json_dump(Json(p))}});
      continue;
    }
    if (p.status == ProjectStatus::kServing) {
      p.status = ProjectStatus::kActive;
      p.port = 0;
    }
    p.path = to_absolute_path(p.path);
    projects_[p.id] = std::move(p);
  }
  log_.info(list_form ? "sandbox registry loaded (v1→v2 migration)" : "sandbox registry loaded (v2)",
            {{"projects", projects_.size()}});
  scan_projects(true);
  validate_and_repair();
}

void SandboxManager::scan_projects(bool only_new) {
  for (const std::string& dir : registry_project_folders(base_dir_)) {
    const fs::path folder = base_dir_ / dir;
    RegistryMeta meta = registry_read_meta(folder / kProjectMetaFile);
    if (meta.kind == RegistryMeta::Kind::kInvalid) {
      log_.warn("invalid _sandbox.json", {{"dir", dir}, {"error", *meta.error}});
      continue;
    }
    if (meta.kind == RegistryMeta::Kind::kMissing) {
      // An orphan "<8-byte id>-<slug>" folder, e.g. one whose metadata file was lost.
      std::size_t dash = dir.find('-');
      if (dash != 8) continue;
      std::string id = dir.substr(0, dash);
      if (only_new && projects_.contains(id)) continue;
      Project p;
      p.id = id;
      p.name = replace_all(dir.substr(dash + 1), "-", " ");
      p.type = kProjectGeneric;
      p.path = folder.string();
      p.created_at = p.updated_at = clock_.now();
      p.status = ProjectStatus::kActive;
      write_project_meta(p);
      log_.info("recovered orphan project from directory", {{"id", p.id}, {"name", p.name}, {"dir", dir}});
      projects_[id] = std::move(p);
      continue;
    }
    Project& p = meta.project;
    if (only_new && projects_.contains(p.id)) continue;
    if (p.status == ProjectStatus::kServing) {
      p.status = ProjectStatus::kActive;
      p.port = 0;
    }
    p.path = folder.string();
    log_.info("discovered project on disk", {{"id", p.id}, {"name", p.name}, {"dir", dir}});
    projects_[p.id] = std::move(p);
  }
}

void SandboxManager::validate_and_repair() {
  bool changed = false;
  std::vector<std::string> stale;
  std::map<std::string, std::vector<std::string>> ids_by_name;
  for (auto& [id, p] : projects_) {
    if (!p.path.empty() && fs::path(p.path).is_relative()) {
      p.path = to_absolute_path(p.path);
      changed = true;
    }
    if (!registry_exists(p.path)) {
      std::string found;
      for (const std::string& dir : registry_project_folders(base_dir_)) {
        if (dir.starts_with(id)) {
          found = (base_dir_ / dir).string();
          break;
        }
      }
      if (found.empty()) {
        log_.warn("project directory missing, marking as stale", {{"id", id}, {"name", p.name}, {"path", p.path}});
        stale.push_back(id);
        continue;
      }
      log_.info("repaired project path", {{"id", id}, {"old_path", p.path}, {"new_path", found}});
      p.path = found;
      changed = true;
    }
    // Projects of older versions (and keys edited out of shape) get a new preview key.
    const bool new_key = !is_preview_key(p.preview_key);
    if (new_key) {
      p.preview_key = new_preview_key();
      changed = true;
    }
    std::error_code ec;
    if (fs::symlink_status(fs::path(p.path) / kProjectMetaFile, ec).type() == fs::file_type::not_found) {
      write_project_meta(p);
      log_.info("wrote missing _sandbox.json", {{"id", id}, {"name", p.name}});
      changed = true;
    } else if (new_key) {
      write_project_meta(p);
    }
    ids_by_name[to_lower(p.name)].push_back(id);
  }
  for (const std::string& id : stale) {
    // The record leaves the registry for good: keep it whole in the log.
    log_.warn("dropped stale project", {{"project", json_dump(Json(projects_[id]))}});
    projects_.erase(id);
    changed = true;
  }
  for (const auto& [name, ids] : ids_by_name) {
    if (ids.size() > 1) log_.warn("duplicate project name detected", {{"name", name}, {"ids", join(ids, ", ")}});
  }
  if (changed) {
    log_.info("registry validated and repaired",
              {{"active", projects_.size()}, {"stale_removed", stale.size()}});
  }
}

void SandboxManager::save_registry() {
  if (registry_file_.blocked()) {
    log_.warn("registry not saved: the unreadable registry could not be set aside");
    return;
  }
  registry_file_.mark_changed();
  (void)registry_file_.flush();  // a failure is logged by the writer and stays pending
}

std::string SandboxManager::registry_text() const {
  Json projects = Json::array();
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, p] : projects_) {
      Project copy = p;
      copy.path = to_relative_path(p.path);
      projects.push_back(Json(copy));
    }
  }
  Json registry = Json::object();
  registry["version"] = 2;
  registry["projects"] = std::move(projects);
  if (auto ports = port_pool_.snapshot(); !ports.empty()) {
    Json allocations = Json::object();
    for (const auto& [port, owner] : ports) allocations[std::to_string(port)] = owner;
    registry["port_allocations"] = std::move(allocations);
  }
  return json_dump_pretty(registry);
}

}  // namespace zuvo::sandbox
