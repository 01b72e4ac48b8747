// Which PostgreSQL server a connection string reaches, read the way the client library reads it,
// so that a kept password goes only to the server it was given for. Pure functions, safe from any
// thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zuvo::config {

// Whether the client library reads `text` as a connection string of its own: an address starting
// "postgresql://" or "postgres://", or text that reads whole as the key=value form (every name
// plain: letters, digits and "_"), whatever its values hold ("application_name=http://app").
bool is_postgres_connection_string(std::string_view text);

// Every setting of the connection string `text` that chooses the server, in the order written: for
// an address, its host list as written ("h1:5432,[::1]:5433") and then its query parameters that
// choose one; for the key=value form, those parameters with their values as the library reads them
// (quotes and "\" escapes resolved). The parameters that choose a server are host, hostaddr, port,
// service, servicefile, target_session_attrs and load_balance_hosts, and those that vouch for it:
// the TLS settings (sslmode, sslrootcert, sslcert, sslkey, sslcrl, ...), channel_binding,
// requirepeer, require_auth and the GSSAPI ones (a key in any letter case counts); and the database
// name where it could read as a connection string itself (it holds "=", "%" or ":"). Two strings
// with the same settings reach the same server, vouched for the same way. The form is decided as
// the library decides it: an address where the text starts with "postgresql://" or "postgres://",
// the key=value form otherwise. nullopt when the text cannot be read exactly as the library reads
// it: an unterminated quote, a parameter without "=", a parameter name with anything but letters,
// digits and "_" (an escape included), a host list with anything but letters, digits and ".-_:,[]"
// or an unclosed "[", a user part holding "?".
std::optional<std::vector<std::string>> postgres_server_settings(std::string_view text);

}  // namespace zuvo::config
