// Which host an address sends its secrets to, read the way clients read it, and the rule that a
// stored secret (a key, a token, an address's password) goes only to the host it was given for.
// Pure functions, safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config_value.h"

namespace zuvo::config {

// The host of "scheme://[user[:password]@]host[:port][/...]" in lower case, without its port or
// the brackets of an IPv6 literal. nullopt when the text names no host, or when clients could
// read another host from it than this reading gives: an authority with more than one "@", a "\"
// or a blank or control byte, or a "%" escape in the host (one in the user or password, as a
// percent-encoded password has, leaves the host plain).
std::optional<std::string> address_host(std::string_view address);

// Where an address sends its secrets: "scheme://host:port", the scheme and host in lower case and
// the port the scheme implies where none is written (80 for http and ws, 443 for https and wss).
// nullopt where address_host gives none or the port is not a number, and where the client that
// will connect reads another place from it or refuses it: libcurl's own reader for http and
// https, the WebSocket client's for ws and wss (which refuses a "#").
std::optional<std::string> address_origin(std::string_view address);

// Whether a secret stored with address `stored` may go to address `sent`: the same text, or both
// with the same scheme, host and port (address_origin), whatever their path, query or user. This is
// the one rule for every kept secret tied to an address: https to http, or another port of the same
// host, is another place, where the secret must be given again.
bool same_origin(std::string_view stored, std::string_view sent);

// The refusal of a change that moves `what` (a stored secret, non-empty) from address `stored` to
// address `sent` of another scheme, host or port without the secret given again:
// Errc::kInvalidArgument asking for it again. ok() when the secret is empty or the place is the same.
Status check_secret_stays_with_host(std::string_view what, std::string_view stored_secret,
                                    std::string_view stored, std::string_view sent);

// The secret settings sent to the host of the address setting `address_key` (llm.api_key for
// llm.base_url, a channel's token for its API address, ...); empty for any other setting.
std::span<const std::string_view> secrets_sent_to(std::string_view address_key);

// Every secret setting sent to the host of some address setting, each once.
std::vector<std::string_view> secret_settings_sent();

// The address the secrets of the address setting `address_key` go to when it is written as
// `written`: `written` itself, or where it is empty the address the client uses then (a chat
// platform's built-in host; empty where there is none and nothing is sent).
std::string address_in_use(std::string_view address_key, std::string_view written);

class ConfigStore;

// The address settings secret settings are sent to (secrets_sent_to gives each one's secrets).
std::vector<std::string_view> secret_address_settings();
// The address the secrets of the address setting `address_key` of `store` go to: address_in_use
// of what it holds, or where that names none, the address the program falls back on (the model's:
// the relay's "/v1").
std::string address_in_use(const ConfigStore& store, std::string_view address_key);
// The addresses the secret setting `secret_key` of `store` is sent to: the address in use
// (address_in_use) of each address setting it goes with, or where that names none, the address
// the program falls back on (the model's key: the relay's "/v1", where the wizard's connection
// test asks); empty for a secret sent to none.
std::vector<std::string> secret_addresses_in_use(const ConfigStore& store, std::string_view secret_key);

// The environment variable that gives a secret sent to the host of the address setting
// `address_key` in `store` (known yet or not: ConfigStore::env_variable_once_known); nullopt when
// none does.
std::optional<std::string> variable_secret_of(const ConfigStore& store, std::string_view address_key);

// The secret settings sent to the host of the address setting `address_key` whose stored value
// setting it to `value` would send to another scheme, host or port (check_secret_stays_with_host
// refuses them); empty for any other setting.
std::vector<std::string_view> secrets_left_behind(const ConfigStore& store, std::string_view address_key,
                                                  const ConfigValue& value);

// The refusal of setting the address setting `address_key` to `value` where the address itself, or
// a secret sent to its host that would go to another host, comes from an environment variable
// (ConfigStore::env_variable): every start gives the variable's value again, whatever key the move
// came with, so a move to another scheme, host or port (same_origin) is refused with a text naming
// the variable. The addresses compared are those in use (address_in_use): a first address set
// where the file names none moves the secret away from the built-in host, or from nowhere. ok() for
// any other setting.
Status check_variable_secrets_stay(const ConfigStore& store, std::string_view address_key, const ConfigValue& value);

// The refusal of setting the address setting `address_key` to `value` where a stored secret sent to
// its host (secrets_sent_to) would go to another host (first check_variable_secrets_stay); `given_again(secret_key)` tells whether the
// same change sets that secret anew, which lifts the refusal. ok() for any other setting.
Status check_secrets_stay_with_host(const ConfigStore& store, std::string_view address_key, const ConfigValue& value,
                                    const std::function<bool(std::string_view)>& given_again);

}  // namespace zuvo::config
