#include "app/setting_secret_hosts.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/config_store.h"
#include "config/secret_host.h"

namespace zuvo::app {

namespace {

constexpr std::string_view kVariableGroup = "variables";
constexpr std::string_view kFileGroup = "settings";

// The model's addresses: the owner may give their keys to other providers of the router too (whose
// hosts are not bound here), so only a variable's key is bound to them.
bool is_model_address(std::string_view address_key) {
  return address_key == "llm.base_url" || address_key == "memory.embedding_base_url";
}

std::string setting_text(const config::ConfigStore& store, std::string_view key) {
  auto v = store.get(key);
  const std::string* t = v ? v->text_if() : nullptr;
  return t != nullptr ? *t : std::string();
}

// Every secret setting sent to an address, with that address in use: those an environment variable
// gives (named by it) or those it does not (named by their key).
std::vector<net::SecretBinding> setting_bindings(const config::ConfigStore& store, bool from_variables) {
  std::vector<net::SecretBinding> out;
  for (std::string_view address_key : config::secret_address_settings()) {
    if (!from_variables && is_model_address(address_key)) continue;
    const std::string address = config::address_in_use(address_key, setting_text(store, address_key));
    if (address.empty()) continue;
    for (std::string_view secret : config::secrets_sent_to(address_key)) {
      auto variable = store.env_variable(secret);
      if (variable.has_value() != from_variables) continue;
      std::string value = setting_text(store, secret);
      if (value.empty()) continue;
      out.push_back({.setting = variable ? std::move(*variable) : std::string(secret),
                     .value = std::move(value),
                     .address = address});
    }
  }
  return out;
}

}  // namespace

std::vector<net::SecretBinding> variable_secret_bindings(const config::ConfigStore& store) {
  return setting_bindings(store, true);
}

std::vector<net::SecretBinding> file_secret_bindings(const config::ConfigStore& store) {
  return setting_bindings(store, false);
}

BoundSettingSecrets::BoundSettingSecrets(const config::ConfigStore& store) {
  net::process_secret_hosts().bind(kVariableGroup, variable_secret_bindings(store));
  // Read again only when the store changed (its revision moves with every change).
  net::process_secret_hosts().follow(
      kFileGroup, [&store, seen = std::optional<std::uint64_t>()]() mutable -> std::optional<std::vector<net::SecretBinding>> {
        const std::uint64_t now = store.revision();
        if (seen == now) return std::nullopt;
        seen = now;
        return file_secret_bindings(store);
      });
}

BoundSettingSecrets::~BoundSettingSecrets() {
  net::process_secret_hosts().follow(kFileGroup, nullptr);
  net::process_secret_hosts().bind(kVariableGroup, {});
}

}  // namespace zuvo::app
