#include "config/location_settings.h"

#include <memory>

#include "base/files.h"
#include "config/app_config.h"
#include "config/config_store.h"

namespace zuvo::config {

namespace {

// The settings of `text` alone: no environment layer.
Result<std::unique_ptr<ConfigStore>> location_store(std::string_view text) {
  auto store = std::make_unique<ConfigStore>([](const std::string&) { return std::optional<std::string>(); });
  register_config_keys(*store);
  if (auto st = store->read_text(text, ConfigFormat::kYaml); !st) return fail(st.error());
  return store;
}

std::string location_value(const ConfigStore& store, std::string_view key) {
  auto v = store.get(key);
  if (!v || v->is_null()) return {};
  return v->to_string();
}

}  // namespace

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
  if (kept.changed.empty()) {
    kept.text = std::string(restored);
    return kept;
  }
  auto text = (*back)->render(ConfigFormat::kYaml);
  if (!text) return wrap("restored settings", text.error());
  kept.text = std::move(*text);
  return kept;
}

Result<LocationKept> keep_location_settings_of(std::string_view restored, const std::filesystem::path& current_file) {
  std::optional<std::string> current;
  if (auto read = read_regular_file(current_file, kConfigMaxFileBytes)) {
    current = std::move(*read);
  } else if (read.error().code() != Errc::kNotFound) {
    return wrap("current settings", read.error());
  }
  return keep_location_settings(restored, current);
}

}  // namespace zuvo::config
