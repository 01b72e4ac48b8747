// A setting sent back from a view that shows it masked (the console's settings form, `config set`),
// as it is to be stored: each mask or placeholder the program shows for a secret field means the
// stored secret, never a new one. Pure functions over the store, safe as the store is.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config_store.h"
#include "config/config_value.h"

namespace zuvo::config {

// The value of `key` as it is to be stored when `sent` comes back:
//  - a secret setting (is_secret_key) or the database address, which views show whole as
//    "***REDACTED***": any mask of the stored secret, or its placeholder "[secret:<key>]", keeps the
//    stored value (unmask_secret); a mask or placeholder of anything else is refused naming `key`;
//  - a list of records (llm.providers): a secret field of a record keeps the secret of the stored
//    record with the same "id", its placeholder named "<key>.<id>.<field>", only where every
//    address of the record (a field holding "://", such as base_url) keeps its scheme, host and
//    port (same_origin), else the secret must be typed again;
//  - an address whose password is masked keeps the stored password on the same server only
//    (unmask_url_password), the connection string's "password=" parameter included;
//  - a value the environment gives (ConfigStore::env_variable) comes back filled from it only
//    whole (holds_already: nothing to write); filled into a changed value it would be written to
//    the file, so that is refused naming the variable.
// Anything else comes back as sent. Errors are Errc::kInvalidArgument, nothing to be stored.
Result<ConfigValue> setting_as_sent(const ConfigStore& store, std::string_view key, ConfigValue sent);

// Whether `value` is what `key` holds now, read as the forms and `config set` send it back (a number
// or switch as text, an unset key as empty): a field sent back unchanged is not written, so what the
// owner wrote in the file by hand since the program read it stays, and a value an environment
// variable gives never reaches the file.
bool holds_already(const ConfigStore& store, std::string_view key, const ConfigValue& value);

// Whether views show the setting `key` redacted whole: a secret (is_secret_key), or the database
// address, whose password is inside it.
bool shown_redacted(std::string_view key);
// A secret as the console's views show it whole: empty stays empty, anything else "***REDACTED***".
std::string redacted_whole(std::string_view secret);
// The text `text` of the setting `key` as the console's views show it: redacted whole where
// shown_redacted(key), else with the password of any address in it masked (mask_url_password).
std::string console_view_text(std::string_view key, std::string_view text);

// The text stored under `key`, "" when there is none.
std::string stored_setting_text(const ConfigStore& store, std::string_view key);

// Whether `sent` gives the secret setting `key` a value of its own: false for a mask of the stored
// secret or its placeholder (those mean the stored value).
bool gives_new_secret(const ConfigStore& store, std::string_view key, std::string_view sent);

}  // namespace zuvo::config
