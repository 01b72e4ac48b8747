// The program's secrets bound in the process's registry (net/secret_hosts.h) to the addresses they
// are sent to, as the one gathering of them (app/secret_values.h) knows them: a setting's secret to
// its address in use (a chat platform's built-in host where the settings name none), a model
// provider's key to that provider's address, a free provider's key to the free provider, the
// password inside an address to that address. A key the owner gives several providers goes to each
// of them, and nowhere else; a secret the program sends nowhere (the console's access token,
// Slack's signing secret, a key only a backup holds) is refused everywhere.
//
// A secret an environment variable gives is bound once, to the address in use when the variable
// was read: every start gives the variable again, so a later change of the address in the settings
// (the console, `config set`, a restore) does not move it, and a request carrying it anywhere else
// is refused naming the variable.
#pragma once

#include <vector>

#include "app/secret_values.h"
#include "net/secret_hosts.h"

namespace zuvo::config {
class ConfigStore;
}

namespace zuvo::app {

// The variables' secrets with the address each is sent to, named by the variable.
std::vector<net::SecretBinding> variable_secret_bindings(const config::ConfigStore& store);
// Every secret of `secrets`, one binding for each address it is sent to (one with no address for
// a secret sent nowhere), named by the secret's name.
std::vector<net::SecretBinding> gathered_secret_bindings(const KnownSecrets& secrets);

// Holds bindings in the process's registry for as long as it lives: the variables' of `store` as
// they stand when made, and from follow() on, every gathered secret's as the gathering changes.
// `store` must outlive it.
class BoundSettingSecrets {
 public:
  explicit BoundSettingSecrets(const config::ConfigStore& store);
  ~BoundSettingSecrets();
  BoundSettingSecrets(const BoundSettingSecrets&) = delete;
  BoundSettingSecrets& operator=(const BoundSettingSecrets&) = delete;

  // Binds what `changed` gives, asked before each request (it gathers anew only after a change,
  // app/secret_values.h).
  void follow(ChangedSecretValues changed);
};

}  // namespace zuvo::app
