// The `update` command (check, download and install a newer build) with its `backup` and `restore`
// subcommands (copy the critical data files into a pre-update backup and back). They work on the
// data folder directly and never touch a running agent; progress lines are in Chinese.
#pragma once

#include "cli/command.h"

namespace zuvo::cli {

CommandSpec make_update_command();

}  // namespace zuvo::cli
