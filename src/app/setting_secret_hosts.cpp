/*
 * Turns the program's secrets into value-and-address bindings and hands them to the process-wide
 * registry under two group names. The constructor binds the environment variables' secrets once,
 * follow() installs a callback that supplies the gathered ones, and the destructor withdraws both
 * groups. The group names are fixed, so two holders alive at once would share, and withdraw, the
 * same groups.
 */
#include "app/setting_secret_hosts.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/config_store.h"
#include "config/secret_host.h"
#include "config/sent_settings.h"

namespace zuvo::app {

namespace {

constexpr std::string_view kVariableGroup = "variables";
constexpr std::string_view kGatheredGroup = "gathered";

}  // namespace

std::vector<net::SecretBinding> variable_secret_bindings(const config::ConfigStore& store) {
  std::vector<net::SecretBinding> out;
  for (std::string_view secret : config::secret_settings_sent()) {
    auto variable = store.env_variable(secret);
    std::string value = config::stored_setting_text(store, secret);
    // Skipped unless a variable gives the setting, so `*variable` below is never read empty.
    if (!variable || value.empty()) continue;
    for (std::string& address : config::secret_addresses_in_use(store, secret)) {
      out.push_back({.setting = *variable, .value = value, .address = std::move(address)});
    }
  }
  return out;
}

std::vector<net::SecretBinding> gathered_secret_bindings(const KnownSecrets& secrets) {
  std::vector<net::SecretBinding> out;
  for (const NamedSecret& secret : secrets.values) {
    // The program sends it nowhere: bound to no place, it is refused everywhere.
    if (secret.goes_to.empty()) out.push_back({.setting = secret.name, .value = secret.value, .address = {}});
    // A secret with two addresses gives two bindings of the same name and value.
    for (const std::string& address : secret.goes_to) {
      out.push_back({.setting = secret.name, .value = secret.value, .address = address});
    }
  }
  return out;
}

BoundSettingSecrets::BoundSettingSecrets(const config::ConfigStore& store) {
  net::process_secret_hosts().bind(kVariableGroup, variable_secret_bindings(store));
}

void BoundSettingSecrets::follow(ChangedSecretValues changed) {
  // `seen` lives inside the callback and carries the count from one call to the next; nullopt
  // means unchanged, while an empty list is a real result.
  net::process_secret_hosts().follow(
      kGatheredGroup, [changed = std::move(changed), seen = std::uint64_t{0}]() mutable
      -> std::optional<std::vector<net::SecretBinding>> {
        auto now = changed(seen);
        if (!now) return std::nullopt;
        return gathered_secret_bindings(*now);
      });
}

BoundSettingSecrets::~BoundSettingSecrets() {
  net::process_secret_hosts().follow(kGatheredGroup, nullptr);
  net::process_secret_hosts().bind(kVariableGroup, {});
}

}  // namespace zuvo::app
