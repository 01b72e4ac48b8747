// The config command: get, set and show single configuration keys from the command line.
//
// Every subcommand loads the configuration first (trace lines and data folders included), then
// works on the process-wide store. `show` masks secrets (config/secret_mask.h).
#pragma once

#include "cli/command.h"

namespace zuvo::cli {

CommandSpec make_config_command();

}  // namespace zuvo::cli
