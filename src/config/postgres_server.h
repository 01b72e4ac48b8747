// PostgreSQL connection strings read by the client library's own parser (libpq's
// PQconninfoParse), in both its forms (the "postgresql://" address and the key=value pairs): the
// password it sends, where that password is written, and the settings that choose or vouch for the
// server, so that a kept password goes only to the server it was given for. Pure functions, safe
// from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/redact.h"

namespace zuvo::config {

// One parameter as the library reads it: its keyword and its value, escapes and quotes resolved.
struct PostgresOption {
  std::string keyword;
  std::string value;
  bool operator==(const PostgresOption&) const = default;
};

// Every parameter `text` sets, in the library's order (a parameter given twice: its last value;
// "?ssl=true" of an address as "sslmode=require"); nullopt when the library refuses the text (a
// parameter it does not know, an unterminated quote, a bad escape, a NUL byte).
std::optional<std::vector<PostgresOption>> parse_postgres_options(std::string_view text);

// Whether the library reads `text` as a connection string: it starts with "postgresql://" or
// "postgres://" (an address the library may still refuse), or parse_postgres_options reads it.
bool is_postgres_connection_string(std::string_view text);

// The settings of `text` that choose the server (host, hostaddr, port, service, servicefile,
// target_session_attrs, load_balance_hosts) or vouch for it (sslmode, requiressl, the other TLS
// settings, channel_binding, requirepeer, require_auth, the GSSAPI ones; a database name that could
// itself be read as a connection string: it holds "=" or starts with the scheme), as "keyword=value" with
// the values the library reads: two strings with the same settings reach the same server, vouched
// for the same way, whatever their form. nullopt when the library refuses the text.
std::optional<std::vector<std::string>> postgres_server_settings(std::string_view text);

// The password a connection string sends and where it is written.
struct PostgresPassword {
  std::string value;  // as the library sends it
  // Every place a "password" parameter is written (an address's user part, a query parameter, a
  // key=value pair; a quoted value with its quotes), in order; the last is the one sent. Empty when
  // the places could not be told for certain (a reading of ours that disagrees with the library).
  std::vector<TextSpan> written;
  bool address_form = false;  // "postgresql://...": values are percent-encoded
};

// The parameters whose values are secrets: the password, and the passphrase of the client's key.
inline constexpr std::string_view kPostgresPasswordKeyword = "password";
inline constexpr std::string_view kPostgresKeyPassphraseKeyword = "sslpassword";
inline constexpr std::string_view kPostgresSecretKeywords[] = {kPostgresPasswordKeyword, kPostgresKeyPassphraseKeyword};

// The password of `text` as the library reads it; nullopt when the library refuses the text or it
// gives no password.
std::optional<PostgresPassword> postgres_password(std::string_view text);
// The same for any of kPostgresSecretKeywords (an address writes "sslpassword" only in its query).
std::optional<PostgresPassword> postgres_secret(std::string_view text, std::string_view keyword);

// Whether `text` starts as a connection string: with the address form's scheme, or with a keyword
// the library knows followed by "=" (blanks around it allowed), whether or not the library then
// reads the rest.
bool starts_as_postgres_connection_string(std::string_view text);

// One place a connection string writes a secret, and the parameter it is the value of.
struct PostgresSecretPlace : TextSpan {
  std::string keyword;  // one of kPostgresSecretKeywords
};
// Where a connection string writes its secrets, to hide them wherever it is shown; nullopt for a
// text that does not start as one. Where the library reads the text, the places it reads (empty
// values left out), and an address's user part that it reads as no password though it is written
// as one ("u:pa/ss@h": the library stops at the "/"). Where the library refuses the text, the
// widest plausible reading of each: an address's password from after the user's ":" to its last
// "@", a "password" or "sslpassword" value to the next parameter the library knows (or a quoted
// value to its closing quote), else to the end. `whole` when the places the library reads could
// not be told (a reading of ours that disagrees with it). Places in order, none overlapping.
struct PostgresSecretPlaces {
  std::vector<PostgresSecretPlace> places;
  bool whole = false;
};
std::optional<PostgresSecretPlaces> postgres_secret_places(std::string_view text);

// `value` written as a password of the connection string form given: percent-encoded for an
// address, bare or quoted with "\" escapes for the key=value form.
std::string written_postgres_password(std::string_view value, bool address_form);

}  // namespace zuvo::config
