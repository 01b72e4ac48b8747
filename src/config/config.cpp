#include "config/config.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "config/secret_mask.h"

namespace zuvo::config {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kEnvPrefix = kSettingsEnvPrefix;
constexpr std::string_view kFileName = "config";
// Extensions tried, in order, for the file named "config" in each searched folder.
constexpr std::string_view kSearchExtensions[] = {"json",   "toml", "yaml",  "yml",    "properties", "props",
                                                  "prop",   "hcl",  "tfvars", "dotenv", "env",        "ini"};

// A path without "." and ".." steps and without a trailing separator.
fs::path config_clean_path(const fs::path& p) {
  if (p.empty()) return p;
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? fs::path(".") : fs::path(s);
}

fs::path config_join(const fs::path& a, std::string_view b) { return config_clean_path(a / b); }

bool config_is_file(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !fs::is_directory(p, ec);
}

std::optional<fs::path> search_config_file(const std::vector<fs::path>& folders) {
  for (const auto& folder : folders) {
    for (std::string_view ext : kSearchExtensions) {
      fs::path candidate = folder / fmt::format("{}.{}", kFileName, ext);
      if (config_is_file(candidate)) return candidate;
    }
    fs::path plain = folder / kFileName;
    if (config_is_file(plain)) return plain;
  }
  return std::nullopt;
}

fs::path data_dir_under_home(const std::optional<fs::path>& home) {
  if (home && !home->empty()) return *home / ".zuvolant";
  return ".zuvolant";
}

std::optional<fs::path> process_home_dir() {
  const char* h = std::getenv("HOME");
  if (h == nullptr || *h == '\0') return std::nullopt;
  return fs::path(h);
}

}  // namespace

ConfigStore& config_store() {
  static ConfigStore store;
  return store;
}

fs::path default_data_dir() { return data_dir_under_home(process_home_dir()); }

// The memory in PostgreSQL: the server's address, its password masked.
constexpr std::string_view kPostgresMemoryFormat = "PostgreSQL {}";

std::string memory_in_use(const MemoryConfig& memory) {
  if (memory.store_type != kPostgresStoreType) return memory.db_path;
  return fmt::format(kPostgresMemoryFormat, mask_url_password(memory.postgres_url));
}

Result<AppConfig> load_config(ConfigStore& store, const LoadConfigOptions& options) {
  std::ostream& out = options.out != nullptr ? *options.out : std::cout;
  fs::path cwd;
  if (options.cwd) {
    cwd = *options.cwd;
  } else {
    std::error_code ec;
    cwd = fs::current_path(ec);
  }
  const fs::path default_dir = data_dir_under_home(options.home ? options.home : process_home_dir());

  // 1. Defaults.
  store.reset();
  register_config_keys(store);
  out << "[config] loading configuration...\n";

  // 3. Which file.
  std::optional<fs::path> file;
  ConfigFormat format = ConfigFormat::kYaml;
  bool searched = options.explicit_path.empty();
  if (!searched) {
    file = fs::path(options.explicit_path);
    out << fmt::format("[config] explicit config file: {}\n", options.explicit_path);
  } else {
    file = search_config_file({cwd, default_dir});
    out << fmt::format("[config] search paths: [{}, {}]\n", cwd.string(), default_dir.string());
  }

  // 4. The environment layer.
  store.set_env_prefix(std::string(kEnvPrefix));

  // 5. Read the file.
  if (!file) {
    out << "[config] no config file found, using defaults + env vars\n";
  } else {
    if (!searched) {
      auto f = config_format_for_read(*file);
      if (!f) return wrap("read config", f.error());
      format = *f;
    }
    if (auto st = store.read_file(*file, format); !st) return wrap("read config", st.error());
    out << fmt::format("[config] loaded config file: {}\n", file->string());
  }

  // 6. Decode.
  auto decoded = decode_app_config(store);
  if (!decoded) return wrap("unmarshal config", decoded.error());
  AppConfig cfg = std::move(*decoded);

  // 7. The data folder.
  if (cfg.zuvo.data_dir.empty()) {
    if (file) {
      fs::path dir = config_clean_path(file->parent_path());
      if (dir.empty()) dir = ".";
      cfg.zuvo.data_dir = dir.string();
      out << fmt::format("[config] data_dir auto → config file dir: {}\n", cfg.zuvo.data_dir);
    } else {
      cfg.zuvo.data_dir = default_dir.string();
      out << fmt::format("[config] data_dir auto → default: {}\n", cfg.zuvo.data_dir);
    }
  }
  if (fs::path dir(cfg.zuvo.data_dir); !dir.is_absolute() && !cwd.empty())
    cfg.zuvo.data_dir = config_clean_path(cwd / dir).string();

  // 8-10. Derived paths (a relative value from the settings stays relative).
  const fs::path data_dir = cfg.zuvo.data_dir;
  if (cfg.memory.db_path.empty()) cfg.memory.db_path = config_join(data_dir, "memory.db").string();
  if (cfg.zuvo.workspace_dir.empty()) cfg.zuvo.workspace_dir = config_join(data_dir, "workspace").string();
  if (cfg.sandbox.base_dir.empty()) cfg.sandbox.base_dir = config_join(cfg.zuvo.workspace_dir, "projects").string();

  // 11. The sandbox port range.
  if (cfg.sandbox.port_min <= 0) cfg.sandbox.port_min = 24100;
  if (cfg.sandbox.port_min >= cfg.sandbox.port_max) cfg.sandbox.port_max = std::min<int64_t>(cfg.sandbox.port_min + 100, 65535);

  // 12. Trace.
  out << fmt::format("[config] data_dir:      {}\n", cfg.zuvo.data_dir);
  out << fmt::format("[config] workspace_dir: {}\n", cfg.zuvo.workspace_dir);
  out << fmt::format("[config] memory_db:     {}\n", memory_in_use(cfg.memory));
  out << fmt::format("[config] webui_port:    {}\n", cfg.gateway.webui.port);
  out << fmt::format("[config] webui_host:    {}\n", cfg.gateway.webui.host);
  out << fmt::format("[config] webui_enabled: {}\n", cfg.gateway.webui.enabled);

  // 13. Folders.
  if (!options.make_folders) return cfg;
  if (auto st = init_data_dirs(cfg, out); !st) return wrap("init data dirs", st.error());
  return cfg;
}

Result<AppConfig> load_config(const std::string& explicit_path) {
  LoadConfigOptions options;
  options.explicit_path = explicit_path;
  return load_config(config_store(), options);
}

Status init_data_dirs(const AppConfig& cfg, std::ostream& out) {
  const fs::path data = cfg.zuvo.data_dir;
  const fs::path workspace = cfg.zuvo.workspace_dir;
  const fs::path folders[] = {
      data,
      workspace,
      config_join(workspace, "sessions"),
      config_join(workspace, "cron"),
      config_join(workspace, "projects"),
      config_join(workspace, "screenshots"),
      config_join(data, "skills"),
      config_join(data, "uploads"),
      config_join(data, "genetic"),
      config_join(data, "logs"),
  };
  out << fmt::format("[dirs] creating {} data directories...\n", std::size(folders));
  for (const auto& dir : folders) {
    std::error_code ec;
    const bool existed = fs::exists(dir, ec);
    if (auto st = make_dirs(dir, 0750); !st) {
      out << fmt::format("[dirs] FAIL: {} — {}\n", dir.string(), st.error().text());
      return wrap(fmt::format("create {}", dir.string()), st.error());
    }
    if (existed) {
      out << fmt::format("[dirs]   ✓ {} (exists)\n", dir.string());
    } else {
      out << fmt::format("[dirs]   + {} (created)\n", dir.string());
    }
  }
  return ok();
}

namespace {

enum class SettingsWrite : unsigned char {
  kMergeCurrent,    // the file's current keys stay, with the store's set values on top
  kReplaceKeepCopy  // the store's keys alone; the earlier file is kept as a dated copy
};

// Where a write to `path` lands: the end of the links standing at its name, followed even when
// the last leads to nothing yet (the owner's link stays and the file is made where it points).
fs::path config_link_destination(fs::path path) {
  constexpr int kMaxLinks = 40;
  std::error_code ec;
  for (int i = 0; i < kMaxLinks && fs::is_symlink(fs::symlink_status(path, ec)); ++i) {
    const fs::path next = fs::read_symlink(path, ec);
    if (ec) break;
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return path.lexically_normal();
}

// Writes the settings file; gives the copy of the earlier file it kept (kReplaceKeepCopy), if any.
Result<std::optional<fs::path>> write_settings(ConfigStore& store, fs::path target, SettingsWrite how, Time now) {
  // Replace the file a link points to, not the link (one that leads to nothing yet included).
  std::error_code ec;
  target = config_link_destination(std::move(target));
  // Another process may be changing the same file: the read-change-write runs under the lock.
  auto lock = lock_file(target.string() + ".lock", std::chrono::seconds(10));
  if (!lock) return fail(lock.error());
  std::optional<std::string> current;
  if (fs::exists(target, ec)) {
    auto read = read_regular_file(target, kConfigMaxFileBytes);
    if (!read) return fail(read.error());
    current = std::move(*read);
  }
  // A merge lays only what was set since the last save over the file as it now stands (a file
  // removed by hand stands empty): what the owner wrote there meanwhile stays.
  std::map<std::string, std::uint64_t> laid;
  Result<std::string> text = std::string();
  if (how == SettingsWrite::kMergeCurrent) {
    if (auto st = store.read_text(current.value_or(std::string()), config_format_for_write(target)); !st)
      return wrap(fmt::format("read {} again", target.string()), st.error());
    auto image = store.render_unsaved(config_format_for_write(target));
    if (!image) return fail(image.error());
    text = std::move(image->text);
    laid = std::move(image->laid);
  } else {
    text = store.render(config_format_for_write(target));
  }
  if (!text) return fail(text.error());
  std::optional<fs::path> kept;
  if (current && how == SettingsWrite::kReplaceKeepCopy) {
    // The copy is written before the new file replaces the old one in one step: whatever fails,
    // a complete settings file is in place. Each replacement keeps a copy of its own, so a later
    // one never writes over what an earlier one kept.
    auto copy = keep_dated_copy(target, *current, "bak", now, 0600);
    if (!copy) return fail(copy.error());
    kept = std::move(*copy);
  }
  if (auto st = write_file_atomic(target, *text, 0600); !st) {
    // The earlier file is still in place: a copy of it would be one nobody is told of.
    if (kept) fs::remove(*kept, ec);
    return fail(st.error());
  }
  store.mark_saved(laid);
  return kept;
}

}  // namespace

Status save_config(ConfigStore& store, const fs::path& folder) {
  fs::path target = store.file_used();
  if (target.empty()) target = folder / "config.yaml";
  auto written = write_settings(store, std::move(target), SettingsWrite::kMergeCurrent, Time{});
  if (!written) return fail(written.error());
  return ok();
}

Result<std::optional<fs::path>> replace_config(ConfigStore& store, const fs::path& folder, Time now) {
  return write_settings(store, folder / "config.yaml", SettingsWrite::kReplaceKeepCopy, now);
}

Status save_config(const fs::path& folder) { return save_config(config_store(), folder); }

Status reread_settings(ConfigStore& store) {
  if (store.file_used().empty()) return ok();
  const fs::path path = config_link_destination(store.file_used());
  std::error_code ec;
  std::string text;
  if (fs::exists(path, ec)) {
    auto read = read_regular_file(path, kConfigMaxFileBytes);
    if (!read) return fail(read.error());
    text = std::move(*read);
  }
  if (Status st = store.read_text(text, config_format_for_write(path)); !st) return st;
  store.drop_saved_sets();
  return ok();
}

std::optional<fs::path> settings_file_for_start(const fs::path& cwd) {
  return search_config_file({cwd, default_data_dir()});
}

}  // namespace zuvo::config
