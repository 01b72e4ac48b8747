/*
 * Pairs each address in use with the variable-given secrets sent to it, and keeps those pairs in
 * the process-wide registry while a guard object lives. Guards share one group name, so only one
 * should exist at a time.
 */
#include "app/variable_secret_hosts.h"

#include <string>
#include <string_view>

#include "config/config_store.h"
#include "config/secret_host.h"

namespace zuvo::app {

namespace {

constexpr std::string_view kVariableGroup = "variables";

std::string setting_text(const config::ConfigStore& store, std::string_view key) {
  // A missing value and one that is not text both come back as an empty string.
  auto v = store.get(key);
  const std::string* t = v ? v->text_if() : nullptr;
  return t != nullptr ? *t : std::string();
}

}  // namespace

std::vector<net::SecretBinding> variable_secret_bindings(const config::ConfigStore& store) {
  std::vector<net::SecretBinding> out;
  for (std::string_view address_key : config::secret_address_settings()) {
    const std::string address = config::address_in_use(address_key, setting_text(store, address_key));
    if (address.empty()) continue;
    for (std::string_view secret : config::secrets_sent_to(address_key)) {
      // Secrets not given by a variable are passed over: an address with two secrets, one of them
      // from a variable, yields one binding.
      auto variable = store.env_variable(secret);
      if (!variable) continue;
      std::string value = setting_text(store, secret);
      if (value.empty()) continue;
      out.push_back({.setting = std::move(*variable), .value = std::move(value), .address = address});
    }
  }
  return out;
}

BoundVariableSecrets::BoundVariableSecrets(const config::ConfigStore& store) {
  net::process_secret_hosts().bind(kVariableGroup, variable_secret_bindings(store));
}

BoundVariableSecrets::~BoundVariableSecrets() { net::process_secret_hosts().bind(kVariableGroup, {}); }

}  // namespace zuvo::app
