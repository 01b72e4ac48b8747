#include "config/secret_mask.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/redact.h"
#include "base/secret_masker.h"
#include "base/text.h"
#include "config/postgres_server.h"
#include "config/secret_host.h"

namespace zuvo::config {

namespace {

constexpr std::string_view kConfigMask = "****";
// The words that name a secret as the last word of a setting's name. "tokens" is not among them:
// it counts the model's tokens (llm.max_tokens, daily_token_limit's kin), it holds none.
constexpr std::string_view kSecretWords[] = {"key", "keys", "token", "secret", "secrets", "password", "passwords"};
constexpr std::size_t kShowPrefixFrom = 16;  // shorter secrets are hidden completely
constexpr std::size_t kShowPrefixBytes = 4;
constexpr std::string_view kSecretAgainFormat =
    "{}: the value is a mask, not the mask of the stored secret: enter the secret itself";
constexpr std::string_view kPasswordAgainFormat =
    "{}: the address's password is masked: enter the password again for a new or changed host";
constexpr std::string_view kUnnamedField = "the address";

using Span = TextSpan;

// The value of the first "password" parameter at or after `from`, as written (quotes included).
std::optional<Span> parameter_value(std::string_view text, std::size_t from = 0) {
  for (const Span& value : password_parameter_values(text)) {
    if (value.begin >= from) return value;
  }
  return std::nullopt;
}

// "password=<value>" in a connection string or a query: every such value becomes the mask.
std::string mask_password_parameters(std::string text) {
  for (std::size_t from = 0; auto value = parameter_value(text, from);) {
    if (value->end == value->begin) {  // nothing written (a held value hidden right after it)
      from = value->begin + 1;
      continue;
    }
    text.replace(value->begin, value->end - value->begin, kConfigMask);
    from = value->begin + kConfigMask.size();
  }
  return text;
}

// Where an address sends its password, as a text two addresses share only when they send it to the
// same place: scheme, host and port (address_origin); nullopt when it cannot be told for certain.
std::optional<std::string> password_destination(std::string_view text) { return address_origin(text); }

// A connection string with every place it writes a secret masked (postgres_secret_places: where
// the library reads it, else the widest plausible reading); the whole text hidden where those
// places cannot be told. nullopt for a text that is no connection string.
std::optional<std::string> masked_postgres_text(std::string_view text) {
  const auto secrets = postgres_secret_places(text);
  if (!secrets) return std::nullopt;
  if (secrets->whole) return std::string(kRedactedValue);
  std::string out(text);
  for (auto at = secrets->places.rbegin(); at != secrets->places.rend(); ++at) {
    out.replace(at->begin, at->end - at->begin, kConfigMask);
  }
  return out;
}

// The options of a connection string but the secret `keyword`, as the library reads them.
std::optional<std::vector<PostgresOption>> options_but(std::string_view text, std::string_view keyword) {
  auto options = parse_postgres_options(text);
  if (options) std::erase_if(*options, [&](const PostgresOption& o) { return o.keyword == keyword; });
  return options;
}

std::string field_label(std::string_view name) { return std::string(name.empty() ? kUnnamedField : name); }

// The password of every address in `text` ("scheme://user:password@host") becomes the mask, read
// the widest way (widest_address_password): whatever stands between the user's ":" and the last
// "@" before the next address, a "/", "?", "#" or blank included.
// A text that is one address whole has its password read to its last "@" (whole_address_password),
// and its user hidden where that is a credential; each query or fragment parameter naming a key is
// hidden too.
std::string mask_url_password_in(std::string_view text, bool key_parameters_too = true) {
  std::vector<Span> hidden;
  if (const auto whole = whole_address_password(text)) hidden.push_back(*whole);
  if (const auto user = whole_address_user_credential(text)) hidden.push_back(*user);
  for (std::size_t scheme_end = text.find("://"); scheme_end != std::string_view::npos;
       scheme_end = text.find("://", scheme_end + 3)) {
    if (const auto password = widest_address_password(text, scheme_end + 3)) hidden.push_back(*password);
  }
  if (key_parameters_too) {
    for (const KeyParameter& p : key_parameters(text)) hidden.push_back(p);
  }
  // The widest of spans starting together first; one overlapping a span taken is left.
  std::ranges::sort(hidden, [](const Span& a, const Span& b) { return a.begin != b.begin ? a.begin < b.begin : a.end > b.end; });
  std::string out;
  std::size_t done = 0;
  for (const Span& span : hidden) {
    // An empty password ("user:@host") is shown as it is: no mask stands for what is not there.
    if (span.begin < done || span.end == span.begin) continue;
    out.append(text.substr(done, span.begin - done));
    out.append(kConfigMask);
    done = span.end;
  }
  out.append(text.substr(done));
  return out;
}

// Where the password of the first address of a text stands, read the widest way (to the text's
// last "@" where the text is that address).
std::optional<Span> first_address_password(std::string_view text) {
  if (is_whole_address(text)) return whole_address_password(text);
  const std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  return widest_address_password(text, scheme_end + 3);
}

// The same password up to the first "@" after it, as most clients read it.
std::optional<Span> first_address_password_to_first_at(std::string_view text) {
  auto widest = first_address_password(text);
  if (widest) widest->end = text.find('@', widest->begin);
  return widest;
}

// Masks every scalar below a secret name (and the password of any address).
ConfigValue masked_config_tree(const ConfigValue& v, bool secret) {
  if (const auto* m = v.map_if()) {
    ConfigValue::Map out;
    for (const auto& [k, item] : *m) out.emplace_back(k, masked_config_tree(item, secret || is_secret_key(k)));
    return ConfigValue(std::move(out));
  }
  if (const auto* l = v.list_if()) {
    ConfigValue::List out;
    for (const auto& item : *l) out.push_back(masked_config_tree(item, secret));
    return ConfigValue(std::move(out));
  }
  if (v.is_null()) return v;
  if (secret) return ConfigValue(mask_secret(v.to_string()));
  if (const auto* s = v.text_if()) return ConfigValue(mask_url_password(*s));
  return v;
}

}  // namespace

bool is_secret_key(std::string_view key) {
  // The last word of the name's last part: words end at "_", "-", "." and where a capital follows
  // a small letter ("apiKey"); a name written as one word ("apikey") ends in the secret's word.
  std::size_t end = key.size();
  while (end > 0 && !std::isalnum(static_cast<unsigned char>(key[end - 1]))) --end;
  std::size_t begin = end;
  while (begin > 0 && std::isalnum(static_cast<unsigned char>(key[begin - 1]))) {
    const auto c = static_cast<unsigned char>(key[begin - 1]);
    --begin;
    if (std::isupper(c) && begin > 0 && std::islower(static_cast<unsigned char>(key[begin - 1]))) break;
  }
  const std::string last = to_lower(key.substr(begin, end - begin));
  return std::ranges::any_of(kSecretWords, [&](std::string_view word) { return last.ends_with(word); });
}

std::string mask_secret(std::string_view secret) {
  if (secret.empty()) return {};
  if (secret.size() < kShowPrefixFrom) return std::string(kConfigMask);
  // Keep whole characters only.
  std::size_t keep = 0;
  while (keep < secret.size()) {
    Rune r = decode_rune(secret, keep);
    if (keep + r.size > kShowPrefixBytes) break;
    keep += r.size;
  }
  return std::string(secret.substr(0, keep)) + std::string(kConfigMask);
}

std::string mask_url_password(std::string_view text) {
  // A connection string's own secrets first, exactly where the library reads them; then the shapes
  // of passwords in what is left (an address inside another parameter's value).
  // The library names a connection string's secrets itself: its other parameters ("sslkey",
  // "passfile") name files, shown as written.
  const auto masked = masked_postgres_text(text);
  return mask_url_password_in(mask_password_parameters(masked ? *masked : std::string(text)), !masked);
}

namespace {

// One secret of a PostgreSQL connection string (the password or the key's passphrase) sent back
// masked, filled from the stored string: only where the library reads that secret, with the stored
// value written for the form sent, and only where every setting that chooses or vouches for the
// server reads the same. `sent` unchanged where that secret is not masked.
Result<std::string> unmask_postgres_secret(const std::string& sent, std::string_view stored, std::string_view keyword,
                                           const std::string& placeholder, const Error& refusal) {
  const auto shown = postgres_secret(sent, keyword);
  if (!shown) return sent;
  if (shown->value != kConfigMask && (placeholder.empty() || shown->value != placeholder)) {
    if (!find_secret_placeholders(shown->value).empty()) return fail(refusal);
    return sent;
  }
  const auto kept = postgres_secret(stored, keyword);
  const auto sent_server = postgres_server_settings(sent);
  if (!kept || shown->written.empty() || !sent_server || sent_server != postgres_server_settings(stored)) {
    return fail(refusal);
  }
  // The stored value as the stored text writes it where the form is the same, else written anew;
  // taken only where the text then reads as sent with the stored value in place.
  std::vector<std::string> forms;
  if (kept->address_form == shown->address_form && !kept->written.empty()) {
    const TextSpan& at = kept->written.back();
    forms.emplace_back(stored.substr(at.begin, at.end - at.begin));
  }
  forms.push_back(written_postgres_password(kept->value, shown->address_form));
  const auto others = options_but(sent, keyword);
  const TextSpan& place = shown->written.back();
  for (const std::string& form : forms) {
    std::string out(sent);
    out.replace(place.begin, place.end - place.begin, form);
    const auto filled = postgres_secret(out, keyword);
    if (filled && filled->value == kept->value && options_but(out, keyword) == others) return out;
  }
  return fail(refusal);
}

// unmask_url_password for a PostgreSQL connection string, read by the client library: each of its
// secrets in turn (unmask_postgres_secret).
Result<std::string> unmask_postgres_password(std::string_view sent, std::string_view stored, std::string_view name,
                                             const Error& refusal) {
  if (!parse_postgres_options(sent)) {
    // An address the library refuses never gets a password put in.
    const bool masked = sent.find(kConfigMask) != std::string_view::npos || !find_secret_placeholders(sent).empty();
    if (masked) return fail(refusal);
    return std::string(sent);
  }
  std::string out(sent);
  for (std::string_view keyword : kPostgresSecretKeywords) {
    const std::string placeholder = name.empty() ? std::string() : secret_placeholder(fmt::format("{}-{}", name, keyword));
    auto filled = unmask_postgres_secret(out, stored, keyword, placeholder, refusal);
    if (!filled) return filled;
    out = std::move(*filled);
  }
  return out;
}

}  // namespace

Result<std::string> unmask_url_password(std::string_view sent, std::string_view stored, std::string_view name) {
  // The masked view sent back whole ("password=****" parameters included) is the stored text.
  if (!stored.empty() && sent != stored && sent == mask_url_password(stored)) return std::string(stored);
  // A password shown masked: "****", or the placeholder the model is shown for it.
  const std::string placeholder = name.empty() ? std::string() : secret_placeholder(fmt::format("{}-password", name));
  const Error refusal(fmt::format(kPasswordAgainFormat, field_label(name)), Errc::kInvalidArgument);
  if (is_postgres_connection_string(sent)) return unmask_postgres_password(sent, stored, name, refusal);
  // Whether the secret at `at` is shown masked: "****", or the placeholder of `own` (the password's
  // by default); a placeholder of another secret there is refused.
  bool foreign = false;
  const auto masked = [&](std::string_view text, const std::optional<Span>& at, const std::string& own = {}) {
    if (!at) return false;
    std::string_view shown = text.substr(at->begin, at->end - at->begin);
    if (shown.size() >= 2 && shown.front() == '\'' && shown.back() == '\'') shown = shown.substr(1, shown.size() - 2);
    const std::string& mine = own.empty() ? placeholder : own;
    if (shown == kConfigMask || (!mine.empty() && shown == mine)) return true;
    if (!find_secret_placeholders(shown).empty()) foreign = true;
    return false;
  };
  const auto placeholder_of = [&](std::string_view part) {
    return name.empty() ? std::string() : secret_placeholder(fmt::format("{}-{}", name, part));
  };
  // The stored password goes only where both plainly name the same place.
  const auto stored_destination = password_destination(stored);
  const auto same_destination = [&](std::string_view text) {
    const auto destination = password_destination(text);
    return destination && stored_destination && *destination == *stored_destination;
  };
  const bool same_server = same_destination(sent);
  const auto refused = [&] { return fail(refusal); };
  std::string out(sent);
  // The parameter first: it stands after the address, so placing it leaves the address's span.
  if (const auto shown = parameter_value(out); masked(out, shown)) {
    const auto kept = parameter_value(stored);
    if (!kept || !same_server) return refused();
    out.replace(shown->begin, shown->end - shown->begin, stored.substr(kept->begin, kept->end - kept->begin));
  }
  // A mask a client reads as the password, followed by more that the widest reading takes with it,
  // is no place for the stored password to go.
  if (const auto narrow = first_address_password_to_first_at(out);
      narrow && narrow->end != first_address_password(out)->end && masked(out, narrow)) {
    return refused();
  }
  // Parameters naming a key, from the last (placing one leaves the spans before it).
  const auto sent_parameters = key_parameters(out);
  for (auto p = sent_parameters.rbegin(); p != sent_parameters.rend(); ++p) {
    if (!masked(out, *p, placeholder_of(p->name))) continue;
    const auto stored_parameters = key_parameters(stored);
    const auto kept = std::ranges::find(stored_parameters, p->name, &KeyParameter::name);
    if (kept == stored_parameters.end() || !same_server) return refused();
    out.replace(p->begin, p->end - p->begin, stored.substr(kept->begin, kept->end - kept->begin));
  }
  if (const auto shown = first_address_password(out); masked(out, shown)) {
    const auto kept = first_address_password(stored);
    if (!kept || !same_server) return refused();
    out.replace(shown->begin, shown->end - shown->begin, stored.substr(kept->begin, kept->end - kept->begin));
  }
  if (const auto shown = whole_address_user(out); masked(out, shown, placeholder_of("user"))) {
    const auto kept = whole_address_user_credential(stored);
    if (!kept || !same_server) return refused();
    out.replace(shown->begin, shown->end - shown->begin, stored.substr(kept->begin, kept->end - kept->begin));
  }
  if (foreign) return refused();
  // The password put in may not change how the text reads: it still reaches the same place.
  if (out != sent && !same_destination(out)) return refused();
  return out;
}

KnownSecrets secrets_in_address(std::string_view text, std::string_view name) {
  KnownSecrets out;
  const auto places = postgres_secret_places(text);
  if (places) {
    // The values the library sends, and each form the text writes them in.
    for (std::string_view keyword : kPostgresSecretKeywords) {
      if (auto secret = postgres_secret(text, keyword)) out.add(fmt::format("{}-{}", name, keyword), secret->value);
    }
    for (const PostgresSecretPlace& at : places->places) {
      std::string_view written = text.substr(at.begin, at.end - at.begin);
      const bool in_address = is_address_password_at(text, at.begin, at.end);
      if (!in_address && written.size() >= 2 && written.front() == '\'' && written.back() == '\'') {
        written = written.substr(1, written.size() - 2);
      }
      out.add(fmt::format("{}-{}-written", name, at.keyword), std::string(written));
      if (in_address) {
        const std::size_t user_start = text.find("://") + 3;
        out.credentials.push_back({std::string(text.substr(user_start, at.begin - 1 - user_start)), std::string(written)});
      }
    }
  }
  // And whatever else the text holds as an address's password (an address inside another
  // parameter's value): held too, though the library does not send it as the password.
  out.add(address_secrets(text, name));
  return out;
}

std::string mask_postgres_message(std::string_view message, std::string_view text) {
  // Where the secrets of `text` stand in it.
  std::vector<TextSpan> hidden;
  if (const auto places = postgres_secret_places(text)) {
    if (places->whole) hidden.push_back({0, text.size()});
    hidden.insert(hidden.end(), places->places.begin(), places->places.end());
  }
  const KnownSecrets held = secrets_in_address(text, "address");
  for (const NamedSecret& secret : held.values) {
    for (std::size_t at = text.find(secret.value); at != std::string_view::npos; at = text.find(secret.value, at + 1)) {
      hidden.push_back({at, at + secret.value.size()});
    }
  }
  const auto secret_token = [&](std::string_view token) {
    if (token.empty() || token == "=") return false;  // the library's own words
    for (const NamedSecret& secret : held.values) {
      if (secret.value.find(token) != std::string::npos || token.find(secret.value) != std::string_view::npos) return true;
      // What follows an "@" inside a secret the library may read as a host, and print in a path.
      for (std::size_t at = secret.value.find('@'); at != std::string::npos; at = secret.value.find('@', at + 1)) {
        const std::string_view tail = std::string_view(secret.value).substr(at + 1);
        if (!tail.empty() && token.find(tail) != std::string_view::npos) return true;
      }
    }
    for (std::size_t at = text.find(token); at != std::string_view::npos; at = text.find(token, at + 1)) {
      const std::size_t end = at + token.size();
      if (std::ranges::any_of(hidden, [&](const TextSpan& h) { return at < h.end && h.begin < end; })) return true;
    }
    return false;
  };
  // The quotes of the message; a token is the text between two of them, the widest first (a
  // secret may hold a quote itself).
  std::vector<std::size_t> quotes;
  for (std::size_t at = message.find('"'); at != std::string_view::npos; at = message.find('"', at + 1)) quotes.push_back(at);
  std::string out;
  std::size_t done = 0;
  for (std::size_t i = 0; i < quotes.size(); ++i) {
    if (quotes[i] < done) continue;
    for (std::size_t j = quotes.size(); j-- > i + 1;) {
      const std::string_view token = message.substr(quotes[i] + 1, quotes[j] - quotes[i] - 1);
      if (!secret_token(token)) continue;
      out.append(message.substr(done, quotes[i] + 1 - done));
      out.append(kConfigMask);
      done = quotes[j];
      break;
    }
  }
  out.append(message.substr(done));
  return out;
}

std::string masked_value(std::string_view key, const ConfigValue& value) {
  return masked_config_tree(value, is_secret_key(key)).to_string();
}

bool is_mask_of(std::string_view sent, std::string_view stored, std::string_view name) {
  if (stored.empty()) return false;
  if (sent == kRedactedValue || sent == kConfigMask || sent == mask_secret(stored)) return true;
  if (!name.empty() && sent == secret_placeholder(name)) return true;
  return stored.size() > 2 * kShowPrefixBytes && sent.size() == 2 * kShowPrefixBytes + kConfigMask.size() &&
         sent.starts_with(stored.substr(0, kShowPrefixBytes)) &&
         sent.substr(kShowPrefixBytes, kConfigMask.size()) == kConfigMask &&
         sent.ends_with(stored.substr(stored.size() - kShowPrefixBytes));
}

bool has_mask_shape(std::string_view text) {
  if (text == kRedactedValue || !find_secret_placeholders(text).empty()) return true;
  if (text.ends_with(kConfigMask) && text.size() <= kConfigMask.size() + kShowPrefixBytes) return true;
  return text.size() == 2 * kShowPrefixBytes + kConfigMask.size() &&
         text.substr(kShowPrefixBytes, kConfigMask.size()) == kConfigMask;
}

Result<std::string> unmask_secret(std::string_view sent, std::string_view stored, std::string_view name) {
  if (is_mask_of(sent, stored, name)) return std::string(stored);
  if (has_mask_shape(sent)) {
    return fail(Error(fmt::format(kSecretAgainFormat, field_label(name)), Errc::kInvalidArgument));
  }
  return std::string(sent);
}

}  // namespace zuvo::config
