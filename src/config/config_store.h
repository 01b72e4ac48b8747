// ConfigStore: the layered key store behind the configuration.
//
// Keys are dotted paths ("llm.api_key"), matched without regard to case and kept in lower case.
// Four layers, highest first: values set at run time, the environment (PREFIX_ + the key in upper
// case with dots as underscores; a set-but-empty variable counts as unset), the settings file,
// and registered defaults. The environment is consulted only for keys that have a default, stand
// in the file or were set, so a variable for any other key has no effect.
// Keys with a declared type accept only values of that type when set; a wrong one is refused and
// nothing changes. Writing the store back persists defaults, file values and set values, never
// values that came only from the environment (secrets passed as variables stay out of files).
// Every method is thread-safe: reads take a shared lock, changes an exclusive one.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/config_value.h"

namespace zuvo::config {

enum class ConfigFormat { kYaml, kJson };

// Bounds on what a settings file or a key may hold. A file beyond one is refused with a clear
// error; a key the reader would refuse is refused by set() before anything is written.
inline constexpr std::size_t kConfigMaxFileBytes = 4 << 20;
inline constexpr int kConfigMaxDepth = 32;               // nesting of maps and lists, and key segments
inline constexpr std::size_t kConfigMaxValues = 100000;  // values, counting each alias use again
inline constexpr std::size_t kConfigMaxKeyBytes = 512;

// The format a file is read in by its extension (".yaml"/".yml", ".json"); others are unsupported.
Result<ConfigFormat> config_format_for_read(const std::filesystem::path& path);
// The format a file is written in: JSON for ".json", YAML otherwise.
ConfigFormat config_format_for_write(const std::filesystem::path& path);

// The prefix of the environment variables that give settings ("ZUVO" gives ZUVO_LLM_API_KEY).
inline constexpr std::string_view kSettingsEnvPrefix = "ZUVO";

// The process environment's variable `name`; nullopt when unset.
std::optional<std::string> process_variable(const std::string& name);

class ConfigStore {
 public:
  // Looks up an environment variable; nullopt when unset.
  using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

  // Uses the process environment.
  ConfigStore();
  explicit ConfigStore(EnvLookup env);

  // Empties every layer and forgets types, the environment prefix and the file used.
  void reset();

  // Declares the type of a key (with or without a default).
  void declare(std::string_view key, ConfigType type);
  // The declared type of a key; nullopt when it has none.
  std::optional<ConfigType> type_of(std::string_view key) const;
  // Limits a numeric key to [min, max]; set() and check_range() refuse values outside it.
  void set_range(std::string_view key, double min, double max);
  // A value for `key` outside the key's range (or not a number where one is limited) is an error
  // naming the key; keys without a range accept anything.
  Status check_range(std::string_view key, const ConfigValue& value) const;
  // Registers a default (and the key's type).
  void set_default(std::string_view key, ConfigValue value, ConfigType type);
  // Turns on the environment layer with variables named PREFIX_KEY ("ZUVO" gives ZUVO_LLM_API_KEY).
  void set_env_prefix(std::string prefix);

  // Replaces the file layer with the settings in `text`.
  Status read_text(std::string_view text, ConfigFormat format);
  // Reads a settings file into the file layer and remembers it as the file used. Only a regular
  // file of at most kConfigMaxFileBytes is read.
  Status read_file(const std::filesystem::path& path, ConfigFormat format);
  // The path of the file that was read; empty when none.
  std::filesystem::path file_used() const;

  // The value of a key from its highest layer; a section gives a map of its keys' values.
  std::optional<ConfigValue> get(std::string_view key) const;
  // True when the key has a default, stands in the file or was set.
  bool is_known(std::string_view key) const;
  // The environment variable that gives a known key its value at every start (set and not empty);
  // nullopt when none does. A value set at run time hides it for this run only.
  std::optional<std::string> env_variable(std::string_view key) const;
  // The environment variable that gives `key` its value as soon as the key is known (set and not
  // empty), known yet or not: a key without a default that the file does not name takes it once a
  // save writes the key there.
  std::optional<std::string> env_variable_once_known(std::string_view key) const;
  // Sets a key above every layer after checking it against the key's type. A map sets each of its
  // leaves. Refused with an error (and nothing changed): a wrong type, a key that names a section,
  // a key below one that holds a value.
  Status set(std::string_view key, ConfigValue value);
  // A number that changes whenever anything the store holds may have changed (a value set, a file
  // read, a default declared): a reader caching what it derived from the settings compares it.
  std::uint64_t revision() const { return revision_.load(std::memory_order_relaxed); }
  // Every key known from defaults, file and set values, lower case, sorted. A list is one key.
  std::vector<std::string> all_keys() const;

  // The persisted settings (defaults, file and set values; no environment) as a nested map.
  ConfigValue persisted_tree() const;
  // persisted_tree() written as YAML or JSON.
  Result<std::string> render(ConfigFormat format) const;

  // A save of the settings file: the file layer (the file as it now stands, read again) with only
  // the values set since the last save laid over it, so that what the owner wrote in the file by
  // hand since (a changed value, a deleted key) stays. `laid` names those set values; once the
  // text is written, mark_saved(laid) lays them only again when they are set again.
  struct SaveImage {
    std::string text;
    std::map<std::string, std::uint64_t> laid;  // key -> when it was set
  };
  Result<SaveImage> render_unsaved(ConfigFormat format) const;
  // The values of `laid` are in the file: each one not set again since is laid over the next read
  // of the file no more (it still holds for this run).
  void mark_saved(const std::map<std::string, std::uint64_t>& laid);
  // Lets go of every value set at run time that a save already wrote to the file: the file layer
  // (read again by the caller) gives it from then on, as the owner may have changed it there by
  // hand since. A value not saved yet stays laid over the file.
  void drop_saved_sets();

 private:
  std::optional<ConfigValue> get_locked(const std::string& key) const;
  // The persisted settings, with every set value (all_set) or only those not saved yet.
  ConfigValue tree_locked(bool all_set) const;
  bool is_known_locked(const std::string& key) const;
  // The variable the environment layer reads for `key`, when that layer is on.
  std::optional<std::string> env_name_locked(const std::string& key) const;
  Status check_range_locked(const std::string& key, const ConfigValue& value) const;
  void note_key_locked(const std::string& key);

  EnvLookup env_;
  std::atomic<std::uint64_t> revision_{0};
  mutable std::shared_mutex mu_;
  // All fields below are guarded by mu_.
  std::string env_prefix_;
  std::map<std::string, ConfigType> types_;
  std::map<std::string, ConfigValue> defaults_;
  std::map<std::string, ConfigValue> file_;
  std::map<std::string, ConfigValue> overrides_;
  std::map<std::string, std::uint64_t> unsaved_;  // set values not yet in the file: key -> when set
  std::uint64_t sets_ = 0;                         // counts set values, stamping them
  std::map<std::string, std::pair<double, double>> ranges_;
  std::vector<std::string> order_;  // keys in the order first seen, for a stable file layout
  std::unordered_set<std::string> seen_;  // the keys in order_, for a lookup that stays linear overall
  std::filesystem::path file_used_;
};

}  // namespace zuvo::config
