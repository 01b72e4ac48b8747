// Secret masking: how settings are shown wherever a person or a log can see them (the config
// command, the console, the logger). Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/redact.h"
#include "config/config_value.h"

namespace zuvo::config {

// True when a key's value is a secret: the last word of its name (words end at "_", "-", "." and
// a small letter followed by a capital) is or ends in "key", "token", "secret" or "password", or is
// "keys", "secrets" or "passwords" ("llm.api_key", "gateway.slack.bot_token", "apiKey"; not
// "llm.max_tokens" nor "daily_token_limit").
bool is_secret_key(std::string_view key);
// A secret as shown: empty stays empty; under 16 bytes "****"; otherwise at most its first 4 bytes
// (never half a character) followed by "****".
std::string mask_secret(std::string_view secret);
// A connection address with its password replaced by "****" ("postgres://u:****@host/db"); a
// PostgreSQL connection string the client library reads has every place the library reads a
// password masked (the whole text "***REDACTED***" where those places cannot be told).
std::string mask_url_password(std::string_view text);
// The address the setting `name` was sent back as, as it is to be stored: where its password is the
// mask that mask_url_password() shows or the placeholder the model is shown for it
// ("[secret:<name>-password]"), the password of the `stored` address takes its place, so a masked
// address edited in another part (path, user) keeps its password. The password goes only where it
// was given for:
//  - a PostgreSQL connection string, in either form, is read by the client library
//    (config/postgres_server.h): the mask is filled only where the library reads the password (a
//    mask inside another parameter's value is that value's text), only while every setting that
//    chooses or vouches for the server reads the same (postgres_server_settings), with the stored
//    password written for the form sent, and only when the result reads as sent with that password;
//  - any other address keeps its scheme, host and port (address_origin); a host clients could read
//    in two ways (config::address_host) never gets it.
// A masked password going anywhere else (or with none stored) is an error (Errc::kInvalidArgument)
// that asks for the password again. The whole masked view of `stored` sent back gives `stored`;
// text without a masked password comes back as sent.
Result<std::string> unmask_url_password(std::string_view sent, std::string_view stored, std::string_view name = {});
// The secrets written inside an address or a connection string, named after `name`: for a
// connection string the client library reads (config/postgres_server.h), the password it sends
// ("<name>-password"), each form the text writes it in where that differs
// ("<name>-password-written") and an address's user with it; for any other text, what
// address_secrets (base/redact.h) finds.
KnownSecrets secrets_in_address(std::string_view text, std::string_view name);
// A message of the PostgreSQL client library about the connection string `text` ('invalid
// percent-encoded token: "…"', 'missing "=" after "…"'), with every token it quotes that stands,
// in `text`, where a secret does (secrets_in_address, the widest reading where the library refused
// the text) or that is part of such a secret shown as the mask.
std::string mask_postgres_message(std::string_view message, std::string_view text);
// The value of `key` as shown: secrets masked, also inside records and addresses.
std::string masked_value(std::string_view key, const ConfigValue& value);

// Whether `sent` is one of the masks the program shows for the stored secret `stored` of the field
// named `name` (a setting's key, "provider.<id>.api_key", "free.<id>"; never for an empty secret):
// "***REDACTED***" (the console's views) or "****" (a short secret, an address's password) for any
// stored secret; mask_secret(stored), the config command's form; the stored secret's first 4
// bytes, "****" and its last 4 bytes, for a secret longer than 8 bytes; or the placeholder the
// model is shown for the field, "[secret:<name>]". Byte for byte: a mask whose ends are not the
// stored secret's is not its mask.
bool is_mask_of(std::string_view sent, std::string_view stored, std::string_view name);
// Whether `text` has the shape of one of those masks, of whatever secret: "***REDACTED***", "****"
// after at most 4 bytes, 4 bytes, "****" and 4 bytes, or a text holding a placeholder
// ("[secret:<name>]").
bool has_mask_shape(std::string_view text);
// The secret the field `name` sent back from a form or `config set` stands for: `stored` when `sent`
// is one of its masks (is_mask_of), `sent` when it has no mask shape. A mask shape that is not a
// mask of `stored` (another secret's mask or placeholder, or one with nothing stored) cannot be
// told apart from a stale page or a pasted mask: an error (Errc::kInvalidArgument) naming the field
// and asking for the secret itself.
Result<std::string> unmask_secret(std::string_view sent, std::string_view stored, std::string_view name);

}  // namespace zuvo::config
