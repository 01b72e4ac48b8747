// The running program's side of updates: the start-up data check, the updater with its background
// checker, and the restart watcher that turns a restart request into an orderly stop followed by
// executing the new program (the entry does the exec once the command has returned).
//
// Built after the gateways and before the run; destroyed when the run has ended (stops the
// checker and the watcher, bounded). The console, when given, announces found updates and the
// restart on every open page.
#pragma once

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/env.h"
#include "config/app_config.h"

namespace zuvo::gateway::webui {
class WebUIGateway;
}
namespace zuvo::updater {
class Updater;
}

namespace zuvo::app {

// Copies missing essential data files back from the newest pre-update backup, and says so. The
// memory database is the one at `db_path`; empty (the memory lives in PostgreSQL) leaves it out.
int restore_missing_data(const std::filesystem::path& data_dir, const std::filesystem::path& db_path, const Env& env,
                         std::ostream& out);

class UpdateService {
 public:
  // Removes the executable an earlier install left as "<exe>.old", builds the updater from the
  // `update` settings, hooks it to the console, starts its checker on `root` and the restart
  // watcher, which cancels `root` once a restart is ready.
  // `db_path` is the memory database its pre-update backups copy (empty: the memory lives in PostgreSQL).
  UpdateService(const config::UpdateConfig& cfg, std::string version, const std::filesystem::path& data_dir,
                const std::filesystem::path& db_path, const Env& env, std::ostream& out, gateway::webui::WebUIGateway* console, const Context& root);
  ~UpdateService();
  UpdateService(const UpdateService&) = delete;
  UpdateService& operator=(const UpdateService&) = delete;

  std::shared_ptr<updater::Updater> updater() const { return updater_; }

 private:
  std::shared_ptr<updater::Updater> updater_;
  Context watcher_ctx_;
  std::jthread watcher_;
};

}  // namespace zuvo::app
