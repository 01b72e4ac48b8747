// The one gathering of the secrets the program holds: each value with its name, the forms it is
// found in (base/redact.h) and the addresses it is sent to. Every door reads it: the tool results
// and model requests that must never show a secret, the log, the put-back of named secrets, and
// the outbound door that lets each secret go only to its addresses (app/setting_secret_hosts.h).
//
// The values: the settings named for a key, token, secret or password (also inside lists and records), the
// password of every address among the settings, the ZUVO_ variables of the environment (named for
// a secret, or holding an address with a password), the stored model providers' keys and address
// passwords, the free providers' keys, the skill hubs' address passwords, the console's access
// token, and the same files as the program's own backups keep them (app/backup_secrets.h).
//
// Where each goes: a setting's secret to the addresses in use of the settings it goes with
// (config/secret_host.h; none for a value an environment variable gives, which is bound once at
// start), a record's secret (a model provider's key, also in a settings file as it stands on disk)
// to the record's own addresses, a free provider's key to that free provider's address, an
// address's password and key parameters to that address. A value found in several places goes to
// each of their addresses; one no place holds any more keeps the addresses it last went to. A value
// with none (the console's access token, Slack's signing secret, a key only a backup holds, a
// record's key without an address) is sent nowhere.
//
// Each value is named after where it is first found, by what identifies that place, never by a
// position another entry's removal would move: a setting's key ("llm.api_key"; a list's record by
// its id "<key>.<id>", another item "<key>.<index>"), "env.<variable>", "provider.<id>.api_key",
// "free.<id>", "hub.<id>-password", "console.token", an address's password "<name>-password" (as
// the address decodes it "<name>-password-decoded"), a value kept only by a backup "old-key-<n>".
// The settings files are also read as they stand on disk (the settings file the store was read
// from, and the data folder's llm_router.json, free_llm_keys.json and skill_hubs.json), so that a
// key the owner writes there by hand while the program runs is hidden before any tool can show it.
// Gathered once when made and again at a call where a source changed since (the settings, a store's
// records, a settings file's or the token file's size, time or identity, a backup), and every value
// once gathered is kept with its
// name until the process ends: a key the owner replaces in the console stays hidden while a
// running provider or gateway still holds the old one (they keep it until a restart), and a name
// the model was shown stands for the same value for as long as the process runs (the new key at a
// taken name is "<name>-2"). A value no place holds any more (its setting gone or changed, or held
// only by a backup) is retired: still hidden, but its name no longer written back. Thread-safe as
// the stores it reads are.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/redact.h"

namespace zuvo::config {
class ConfigStore;
}
namespace zuvo::llm {
class FreeKeyStore;
class ProviderConfigStore;
}
namespace zuvo::skills {
class HubRegistry;
}

namespace zuvo::app {

// Where the secrets live; each store may be null.
struct SecretSources {
  const config::ConfigStore& settings;
  std::shared_ptr<const llm::ProviderConfigStore> providers{};
  std::shared_ptr<const llm::FreeKeyStore> free_keys{};
  std::filesystem::path token_file{};  // the console's access token file; empty: none
  std::vector<std::string> environment{};  // "NAME=value" entries (process_environment())
  std::shared_ptr<const skills::HubRegistry> hubs{};
  std::filesystem::path data_dir{};  // its backups and settings files are read; empty: none
};

// The program's secret values, asked for every tool result (gathered again only after a change).
using SecretValues = std::function<KnownSecrets()>;

// What the outbound door asks before every request: the values as gathered anew, when the
// sources changed since `seen` (a count the call moves on); nullopt when nothing did. The backups
// are not looked at: the old keys only they hold go nowhere the program knows.
using ChangedSecretValues = std::function<std::optional<KnownSecrets>(std::uint64_t& seen)>;

// One gathering, asked in two ways.
struct SecretGathering {
  SecretValues values;
  ChangedSecretValues changed;
};
SecretGathering gather_secrets(SecretSources sources);
// gather_secrets(sources).values.
SecretValues configured_secret_values(SecretSources sources);

// The secrets for what is built before they can be gathered (the model clients come before the
// skill hubs): a source that gathers nothing until set(), then asks what was set. Thread-safe.
class LaterSecretValues {
 public:
  void set(SecretValues values);
  // Reads what is set at each call; valid for as long as any copy of it is held.
  SecretValues source() const;

 private:
  struct Slot {
    std::mutex mu;
    SecretValues values;  // guarded by mu
  };
  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
};

// The secrets of one of the program's files by its name, as the file holds them, named by their
// place in it: "config.yaml" (settings), "llm_router.json" and "skill_hubs.json" (texts under a
// secret name, address passwords), "free_llm_keys.json" (every key). Nothing for another name or
// an unreadable text.
KnownSecrets secrets_in_file(std::string_view name, std::string_view text);

// The process's environment as "NAME=value" entries.
std::vector<std::string> process_environment();

}  // namespace zuvo::app
