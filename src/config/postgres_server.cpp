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

// The `keyword` parameters of an address: for the password, that of its user part
// ("user:password@", up to the first "@", looked for before the first "/"), then those of its query
// ("&"-separated pairs).
std::vector<WrittenPassword> address_passwords(std::string_view text, std::size_t from, std::string_view keyword) {
  std::vector<WrittenPassword> out;
  std::size_t rest = from;
  const std::size_t user_end = text.find_first_of("@/", from);
  if (user_end != std::string_view::npos && text[user_end] == '@') {
    const std::size_t colon = text.find(':', from);
    if (keyword == kPostgresPasswordKeyword && colon < user_end && colon + 1 < user_end) {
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
    if (eq != std::string_view::npos && uri_decoded(pair.substr(0, eq)) == std::string(keyword)) {
      if (auto value = uri_decoded(pair.substr(eq + 1))) out.push_back({std::move(*value), {at + eq + 1, end}});
    }
    at = end + 1;
  }
  return out;
}

// The `keyword` parameters of the key=value form: "key = value" pairs apart by blanks, a value
// quoted in "'" or bare up to a blank, "\" escaping the next byte in both.
std::vector<WrittenPassword> keyword_passwords(std::string_view text, std::string_view keyword) {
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
    if (key == keyword) out.push_back({std::move(value), {value_start, i}});
  }
  return out;
}

// Where the address form's scheme ends (0 for the key=value form).
std::size_t postgres_scheme_end(std::string_view text) {
  const auto scheme = std::ranges::find_if(kPostgresSchemes, [&](std::string_view s) { return text.starts_with(s); });
  return scheme == std::end(kPostgresSchemes) ? 0 : scheme->size();
}

// The keywords the library knows, as it lists them.
const std::vector<std::string>& known_keywords() {
  static const std::vector<std::string> keywords = [] {
    std::vector<std::string> out;
    char* error = nullptr;
    const std::unique_ptr<PQconninfoOption, OptionsFree> options(PQconninfoParse("", &error));
    if (error != nullptr) PQfreemem(error);
    for (const PQconninfoOption* o = options.get(); o != nullptr && o->keyword != nullptr; ++o) out.emplace_back(o->keyword);
    return out;
  }();
  return keywords;
}

// Where the value of a keyword the library knows starts when one stands at text[at] followed by "="
// (blanks around it allowed); 0 when none does. `query`: the "=" right after the keyword.
std::size_t keyword_assigned_at(std::string_view text, std::size_t at, bool query = false) {
  std::size_t end = at;
  while (end < text.size() && text[end] != '=' && !conninfo_blank(text[end]) && text[end] != '&') ++end;
  if (end == at || std::ranges::find(known_keywords(), text.substr(at, end - at)) == known_keywords().end()) return 0;
  std::size_t i = end;
  if (!query) {
    while (i < text.size() && conninfo_blank(text[i])) ++i;
  }
  if (i >= text.size() || text[i] != '=') return 0;
  ++i;
  if (!query) {
    while (i < text.size() && conninfo_blank(text[i])) ++i;
  }
  return i;
}

// Whether text[at] starts `word`, in any letter case.
bool ascii_word_at(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[at + i])) != word[i]) return false;
  }
  return true;
}

// The widest plausible password of an address's user part: from after the user's ":" (the user ends
// at the first ":" or "@") to the last "@"; nullopt when none is written.
std::optional<TextSpan> widest_user_password(std::string_view text, std::size_t from) {
  const std::size_t colon = text.find_first_of(":@", from);
  if (colon == std::string_view::npos || text[colon] != ':') return std::nullopt;
  const std::size_t at = text.rfind('@');
  if (at == std::string_view::npos || at <= colon + 1) return std::nullopt;
  return TextSpan{colon + 1, at};
}

// The widest plausible value of every secret parameter of a text the library refuses: each
// "password" or "sslpassword" written as a parameter (after "?" or "&" in an address, at the start
// or after a blank otherwise) runs to where the next parameter the library knows is written, a
// quoted value of the key=value form to its closing quote; else to the end.
void widest_parameter_values(std::string_view text, std::size_t from, bool address, std::vector<PostgresSecretPlace>& out) {
  for (std::size_t at = from; at < text.size(); ++at) {
    const bool starts = address ? at > 0 && (text[at - 1] == '?' || text[at - 1] == '&')
                                : at == 0 || conninfo_blank(text[at - 1]);
    if (!starts) continue;
    for (std::string_view keyword : kPostgresSecretKeywords) {
      if (!ascii_word_at(text, at, keyword)) continue;
      std::size_t begin = at + keyword.size();
      if (!address) {
        while (begin < text.size() && conninfo_blank(text[begin])) ++begin;
      }
      if (begin >= text.size() || text[begin] != '=') continue;
      ++begin;
      if (!address) {
        while (begin < text.size() && conninfo_blank(text[begin])) ++begin;
      }
      std::size_t end = text.size();
      if (!address && begin < text.size() && text[begin] == '\'') {
        for (std::size_t i = begin + 1; i < text.size(); ++i) {
          if (text[i] == '\\') {
            ++i;
          } else if (text[i] == '\'') {
            end = i + 1;
            break;
          }
        }
      } else {
        for (std::size_t i = begin; i < text.size(); ++i) {
          const bool separator = address ? text[i] == '&' : conninfo_blank(text[i]);
          if (!separator) continue;
          std::size_t next = i + 1;
          if (!address) {
            while (next < text.size() && conninfo_blank(text[next])) ++next;
          }
          if (keyword_assigned_at(text, next, address) > 0) {
            end = i;
            break;
          }
        }
        while (!address && end > begin && conninfo_blank(text[end - 1])) --end;
      }
      if (end > begin) out.push_back({{begin, end}, std::string(keyword)});
      break;
    }
  }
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
  return postgres_secret(text, kPostgresPasswordKeyword);
}

std::optional<PostgresPassword> postgres_secret(std::string_view text, std::string_view keyword) {
  auto options = parse_postgres_options(text);
  if (!options) return std::nullopt;
  const auto sent = std::ranges::find(*options, keyword, &PostgresOption::keyword);
  if (sent == options->end()) return std::nullopt;
  PostgresPassword out;
  out.value = sent->value;
  out.address_form = is_address_form(text);
  std::vector<WrittenPassword> written;
  if (out.address_form) {
    written = address_passwords(text, postgres_scheme_end(text), keyword);
  } else {
    written = keyword_passwords(text, keyword);
  }
  // Our reading counts only where it places the value the library sends.
  if (written.empty() || written.back().value != out.value) return out;
  for (const WrittenPassword& w : written) out.written.push_back(w.span);
  return out;
}

bool starts_as_postgres_connection_string(std::string_view text) {
  if (is_address_form(text)) return true;
  std::size_t i = 0;
  while (i < text.size() && conninfo_blank(text[i])) ++i;
  return keyword_assigned_at(text, i) > 0;
}

std::optional<PostgresSecretPlaces> postgres_secret_places(std::string_view text) {
  if (!starts_as_postgres_connection_string(text) && !parse_postgres_options(text)) return std::nullopt;
  PostgresSecretPlaces out;
  std::vector<PostgresSecretPlace> places;
  if (parse_postgres_options(text)) {
    for (std::string_view keyword : kPostgresSecretKeywords) {
      const auto secret = postgres_secret(text, keyword);
      if (!secret || secret->value.empty()) continue;
      if (secret->written.empty()) out.whole = true;
      for (const TextSpan& at : secret->written) {
        if (at.end > at.begin) places.push_back({at, std::string(keyword)});
      }
    }
    // An address whose user part the library ends at a "/" before its "@": the rest reads as a
    // port and a database, but it was written as a password.
    if (is_address_form(text)) {
      const std::size_t from = postgres_scheme_end(text);
      const std::size_t user_end = text.find_first_of("@/", from);
      if (user_end == std::string_view::npos || text[user_end] != '@') {
        const std::size_t query = std::min(text.find('?', from), text.size());
        if (auto at = widest_user_password(text.substr(0, query), from)) places.push_back({*at, std::string(kPostgresPasswordKeyword)});
      }
    }
  } else if (is_address_form(text)) {
    const std::size_t from = postgres_scheme_end(text);
    if (auto at = widest_user_password(text, from)) places.push_back({*at, std::string(kPostgresPasswordKeyword)});
    widest_parameter_values(text, from, true, places);
  } else {
    widest_parameter_values(text, 0, false, places);
  }
  std::ranges::sort(places, {}, &PostgresSecretPlace::begin);
  for (PostgresSecretPlace& p : places) {
    if (!out.places.empty() && p.begin < out.places.back().end) {
      out.places.back().end = std::max(out.places.back().end, p.end);
    } else {
      out.places.push_back(std::move(p));
    }
  }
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
