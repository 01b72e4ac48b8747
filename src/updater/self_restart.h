// Restarting the program in place after an update: the running program stops in order (ports and
// files released), then the entry executes the new executable with the same arguments and
// environment. The same process id goes on, so no second process ever holds the ports, and a
// supervisor sees one program throughout.
//
// request_restart checks first that the executable can run, so a bad file leaves the old program
// running; the entry calls exec_requested_restart after the command returned. Thread-safe.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace zuvo::updater {

// Checks that `exe` (empty: the running program's path) is an executable ELF file, then records it
// for exec_requested_restart; gives the file. Errors: "get executable: ...", "start new process: ...".
Result<std::filesystem::path> request_restart(const std::filesystem::path& exe = {});

// Whether a restart was requested.
bool restart_requested();

// When a restart was requested: marks every descriptor above 2 close-on-exec and executes the
// recorded file with `argv` and the current environment. Returns only on failure.
Status exec_requested_restart(char** argv);

}  // namespace zuvo::updater
