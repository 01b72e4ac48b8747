// The secrets the environment's ZUVO_ variables give, each bound in the process's registry
// (net/secret_hosts.h) to the address in use when it was read: the address setting's value, or the
// chat platform's built-in host where the settings name none. Every start gives the variable again,
// so a later change of the address in the settings (the console, `config set`, a restore) does not
// move it: a request carrying it anywhere else is refused, naming the variable.
#pragma once

#include <vector>

#include "net/secret_hosts.h"

namespace zuvo::config {
class ConfigStore;
}

namespace zuvo::app {

// The variables' secrets with the address each is sent to, named by the variable.
std::vector<net::SecretBinding> variable_secret_bindings(const config::ConfigStore& store);

// Holds the bindings of `store`'s variables, as they stand when made, in the process's registry for
// as long as it lives.
class BoundVariableSecrets {
 public:
  explicit BoundVariableSecrets(const config::ConfigStore& store);
  ~BoundVariableSecrets();
  BoundVariableSecrets(const BoundVariableSecrets&) = delete;
  BoundVariableSecrets& operator=(const BoundVariableSecrets&) = delete;
};

}  // namespace zuvo::app
