// The composition root of `zuvolant start`: builds every component of the running program in
// start-up order, runs the agent until a signal ends it, and destroys the components in reverse.
//
// run_start runs on the main thread and returns after the orderly shut-down. Before anything else it
// blocks SIGINT, SIGTERM and SIGHUP in the calling thread, so every thread started afterwards
// inherits the mask and only the signal watcher takes them.
#pragma once

#include <ostream>
#include <string>

#include "base/error.h"

namespace zuvo::app {

struct StartOptions {
  std::string config_path;  // --config; empty searches for config.yaml
  bool verbose = false;     // debug-level log records
  std::string version;      // the build version
};

// Only a configuration that cannot be loaded ("load config: ...") or an agent that cannot be built
// ("create agent: ...") is an error; after a normal run, the agent's run result. Progress lines go
// to `out`, log records to standard error.
Status run_start(const StartOptions& options, std::ostream& out);

// The welcome page's address: the update service's base address without trailing "/", followed
// by "/welcome.html".
std::string welcome_url(std::string_view soft_url);

}  // namespace zuvo::app
