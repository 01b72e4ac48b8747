#include "app/secret_values.h"

#include <utility>

#include "base/files.h"
#include "base/redact.h"
#include "base/text.h"
#include "config/config_store.h"
#include "config/secret_mask.h"
#include "llm/free_key_store.h"
#include "llm/provider_store.h"
#include "net/http_message.h"

namespace zuvo::app {
namespace {

// An access token is a short line; anything larger at that name is not one.
constexpr std::size_t kMaxTokenFileBytes = 4096;

// The secrets of one address-like text: its passwords, also as the address decodes them.
void add_address_secrets(std::string_view text, std::vector<std::string>& out) {
  for (std::string& secret : address_secrets(text)) {
    std::string decoded = net::percent_decode_path(secret);
    if (decoded != secret) out.push_back(std::move(decoded));
    out.push_back(std::move(secret));
  }
}

// The secrets of a setting's value: every text below a secret name (`secret`: the setting's own
// name is one), and the passwords of every address, whatever its name.
void collect_setting_secrets(const config::ConfigValue& value, bool secret, std::vector<std::string>& out) {
  if (const std::string* text = value.text_if()) {
    if (secret) out.push_back(*text);
    add_address_secrets(*text, out);
  } else if (const auto* list = value.list_if()) {
    for (const auto& item : *list) collect_setting_secrets(item, secret, out);
  } else if (const auto* map = value.map_if()) {
    for (const auto& [key, item] : *map) collect_setting_secrets(item, secret || config::is_secret_key(key), out);
  }
}

std::vector<std::string> gather_secret_values(const SecretSources& sources) {
  std::vector<std::string> values;
  const config::ConfigStore& settings = sources.settings;
  for (const std::string& key : settings.all_keys()) {
    if (auto value = settings.get(key)) collect_setting_secrets(*value, config::is_secret_key(key), values);
  }
  if (sources.providers) {
    for (const auto& entry : sources.providers->providers()) {
      values.push_back(entry.api_key);
      add_address_secrets(entry.base_url, values);
    }
  }
  if (sources.free_keys) {
    for (auto& [id, key] : sources.free_keys->all()) values.push_back(std::move(key));
  }
  // The console makes its token when it starts, so the file is read each time.
  if (!sources.token_file.empty()) {
    if (auto token = read_regular_file(sources.token_file, kMaxTokenFileBytes)) {
      values.emplace_back(trim_space(*token));
    }
  }
  return values;
}

}  // namespace

SecretValues configured_secret_values(SecretSources sources) {
  return [sources = std::move(sources)] { return gather_secret_values(sources); };
}

}  // namespace zuvo::app
