#include "config/sent_settings.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/redact.h"
#include "base/text.h"
#include "config/secret_mask.h"

namespace zuvo::config {

namespace {

// The text of `field` in the one record of the stored list `stored` whose "id" is `id`; "" when no
// record, or more than one, has that id.
std::string record_secret(const std::optional<ConfigValue>& stored, std::string_view id, std::string_view field) {
  const ConfigValue::List* records = stored ? stored->list_if() : nullptr;
  if (records == nullptr || id.empty()) return {};
  std::string found;
  int matches = 0;
  for (const ConfigValue& record : *records) {
    const ConfigValue::Map* fields = record.map_if();
    if (fields == nullptr) continue;
    std::string record_id;
    std::string secret;
    for (const auto& [k, v] : *fields) {
      const std::string* text = v.text_if();
      if (text != nullptr && k == "id") record_id = *text;
      if (text != nullptr && k == field) secret = *text;
    }
    if (record_id == id) {
      ++matches;
      found = std::move(secret);
    }
  }
  return matches == 1 ? found : std::string();
}

Result<ConfigValue> records_as_sent(std::string_view key, const ConfigValue::List& sent,
                                    const std::optional<ConfigValue>& stored) {
  ConfigValue::List out;
  for (const ConfigValue& record : sent) {
    const ConfigValue::Map* fields = record.map_if();
    if (fields == nullptr) {
      out.push_back(record);
      continue;
    }
    std::string id;
    for (const auto& [k, v] : *fields) {
      if (k == "id" && v.text_if() != nullptr) id = *v.text_if();
    }
    ConfigValue::Map kept;
    for (const auto& [k, v] : *fields) {
      const std::string* text = v.text_if();
      if (text == nullptr || !is_secret_key(k)) {
        kept.emplace_back(k, v);
        continue;
      }
      const std::string name = id.empty() ? fmt::format("{}.{}", key, k) : fmt::format("{}.{}.{}", key, id, k);
      auto secret = unmask_secret(*text, record_secret(stored, id, k), name);
      if (!secret) return fail(secret.error());
      kept.emplace_back(k, ConfigValue(std::move(*secret)));
    }
    out.emplace_back(std::move(kept));
  }
  return ConfigValue(std::move(out));
}

}  // namespace

bool shown_redacted(std::string_view key) {
  // The database address holds its password inside it.
  return is_secret_key(key) || to_lower(key) == "memory.postgres_url";
}

std::string stored_setting_text(const ConfigStore& store, std::string_view key) {
  auto stored = store.get(key);
  const std::string* text = stored ? stored->text_if() : nullptr;
  return text != nullptr ? *text : std::string();
}

Result<ConfigValue> setting_as_sent(const ConfigStore& store, std::string_view key, ConfigValue sent) {
  if (const ConfigValue::List* records = sent.list_if()) return records_as_sent(key, *records, store.get(key));
  const std::string* text = sent.text_if();
  if (text == nullptr) return sent;
  const std::string stored = stored_setting_text(store, key);
  const bool secret = shown_redacted(key);
  if (!stored.empty() && *text == kRedactedValue) return ConfigValue(stored);
  if (secret && is_mask_of(*text, stored, key)) return ConfigValue(stored);
  auto unmasked = unmask_url_password(*text, stored, key);
  if (!unmasked) return fail(unmasked.error());
  if (secret) {
    // What is left may not be a mask or a placeholder of anything else.
    auto secret = unmask_secret(*unmasked, stored, key);
    if (!secret) return fail(secret.error());
    return ConfigValue(std::move(*secret));
  }
  return ConfigValue(std::move(*unmasked));
}

bool gives_new_secret(const ConfigStore& store, std::string_view key, std::string_view sent) {
  return !is_mask_of(sent, stored_setting_text(store, key), key);
}

}  // namespace zuvo::config
