#include "app/secret_values.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "app/backup_secrets.h"
#include "base/files.h"
#include "base/json.h"
#include "base/redact.h"
#include "base/text.h"
#include "config/config_store.h"
#include "config/secret_host.h"
#include "config/secret_mask.h"
#include "llm/free_key_store.h"
#include "llm/free_provider_pool.h"
#include "llm/provider_store.h"
#include "net/http_message.h"
#include "skills/hub_registry.h"

namespace zuvo::app {
namespace {

// The field that identifies a record of a list (a model provider).
constexpr std::string_view kRecordIdField = "id";
// An access token is a short line; anything larger at that name is not one.
constexpr std::size_t kMaxTokenFileBytes = 4096;
// The program's own environment variables (the settings' layer above the file).
constexpr std::string_view kSecretsEnvPrefix = "ZUVO_";
// The data folder's files that hold secrets, by the names secrets_in_file reads them under.
constexpr std::string_view kWatchedStateFiles[] = {"llm_router.json", "free_llm_keys.json", "skill_hubs.json"};
// What secrets_in_file reads the settings file as, whatever its own name.
constexpr std::string_view kSettingsFileName = "config.yaml";
// A settings file is a few pages; the settings' own bound.
constexpr std::size_t kMaxWatchedFileBytes = config::kConfigMaxFileBytes;

// The files read as they stand on disk, each with the name secrets_in_file reads it under.
std::vector<std::pair<std::filesystem::path, std::string_view>> watched_files(const SecretSources& sources) {
  std::vector<std::pair<std::filesystem::path, std::string_view>> out;
  if (const std::filesystem::path settings = sources.settings.file_used(); !settings.empty())
    out.emplace_back(settings, kSettingsFileName);
  if (!sources.data_dir.empty()) {
    for (std::string_view name : kWatchedStateFiles) out.emplace_back(sources.data_dir / name, name);
  }
  return out;
}

// A file's version as stat tells it: identity, size and time of the last change; "-" when absent.
std::string file_version(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "-";
  return fmt::format("{}:{}|{}|{}.{}|{}.{}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                     st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

// The addresses a text is sent to as an address: itself, where it is one.
std::vector<std::string> as_destination(std::string_view text) {
  if (!is_whole_address(text)) return {};
  return {std::string(text)};
}

// The secrets of one address-like text: its passwords, named after `name`, also as the address
// decodes them, each sent to the address that holds it.
void add_address_secrets(std::string_view text, const std::string& name, KnownSecrets& out) {
  KnownSecrets found = config::secrets_in_address(text, name);
  const std::vector<std::string> to = as_destination(text);
  for (NamedSecret& v : found.values) v.goes_to = to;
  KnownSecrets decoded;
  for (const NamedSecret& v : found.values) decoded.add(v.name + "-decoded", net::percent_decode_path(v.value), to);
  for (const AddressCredential& c : found.credentials) {
    decoded.credentials.push_back({net::percent_decode_path(c.user), net::percent_decode_path(c.password)});
  }
  out.add(std::move(found));
  out.add(std::move(decoded));
}

// The text a record gives for its "id"; empty when it has none.
std::string setting_record_id(const config::ConfigValue& item) {
  const auto* fields = item.map_if();
  if (fields == nullptr) return {};
  for (const auto& [key, field] : *fields) {
    if (key == kRecordIdField && field.text_if() != nullptr) return *field.text_if();
  }
  return {};
}

std::string json_record_id(const Json& item) {
  const Json* id = item.is_object() ? json_find(item, kRecordIdField) : nullptr;
  return id != nullptr && id->is_string() ? id->get<std::string>() : std::string();
}

// The name of a list's item: "<name>.<id>" for a record with an id, which stays its name wherever
// the record moves in the list; "<name>.<index>" for anything else.
std::string list_item_name(const std::string& name, std::size_t index, const std::string& id) {
  return id.empty() ? fmt::format("{}.{}", name, index) : fmt::format("{}.{}", name, id);
}

// Where a record's secrets are sent: the addresses among its own fields (a provider's "base_url",
// a hub's "url"), or where it has none, `outer` (where the setting holding it is sent).
std::vector<std::string> record_destinations(const std::vector<std::string_view>& fields,
                                             const std::vector<std::string>& outer) {
  std::vector<std::string> out;
  for (std::string_view field : fields) {
    for (std::string& address : as_destination(field)) out.push_back(std::move(address));
  }
  return out.empty() ? outer : out;
}

// The secrets of a setting's value named `name`: every text below a secret name (`secret`: the
// setting's own name is one), sent to `goes_to` or to its record's addresses, and the passwords of
// every address, whatever its name. A list's items are named as list_item_name gives, a record's
// fields "<name>.<field>".
void collect_setting_secrets(const config::ConfigValue& value, const std::string& name, bool secret,
                             const std::vector<std::string>& goes_to, KnownSecrets& out) {
  if (const std::string* text = value.text_if()) {
    if (secret) out.add(name, *text, goes_to);
    add_address_secrets(*text, name, out);
  } else if (const auto* list = value.list_if()) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      const config::ConfigValue& item = (*list)[i];
      collect_setting_secrets(item, list_item_name(name, i, setting_record_id(item)), secret, goes_to, out);
    }
  } else if (const auto* map = value.map_if()) {
    std::vector<std::string_view> fields;
    for (const auto& [key, item] : *map) {
      if (const std::string* text = item.text_if()) fields.push_back(*text);
    }
    const std::vector<std::string> to = record_destinations(fields, goes_to);
    for (const auto& [key, item] : *map) {
      collect_setting_secrets(item, fmt::format("{}.{}", name, key), secret || config::is_secret_key(key), to, out);
    }
  }
}

// Where the setting `key` of `settings` is sent: the address in use of the address setting it goes
// with. None for a value an environment variable gives: that one is bound once, to the address in
// use when the variable was read (app/setting_secret_hosts.h), and follows no later change.
std::vector<std::string> setting_destinations(const config::ConfigStore& settings, std::string_view key) {
  if (settings.env_variable(key)) return {};
  return config::secret_addresses_in_use(settings, key);
}

// Where the key of the free provider `id` is sent: its address in the free table.
std::vector<std::string> free_key_destinations(std::string_view id) {
  auto entry = llm::get_free_provider_by_id(id);
  if (!entry || entry->base_url.empty()) return {};
  return {entry->base_url};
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
    if (auto value = settings.get(key)) {
      collect_setting_secrets(*value, key, config::is_secret_key(key), setting_destinations(settings, key), out);
    }
  }
}

// The texts of a JSON state file: under a secret name (`secret`: every text), sent to `goes_to` or
// to their record's addresses, and the passwords of every address; named by their path as
// settings are.
void collect_json_secrets(const Json& value, const std::string& name, bool secret, const std::vector<std::string>& goes_to,
                          KnownSecrets& out) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (secret) out.add(name, text, goes_to);
    add_address_secrets(text, name, out);
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      collect_json_secrets(value[i], list_item_name(name, i, json_record_id(value[i])), secret, goes_to, out);
    }
  } else if (value.is_object()) {
    std::vector<std::string_view> fields;
    for (const auto& [key, item] : value.items()) {
      if (item.is_string()) fields.push_back(item.get_ref<const std::string&>());
    }
    const std::vector<std::string> to = record_destinations(fields, goes_to);
    for (const auto& [key, item] : value.items()) {
      collect_json_secrets(item, name.empty() ? key : fmt::format("{}.{}", name, key),
                           secret || config::is_secret_key(key), to, out);
    }
  }
}

// The free providers' keys as their file holds them, by provider id, each sent to that provider.
void collect_free_key_file(const Json& keys, KnownSecrets& out) {
  if (!keys.is_object()) return collect_json_secrets(keys, "", true, {}, out);
  for (const auto& [id, key] : keys.items()) collect_json_secrets(key, id, true, free_key_destinations(id), out);
}

// The name a hub's secrets go by: "hub.<id>", or where the id holds one of them (an id an earlier
// version made from the address, password included), "hub.<the id made from the masked address>".
std::string hub_name(const skills::SkillHub& hub) {
  const KnownSecrets in_address = address_secrets(hub.url);
  const bool id_holds_secret = std::any_of(in_address.values.begin(), in_address.values.end(),
                                           [&](const NamedSecret& s) { return contains(hub.id, s.value); });
  const std::string id = id_holds_secret || hub.id.empty() ? skills::derive_hub_id(config::mask_url_password(hub.url)) : hub.id;
  return fmt::format("hub.{}", id);
}

// Names: a setting's key ("llm.api_key"), "env.<variable>", "provider.<id>.api_key",
// "free.<id>", "hub.<id>-password", "console.token"; an address's password "<name>-password".
KnownSecrets gather_secret_values(const SecretSources& sources) {
  KnownSecrets values;
  collect_settings_secrets(sources.settings, values);
  collect_environment_secrets(sources.environment, values);
  if (sources.providers) {
    for (const auto& entry : sources.providers->providers()) {
      values.add(fmt::format("provider.{}.api_key", entry.id), entry.api_key, as_destination(entry.base_url));
      add_address_secrets(entry.base_url, fmt::format("provider.{}.base_url", entry.id), values);
    }
  }
  if (sources.free_keys) {
    for (auto& [id, key] : sources.free_keys->all()) {
      values.add(fmt::format("free.{}", id), std::move(key), free_key_destinations(id));
    }
  }
  if (sources.hubs) {
    for (const skills::SkillHub& hub : sources.hubs->list()) {
      const std::string name = hub_name(hub);
      add_address_secrets(hub.url, name, values);
      add_address_secrets(hub.id, name, values);
    }
  }
  // What the owner wrote in a settings file by hand is held by the program from now on.
  for (const auto& [path, name] : watched_files(sources)) {
    if (auto text = read_regular_file(path, kMaxWatchedFileBytes)) values.add(secrets_in_file(name, *text));
  }
  // The console makes its token when it starts, so the file is read each time.
  if (!sources.token_file.empty()) {
    if (auto token = read_regular_file(sources.token_file, kMaxTokenFileBytes)) {
      values.add("console.token", std::string(trim_space(*token)));
    }
  }
  return values;
}

// What the sources hold now, as a text that changes whenever a secret they give may have changed:
// the settings' revision, the stores' records as they stand in memory, the token file's version.
// Cheap beside a gathering: nothing is parsed and no folder is listed.
std::string sources_stamp(const SecretSources& sources) {
  std::string stamp = fmt::format("settings {}\n", sources.settings.revision());
  const auto field = [&stamp](std::string_view text) { stamp += fmt::format("{}:{}\n", text.size(), text); };
  if (sources.providers) {
    for (const auto& entry : sources.providers->providers()) {
      field(entry.id);
      field(entry.api_key);
      field(entry.base_url);
    }
  }
  if (sources.free_keys) {
    for (const auto& [id, key] : sources.free_keys->all()) {
      field(id);
      field(key);
    }
  }
  if (sources.hubs) {
    for (const skills::SkillHub& hub : sources.hubs->list()) {
      field(hub.id);
      field(hub.url);
    }
  }
  if (!sources.token_file.empty()) stamp += fmt::format("token {}\n", file_version(sources.token_file));
  for (const auto& [path, name] : watched_files(sources)) stamp += fmt::format("{} {}\n", name, file_version(path));
  return stamp;
}

// The sources and every secret gathered from them so far.
struct KeptSecrets {
  explicit KeptSecrets(SecretSources s)
      : sources(std::move(s)), backups(sources.data_dir), stamp(sources_stamp(sources)), now(gather_secret_values(sources)),
        kept(now) {
    backups.gather_new(kept);
    kept.retire_all_but(now);
  }

  // Gathers again when a source changed since the last gathering. REQUIRES: mu held.
  void refresh_sources() {
    std::string current = sources_stamp(sources);
    if (current == stamp) return;
    now = gather_secret_values(sources);
    stamp = std::move(current);
    kept.add(now);
    // A name given for a setting since gone or changed, or only for a backup, stays hidden but
    // no longer stands for a secret to write.
    kept.retire_all_but(now);
    ++version;
  }
  // Adds the backups' secrets not read yet. REQUIRES: mu held.
  void refresh_backups() {
    const std::size_t held = kept.values.size();
    backups.gather_new(kept);
    if (kept.values.size() == held) return;
    kept.retire_all_but(now);
    ++version;
  }

  SecretSources sources;
  std::mutex mu;
  BackupSecrets backups;      // guarded by mu
  std::string stamp;          // guarded by mu; sources_stamp() when `now` was gathered
  KnownSecrets now;           // guarded by mu; what the sources held at the last gathering
  KnownSecrets kept;          // guarded by mu; only ever grows
  std::uint64_t version = 1;  // guarded by mu; moves with every change of `kept`
};

}  // namespace

SecretGathering gather_secrets(SecretSources sources) {
  auto state = std::make_shared<KeptSecrets>(std::move(sources));
  SecretValues values = [state] {
    std::lock_guard lock(state->mu);
    state->refresh_sources();
    state->refresh_backups();
    return state->kept;
  };
  ChangedSecretValues changed = [state](std::uint64_t& seen) -> std::optional<KnownSecrets> {
    std::lock_guard lock(state->mu);
    state->refresh_sources();
    if (seen == state->version) return std::nullopt;
    seen = state->version;
    return state->kept;
  };
  return {.values = std::move(values), .changed = std::move(changed)};
}

SecretValues configured_secret_values(SecretSources sources) { return gather_secrets(std::move(sources)).values; }

void LaterSecretValues::set(SecretValues values) {
  std::lock_guard lock(slot_->mu);
  slot_->values = std::move(values);
}

SecretValues LaterSecretValues::source() const {
  return [slot = slot_] {
    SecretValues values;
    {
      std::lock_guard lock(slot->mu);
      values = slot->values;
    }
    return values ? values() : KnownSecrets{};
  };
}

KnownSecrets secrets_in_file(std::string_view name, std::string_view text) {
  KnownSecrets out;
  if (name == "config.yaml") {
    config::ConfigStore settings([](const std::string&) { return std::optional<std::string>(); });
    if (settings.read_text(text, config::ConfigFormat::kYaml)) collect_settings_secrets(settings, out);
  } else if (name == "llm_router.json" || name == "skill_hubs.json") {
    if (auto parsed = json_parse(text)) collect_json_secrets(*parsed, "", false, {}, out);
  } else if (name == "free_llm_keys.json") {
    if (auto parsed = json_parse(text)) collect_free_key_file(*parsed, out);
  }
  return out;
}

std::vector<std::string> process_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace zuvo::app
