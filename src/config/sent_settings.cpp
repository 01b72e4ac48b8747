#include "config/sent_settings.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/redact.h"
#include "base/text.h"
#include "config/secret_host.h"
#include "config/secret_mask.h"

namespace zuvo::config {

namespace {

// The text of `field` in `record`; "" when it has none.
std::string record_text(const ConfigValue::Map& record, std::string_view field) {
  for (const auto& [k, v] : record) {
    if (k == field && v.text_if() != nullptr) return *v.text_if();
  }
  return {};
}

// The one record of the stored list `stored` whose "id" is `id`; null when no record, or more than
// one, has that id.
const ConfigValue::Map* stored_record(const std::optional<ConfigValue>& stored, std::string_view id) {
  const ConfigValue::List* records = stored ? stored->list_if() : nullptr;
  if (records == nullptr || id.empty()) return nullptr;
  const ConfigValue::Map* found = nullptr;
  int matches = 0;
  for (const ConfigValue& record : *records) {
    const ConfigValue::Map* fields = record.map_if();
    if (fields != nullptr && record_text(*fields, "id") == id) {
      ++matches;
      found = fields;
    }
  }
  return matches == 1 ? found : nullptr;
}

// Whether a field of a record holds an address its secrets go to.
bool is_address_field(const ConfigValue::Map& record, std::string_view field) {
  return record_text(record, field).find("://") != std::string::npos;
}

// A secret of the stored record kept by a mask goes only to the addresses it was given with: each
// address field of either record (base_url, ...) keeps its scheme, host and port.
Status check_record_addresses(const std::string& secret_name, const ConfigValue::Map& sent,
                              const ConfigValue::Map* stored, std::string_view stored_secret) {
  std::vector<std::string> fields;
  for (const ConfigValue::Map* record : {&sent, stored}) {
    if (record == nullptr) continue;
    for (const auto& [k, v] : *record) {
      if (is_address_field(*record, k)) fields.push_back(k);
    }
  }
  for (const std::string& field : fields) {
    const std::string before = stored != nullptr ? record_text(*stored, field) : std::string();
    if (auto st = check_secret_stays_with_host(secret_name, stored_secret, before, record_text(sent, field)); !st) {
      return st;
    }
  }
  return ok();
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
    const std::string id = record_text(*fields, "id");
    const ConfigValue::Map* before = stored_record(stored, id);
    ConfigValue::Map kept;
    for (const auto& [k, v] : *fields) {
      const std::string* text = v.text_if();
      if (text == nullptr || !is_secret_key(k)) {
        kept.emplace_back(k, v);
        continue;
      }
      const std::string name = id.empty() ? fmt::format("{}.{}", key, k) : fmt::format("{}.{}.{}", key, id, k);
      const std::string stored_secret = before != nullptr ? record_text(*before, k) : std::string();
      auto secret = unmask_secret(*text, stored_secret, name);
      if (!secret) return fail(secret.error());
      if (is_mask_of(*text, stored_secret, name)) {
        if (auto st = check_record_addresses(name, *fields, before, stored_secret); !st) return fail(st.error());
      }
      kept.emplace_back(k, ConfigValue(std::move(*secret)));
    }
    out.emplace_back(std::move(kept));
  }
  return ConfigValue(std::move(out));
}

bool empty_setting(const ConfigValue& v) {
  if (v.is_null()) return true;
  if (const std::string* text = v.text_if()) return text->empty();
  if (const ConfigValue::List* list = v.list_if()) return list->empty();
  return false;
}

// Equal as texts leaf by leaf: a file holds numbers and switches as the text a form sends as one.
bool same_setting(const ConfigValue& a, const ConfigValue& b) {
  if (empty_setting(a) || empty_setting(b)) return empty_setting(a) && empty_setting(b);
  const ConfigValue::List* la = a.list_if();
  const ConfigValue::List* lb = b.list_if();
  if ((la == nullptr) != (lb == nullptr) || a.is_map() != b.is_map()) return false;
  if (la != nullptr) return std::ranges::equal(*la, *lb, same_setting);
  if (a.is_map()) return a == b;
  return a.to_string() == b.to_string();
}

constexpr std::string_view kFilledFromVariable =
    "{0}: the masked part comes from the environment variable {1}, which is never written to the settings "
    "file: enter it in full, or change the value where {1} is set";

Result<ConfigValue> setting_as_sent_filled(const ConfigStore& store, std::string_view key, ConfigValue sent);

}  // namespace

bool holds_already(const ConfigStore& store, std::string_view key, const ConfigValue& value) {
  const auto held = store.get(key);
  return same_setting(held.value_or(ConfigValue()), value);
}

Result<ConfigValue> setting_as_sent(const ConfigStore& store, std::string_view key, ConfigValue sent) {
  const ConfigValue as_sent = sent;
  auto out = setting_as_sent_filled(store, key, std::move(sent));
  if (!out || *out == as_sent || holds_already(store, key, *out)) return out;
  if (auto variable = store.env_variable(key)) return failf(Errc::kInvalidArgument, kFilledFromVariable, key, *variable);
  return out;
}

bool shown_redacted(std::string_view key) {
  // The database address holds its password inside it.
  return is_secret_key(key) || to_lower(key) == "memory.postgres_url";
}

std::string redacted_whole(std::string_view secret) {
  return secret.empty() ? std::string() : std::string(kRedactedValue);
}

std::string console_view_text(std::string_view key, std::string_view text) {
  return shown_redacted(key) ? redacted_whole(text) : mask_url_password(text);
}

std::string stored_setting_text(const ConfigStore& store, std::string_view key) {
  auto stored = store.get(key);
  const std::string* text = stored ? stored->text_if() : nullptr;
  return text != nullptr ? *text : std::string();
}

namespace {

Result<ConfigValue> setting_as_sent_filled(const ConfigStore& store, std::string_view key, ConfigValue sent) {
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

}  // namespace

bool gives_new_secret(const ConfigStore& store, std::string_view key, std::string_view sent) {
  return !is_mask_of(sent, stored_setting_text(store, key), key);
}

}  // namespace zuvo::config
