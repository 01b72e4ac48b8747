// The start command: runs the agent until a signal ends it. The composition root (app/) does all
// the work; this file only describes the command.
#pragma once

#include "cli/command.h"

namespace zuvo::cli {

CommandSpec make_start_command();

}  // namespace zuvo::cli
