// The settings that say where the program keeps its data. A restored settings file keeps the
// current values of these: a backup made elsewhere (or before a move) must not move the data
// folder, the workspace, the memory (its database file, or the PostgreSQL server that holds it) or
// the sandbox away from what the program uses now.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zuvo::config {

// The memory's store and server address belong here too: a restored file that switched between
// SQLite and PostgreSQL would hide the history in use, or lose the server's address.
inline constexpr std::array<std::string_view, 6> kLocationSettings = {
    "zuvo.data_dir",   "zuvo.workspace_dir", "memory.db_path", "memory.store_type", "memory.postgres_url",
    "sandbox.base_dir"};

struct LocationKept {
  std::string text;                  // the settings to restore
  std::vector<std::string> changed;  // the location settings that differed and were set back
};

// `restored` (YAML settings text from a backup) with each location setting set to its value in
// `current` (the settings file in use; nullopt when there is none, all of them then at their
// defaults). Text whose location settings already match comes back unchanged; otherwise it is the
// restored settings written again. Errors: "restored settings: ..." when `restored` does not parse
// ("current settings: ..." for `current`).
Result<LocationKept> keep_location_settings(std::string_view restored, const std::optional<std::string>& current);
// The same with the settings file in use read from `current_file` (a missing file: none). Errors
// also "current settings: ..." when it cannot be read.
Result<LocationKept> keep_location_settings_of(std::string_view restored, const std::filesystem::path& current_file);

// An address setting a restored settings file would move away from what an environment variable's
// secret goes to.
struct VariableAddressKept {
  std::string setting;   // "llm.base_url"
  std::string variable;  // "ZUVO_LLM_API_KEY"
};
// How a restore tells of one (the setting, the variable).
inline constexpr std::string_view kVariableAddressKeptText =
    "config.yaml: {0}: the address in use is kept, since {1} gives the key sent to it (unset {1} to restore the "
    "backup's address)";
struct VariableAddressesKept {
  std::string text;                         // the settings to restore
  std::vector<VariableAddressKept> changed;  // the addresses set back
};
// `restored` (YAML settings text from a backup) with each address setting whose secret an
// environment variable gives (`prefix`_KEY, looked up in `env`, known in `current` or not) set back
// to its value in `current` where the two lead to another place (scheme, host or port): from the
// next start the variable's secret would go to the restored address. The places compared are those
// in use (address_in_use): where `current` names no address, the built-in host, or none, is the
// place. Errors as keep_location_settings gives them.
Result<VariableAddressesKept> keep_variable_addresses(std::string_view restored, const std::optional<std::string>& current,
                                                      const std::string& prefix,
                                                      const std::function<std::optional<std::string>(const std::string&)>& env);

// A restored settings file as every restore writes it: keep_location_settings, then
// keep_variable_addresses with the variables `env` gives, against the settings file in use at
// `current_file` (missing or empty: none).
struct RestoredSettings {
  std::string text;                                     // the settings to restore
  std::vector<std::string> locations;                   // the location settings set back
  std::vector<VariableAddressKept> variable_addresses;  // the addresses set back
};
Result<RestoredSettings> keep_restored_settings(std::string_view restored, const std::filesystem::path& current_file,
                                                const std::function<std::optional<std::string>(const std::string&)>& env);

}  // namespace zuvo::config
