// The `onboard` command: the interactive first-run wizard. It asks for the model service and an
// optional Telegram token, tests the model connection and writes a fresh config.yaml into the
// default data folder (an existing one is kept as a dated copy, config.yaml.bak-<time>, which the
// wizard names).
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <string_view>

#include "cli/command.h"

namespace zuvo::cli {

CommandSpec make_onboard_command();

// Asks one question: prints "  <label> [<default>]: " (or "  <label>: "), reads a line, trims it;
// an empty answer or the end of input gives the default.
std::string prompt(std::istream& in, std::ostream& out, std::string_view label, std::string_view fallback);

}  // namespace zuvo::cli
