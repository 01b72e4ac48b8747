#include "base/redact.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "base/secret_masker.h"
#include "base/text.h"

namespace zuvo {

namespace {

constexpr std::string_view kRedacted = "[redacted]";
// Prefixes of keys issued by well-known services; a run starting with one is a key whatever its length.
constexpr std::array<std::string_view, 9> kKeyPrefixes = {"sk-", "sk_", "pk_", "xoxb-", "xoxp-", "xapp-",
                                                          "ghp_", "github_pat_", "AIza"};
// A run this long holding both letters and digits is taken for a key or token.
constexpr std::size_t kLongTokenBytes = 24;
constexpr std::size_t kMinPrefixedKeyBytes = 8;

bool redact_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool redact_looks_like_key(std::string_view run) {
  for (std::string_view p : kKeyPrefixes)
    if (run.starts_with(p) && run.size() >= kMinPrefixedKeyBytes) return true;
  if (run.size() < kLongTokenBytes) return false;
  bool letter = false;
  bool digit = false;
  for (char c : run) {
    letter = letter || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    digit = digit || (c >= '0' && c <= '9');
  }
  return letter && digit;
}

// Whether the run at `pos` is a credential by the words just before it. Only real key forms count:
// an HTTP scheme ("Bearer x", "Authorization: Basic x"), a header or setting named for a key
// ("Authorization: x", "api_key=x"), or a token or secret given as a value ("access_token=x",
// "\"token\": \"x\""). A word that merely follows "…Token: " in an error text ("accessToken: lookup
// api.example.com: no such host") is not one.
bool redact_after_credential_word(std::string_view text, std::size_t pos) {
  std::size_t start = pos;
  bool assigned = false;  // '=' or ':' between the name and the value
  bool equals = false;
  while (start > 0) {
    const char c = text[start - 1];
    if (c == ':' || c == '=') {
      assigned = true;
      equals = equals || c == '=';
    } else if (c != ' ' && c != '"' && c != '\'' && c != '\t') {
      break;
    }
    --start;
  }
  const std::size_t from = start >= 32 ? start - 32 : 0;
  const std::string before = to_lower(text.substr(from, start - from));
  const bool quoted = pos > 0 && (text[pos - 1] == '"' || text[pos - 1] == '\'');
  if (!assigned && before.ends_with("bearer")) return true;
  if (!assigned && before.ends_with("basic")) {
    std::string_view scheme = std::string_view(before).substr(0, before.size() - 5);
    while (!scheme.empty() && (scheme.back() == ' ' || scheme.back() == ':')) scheme.remove_suffix(1);
    return scheme.ends_with("authorization");
  }
  if (!assigned) return false;
  for (std::string_view header : {"authorization", "api_key", "api-key", "apikey"})
    if (before.ends_with(header)) return true;
  for (std::string_view name : {"token", "secret", "password"})
    if (before.ends_with(name) && (equals || quoted)) return true;
  return false;
}

// A credential value runs to the next blank, quote or separator (a Bearer token may hold '.', '+', '/').
bool redact_value_char(char c) {
  return c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '"' && c != '\'' && c != ',' && c != ';' &&
         c != '&' && c != '}' && c != ')' && c != ']' && c != '<';
}

// Scheme and header words that are followed by the credential rather than being it.
bool redact_is_credential_word(std::string_view run) {
  const std::string word = to_lower(run);
  return word == "bearer" || word == "basic" || word == "authorization";
}

// The first `n` bytes of `s`, shortened so that no character is cut in half.
std::string_view redact_cut(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

}  // namespace

std::string redact_secrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (!redact_token_char(text[i])) {
      out += text[i++];
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && redact_token_char(text[end])) ++end;
    const std::string_view run = text.substr(i, end - i);
    if (redact_after_credential_word(text, i) && !redact_is_credential_word(run)) {
      // A quoted value runs to its closing quote, blanks included.
      const char quote = i > 0 && (text[i - 1] == '"' || text[i - 1] == '\'') ? text[i - 1] : '\0';
      while (end < text.size() && (quote != '\0' ? text[end] != quote : redact_value_char(text[end]))) ++end;
      out += kRedacted;
    } else if (redact_looks_like_key(run)) {
      out += kRedacted;
    } else {
      out += run;
    }
    i = end;
  }
  return out;
}

std::string quote_outside_body(std::string_view body, std::size_t max_bytes, std::size_t whole_size) {
  const std::size_t size = std::max(body.size(), whole_size);
  if (size <= max_bytes) return redact_secrets(body);
  // Redact a little beyond the cut, so that a key crossing it is recognised whole.
  const std::string redacted = redact_secrets(redact_cut(body, max_bytes + kQuoteLookBeyondBytes));
  return fmt::format("{}… ({} bytes)", redact_cut(redacted, max_bytes), size);
}

bool is_distinctive_secret(std::string_view value) {
  if (value.size() < kMinSecretValueBytes) return false;
  if (value.size() >= kLongSecretValueBytes) return true;
  bool letter = false;
  bool digit = false;
  bool symbol = false;
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalpha(c) || c >= 0x80) {
      letter = true;
    } else if (std::isdigit(c)) {
      digit = true;
    } else if (std::ispunct(c)) {
      symbol = true;
    }
  }
  return int{letter} + int{digit} + int{symbol} >= 2;
}

namespace {

// A name as placeholders give it: letters, digits, '.', '_' and '-' only.
std::string secret_name_of(std::string_view name) {
  if (name.empty()) return "secret";
  std::string out(name);
  for (char& c : out) {
    if (!is_secret_name_byte(c)) c = '-';
  }
  return out;
}

}  // namespace

bool is_secret_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

void KnownSecrets::add(std::string name, std::string value, std::vector<std::string> goes_to) {
  if (value.empty()) return;
  if (const NamedSecret* held = holding(value)) {
    auto& to = values[static_cast<std::size_t>(held - values.data())].goes_to;
    for (std::string& address : goes_to) {
      if (std::find(to.begin(), to.end(), address) == to.end()) to.push_back(std::move(address));
    }
    return;
  }
  const std::string base = secret_name_of(name);
  std::string free = base;
  for (int n = 2; named(free) != nullptr; ++n) free = fmt::format("{}-{}", base, n);
  values.emplace_back(std::move(free), std::move(value), std::move(goes_to));
}

void KnownSecrets::add(KnownSecrets more) {
  for (NamedSecret& v : more.values) add(std::move(v.name), std::move(v.value), std::move(v.goes_to));
  for (AddressCredential& c : more.credentials) {
    if (c.password.empty() || std::find(credentials.begin(), credentials.end(), c) != credentials.end()) continue;
    add("address-password", c.password);
    credentials.push_back(std::move(c));
  }
}

void KnownSecrets::retire_all_but(const KnownSecrets& current) {
  for (NamedSecret& v : values) {
    const NamedSecret* now = current.holding(v.value);
    v.retired = now == nullptr;
    if (now != nullptr) v.goes_to = now->goes_to;
  }
}

const NamedSecret* KnownSecrets::named(std::string_view name) const {
  auto it = std::find_if(values.begin(), values.end(), [name](const NamedSecret& s) { return s.name == name; });
  return it == values.end() ? nullptr : &*it;
}

const NamedSecret* KnownSecrets::holding(std::string_view value) const {
  auto it = std::find_if(values.begin(), values.end(), [value](const NamedSecret& s) { return s.value == value; });
  return it == values.end() ? nullptr : &*it;
}

std::string replace_secret_values(std::string_view text, const KnownSecrets& secrets) {
  return SecretMasker(secrets, SecretView::kMasks).masked(text);
}

std::optional<TextSpan> widest_address_password(std::string_view text, std::size_t from) {
  const std::size_t user_end = text.find_first_of(":@/?# \t\r\n\"'<>`", from);
  if (user_end == std::string_view::npos || text[user_end] != ':') return std::nullopt;
  // The address ends at the next one, or where a quote or a line break closes it in a text.
  const std::size_t end = std::min({text.find("://", user_end), text.find_first_of("\"'<>`\r\n", user_end), text.size()});
  const std::size_t at = text.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at <= user_end) return std::nullopt;
  return TextSpan{user_end + 1, at};
}

bool is_whole_address(std::string_view text) {
  const std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return false;
  const auto scheme_byte = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  };
  return std::isalpha(static_cast<unsigned char>(text[0])) != 0 &&
         std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(scheme_end), scheme_byte);
}

std::optional<TextSpan> whole_address_password(std::string_view text) {
  if (!is_whole_address(text)) return std::nullopt;
  const std::size_t from = text.find("://") + 3;
  const std::size_t user_end = text.find_first_of(":@/?#", from);
  if (user_end == std::string_view::npos || text[user_end] != ':') return std::nullopt;
  const std::size_t at = text.rfind('@');
  if (at == std::string_view::npos || at <= user_end) return std::nullopt;
  return TextSpan{user_end + 1, at};
}

std::optional<TextSpan> whole_address_user(std::string_view text) {
  if (!is_whole_address(text)) return std::nullopt;
  const std::size_t from = text.find("://") + 3;
  const std::string scheme = to_lower(text.substr(0, from - 3));
  if (scheme != "http" && scheme != "https" && scheme != "ws" && scheme != "wss") return std::nullopt;
  const std::size_t end = std::min(text.find_first_of("/?#", from), text.size());
  const std::size_t at = text.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at <= from) return std::nullopt;
  // The user ends at the user-info's first ":", where its password begins.
  return TextSpan{from, std::min(text.find(':', from), at)};
}

std::optional<TextSpan> whole_address_user_credential(std::string_view text) {
  const auto user = whole_address_user(text);
  if (!user || user->end == user->begin) return std::nullopt;
  const std::string_view written = text.substr(user->begin, user->end - user->begin);
  // "user:@host": a user given with an empty password is the whole credential, whatever it holds.
  const bool alone_with_empty_password = text[user->end] == ':' && text[user->end + 1] == '@';
  if (!alone_with_empty_password && !is_distinctive_secret(written) && !redact_looks_like_key(written)) {
    return std::nullopt;
  }
  return user;
}

bool is_key_parameter_name(std::string_view name) {
  const std::string lower = to_lower(name);
  for (std::string_view word : {"key", "token", "secret", "auth", "pass", "pwd", "sig", "cred"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

std::vector<KeyParameter> key_parameters(std::string_view text) {
  std::vector<KeyParameter> out;
  const bool whole = is_whole_address(text);
  std::size_t from = 0;
  if (const auto password = whole_address_password(text)) from = password->end;
  const std::string_view value_ends = whole ? "&#" : "&# \t\r\n\"'<>`";
  // A parameter stands after the query's "?" or "&", or in a fragment that holds parameters.
  for (std::size_t at = text.find_first_of("?&#", from); at != std::string_view::npos;
       at = text.find_first_of("?&#", at + 1)) {
    std::size_t name_end = at + 1;
    while (name_end < text.size() && is_secret_name_byte(text[name_end])) ++name_end;
    if (name_end == at + 1 || name_end == text.size() || text[name_end] != '=') continue;
    const std::size_t begin = name_end + 1;
    const std::size_t end = std::min(text.find_first_of(value_ends, begin), text.size());
    const std::string_view parameter = text.substr(at + 1, name_end - at - 1);
    if (end == begin || !is_key_parameter_name(parameter)) continue;
    KeyParameter p;
    p.begin = begin;
    p.end = end;
    p.name = std::string(parameter);
    out.push_back(std::move(p));
  }
  return out;
}

KnownSecrets address_secrets(std::string_view text, std::string_view name) {
  KnownSecrets out;
  const std::string password_name = fmt::format("{}-password", name);

  // "scheme://user:password@host": the authority ends at its path, query or fragment, or where the
  // address itself ends (a blank or a quote).
  for (std::size_t scheme = text.find("://"); scheme != std::string_view::npos; scheme = text.find("://", scheme + 3)) {
    const std::size_t from = scheme + 3;
    const std::size_t to = std::min(text.find_first_of("/?# \t\r\n\"'<>`", from), text.size());
    const std::string_view authority = text.substr(from, to - from);
    const std::size_t at = authority.rfind('@');
    const std::size_t colon = authority.find(':');
    if (at == std::string_view::npos || colon == std::string_view::npos || colon > at) continue;
    const std::string_view password = authority.substr(colon + 1, at - colon - 1);
    if (password.empty()) continue;
    out.add(password_name, std::string(password));
    out.credentials.push_back({std::string(authority.substr(0, colon)), std::string(password)});
  }
  // And each one as the widest reading gives it, where that is longer: a client may send any part.
  for (std::size_t scheme = text.find("://"); scheme != std::string_view::npos; scheme = text.find("://", scheme + 3)) {
    const auto widest = widest_address_password(text, scheme + 3);
    if (!widest || widest->end == widest->begin) continue;
    AddressCredential credential{std::string(text.substr(scheme + 3, widest->begin - 1 - scheme - 3)),
                                 std::string(text.substr(widest->begin, widest->end - widest->begin))};
    if (std::ranges::find(out.credentials, credential) != out.credentials.end()) continue;
    out.add(password_name, credential.password);
    out.credentials.push_back(std::move(credential));
  }
  // "password=value": the value sent, and the form written where it differs.
  for (const PasswordParameter& p : password_parameter_values(text)) {
    std::string_view written = text.substr(p.begin, p.end - p.begin);
    if (!written.empty() && (written.front() == '\'' || written.front() == '"')) {
      written.remove_prefix(1);
      if (!written.empty() && written.back() == text[p.begin]) written.remove_suffix(1);
    }
    out.add(password_name, p.value);
    if (written != p.value) out.add(password_name + "-written", std::string(written));
  }
  // An address that is the whole text: its password to the last "@", a user given alone, and each
  // query parameter that names a key.
  if (const auto password = whole_address_password(text); password && password->end > password->begin) {
    const std::size_t user = text.find("://") + 3;
    AddressCredential credential{std::string(text.substr(user, password->begin - 1 - user)),
                                 std::string(text.substr(password->begin, password->end - password->begin))};
    if (std::ranges::find(out.credentials, credential) == out.credentials.end()) {
      out.add(password_name, credential.password);
      out.credentials.push_back(std::move(credential));
    }
  }
  if (const auto user = whole_address_user_credential(text)) {
    out.add(fmt::format("{}-user", name), std::string(text.substr(user->begin, user->end - user->begin)));
  }
  for (const KeyParameter& p : key_parameters(text)) {
    out.add(fmt::format("{}-{}", name, p.name), std::string(text.substr(p.begin, p.end - p.begin)));
  }
  return out;
}

namespace {

// The blanks a connection string's reader skips (C isspace).
bool parameter_blank(char c) { return std::string_view(" \t\n\v\f\r").find(c) != std::string_view::npos; }

// The value at text[at] as the key=value form's reader reads it; sets `end` past it.
std::string read_keyword_value(std::string_view text, std::size_t at, std::size_t& end) {
  std::string value;
  const char quote = at < text.size() && (text[at] == '\'' || text[at] == '"') ? text[at] : '\0';
  std::size_t i = quote != '\0' ? at + 1 : at;
  while (i < text.size()) {
    const char c = text[i++];
    if (c == '\\') {
      if (i < text.size()) value.push_back(text[i++]);
    } else if (quote != '\0' ? c == quote : parameter_blank(c)) {
      if (quote == '\0') --i;  // the blank is not the value's
      break;
    } else {
      value.push_back(c);
    }
  }
  end = i;
  return value;
}

}  // namespace

std::vector<PasswordParameter> password_parameter_values(std::string_view text) {
  constexpr std::string_view kWord = "password";
  std::vector<PasswordParameter> out;
  const std::string lower = to_lower(text);
  for (std::size_t at = lower.find(kWord); at != std::string::npos; at = lower.find(kWord, at + 1)) {
    std::size_t start = at + kWord.size();
    while (start < text.size() && parameter_blank(text[start])) ++start;
    if (start == text.size() || text[start] != '=') continue;
    ++start;
    while (start < text.size() && parameter_blank(text[start])) ++start;
    PasswordParameter p;
    p.begin = start;
    // In an address's query (the word, or the key's passphrase "sslpassword", right after "?" or "&").
    const std::size_t key = at >= 3 && std::string_view(lower).substr(at - 3, 3) == "ssl" ? at - 3 : at;
    if (key > 0 && (text[key - 1] == '?' || text[key - 1] == '&')) {
      p.end = std::min(text.find_first_of("&# \t\r\n", start), text.size());
      p.value = std::string(text.substr(start, p.end - start));
    } else {
      p.value = read_keyword_value(text, start, p.end);
    }
    at = std::max(at, p.end == 0 ? 0 : p.end - 1);
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace zuvo
