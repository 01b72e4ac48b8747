// The secret values the program holds, gathered for the tool results that must never show them:
// the settings named for a key, token, secret or password (also inside lists and records), the
// password of every address among the settings, the stored model providers' keys and address
// passwords, the free providers' keys and the console's access token. Gathered anew on every call,
// so a key set at run time is covered at once. Thread-safe as the stores it reads are.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zuvo::config {
class ConfigStore;
}
namespace zuvo::llm {
class FreeKeyStore;
class ProviderConfigStore;
}

namespace zuvo::app {

// Where the secrets live; each store may be null.
struct SecretSources {
  const config::ConfigStore& settings;
  std::shared_ptr<const llm::ProviderConfigStore> providers{};
  std::shared_ptr<const llm::FreeKeyStore> free_keys{};
  std::filesystem::path token_file{};  // the console's access token file; empty: none
};

// The program's current secret values, asked anew for every tool result.
using SecretValues = std::function<std::vector<std::string>()>;

SecretValues configured_secret_values(SecretSources sources);

}  // namespace zuvo::app
