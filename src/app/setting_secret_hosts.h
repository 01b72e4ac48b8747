// The settings' secrets bound in the process's registry (net/secret_hosts.h) to the addresses they
// are sent to: each address setting's secrets (secrets_sent_to) to the address in use, the address
// setting's value or the chat platform's built-in host where the settings name none.
//
// A secret an environment variable gives is bound once, to the address in use when the variable
// was read: every start gives the variable again, so a later change of the address in the settings
// (the console, `config set`, a restore) does not move it, and a request carrying it anywhere else
// is refused naming the variable. A secret of the settings file follows the settings as they
// change (the console refuses an address change that does not give the key again); the model's
// keys from the file are left to the model providers' store (the owner may give one key to several
// providers), so only a channel's token from the file is bound here.
#pragma once

#include <vector>

#include "net/secret_hosts.h"

namespace zuvo::config {
class ConfigStore;
}

namespace zuvo::app {

// The variables' secrets with the address each is sent to, named by the variable.
std::vector<net::SecretBinding> variable_secret_bindings(const config::ConfigStore& store);
// The other secrets of the settings with the address each is sent to, named by their key.
std::vector<net::SecretBinding> file_secret_bindings(const config::ConfigStore& store);

// Holds the bindings of `store`'s secrets in the process's registry for as long as it lives: the
// variables' as they stand when made, the file's as the store changes. `store` must outlive it.
class BoundSettingSecrets {
 public:
  explicit BoundSettingSecrets(const config::ConfigStore& store);
  ~BoundSettingSecrets();
  BoundSettingSecrets(const BoundSettingSecrets&) = delete;
  BoundSettingSecrets& operator=(const BoundSettingSecrets&) = delete;
};

}  // namespace zuvo::app
