// The root command: the program's shared options (--config, --verbose/-v, --version, --help),
// its commands, help and usage texts, and the error output of a failed command.
//
// run_root_command parses the arguments, runs the chosen command's action and returns its
// result; the entry turns an error into exit status 1. Runs on the main thread; the build
// version is kept process-wide for the commands that report or compare it.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/file_system.h"
#include "cli/command.h"

namespace zuvo::cli {

// The build version given to the root command ("0.3.0").
const std::string& build_version();

// The commands attached to the root, in order. A new command adds its factory here.
std::vector<CommandSpec> root_commands();

// Parses `args` (without the program name) and runs the chosen command. Help goes to `out`;
// on a failure "Error: <text>" and the failing command's usage go to `err` and the error is
// returned. The commands time with `clock` and reach files through `fs`.
Status run_root_command(const std::vector<std::string>& args, const std::string& version, std::ostream& out,
                        std::ostream& err, Clock& clock, FileSystem& fs);

}  // namespace zuvo::cli
