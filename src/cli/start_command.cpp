/*
 * Describes a command whose action passes the config path, the verbosity and the build version to
 * app::run_start; the version is read when the action runs, after run_root_command has stored it.
 */
#include "cli/start_command.h"

#include "app/application.h"
#include "cli/root_command.h"

namespace zuvo::cli {

CommandSpec make_start_command() {
  CommandSpec spec;
  spec.use = "start";
  spec.short_help = "Start the ZUVOLANT agent";
  spec.long_help = "Start the ZUVOLANT agent and begin listening for messages.";
  spec.run = [](CommandContext& c) -> Status {
    return app::run_start({.config_path = c.global.config_path, .verbose = c.global.verbose, .version = build_version()},
                          c.out);
  };
  return spec;
}

}  // namespace zuvo::cli
