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

// The password of `text` as the library reads it; nullopt when the library refuses the text or it
// gives no password.
std::optional<PostgresPassword> postgres_password(std::string_view text);

// `value` written as a password of the connection string form given: percent-encoded for an
// address, bare or quoted with "\" escapes for the key=value form.
std::string written_postgres_password(std::string_view value, bool address_form);

}  // namespace zuvo::config
