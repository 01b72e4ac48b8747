// The config command: get, set and show single configuration keys from the command line.
//
// Every subcommand loads the configuration first (trace lines and data folders included), then
// works on the process-wide store. `show` masks secrets; the masking helpers are pure functions,
// safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "cli/command.h"
#include "core/config_value.h"

namespace zuvo::cli {

CommandSpec make_config_command();

// True when a key's value is a secret: its name contains "key", "token", "secret" or "password".
bool is_secret_key(std::string_view key);
// A secret as `show` prints it: empty stays empty; under 16 bytes "****"; otherwise at most its
// first 4 bytes (never half a character) followed by "****".
std::string mask_secret(std::string_view secret);
// A connection address with its password replaced by "****" ("postgres://u:****@host/db").
std::string mask_url_password(std::string_view text);
// The value of `key` as `show` prints it: secrets masked, also inside records and addresses.
std::string shown_value(std::string_view key, const core::ConfigValue& value);

}  // namespace zuvo::cli
