// The `status` command: the machine's tier, the agent's status record and the memory counts.
#pragma once

#include "cli/command.h"

namespace zuvo::cli {

CommandSpec make_status_command();

}  // namespace zuvo::cli
