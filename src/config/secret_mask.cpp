#include "config/secret_mask.h"

#include <algorithm>

#include "base/text.h"

namespace zuvo::config {

namespace {

constexpr std::string_view kConfigMask = "****";
constexpr std::size_t kShowPrefixFrom = 16;  // shorter secrets are hidden completely
constexpr std::size_t kShowPrefixBytes = 4;

// "password=<value>" in a connection string or a query: the value (up to a blank or "&", or a
// quoted value whole) becomes the mask.
std::string mask_password_parameters(std::string text) {
  constexpr std::string_view kParameter = "password=";
  for (std::size_t at = 0; (at = to_lower(text).find(kParameter, at)) != std::string::npos;) {
    const std::size_t start = at + kParameter.size();
    std::size_t end = start;
    if (end < text.size() && text[end] == '\'') {
      end = text.find('\'', end + 1);
      end = end == std::string::npos ? text.size() : end + 1;
    } else {
      end = std::min(text.find_first_of(" &", start), text.size());
    }
    text.replace(start, end - start, kConfigMask);
    at = start + kConfigMask.size();
  }
  return text;
}

// The password of every address in `text` ("scheme://user:password@host") becomes the mask; an
// address ends at a blank or quote as well as at its path, query or fragment.
std::string mask_url_password_in(std::string_view text) {
  std::string out;
  std::size_t done = 0;
  for (std::size_t scheme_end = text.find("://"); scheme_end != std::string_view::npos;
       scheme_end = text.find("://", scheme_end + 3)) {
    const std::size_t auth_start = scheme_end + 3;
    if (auth_start < done) continue;
    const std::size_t auth_end = std::min(text.find_first_of("/?# \t\r\n\"'<>`", auth_start), text.size());
    const std::string_view authority = text.substr(auth_start, auth_end - auth_start);
    const std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) continue;
    const std::size_t colon = authority.find(':');
    if (colon == std::string_view::npos || colon > at) continue;
    out.append(text.substr(done, auth_start + colon + 1 - done));
    out.append(kConfigMask);
    done = auth_start + at;
  }
  out.append(text.substr(done));
  return out;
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
  const std::string lower = to_lower(key);
  for (std::string_view word : {"key", "token", "secret", "password"})
    if (contains(lower, word)) return true;
  return false;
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
  if (contains(to_lower(text), "password=")) return mask_url_password_in(mask_password_parameters(std::string(text)));
  return mask_url_password_in(std::string(text));
}

std::string masked_value(std::string_view key, const ConfigValue& value) {
  return masked_config_tree(value, is_secret_key(key)).to_string();
}

}  // namespace zuvo::config
