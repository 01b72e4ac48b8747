// The `doctor` command: a fixed list of health checks, one line each; it never fails.
#pragma once

#include <ostream>
#include <string_view>

#include "base/error.h"
#include "cli/command.h"

namespace zuvo::cli {

CommandSpec make_doctor_command();

// One report line: "  [FAIL] <label padded to 22> <detail> (<error>)", "  [OK]   <label padded to
// 22> <detail>", or "  [OK]   <label>" when there is neither detail nor error.
void print_check(std::ostream& out, std::string_view label, std::string_view detail, const Error* error);

}  // namespace zuvo::cli
