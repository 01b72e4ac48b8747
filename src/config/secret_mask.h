// Secret masking: how settings are shown wherever a person or a log can see them (the config
// command, the console, the logger). Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "config/config_value.h"

namespace zuvo::config {

// True when a key's value is a secret: its name contains "key", "token", "secret" or "password".
bool is_secret_key(std::string_view key);
// A secret as shown: empty stays empty; under 16 bytes "****"; otherwise at most its first 4 bytes
// (never half a character) followed by "****".
std::string mask_secret(std::string_view secret);
// A connection address with its password replaced by "****" ("postgres://u:****@host/db").
std::string mask_url_password(std::string_view text);
// The value of `key` as shown: secrets masked, also inside records and addresses.
std::string masked_value(std::string_view key, const ConfigValue& value);

}  // namespace zuvo::config
