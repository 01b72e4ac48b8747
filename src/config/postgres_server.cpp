#include "config/postgres_server.h"

#include <algorithm>
#include <cctype>

#include "base/text.h"

namespace zuvo::config {

namespace {

constexpr std::string_view kPostgresSchemes[] = {"postgresql://", "postgres://"};
// The parameters that choose the server, and those that vouch for it (how it is reached and how it
// proves itself): a kept password goes only where all of them are the same.
constexpr std::string_view kServerParameters[] = {
    "host",        "hostaddr",   "port",         "service",     "servicefile",         "target_session_attrs",
    "load_balance_hosts",
    "sslmode",     "sslnegotiation", "sslrootcert", "sslcert",  "sslkey",              "sslcertmode",
    "sslcrl",      "sslcrldir",  "sslsni",       "ssl_min_protocol_version",           "ssl_max_protocol_version",
    "channel_binding", "requirepeer", "require_auth", "gssencmode", "krbsrvname",       "gsslib",
};
constexpr std::string_view kDatabaseParameter = "dbname";
// The blanks the library's key=value reader skips (C isspace).
constexpr std::string_view kConninfoBlanks = " \t\n\v\f\r";

bool conninfo_blank(char c) { return kConninfoBlanks.find(c) != std::string_view::npos; }

// Whether `key` can be a parameter's name: the library knows only names of letters, digits and "_",
// and refuses any other.
bool plain_parameter_name(std::string_view key) {
  return !key.empty() && std::ranges::all_of(key, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}

// Whether the parameter `key` with `value` can choose the server.
bool chooses_server(std::string_view key, std::string_view value) {
  const std::string k = to_lower(key);
  if (std::ranges::find(kServerParameters, k) != std::end(kServerParameters)) return true;
  // A database name that could read as a connection string (an escape may spell "=") could bring
  // its own host where a client expands it.
  return k == kDatabaseParameter && value.find_first_of("=%:") != std::string_view::npos;
}

// A server-choosing parameter as it stands in the settings list.
std::string server_setting(std::string_view key, std::string_view value) {
  return to_lower(key) + "=" + std::string(value);
}

// Whether a host list as written is read the same way by every reader: plain host names, IPv4
// and bracketed IPv6 literals, ports, separated by ",".
bool plain_host_list(std::string_view hosts) {
  const auto plain = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == ':' || c == ',' ||
           c == '[' || c == ']';
  };
  if (!std::ranges::all_of(hosts, plain)) return false;
  bool open = false;
  for (char c : hosts) {
    if (c == '[' && open) return false;
    if (c == ']' && !open) return false;
    if (c == '[' || c == ']') open = c == '[';
  }
  return !open;
}

std::optional<std::vector<std::string>> address_server_settings(std::string_view rest) {
  // The user part ends at the first "@" before any "/", as the library looks for it.
  if (const std::size_t at = rest.find_first_of("@/"); at != std::string_view::npos && rest[at] == '@') {
    if (rest.substr(0, at).find('?') != std::string_view::npos) return std::nullopt;
    rest.remove_prefix(at + 1);
  }
  const std::size_t hosts_end = std::min(rest.find_first_of("/?"), rest.size());
  const std::string_view hosts = rest.substr(0, hosts_end);
  if (!plain_host_list(hosts)) return std::nullopt;
  std::vector<std::string> settings{"hosts=" + std::string(hosts)};
  const std::size_t query = rest.find('?', hosts_end);
  if (hosts_end < rest.size() && rest[hosts_end] == '/') {
    const std::string_view database = rest.substr(hosts_end + 1, std::min(query, rest.size()) - hosts_end - 1);
    if (chooses_server(kDatabaseParameter, database)) settings.push_back(server_setting(kDatabaseParameter, database));
  }
  if (query == std::string_view::npos) return settings;
  const std::string_view parameters = rest.substr(query + 1);
  if (parameters.empty()) return settings;
  for (const std::string& parameter : split(parameters, "&")) {
    const std::size_t eq = parameter.find('=');
    if (eq == std::string::npos || eq == 0) return std::nullopt;
    const std::string_view key = std::string_view(parameter).substr(0, eq);
    // An escaped name could spell a server's parameter.
    if (key.find('%') != std::string_view::npos) return std::nullopt;
    const std::string_view value = std::string_view(parameter).substr(eq + 1);
    if (chooses_server(key, value)) settings.push_back(server_setting(key, value));
  }
  return settings;
}

// The key=value form: "key = value" pairs apart by blanks, a value quoted in "'" or bare up to a
// blank, "\" escaping the next byte in both.
std::optional<std::vector<std::string>> keyword_server_settings(std::string_view text) {
  std::vector<std::string> settings;
  std::size_t i = 0;
  const auto skip_blanks = [&] {
    while (i < text.size() && conninfo_blank(text[i])) ++i;
  };
  for (skip_blanks(); i < text.size(); skip_blanks()) {
    const std::size_t key_start = i;
    while (i < text.size() && text[i] != '=' && !conninfo_blank(text[i])) ++i;
    const std::string_view key = text.substr(key_start, i - key_start);
    if (!plain_parameter_name(key)) return std::nullopt;
    skip_blanks();
    if (i >= text.size() || text[i] != '=') return std::nullopt;
    ++i;
    skip_blanks();
    std::string value;
    const bool quoted = i < text.size() && text[i] == '\'';
    if (quoted) ++i;
    for (bool closed = false; !closed;) {
      if (i >= text.size()) {
        if (quoted) return std::nullopt;
        break;
      }
      const char c = text[i++];
      if (c == '\\') {
        if (i < text.size()) value.push_back(text[i++]);
      } else if (quoted ? c == '\'' : conninfo_blank(c)) {
        closed = true;
      } else {
        value.push_back(c);
      }
    }
    if (chooses_server(key, value)) settings.push_back(server_setting(key, value));
  }
  return settings;
}

}  // namespace

bool is_postgres_connection_string(std::string_view text) {
  return std::ranges::any_of(kPostgresSchemes, [&](std::string_view s) { return text.starts_with(s); }) ||
         keyword_server_settings(text).has_value();
}

std::optional<std::vector<std::string>> postgres_server_settings(std::string_view text) {
  // The form is the one the library picks: an address only where the text starts with its scheme;
  // anything else is read as key=value pairs ("://" inside a value changes nothing).
  for (std::string_view scheme : kPostgresSchemes) {
    if (text.starts_with(scheme)) return address_server_settings(text.substr(scheme.size()));
  }
  return keyword_server_settings(text);
}

}  // namespace zuvo::config
