// The backup group: ZIP archives of the agent's important data in <data>/backups (create, list,
// download, delete, restore). The archives themselves are made and restored by backup_archive;
// creations and restores are serialised here. A restore waits for the next start, which puts all
// of it in place: until then the listing and every restore's answer say so, and the console
// refuses changes to what the restore replaces (they would be lost at that start).
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "base/unicode_text.h"
#include "base/time_text.h"
#include "gateway/webui/internal/backup_archive.h"
#include "gateway/webui/internal/route_support.h"
#include "gateway/webui/internal/routes.h"
#include "memory/store/cognitive_store.h"
#include "memory/store/database_file.h"
#include "net/static_files.h"

namespace zuvo::gateway::webui {

namespace {

namespace fs = std::filesystem;

// Everything restored is put in place by the next start; the live files stay in use until then.
constexpr std::string_view kRestoreWaitingMessage =
    "Backup restored. It waits for a restart: the next start puts all of it in place (settings, models, skills "
    "and memory, as listed below). Until then, changes to settings, models and skills are refused, since the "
    "restore would replace them, and messages written meanwhile will be replaced by the backup's memory. "
    "Restart now to finish the restore.";
// The same for a restore that leaves the memory as it is (the backup holds none, or the memory
// lives in PostgreSQL): nothing written meanwhile is replaced.
constexpr std::string_view kRestoreWaitingKeepsMemoryMessage =
    "Backup restored. It waits for a restart: the next start puts all of it in place (as listed below). Until "
    "then, changes to settings, models and skills are refused, since the restore would replace them. The memory "
    "is not restored and stays as it is. Restart now to finish the restore.";
// The answer to a change while a restore waits.
constexpr std::string_view kChangeWaitsForRestart =
    "A backup restore is waiting for a restart, and this change would be replaced by it at the next start. "
    "Restart Zuvo to finish the restore, then make the change again.";
// The changes a waiting restore would undo: the settings, the model router's file, the skills and
// the genetic folder it replaces, and a brain import (which would stage another memory).
constexpr std::string_view kReplacedByRestore[] = {
    "/api/config",
    "/api/profile",
    "/api/onboarding",
    "/api/gateways/save",
    "/api/router/provider",
    "/api/router/routes",
    "/api/router/quotas",
    "/api/router/free-provider/enable",
    "/api/router/free-provider/disable",
    "/api/router/free-provider/key",
    "/api/skills/toggle",
    "/api/skills/delete",
    "/api/skills/create",
    "/api/skills/generate",
    "/api/skills/github/import",
    "/api/skills/github/import-repo",
    "/api/skills/tovalux/install",
    "/api/skills/translate",
    "/api/skills/upgrade",
    "/api/genetic/spawn",
    "/api/genetic/import",
    "/api/portable/import-brain",
};

// What a restore's answer adds to its message.
constexpr std::string_view kRestoredItemsText = " Restored: {}.";
constexpr std::string_view kNotRestoredText = " Not restored: {}.";
constexpr std::string_view kLocationsKeptText =
    " The location settings keep their current values (not taken from the backup): {}.";
// A backup made while the memory lives in PostgreSQL carries none of the tables the server keeps.
constexpr std::string_view kHistoryNotInBackup =
    "The memory's tables ({}) are not in this backup: the memory lives in PostgreSQL (back them up with the "
    "database server's own tools).";

struct BackupPlace {
  fs::path data_dir;
  fs::path db_path;     // the memory database the settings name
  bool memory_in_file = true;
  fs::path config_file;  // the settings file in use
  fs::path workspace_dir;  // sessions and scheduled tasks
  fs::path dir;  // <data>/backups
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();  // creations and restores, one at a time
};

bool backup_name_ok(std::string_view name) {
  return !name.empty() && name.find("..") == std::string_view::npos && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos;
}

net::Response backup_failure(std::string_view text) {
  Json j;
  j["ok"] = false;
  j["error"] = text;
  return net::Response::json(j);
}

net::Response backup_create(const BackupPlace& place, WebUIGateway& console, const net::Request& req) {
  std::lock_guard lock(*place.mu);
  auto made = create_backup_archive(req.ctx, place.data_dir, place.memory_in_file ? place.db_path : fs::path(), place.dir,
                                    console.clock().now(), console.logger(), place.workspace_dir);
  if (!made) {
    // The archive file itself could not be made: the plain error; anything else: a failed backup.
    if (made.error().text().starts_with("create zip")) return net::Response::error(500, made.error().text());
    return backup_failure(made.error().text());
  }
  Json j;
  j["ok"] = true;
  j["name"] = made->name;
  j["size"] = made->size;
  if (!place.memory_in_file) j["warnings"] = Json::array({fmt::format(kHistoryNotInBackup, memory::memory_tables_list())});
  return net::Response::json(j);
}

net::Response backup_list(const BackupPlace& place) {
  (void)make_dirs(place.dir);
  struct Info {
    std::string name;
    int64_t size;
    std::string created;
  };
  std::vector<Info> list;
  std::error_code ec;
  for (fs::directory_iterator it(place.dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code info_ec;
    const std::string name = it->path().filename().string();
    if (it->is_directory(info_ec) || !name.ends_with(".zip")) continue;
    struct stat st{};
    if (::stat(it->path().c_str(), &st) != 0) continue;
    const Time mtime{std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
    list.push_back({name, static_cast<int64_t>(st.st_size), format_time(mtime, "2006-01-02 15:04:05")});
  }
  std::sort(list.begin(), list.end(), [](const Info& a, const Info& b) { return a.created > b.created; });
  Json backups = Json::array();
  for (const auto& b : list) {
    Json one;
    one["name"] = b.name;
    one["size"] = b.size;
    one["created"] = b.created;
    backups.push_back(std::move(one));
  }
  Json j;
  j["backups"] = std::move(backups);
  if (restore_waits_for_restart(place.data_dir, place.memory_in_file ? place.db_path : fs::path())) {
    j["restore_waiting"] = true;
    j["restore_replaces_memory"] = place.memory_in_file && memory::staged_database_waits(place.db_path);
  }
  return net::Response::json(j);
}

// The request's {"name"} after the checks every named action shares; a response when refused.
std::variant<std::string, net::Response> backup_named(const net::Request& req) {
  auto body = body_object(req);
  std::string name;
  if (!body || !BodyReader(*body).text("name", name).ok() || name.empty()) {
    return net::Response::error(400, "name required");
  }
  if (!backup_name_ok(name)) return net::Response::error(400, "invalid name");
  return name;
}

net::Response backup_restore(const BackupPlace& place, WebUIGateway& console, const net::Request& req) {
  (void)make_dirs(place.dir);
  auto named = backup_named(req);
  if (auto* refused = std::get_if<net::Response>(&named)) return std::move(*refused);
  const std::string name = std::get<std::string>(named);
  const fs::path archive = place.dir / name;
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(archive, ec))) return net::Response::error(404, "backup not found");
  std::lock_guard lock(*place.mu);
  RestoreOptions options;
  options.db_path = place.db_path;
  options.memory_in_file = place.memory_in_file;
  options.config_file = place.config_file;
  options.workspace_dir = place.workspace_dir;
  auto restored = restore_backup_archive(req.ctx, archive, place.data_dir, place.dir, console.logger(), console.clock(), options);
  if (!restored) return backup_failure(restored.error().text());
  const bool replaces_memory = std::ranges::find(restored->items, "memory.db") != restored->items.end();
  std::string message(replaces_memory ? kRestoreWaitingMessage : kRestoreWaitingKeepsMemoryMessage);
  message += fmt::format(kRestoredItemsText, join(restored->items, ", "));
  if (!restored->not_restored.empty()) message += fmt::format(kNotRestoredText, join(restored->not_restored, "; "));
  if (!restored->kept_settings.empty()) message += fmt::format(kLocationsKeptText, join(restored->kept_settings, ", "));
  Json j;
  j["ok"] = true;
  j["restored"] = restored->restored;
  j["message"] = message;
  j["restored_items"] = json_string_list(restored->items, false);
  j["not_restored"] = json_string_list(restored->not_restored, false);
  j["kept_settings"] = json_string_list(restored->kept_settings, false);
  j["restore_waiting"] = true;
  j["restore_replaces_memory"] = replaces_memory;
  return net::Response::json(j);
}

net::Response backup_delete(const BackupPlace& place, WebUIGateway& console, const net::Request& req) {
  (void)make_dirs(place.dir);
  auto named = backup_named(req);
  if (auto* refused = std::get_if<net::Response>(&named)) return std::move(*refused);
  const std::string name = std::get<std::string>(named);
  std::error_code ec;
  if (!fs::remove(place.dir / name, ec)) {
    return net::Response::error(500, "delete failed: " + (ec ? ec.message() : std::string("no such file")));
  }
  console.logger().info("backup deleted", {{"name", name}});
  Json j;
  j["ok"] = true;
  return net::Response::json(j);
}

net::Response backup_download(const BackupPlace& place, const net::Request& req) {
  (void)make_dirs(place.dir);
  const std::string name = req.query_value("name");
  if (!backup_name_ok(name)) return net::Response::error(400, "invalid name");
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(place.dir / name, ec))) {
    return net::Response::error(404, "not found");
  }
  net::Response res = net::StaticFiles::from_folder(place.dir).serve(req, name);
  res.headers.set("Content-Type", "application/zip");
  res.headers.set("Content-Disposition", "attachment; filename=" + go_quote(name));
  return res;
}

}  // namespace

std::optional<net::Response> WebUIGateway::refused_while_restore_waits(std::string_view path, const net::Request& req) const {
  if (req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS") return std::nullopt;
  if (std::ranges::find(kReplacedByRestore, path) == std::end(kReplacedByRestore)) return std::nullopt;
  if (!restored_files_wait(options_.data_dir)) return std::nullopt;
  log_.warn("change refused: a backup restore waits for a restart", {{"path", path}});
  Json j;
  j["ok"] = false;
  j["error"] = kChangeWaitsForRestart;
  j["restore_waiting"] = true;
  return net::Response::json(j, 409);
}

void register_backup_routes(WebUIGateway& console, net::HttpServer& server) {
  auto place = std::make_shared<BackupPlace>();
  place->data_dir = console.options().data_dir;
  place->db_path = memory_database_of(console.options());
  place->memory_in_file = console.options().memory_in_file;
  place->config_file = console.options().config_file.empty() ? place->data_dir / "config.yaml" : console.options().config_file;
  place->workspace_dir = console.options().workspace_dir;
  place->dir = place->data_dir / "backups";
  WebUIGateway::RouteSpec get{.methods = {"GET"}, .method_error = "GET only", .cors = false};
  WebUIGateway::RouteSpec post{.methods = {"POST"}, .method_error = "POST only", .cors = false};
  console.add_api_route(server, "/api/backup/list", get, [place](net::Request&) { return backup_list(*place); });
  console.add_api_route(server, "/api/backup/create", post, [place, &console](net::Request& req) {
    return backup_create(*place, console, req);
  });
  console.add_api_route(server, "/api/backup/restore", post, [place, &console](net::Request& req) {
    return backup_restore(*place, console, req);
  });
  console.add_api_route(server, "/api/backup/delete", post, [place, &console](net::Request& req) {
    return backup_delete(*place, console, req);
  });
  console.add_api_route(server, "/api/backup/download", get, [place](net::Request& req) {
    return backup_download(*place, req);
  });
}

}  // namespace zuvo::gateway::webui
