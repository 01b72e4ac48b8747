// The composition root of `zuvolant start`: builds every component of the running program in
// start-up order, runs the agent until the root context ends, and destroys the components in
// reverse order (the agent with its workers first, the stores flushed last).
//
// run_start is the whole command: before anything else it blocks SIGINT, SIGTERM and SIGHUP in the
// calling thread, so every thread started afterwards inherits the mask and only the signal watcher
// takes them. Application is the same without the signal watcher, for callers that end the run
// themselves. Both run on one thread: build, then add gateways, then run once.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "app/markers.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"

namespace zuvo::agent {
class Agent;
}

namespace zuvo::app {

struct StartOptions {
  std::string config_path{};  // --config; empty searches for config.yaml
  bool verbose = false;       // debug-level log records
  std::string version{};      // the build version
  // The home folder for the settings search and the marker; nullopt: $HOME.
  std::optional<std::filesystem::path> home{};
  // Where the data-folder markers go; empty: beside the executable and in the home folder.
  MarkerPlaces markers{};
};

class Application {
 public:
  // Start-up up to the gateways: banner, configuration, markers, the agent, tools and shared
  // services, the message pipeline, the workspace view. Only a configuration that cannot be loaded
  // ("load config: ...") or an agent that cannot be built ("create agent: ...") is an error.
  // Progress lines go to `out`, log records to standard error.
  static Result<std::unique_ptr<Application>> create(const StartOptions& options, std::ostream& out);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  agent::Agent& agent();
  // The one logger every component of the program writes to.
  Logger& log();

  // The background clean-ups, the first-run welcome, the summary box, then the agent's run until
  // `root` ends. Gives the run's result. Call once.
  Status run(const Context& root);

 public:
  struct State;  // the components, in the order they are built

 private:
  explicit Application(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

// The whole start command: Application with the signal watcher cancelling the root context.
Status run_start(const StartOptions& options, std::ostream& out);

// The welcome page's address: the update service's base address without trailing "/", followed
// by "/welcome.html"; with no update service configured, `console_url` (the console's own page,
// empty when there is no console).
std::string welcome_url(std::string_view soft_url, std::string_view console_url);

}  // namespace zuvo::app
