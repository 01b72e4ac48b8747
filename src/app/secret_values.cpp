#include "app/secret_values.h"

#include <unistd.h>

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "app/backup_secrets.h"
#include "base/files.h"
#include "base/json.h"
#include "base/redact.h"
#include "base/text.h"
#include "config/config_store.h"
#include "config/secret_mask.h"
#include "llm/free_key_store.h"
#include "llm/provider_store.h"
#include "net/http_message.h"
#include "skills/hub_registry.h"

namespace zuvo::app {
namespace {

// An access token is a short line; anything larger at that name is not one.
constexpr std::size_t kMaxTokenFileBytes = 4096;
// The program's own environment variables (the settings' layer above the file).
constexpr std::string_view kSecretsEnvPrefix = "ZUVO_";

// The secrets of one address-like text: its passwords, named after `name`, also as the address
// decodes them.
void add_address_secrets(std::string_view text, const std::string& name, KnownSecrets& out) {
  KnownSecrets found = address_secrets(text, name);
  KnownSecrets decoded;
  for (const NamedSecret& v : found.values) decoded.add(v.name + "-decoded", net::percent_decode_path(v.value));
  for (const AddressCredential& c : found.credentials) {
    decoded.credentials.push_back({net::percent_decode_path(c.user), net::percent_decode_path(c.password)});
  }
  out.add(std::move(found));
  out.add(std::move(decoded));
}

// The secrets of a setting's value named `name`: every text below a secret name (`secret`: the
// setting's own name is one), and the passwords of every address, whatever its name. A list's
// items are named "<name>.<index>", a record's fields "<name>.<field>".
void collect_setting_secrets(const config::ConfigValue& value, const std::string& name, bool secret, KnownSecrets& out) {
  if (const std::string* text = value.text_if()) {
    if (secret) out.add(name, *text);
    add_address_secrets(*text, name, out);
  } else if (const auto* list = value.list_if()) {
    for (std::size_t i = 0; i < list->size(); ++i) collect_setting_secrets((*list)[i], fmt::format("{}.{}", name, i), secret, out);
  } else if (const auto* map = value.map_if()) {
    for (const auto& [key, item] : *map) {
      collect_setting_secrets(item, fmt::format("{}.{}", name, key), secret || config::is_secret_key(key), out);
    }
  }
}

// The program's own variables: a value named for a secret, and the password of any address;
// named "env.<variable>".
void collect_environment_secrets(const std::vector<std::string>& environment, KnownSecrets& out) {
  for (const std::string& entry : environment) {
    if (!entry.starts_with(kSecretsEnvPrefix)) continue;
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string_view variable = std::string_view(entry).substr(0, eq);
    const std::string_view value = std::string_view(entry).substr(eq + 1);
    const std::string name = fmt::format("env.{}", variable);
    if (config::is_secret_key(variable)) out.add(name, std::string(value));
    add_address_secrets(value, name, out);
  }
}

void collect_settings_secrets(const config::ConfigStore& settings, KnownSecrets& out) {
  for (const std::string& key : settings.all_keys()) {
    if (auto value = settings.get(key)) collect_setting_secrets(*value, key, config::is_secret_key(key), out);
  }
}

// The texts of a JSON state file: under a secret name (`secret`: every text), and the passwords
// of every address; named by their path as settings are.
void collect_json_secrets(const Json& value, const std::string& name, bool secret, KnownSecrets& out) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (secret) out.add(name, text);
    add_address_secrets(text, name, out);
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) collect_json_secrets(value[i], fmt::format("{}.{}", name, i), secret, out);
  } else if (value.is_object()) {
    for (const auto& [key, item] : value.items()) {
      collect_json_secrets(item, name.empty() ? key : fmt::format("{}.{}", name, key), secret || config::is_secret_key(key), out);
    }
  }
}

// Names: a setting's key ("llm.api_key"), "env.<variable>", "provider.<id>.api_key",
// "free.<id>", "hub-<n>-password" (n counts the hubs from 1), "console.token"; an address's
// password "<name>-password".
KnownSecrets gather_secret_values(const SecretSources& sources) {
  KnownSecrets values;
  collect_settings_secrets(sources.settings, values);
  collect_environment_secrets(sources.environment, values);
  if (sources.providers) {
    for (const auto& entry : sources.providers->providers()) {
      values.add(fmt::format("provider.{}.api_key", entry.id), entry.api_key);
      add_address_secrets(entry.base_url, fmt::format("provider.{}.base_url", entry.id), values);
    }
  }
  if (sources.free_keys) {
    for (auto& [id, key] : sources.free_keys->all()) values.add(fmt::format("free.{}", id), std::move(key));
  }
  if (sources.hubs) {
    // A hub's id may be made from its address, password included: hubs go by their place.
    std::size_t n = 0;
    for (const skills::SkillHub& hub : sources.hubs->list()) {
      const std::string name = fmt::format("hub-{}", ++n);
      add_address_secrets(hub.url, name, values);
      add_address_secrets(hub.id, name, values);
    }
  }
  // The console makes its token when it starts, so the file is read each time.
  if (!sources.token_file.empty()) {
    if (auto token = read_regular_file(sources.token_file, kMaxTokenFileBytes)) {
      values.add("console.token", std::string(trim_space(*token)));
    }
  }
  return values;
}

// The sources and every secret gathered from them so far.
struct KeptSecrets {
  explicit KeptSecrets(SecretSources s)
      : sources(std::move(s)), backups(sources.data_dir), kept(gather_secret_values(sources)) {
    backups.gather_new(kept);
  }
  SecretSources sources;
  std::mutex mu;
  BackupSecrets backups;  // guarded by mu
  KnownSecrets kept;      // guarded by mu; only ever grows
};

}  // namespace

SecretValues configured_secret_values(SecretSources sources) {
  auto state = std::make_shared<KeptSecrets>(std::move(sources));
  return [state] {
    KnownSecrets now = gather_secret_values(state->sources);
    std::lock_guard lock(state->mu);
    state->kept.add(std::move(now));
    state->backups.gather_new(state->kept);
    return state->kept;
  };
}

KnownSecrets secrets_in_file(std::string_view name, std::string_view text) {
  KnownSecrets out;
  if (name == "config.yaml") {
    config::ConfigStore settings([](const std::string&) { return std::optional<std::string>(); });
    if (settings.read_text(text, config::ConfigFormat::kYaml)) collect_settings_secrets(settings, out);
  } else if (name == "llm_router.json" || name == "skill_hubs.json" || name == "free_llm_keys.json") {
    if (auto parsed = json_parse(text)) collect_json_secrets(*parsed, "", name == "free_llm_keys.json", out);
  }
  return out;
}

std::vector<std::string> process_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace zuvo::app
