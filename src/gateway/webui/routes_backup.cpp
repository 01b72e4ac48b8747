// The backup group: ZIP archives of the agent's important data in <data>/backups (create, list,
// download, delete, restore).
//
// Archives are written to a ".partial" file (mode 0600) and renamed when whole, so only complete
// archives are listed, downloaded or counted when pruning; creations are serialised and names made
// unique. The memory database goes in through SQLite's online backup, never as a live file copy. A
// restore writes only below the data folder (absolute names, "..", drive letters, backslashes and
// links are skipped) and stages the database for the next start instead of replacing it under the
// open store.
#include <zip.h>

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
#include "base/time_text.h"
#include "gateway/webui/internal/route_support.h"
#include "gateway/webui/internal/routes.h"
#include "memory/store/database_file.h"
#include "net/static_files.h"

namespace zuvo::gateway::webui {

namespace {

namespace fs = std::filesystem;

constexpr int kBackupKeep = 10;
constexpr std::string_view kPartialSuffix = ".partial";
constexpr std::string_view kRestoredMessage =
    "Backup restored successfully. Restart recommended for config changes to take effect.";
// One restored entry at most; a larger one is skipped (an archive must not fill the disk).
constexpr zip_uint64_t kRestoreEntryMax = zip_uint64_t{4} << 30;
constexpr std::string_view kDataFiles[] = {"config.yaml", "memory.db", "llm_router.json"};
constexpr std::string_view kDataFolders[] = {"skills", "genetic", "workspace/sessions", "workspace/cron"};

struct ZipCloser {
  void operator()(zip_t* z) const {
    if (z != nullptr) zip_discard(z);
  }
};
using ZipHandle = std::unique_ptr<zip_t, ZipCloser>;

struct BackupPlace {
  fs::path data_dir;
  fs::path dir;  // <data>/backups
  std::shared_ptr<std::mutex> create_mu = std::make_shared<std::mutex>();
};

bool backup_name_ok(std::string_view name) {
  return !name.empty() && name.find("..") == std::string_view::npos && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos;
}

// Regular files below `folder`, depth first in lexical order; links are neither followed nor taken.
void backup_walk(const fs::path& folder, std::vector<fs::path>& out) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    entries.push_back(*it);
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path() < b.path(); });
  for (const auto& e : entries) {
    std::error_code st_ec;
    const auto st = e.symlink_status(st_ec);
    if (st_ec) continue;
    if (fs::is_directory(st)) {
      backup_walk(e.path(), out);
    } else if (fs::is_regular_file(st)) {
      out.push_back(e.path());
    }
  }
}

Status backup_add_file(zip_t* z, const fs::path& file, const std::string& name) {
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

// A name of the form zuvolant-backup-YYYYMMDD-HHMMSS.zip that no archive has yet.
std::string backup_unique_name(const fs::path& dir, Time now) {
  const std::string stem = "zuvolant-backup-" + format_time(now, "20060102-150405");
  std::string name = stem + ".zip";
  for (int n = 2; fs::exists(dir / name) || fs::exists(dir / (name + std::string(kPartialSuffix))); ++n) {
    name = fmt::format("{}-{}.zip", stem, n);
  }
  return name;
}

void backup_prune(const BackupPlace& place, Logger& log) {
  std::error_code ec;
  std::vector<std::pair<fs::file_time_type, fs::path>> zips;
  for (fs::directory_iterator it(place.dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code info_ec;
    if (it->is_directory(info_ec) || !it->path().filename().string().ends_with(".zip")) continue;
    const auto t = it->last_write_time(info_ec);
    if (!info_ec) zips.emplace_back(t, it->path());
  }
  if (ec || zips.size() <= static_cast<std::size_t>(kBackupKeep)) return;
  std::sort(zips.begin(), zips.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = kBackupKeep; i < zips.size(); ++i) {
    std::error_code rm_ec;
    if (fs::remove(zips[i].second, rm_ec)) {
      log.info("auto-pruned old backup", {{"name", zips[i].second.filename().string()}});
    }
  }
}

net::Response backup_create(const BackupPlace& place, WebUIGateway& console, const net::Request& req) {
  std::lock_guard lock(*place.create_mu);
  (void)make_dirs(place.dir);
  const std::string name = backup_unique_name(place.dir, console.clock().now());
  const fs::path partial = place.dir / (name + std::string(kPartialSuffix));
  const fs::path snapshot = place.dir / (name + ".memory.db");
  auto cleanup = [&] {
    std::error_code ec;
    fs::remove(partial, ec);
    fs::remove(snapshot, ec);
  };
  int err = 0;
  ZipHandle z(zip_open(partial.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err));
  if (!z) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    const std::string text = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return net::Response::error(500, "create zip: " + text);
  }
  for (std::string_view file : kDataFiles) {
    fs::path source = place.data_dir / file;
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(source, ec))) continue;
    if (file == "memory.db") {
      // A consistent copy while the agent keeps writing.
      if (auto st = memory::snapshot_database(req.ctx, source, snapshot); !st) {
        console.logger().warn("backup: memory database left out", {{"error", st.error().text()}});
        continue;
      }
      source = snapshot;
    }
    if (auto st = backup_add_file(z.get(), source, std::string(file)); !st) {
      console.logger().warn("backup: file left out", {{"error", st.error().text()}});
    }
  }
  for (std::string_view folder : kDataFolders) {
    std::vector<fs::path> files;
    backup_walk(place.data_dir / folder, files);
    for (const auto& f : files) {
      const std::string rel = fs::relative(f, place.data_dir).generic_string();
      if (auto st = backup_add_file(z.get(), f, rel); !st) {
        console.logger().warn("backup: file left out", {{"error", st.error().text()}});
      }
    }
  }
  if (zip_close(z.get()) != 0) {
    const std::string text = zip_strerror(z.get());
    cleanup();
    return net::Response::error(500, "create zip: " + text);
  }
  (void)z.release();
  std::error_code ec;
  fs::remove(snapshot, ec);
  (void)::chmod(partial.c_str(), 0600);
  fs::rename(partial, place.dir / name, ec);
  if (ec) {
    cleanup();
    return net::Response::error(500, "create zip: " + ec.message());
  }
  const auto size = fs::file_size(place.dir / name, ec);
  const int64_t bytes = ec ? 0 : static_cast<int64_t>(size);
  console.logger().info("backup created", {{"name", name}, {"size", bytes}});
  backup_prune(place, console.logger());
  Json j;
  j["ok"] = true;
  j["name"] = name;
  j["size"] = bytes;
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

// True when the archive entry may be written: a relative name below the data folder, no "..",
// no backslash, no drive letter, not a folder, not a link.
bool backup_entry_ok(zip_t* z, zip_uint64_t idx, std::string_view name) {
  if (name.empty() || name.front() == '/' || name.back() == '/' || name.find("..") != std::string_view::npos ||
      name.find('\\') != std::string_view::npos || (name.size() >= 2 && name[1] == ':')) {
    return false;
  }
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(z, idx, 0, &opsys, &attributes) == 0 && opsys == ZIP_OPSYS_UNIX) {
    const mode_t mode = attributes >> 16;
    if (S_ISLNK(mode) || (mode != 0 && !S_ISREG(mode))) return false;
  }
  return true;
}

// Reads one entry whole (it is capped by size).
Result<std::string> backup_read_entry(zip_t* z, zip_uint64_t idx) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(z, idx, 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) return fail("unreadable entry");
  if (st.size > kRestoreEntryMax) return fail("entry too large");
  zip_file_t* f = zip_fopen_index(z, idx, 0);
  if (f == nullptr) return fail(zip_strerror(z));
  std::string data(static_cast<std::size_t>(st.size), '\0');
  const zip_int64_t n = data.empty() ? 0 : zip_fread(f, data.data(), data.size());
  zip_fclose(f);
  if (n < 0 || static_cast<zip_uint64_t>(n) != st.size) return fail("short read");
  return data;
}

// True when `target` (not yet canonical) stays inside `root` after resolving the links of the
// folders that exist on its way.
bool backup_inside(const fs::path& root, const fs::path& target) {
  std::error_code ec;
  const fs::path r = fs::weakly_canonical(root, ec);
  if (ec) return false;
  const fs::path t = fs::weakly_canonical(target, ec);
  if (ec) return false;
  const std::string rs = r.string();
  const std::string ts = t.string();
  return ts.size() > rs.size() && ts.starts_with(rs) && ts[rs.size()] == '/';
}

net::Response backup_restore(const BackupPlace& place, WebUIGateway& console, const net::Request& req) {
  auto named = backup_named(req);
  if (auto* refused = std::get_if<net::Response>(&named)) return std::move(*refused);
  const std::string name = std::get<std::string>(named);
  const fs::path archive = place.dir / name;
  std::error_code ec;
  if (!fs::is_regular_file(archive, ec)) return net::Response::error(404, "backup not found");
  auto answer_error = [](std::string_view text) {
    Json j;
    j["ok"] = false;
    j["error"] = text;
    return net::Response::json(j);
  };
  int err = 0;
  ZipHandle z(zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err));
  if (!z) return answer_error("Invalid or corrupted backup file");
  if (zip_name_locate(z.get(), "config.yaml", 0) < 0) return answer_error("Invalid backup: missing config.yaml");

  int64_t restored = 0;
  const zip_int64_t count = zip_get_num_entries(z.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto idx = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(z.get(), idx, ZIP_FL_ENC_GUESS);
    if (raw == nullptr || !backup_entry_ok(z.get(), idx, raw)) continue;
    const std::string entry = raw;
    const fs::path target = place.data_dir / fs::path(entry).lexically_normal();
    if (!backup_inside(place.data_dir, target)) continue;
    auto data = backup_read_entry(z.get(), idx);
    if (!data) continue;
    if (entry == "memory.db") {
      // The open store keeps its file: the database is staged and put in place at the next start.
      const fs::path tmp = place.dir / (name + ".restore.db");
      if (!write_file(tmp, *data, 0600)) continue;
      auto st = memory::stage_database(req.ctx, target, tmp);
      fs::remove(tmp, ec);
      if (!st) {
        console.logger().warn("backup restore: database not staged", {{"error", st.error().text()}});
        continue;
      }
      ++restored;
      continue;
    }
    if (!make_dirs(target.parent_path())) continue;
    if (!write_file_atomic(target, *data, 0600)) continue;
    ++restored;
  }
  console.logger().info("backup restored", {{"name", name}, {"files_restored", restored}});
  Json j;
  j["ok"] = true;
  j["restored"] = restored;
  j["message"] = kRestoredMessage;
  return net::Response::json(j);
}

net::Response backup_delete(const BackupPlace& place, WebUIGateway& console, const net::Request& req) {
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
  const std::string name = req.query_value("name");
  if (!backup_name_ok(name)) return net::Response::error(400, "invalid name");
  std::error_code ec;
  if (!name.ends_with(".zip") || !fs::is_regular_file(fs::symlink_status(place.dir / name, ec))) {
    return net::Response::error(404, "not found");
  }
  net::Response res = net::StaticFiles::from_folder(place.dir).serve(req, name);
  res.headers.set("Content-Type", "application/zip");
  res.headers.set("Content-Disposition", "attachment; filename=" + go_quote(name));
  return res;
}

}  // namespace

void register_backup_routes(WebUIGateway& console, net::HttpServer& server) {
  auto place = std::make_shared<BackupPlace>();
  place->data_dir = console.options().data_dir;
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
