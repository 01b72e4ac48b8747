#include "config/postgres_server.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace zuvo::config {

namespace {

constexpr std::string_view kPostgresSchemes[] = {"postgresql://", "postgres://"};
// The parameters that choose the server, and those that vouch for it (how it is reached and how it
// proves itself): a kept password goes only where all of them are the same.
constexpr std::string_view kServerParameters[] = {
    "host",        "hostaddr",   "port",         "service",     "servicefile",         "target_session_attrs",
    "load_balance_hosts",
    "sslmode",     "requiressl", "sslnegotiation", "sslrootcert", "sslcert",  "sslkey", "sslcertmode",
    "sslcrl",      "sslcrldir",  "sslsni",       "ssl_min_protocol_version",           "ssl_max_protocol_version",
    "channel_binding", "requirepeer", "require_auth", "gssencmode", "krbsrvname",       "gsslib", "gssdelegation",
};
constexpr std::string_view kPasswordKeyword = "password";
constexpr std::string_view kDatabaseKeyword = "dbname";
// The blanks the library's key=value reader skips (C isspace).
constexpr std::string_view kConninfoBlanks = " \t\n\v\f\r";
// The bytes an address writes as they are; every other one is percent-encoded.
constexpr std::string_view kUnreservedMarks = "-._~";

bool conninfo_blank(char c) { return kConninfoBlanks.find(c) != std::string_view::npos; }

bool is_address_form(std::string_view text) {
  return std::ranges::any_of(kPostgresSchemes, [&](std::string_view s) { return text.starts_with(s); });
}

// Whether the parameter `o` chooses the server or vouches for it: a database name counts where it
// could itself be read as a connection string (a client that expands it would reach its host).
bool chooses_server(const PostgresOption& o) {
  if (std::ranges::find(kServerParameters, o.keyword) != std::end(kServerParameters)) return true;
  return o.keyword == kDatabaseKeyword && (o.value.find('=') != std::string::npos || is_address_form(o.value));
}

struct OptionsFree {
  void operator()(PQconninfoOption* options) const { PQconninfoFree(options); }
};

// One "password" parameter as our reading finds it: the value it decodes to and where it stands.
struct WrittenPassword {
  std::string value;
  TextSpan span;
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An address's escapes resolved as the library resolves them; nullopt where it refuses one.
std::optional<std::string> uri_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_value(text[i + 1]);
    const int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// The "password" parameters of an address: the password of its user part ("user:password@", up to
// the first "@", looked for before the first "/"), then those of its query ("&"-separated pairs).
std::vector<WrittenPassword> address_passwords(std::string_view text, std::size_t from) {
  std::vector<WrittenPassword> out;
  std::size_t rest = from;
  const std::size_t user_end = text.find_first_of("@/", from);
  if (user_end != std::string_view::npos && text[user_end] == '@') {
    const std::size_t colon = text.find(':', from);
    if (colon < user_end && colon + 1 < user_end) {
      if (auto value = uri_decoded(text.substr(colon + 1, user_end - colon - 1))) {
        out.push_back({std::move(*value), {colon + 1, user_end}});
      }
    }
    rest = user_end + 1;
  }
  const std::size_t query = text.find('?', rest);
  if (query == std::string_view::npos) return out;
  for (std::size_t at = query + 1; at < text.size();) {
    const std::size_t end = std::min(text.find('&', at), text.size());
    const std::string_view pair = text.substr(at, end - at);
    const std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && uri_decoded(pair.substr(0, eq)) == std::string(kPasswordKeyword)) {
      if (auto value = uri_decoded(pair.substr(eq + 1))) out.push_back({std::move(*value), {at + eq + 1, end}});
    }
    at = end + 1;
  }
  return out;
}

// The "password" parameters of the key=value form: "key = value" pairs apart by blanks, a value
// quoted in "'" or bare up to a blank, "\" escaping the next byte in both.
std::vector<WrittenPassword> keyword_passwords(std::string_view text) {
  std::vector<WrittenPassword> out;
  std::size_t i = 0;
  const auto skip_blanks = [&] {
    while (i < text.size() && conninfo_blank(text[i])) ++i;
  };
  for (skip_blanks(); i < text.size(); skip_blanks()) {
    const std::size_t key_start = i;
    while (i < text.size() && text[i] != '=' && !conninfo_blank(text[i])) ++i;
    const std::string_view key = text.substr(key_start, i - key_start);
    skip_blanks();
    if (i >= text.size() || text[i] != '=') return out;
    ++i;
    skip_blanks();
    const std::size_t value_start = i;
    std::string value;
    const bool quoted = i < text.size() && text[i] == '\'';
    if (quoted) ++i;
    for (bool closed = false; !closed && i < text.size();) {
      const char c = text[i++];
      if (c == '\\') {
        if (i < text.size()) value.push_back(text[i++]);
      } else if (quoted ? c == '\'' : conninfo_blank(c)) {
        closed = true;
        if (!quoted) --i;  // the blank is not the value's
      } else {
        value.push_back(c);
      }
    }
    if (key == kPasswordKeyword) out.push_back({std::move(value), {value_start, i}});
  }
  return out;
}

}  // namespace

std::optional<std::vector<PostgresOption>> parse_postgres_options(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string c_text(text);
  char* error = nullptr;
  const std::unique_ptr<PQconninfoOption, OptionsFree> options(PQconninfoParse(c_text.c_str(), &error));
  if (error != nullptr) PQfreemem(error);
  if (!options) return std::nullopt;
  std::vector<PostgresOption> out;
  for (const PQconninfoOption* o = options.get(); o->keyword != nullptr; ++o) {
    if (o->val != nullptr) out.push_back({o->keyword, o->val});
  }
  return out;
}

bool is_postgres_connection_string(std::string_view text) {
  return is_address_form(text) || parse_postgres_options(text).has_value();
}

std::optional<std::vector<std::string>> postgres_server_settings(std::string_view text) {
  auto options = parse_postgres_options(text);
  if (!options) return std::nullopt;
  std::vector<std::string> settings;
  for (const PostgresOption& o : *options) {
    if (chooses_server(o)) settings.push_back(o.keyword + "=" + o.value);
  }
  return settings;
}

std::optional<PostgresPassword> postgres_password(std::string_view text) {
  auto options = parse_postgres_options(text);
  if (!options) return std::nullopt;
  const auto sent = std::ranges::find(*options, kPasswordKeyword, &PostgresOption::keyword);
  if (sent == options->end()) return std::nullopt;
  PostgresPassword out;
  out.value = sent->value;
  out.address_form = is_address_form(text);
  std::vector<WrittenPassword> written;
  if (out.address_form) {
    const auto scheme = std::ranges::find_if(kPostgresSchemes, [&](std::string_view s) { return text.starts_with(s); });
    written = address_passwords(text, scheme->size());
  } else {
    written = keyword_passwords(text);
  }
  // Our reading counts only where it places the value the library sends.
  if (written.empty() || written.back().value != out.value) return out;
  for (const WrittenPassword& w : written) out.written.push_back(w.span);
  return out;
}

std::string written_postgres_password(std::string_view value, bool address_form) {
  std::string out;
  if (address_form) {
    constexpr std::string_view kHex = "0123456789ABCDEF";
    for (char c : value) {
      const auto u = static_cast<unsigned char>(c);
      if (std::isalnum(u) || kUnreservedMarks.find(c) != std::string_view::npos) {
        out.push_back(c);
      } else {
        out += {'%', kHex[u >> 4], kHex[u & 0xF]};
      }
    }
    return out;
  }
  const bool bare = !value.empty() && std::ranges::none_of(value, [](char c) {
    return conninfo_blank(c) || c == '\'' || c == '\\';
  });
  if (bare) return std::string(value);
  out.push_back('\'');
  for (char c : value) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

}  // namespace zuvo::config
