/*
 * Checks for, downloads and installs a new program version, and backs up or restores the data
 * folder. The three actions start from command_data_places, which turns the settings into a data
 * folder and a database path; an empty path there means that the memory is not in a file, and the
 * code after it relies on that. Failures are printed on the normal output as part of the dialogue
 * and are also returned, so run_root_command reports them on the error stream too.
 */
#include "cli/update_command.h"

#include <cstdlib>

#include <fmt/format.h>

#include "app/data_folder_lock.h"
#include "base/context.h"
#include "base/env.h"
#include "base/file_copy.h"
#include "cli/internal/command_support.h"
#include "cli/root_command.h"
#include "base/unicode_text.h"
#include "config/config.h"
#include "config/location_settings.h"
#include "memory/store/cognitive_store.h"
#include "memory/store/postgres_store.h"
#include "net/http_client.h"
#include "platform/system_info.h"
#include "updater/data_backup.h"
#include "updater/updater.h"

namespace zuvo::cli {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSoftUrlVariable = "ZUVO_SOFT_URL";
// One limit shared by the check and the download, counted from the moment run_update creates the
// deadline.
constexpr auto kUpdateDeadline = std::chrono::seconds(60);
constexpr std::string_view kDatabaseLine = "   记忆数据库: {}\n";
constexpr std::string_view kRestoredLine = "   已恢复: {}\n";
constexpr std::string_view kLocationsKeptLine = "   位置设置保持当前值 (未从备份恢复): {}\n";
constexpr std::string_view kAddressKeptLine = "   ⚠️  {}\n";
// A backup made while the memory lives in PostgreSQL carries nothing of what the server keeps.
constexpr std::string_view kHistoryNotInBackupLine =
    "   ⚠️  记忆的表 ({}) 不在备份中: 记忆保存在 PostgreSQL (请用数据库服务器自己的工具备份)\n";
constexpr std::string_view kUpdateLong =
    "Check for new versions of ZUVOLANT from the SOFT distribution service\n"
    "and optionally download and apply the update.\n\n"
    "Examples:\n"
    "  zuvolant update           # Check + download + apply\n"
    "  zuvolant update --check   # Only check, don't download\n";

// The built-in settings of these commands; only the service address may come from the environment.
updater::UpdaterConfig command_settings(bool from_environment) {
  updater::UpdaterConfig cfg{.soft_url = "",
                             .channel = "stable",
                             .auto_check = true,
                             .check_interval = std::chrono::hours(6),
                             .auto_apply = false};
  // A variable that is set but empty counts as unset and leaves the built-in address in place.
  if (const char* url = std::getenv(kSoftUrlVariable); from_environment && url != nullptr && *url != '\0')
    cfg.soft_url = url;
  return cfg;
}

// The data folder and the memory database from the settings; the default data folder (and its
// memory.db) when they cannot be loaded.
updater::DataPlaces command_data_places(const CommandContext& ctx) {
  config::LoadConfigOptions options;
  options.explicit_path = ctx.global.config_path;
  options.out = &ctx.out;
  if (auto cfg = config::load_config(config::config_store(), options)) {
    // With the PostgreSQL store there is no database file, so db_path stays empty. run_update
    // derives memory_in_file from this, and run_backup uses it to decide whether to warn about the
    // tables.
    const bool in_file = cfg->memory.store_type != memory::kPostgresStoreType;
    return {.data_dir = cfg->zuvo.data_dir, .db_path = in_file ? fs::path(cfg->memory.db_path) : fs::path()};
  }
  // The load error is dropped here, so a config.yaml that cannot be read does not stop a restore
  // that could replace it.
  const fs::path data_dir = config::default_data_dir();
  return {.data_dir = data_dir, .db_path = data_dir / "memory.db"};
}

Status run_update(CommandContext& ctx) {
  std::ostream& out = ctx.out;
  const std::string& version = build_version();
  out << "\n🔍 ZUVOLANT — 检查更新\n";
  out << fmt::format("   当前版本: {}\n", version);
  out << fmt::format("   平台: {}/{}\n\n", updater::platform_word(), platform::arch_name());
  auto log = internal::command_logger(ctx.global.verbose);
  const Env env = ctx.env(*log);
  const updater::DataPlaces places = command_data_places(ctx);
  updater::Updater u(command_settings(true), version, places.data_dir, env, out,
                     updater::UpdaterOptions{.db_path = places.db_path, .memory_in_file = !places.db_path.empty()});
  const Context deadline = Context::background().with_timeout(kUpdateDeadline);

  auto info = u.check(deadline);
  if (!info) {
    out << fmt::format("❌ 检查更新失败: {}\n", info.error().text());
    return fail(info.error());
  }
  if (!info->has_update) {
    out << "✅ 当前已是最新版本！\n";
    return ok();
  }
  out << fmt::format("📦 发现新版本: v{}\n", info->version);
  out << fmt::format("   发布时间: {}\n", info->published_at);
  // 1048576 is 1024 * 1024, so 5242880 bytes are shown as 5.0 MB.
  out << fmt::format("   文件大小: {:.1f} MB\n", static_cast<double>(info->filesize) / 1048576.0);
  if (!info->release_notes.empty()) out << fmt::format("   更新说明: {}\n", info->release_notes);
  out << "\n";
  // Tested before the download, so --check wins even though apply is on by default.
  if (ctx.flag("check")) {
    out << "💡 运行 `zuvolant update` (不带 --check) 下载并安装更新\n";
    return ok();
  }
  out << "⬇️  正在下载...\n";
  auto staged = u.download(deadline, *info);
  if (!staged) {
    out << fmt::format("❌ 下载失败: {}\n", staged.error().text());
    return fail(staged.error());
  }
  out << fmt::format("✅ 下载完成: {}\n", staged->string());
  // apply defaults to true, so this branch is taken only with "--apply=false"; the downloaded file
  // then stays where it was staged.
  if (!ctx.flag("apply")) {
    out << "💡 文件已暂存，手动运行 `zuvolant update --apply` 安装\n";
    return ok();
  }
  out << "🔧 正在安装更新...\n";
  // Runs without the 60-second deadline, so time spent on the download cannot cut the installation
  // short. The sha256 comes from the same check result that the file was downloaded for.
  if (auto st = u.apply(Context::background(), *staged, info->sha256); !st) {
    out << fmt::format("❌ 安装失败: {}\n", st.error().text());
    return fail(st.error());
  }
  out << fmt::format("\n🎉 更新成功！v{} → v{}\n", version, info->version);
  out << "   请重启 ZUVOLANT 使新版本生效\n\n";
  return ok();
}

Status run_backup(CommandContext& ctx) {
  std::ostream& out = ctx.out;
  out << "\n💾 ZUVOLANT — 备份数据\n\n";
  auto log = internal::command_logger(ctx.global.verbose);
  const updater::DataPlaces places = command_data_places(ctx);
  out << fmt::format("   数据目录: {}\n", places.data_dir.string());
  if (!places.db_path.empty()) out << fmt::format(kDatabaseLine, places.db_path.string());
  auto backup = updater::backup_data(Context::background(), places, ctx.env(*log));
  if (!backup) {
    out << fmt::format("❌ 备份失败: {}\n", backup.error().text());
    return fail(backup.error());
  }
  out << "\n✅ 备份完成！\n\n";
  out << fmt::format("   备份路径: {}\n", backup->string());
  if (places.db_path.empty()) out << fmt::format(kHistoryNotInBackupLine, memory::memory_tables_list());
  out << "\n";
  return ok();
}

Status run_restore(CommandContext& ctx) {
  std::ostream& out = ctx.out;
  out << "\n♻️  ZUVOLANT — 恢复数据\n\n";
  auto log = internal::command_logger(ctx.global.verbose);
  const updater::DataPlaces places = command_data_places(ctx);
  const fs::path& data_dir = places.data_dir;
  // A folder given as an argument is used as it is; otherwise the newest backup under the data
  // folder's "backups" is looked up. Both failures of that lookup return before the lock is
  // requested.
  fs::path source;
  if (!ctx.args.empty()) {
    source = ctx.args[0];
  } else {
    const fs::path backups = data_dir / "backups";
    if (!is_plain_folder(backups)) {
      out << fmt::format("❌ 找不到备份目录: {}\n", backups.string());
      return failf(Errc::kNotFound, "read backups dir: {}: no such folder", backups.string());
    }
    source = updater::find_latest_backup(backups);
    if (source.empty()) {
      out << "❌ 没有找到可用的备份\n";
      return failf(Errc::kNotFound, "no backups found in {}", backups.string());
    }
  }
  out << fmt::format("   数据目录: {}\n", data_dir.string());
  if (!places.db_path.empty()) out << fmt::format(kDatabaseLine, places.db_path.string());
  out << fmt::format("   备份来源: {}\n\n", source.string());
  std::error_code ec;
  // Only a definite "not there" is reported as missing. If the test itself fails, ec is set and
  // the run goes on, leaving it to restore_data to report what it finds.
  if (!fs::exists(source, ec) && !ec) {
    out << fmt::format("❌ 备份路径不存在: {}\n", source.string());
    return failf(Errc::kNotFound, "backup path does not exist: {}", source.string());
  }
  out << "🔧 正在恢复...\n";
  // A program running on the data folder would write its own files over the restored ones: the
  // restore holds the folder's lock, so none runs meanwhile and none starts before it ends.
  auto lock = app::lock_data_folder(data_dir);
  // The refusal comes before restore_data is called, which is what makes "nothing was written"
  // true. `lock` has to stay alive until the function ends, so it must not be moved into a
  // narrower scope.
  if (!lock) {
    const Error refused = Error::wrap("restore refused, nothing was written", lock.error());
    out << fmt::format("❌ 恢复失败: {}\n", refused.text());
    return fail(refused);
  }
  // Names the config file that the settings came from, which --config may have placed outside the
  // data folder. It is read after command_data_places, which loads the settings through the same
  // store.
  fs::path settings_file = config::config_store().file_used();
  if (settings_file.empty()) settings_file = data_dir / "config.yaml";
  auto restored = updater::restore_data(Context::background(), source, places, settings_file, ctx.env(*log));
  if (!restored) {
    out << fmt::format("❌ 恢复失败: {}\n", restored.error().text());
    return fail(restored.error());
  }
  out << "\n✅ 数据恢复完成！\n\n";
  out << "   请重启 ZUVOLANT 使恢复的数据生效\n\n";
  // What came back, and the location settings a restored config.yaml did not take from the backup.
  out << fmt::format(kRestoredLine, join(restored->restored, ", "));
  // The note about kept location settings makes sense only when config.yaml was among the restored
  // items.
  if (std::ranges::find(restored->restored, "config.yaml") != restored->restored.end())
    out << fmt::format(kLocationsKeptLine,
                       join(std::vector<std::string>(config::kLocationSettings.begin(), config::kLocationSettings.end()), ", "));
  for (const config::VariableAddressKept& address : restored->kept_addresses) {
    out << fmt::format(kAddressKeptLine, fmt::format(config::kVariableAddressKeptText, address.setting, address.variable));
  }
  out << "\n";
  return ok();
}

}  // namespace

CommandSpec make_update_command() {
  CommandSpec backup;
  backup.use = "backup";
  backup.short_help = "Backup critical data (memory, config, skills)";
  backup.run = run_backup;

  CommandSpec restore;
  restore.use = "restore [backup-dir]";
  restore.short_help = "Restore data from a backup";
  restore.args = ArgRule::at_most(1);
  restore.run = run_restore;

  CommandSpec update;
  update.use = "update";
  // root_commands calls this factory on every program start, whichever command is chosen, so the
  // work here should stay small. The address is read now because the help text names its host.
  const auto cfg = command_settings(true);
  const std::string host = net::url_host(cfg.soft_url);
  // Falls back to a general phrase when the address yields no host, so the sentence is never left
  // without an ending.
  update.short_help = "Check and apply updates from " + (host.empty() ? std::string("the update service") : host);
  update.long_help = std::string(kUpdateLong);
  // These fallbacks are the values ctx.flag returns when the user gives neither flag: a plain
  // "update" checks, downloads and installs.
  update.flags = {{.name = "check", .shorthand = 0, .help = "only check for updates, don't download", .fallback = false},
                  {.name = "apply", .shorthand = 0, .help = "apply update after download (default true)", .fallback = true}};
  update.run = run_update;
  // update has an action as well as subcommands: "update backup" selects the child, while "update"
  // alone runs run_update.
  update.subcommands = {std::move(backup), std::move(restore)};
  return update;
}

}  // namespace zuvo::cli
