/*
 * Wires the updater into the running program. The constructor builds one updater, shares it with
 * the console, sets its callbacks and only then starts the background checks and a thread that
 * waits for a restart request. That thread does not run the new program itself: it obtains its
 * path and cancels the root context. The destructor ends the thread before it stops the updater.
 */
#include "app/update_service.h"

#include <fmt/format.h>

#include "gateway/webui/web_ui_gateway.h"
#include "updater/data_backup.h"
#include "updater/self_restart.h"
#include "updater/updater.h"

namespace zuvo::app {

namespace {

// What the console announces of a release.
gateway::webui::UpdateInfo console_update(const updater::UpdateInfo& info) {
  return {.version = info.version,
          .channel = info.channel,
          .filesize = info.filesize,
          .release_notes = info.release_notes,
          .published_at = info.published_at};
}

// Shares ownership of the updater, so the console can keep asking it after the service is gone.
// The setting is read from the updater at each call, not copied here.
class ConsoleUpdaterView final : public gateway::webui::ConsoleUpdater {
 public:
  explicit ConsoleUpdaterView(std::shared_ptr<updater::Updater> u) : updater_(std::move(u)) {}
  bool auto_apply() override { return updater_->config().auto_apply; }

 private:
  std::shared_ptr<updater::Updater> updater_;
};

}  // namespace

int restore_missing_data(const std::filesystem::path& data_dir, const std::filesystem::path& db_path, const Env& env,
                         std::ostream& out) {
  const int restored = updater::data_integrity_check({.data_dir = data_dir, .db_path = db_path}, env);
  // Prints nothing when no file was restored; the count goes back to the caller either way.
  if (restored > 0) out << fmt::format("[startup] 🔧 Auto-restored {} data files from backup\n", restored);
  return restored;
}

UpdateService::UpdateService(const config::UpdateConfig& cfg, std::string version, const std::filesystem::path& data_dir,
                             const std::filesystem::path& db_path, const Env& env, std::ostream& out, gateway::webui::WebUIGateway* console,
                             const Context& root)
    : watcher_ctx_(root.with_cancel()) {
  updater::Updater::cleanup_old_binary();
  updater::UpdaterConfig settings{.soft_url = cfg.soft_url,
                                  .channel = cfg.channel,
                                  .auto_check = cfg.auto_check,
                                  .check_interval = cfg.check_interval,
                                  .auto_apply = cfg.auto_apply};
  updater_ = std::make_shared<updater::Updater>(std::move(settings), std::move(version), data_dir, env, out,
                                                updater::UpdaterOptions{.db_path = db_path, .memory_in_file = !db_path.empty()});
  // Both callbacks keep the raw console pointer, so the console must outlive the updater's use of
  // them. They are set before the checks start, so even the first update found is announced.
  if (console != nullptr) {
    console->set_updater(std::make_shared<ConsoleUpdaterView>(updater_));
    updater_->set_on_update_found([console](const updater::UpdateInfo& info) { console->broadcast_update(console_update(info)); });
    updater_->set_on_restart([console] { console->broadcast_restart(); });
  }
  updater_->start_background(root);

  // Captures copies of root and env but a reference to `out`, so the stream must outlive this
  // thread. It starts last because it uses updater_ and watcher_ctx_.
  watcher_ = std::jthread([this, root, env, &out] {
    if (!updater_->wait_restart(watcher_ctx_)) return;
    env.log.info("auto-restart triggered by silent upgrade");
    out << "\n🔄 静默升级完成，正在重启...\n" << std::flush;
    auto exe = updater::request_restart();
    // A failure leaves root uncancelled, so the program runs on in its present version.
    if (!exe) {
      env.log.error("self-restart failed", {{"error", exe.error()}});
      out << fmt::format("❌ 自动重启失败: {} (请手动重启)\n", exe.error().text()) << std::flush;
      return;
    }
    // The new program runs in this process once the run has stopped in order (the entry execs it).
    env.log.info("self-restart: launching new process", {{"path", exe->string()}});
    out << fmt::format("🔄 正在启动新进程: {}\n", exe->string());
    out.flush();
    // Contexts share their state, so cancelling this copy ends root for every holder. It comes
    // last so that the messages are flushed before the stop begins.
    root.cancel();
  });
}

UpdateService::~UpdateService() {
  // Without this cancel the join could wait for a restart request that never comes.
  watcher_ctx_.cancel();
  if (watcher_.joinable()) watcher_.join();
  updater_->stop();
}

}  // namespace zuvo::app
