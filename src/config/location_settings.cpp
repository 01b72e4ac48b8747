/*
 * Adjusts settings text that is about to be restored so that certain keys keep what the current
 * settings say. The current and the restored text are each loaded into a store of their own, the
 * current values are set over the restored ones where they differ, and the result is rendered only
 * if something was set. The combined entry point does the location keys first and then the
 * addresses tied to secrets from environment variables, feeding the first result into the second.
 * Nothing is written to disk: callers get the text and what was changed.
 */
#include "config/location_settings.h"

#include <memory>

#include "base/files.h"
#include "config/app_config.h"
#include "config/config_store.h"
#include "config/secret_host.h"

namespace zuvo::config {

namespace {

// The settings of `text` alone: no environment layer.
Result<std::unique_ptr<ConfigStore>> location_store(std::string_view text) {
  // This lookup finds nothing, so the process environment can't colour the comparison. The store
  // is held by pointer because its mutex makes it impossible to move.
  auto store = std::make_unique<ConfigStore>([](const std::string&) { return std::optional<std::string>(); });
  register_config_keys(*store);
  if (auto st = store->read_text(text, ConfigFormat::kYaml); !st) return fail(st.error());
  return store;
}

// An absent key and a null one both read as empty text, so they compare equal to a key set to "".
std::string location_value(const ConfigStore& store, std::string_view key) {
  auto v = store.get(key);
  if (!v || v->is_null()) return {};
  return v->to_string();
}

// `restored` as it was where nothing in it was set back; otherwise the settings of `back` written
// again.
Result<std::string> restored_text(std::string_view restored, const ConfigStore& back, bool set_back) {
  // Rendering would lose the file's comments and layout and write out registered defaults, so
  // untouched text is passed through as is.
  if (!set_back) return std::string(restored);
  auto text = back.render(ConfigFormat::kYaml);
  if (!text) return wrap("restored settings", text.error());
  return std::move(*text);
}

}  // namespace

Result<VariableAddressesKept> keep_variable_addresses(std::string_view restored, const std::optional<std::string>& current,
                                                      const std::string& prefix,
                                                      const std::function<std::optional<std::string>(const std::string&)>& env) {
  // With no current text the store holds only what registration gave it, and those values are what
  // gets kept.
  auto now = location_store(current.value_or(""));
  if (!now) return wrap("current settings", now.error());
  ConfigStore variables(env);
  // The environment layer answers only for known keys, so without registration this store, which
  // reads no file, would find no variables.
  register_config_keys(variables);
  variables.set_env_prefix(prefix);
  auto back = location_store(restored);
  if (!back) return wrap("restored settings", back.error());
  VariableAddressesKept kept;
  for (std::string_view key : secret_address_settings()) {
    const auto variable = variable_secret_of(variables, key);
    // A key whose secret doesn't come from a variable keeps its restored address.
    if (!variable) continue;
    // The places in use, a built-in host where a file names none: a backup naming another place
    // than the one the variable's secret goes to now (none at all included) is set back.
    const std::string want = location_value(**now, key);
    const std::string from = address_in_use(key, want);
    const std::string to = address_in_use(key, location_value(**back, key));
    if (from == to || same_origin(from, to)) continue;
    // Sets the configured value, not the address in use: where the current settings name no host,
    // the key goes back to empty rather than pinning the built-in one.
    if (auto st = (*back)->set(key, ConfigValue(want)); !st) return wrap("restored settings", st.error());
    kept.changed.push_back({std::string(key), *variable});
  }
  auto text = restored_text(restored, **back, !kept.changed.empty());
  if (!text) return fail(text.error());
  kept.text = std::move(*text);
  return kept;
}

// Compares the text form of each value: if the current settings say "/a" and the restored ones
// "/b", "/a" is set back and the key is listed as changed.
Result<LocationKept> keep_location_settings(std::string_view restored, const std::optional<std::string>& current) {
  auto now = location_store(current.value_or(""));
  if (!now) return wrap("current settings", now.error());
  auto back = location_store(restored);
  if (!back) return wrap("restored settings", back.error());
  LocationKept kept;
  for (std::string_view key : kLocationSettings) {
    const std::string want = location_value(**now, key);
    if (location_value(**back, key) == want) continue;
    if (auto st = (*back)->set(key, ConfigValue(want)); !st) return wrap("restored settings", st.error());
    kept.changed.emplace_back(key);
  }
  auto text = restored_text(restored, **back, !kept.changed.empty());
  if (!text) return fail(text.error());
  kept.text = std::move(*text);
  return kept;
}

namespace {

// An empty path or a file that doesn't exist gives nullopt, which the callers treat as empty
// settings.
Result<std::optional<std::string>> current_settings_text(const std::filesystem::path& current_file) {
  std::optional<std::string> current;
  if (current_file.empty()) return current;
  if (auto read = read_regular_file(current_file, kConfigMaxFileBytes)) {
    current = std::move(*read);
  } else if (read.error().code() != Errc::kNotFound) {
    // Any other read failure has to stop the restore; taken as "no settings", it would replace the
    // restored locations with defaults.
    return wrap("current settings", read.error());
  }
  return current;
}

}  // namespace

Result<LocationKept> keep_location_settings_of(std::string_view restored, const std::filesystem::path& current_file) {
  auto current = current_settings_text(current_file);
  if (!current) return fail(current.error());
  return keep_location_settings(restored, *current);
}

Result<RestoredSettings> keep_restored_settings(std::string_view restored, const std::filesystem::path& current_file,
                                                const std::function<std::optional<std::string>(const std::string&)>& env) {
  // Read once, so both passes compare against the same contents even if the file changes
  // meanwhile.
  auto current = current_settings_text(current_file);
  if (!current) return fail(current.error());
  auto places = keep_location_settings(restored, *current);
  if (!places) return fail(places.error());
  // Works on the text from the first pass; starting from the original again would drop the
  // locations just set back.
  auto bound = keep_variable_addresses(places->text, *current, std::string(kSettingsEnvPrefix), env);
  if (!bound) return fail(bound.error());
  return RestoredSettings{.text = std::move(bound->text),
                          .locations = std::move(places->changed),
                          .variable_addresses = std::move(bound->changed)};
}

}  // namespace zuvo::config
