/*
 * Holds model providers and role routes in memory, writes them as JSON, reads them back and merges
 * them with the configuration's. A change takes the data lock alone, alters memory, marks the file
 * as changed, releases the lock and then saves; changes to a single provider or route also reread
 * the file before they touch memory. The lock must be released before the save, because the writer
 * calls snapshot, which takes the same lock shared. Decoding fills a separate record first, so a
 * text that fails to decode leaves the held data alone. The merge is a free function without
 * locks, which sync_with_config runs over the held data.
 */
#include "llm/provider_store.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include "base/files.h"
#include "base/json_fields.h"
#include "base/text.h"
#include "llm/internal/store_file.h"

namespace zuvo::llm {

namespace {

constexpr mode_t kProviderStoreMode = 0600;
// A report reads at most this much of the file: far more than any list of providers.
constexpr std::size_t kProviderStoreMaxBytes = 16u << 20;

// One table serves both decoding and snapshot, so the keys written are the keys read. A field of
// the entry that is missing here, such as timeout, does not survive a save and a load.
constexpr JsonField<ProviderStoreEntry> kProviderEntryFields[] = {
    json_field<&ProviderStoreEntry::id>("id"),
    json_field<&ProviderStoreEntry::name>("name"),
    json_field<&ProviderStoreEntry::api_type>("api_type"),
    json_field<&ProviderStoreEntry::base_url>("base_url"),
    json_field<&ProviderStoreEntry::api_key>("api_key"),
    json_field<&ProviderStoreEntry::model>("model"),
    json_field<&ProviderStoreEntry::max_tokens>("max_tokens"),
    json_field<&ProviderStoreEntry::temperature>("temperature"),
    json_field<&ProviderStoreEntry::enabled>("enabled"),
    json_field<&ProviderStoreEntry::description>("description"),
    json_field<&ProviderStoreEntry::daily_token_limit>("daily_token_limit", JsonOmit::kWhenEmpty),
    json_field<&ProviderStoreEntry::source>("source", JsonOmit::kWhenEmpty),
};

Status provider_entry_decode(const Json& j, std::size_t index, ProviderStoreEntry& e) {
  // The position counts from zero: a third entry that is a number gives "providers[2]: expected an
  // object".
  const std::string where = "providers[" + std::to_string(index) + "]";
  if (!j.is_object()) return failf(Errc::kCorrupt, "{}: expected an object", where);
  return read_json_fields(j, kProviderEntryFields, e, {.mode = JsonRead::kStrict, .where = where});
}

// Errors name positions and roles, never the text of the file (it holds keys).
Status provider_store_decode(std::string_view text, ProviderStoreData& out) {
  auto parsed = json_parse(text);
  if (!parsed) return fail(internal::parse_error_without_content(parsed.error()));
  ProviderStoreData data;
  // A document that is just null decodes as an empty store, and so does an object whose
  // "providers" and "routes" are missing or null.
  if (!parsed->is_null()) {
    if (!parsed->is_object()) return fail("expected a JSON object");
    if (const Json* list = json_find(*parsed, "providers"); list != nullptr && !list->is_null()) {
      if (!list->is_array()) return fail("providers: expected a list");
      for (std::size_t i = 0; i < list->size(); ++i) {
        ProviderStoreEntry e;
        if (Status st = provider_entry_decode((*list)[i], i, e); !st) return st;
        data.providers.push_back(std::move(e));
      }
    }
    if (const Json* routes = json_find(*parsed, "routes"); routes != nullptr && !routes->is_null()) {
      if (!routes->is_object()) return fail("routes: expected an object");
      for (const auto& [role, target] : routes->items()) {
        if (!target.is_string()) return failf(Errc::kCorrupt, "routes: {}: expected a text", role);
        data.routes[role] = target.get<std::string>();
      }
    }
  }
  // The output is assigned only once the whole text has decoded, so an error halfway through the
  // list leaves the caller's record as it was.
  out = std::move(data);
  return ok();
}

}  // namespace

Result<ProviderStoreData> read_provider_store(const std::filesystem::path& path) {
  ProviderStoreData data;
  auto text = read_regular_file(path, kProviderStoreMaxBytes);
  // A missing file must be told apart before the general error below, since it is a valid empty
  // store and not a failure.
  if (!text && text.error().code() == Errc::kNotFound) return data;
  if (!text) return wrap("read provider store", text.error());
  if (trim_space(*text).empty()) return data;  // a blank file holds nothing, as at a load
  if (Status st = provider_store_decode(*text, data); !st) return wrap("parse provider store", st.error());
  return data;
}

// The daily token limit and the source are not passed on; the other fields are copied unchanged.
RouterConfig to_router_config(const ProviderStoreEntry& e) {
  return RouterConfig{.id = e.id,
                      .name = e.name,
                      .api_type = e.api_type,
                      .base_url = e.base_url,
                      .api_key = e.api_key,
                      .model = e.model,
                      .max_tokens = e.max_tokens,
                      .temperature = e.temperature,
                      .timeout = e.timeout,
                      .enabled = e.enabled,
                      .description = e.description};
}

// For example, with a configured "a" and stored entries "a", "b" (runtime) and "c" (config), the
// result holds the configured "a" and then "b". A stored route to "c" then takes the configured
// target for its role if that provider is in the result, and is dropped otherwise.
ProviderStoreData merge_with_config(const ProviderStoreData& stored, const std::vector<ProviderStoreEntry>& entries,
                                    const RouteTable& routes) {
  ProviderStoreData merged;
  std::set<std::string> ids;
  // The configuration's providers first, in its order; they replace stored ones with their id.
  for (ProviderStoreEntry e : entries) {
    e.source = std::string(kSourceConfig);
    ids.insert(e.id);
    merged.providers.push_back(std::move(e));
  }
  // Then the providers added at run time; stored "config" entries have left the configuration.
  for (ProviderStoreEntry e : stored.providers) {
    // The set also holds the stored ids accepted so far, so of two stored runtime entries with one
    // id only the first is kept.
    if (ids.contains(e.id)) continue;
    // An entry without a source counts as added at run time. This must come before the next check,
    // which would otherwise drop it.
    if (e.source.empty()) e.source = std::string(kSourceRuntime);
    if (e.source != kSourceRuntime) continue;
    ids.insert(e.id);
    merged.providers.push_back(std::move(e));
  }
  // Stored routes win; a route to a provider that is gone falls back to the configured one.
  merged.routes = routes;
  for (const auto& [role, id] : stored.routes) merged.routes[role] = id;
  // Checks the combined table, configured routes included, so that no route in the result names a
  // provider that is not in it. The iterator advances inside the branches because erase already
  // returns the next position.
  for (auto it = merged.routes.begin(); it != merged.routes.end();) {
    if (ids.contains(it->second)) {
      ++it;
      continue;
    }
    // The fallback must itself name a provider in the result; otherwise the repair would swap one
    // dangling route for another.
    if (auto configured = routes.find(it->first); configured != routes.end() && ids.contains(configured->second)) {
      it->second = configured->second;
      ++it;
    } else {
      it = merged.routes.erase(it);
    }
  }
  return merged;
}

// The writer keeps a callback that captures this object's address and asks for the text when it
// saves, so the store must stay where it was built.
ProviderConfigStore::ProviderConfigStore(std::filesystem::path path, const Env& env)
    : log_(env.log),
      file_(StateFileOptions{.path = std::move(path), .what = "provider store", .mode = kProviderStoreMode},
            [this] { return snapshot(); }, env) {}

std::string ProviderConfigStore::snapshot() const {
  // Providers and routes are copied into the JSON under one shared lock, so the text shows both as
  // of the same moment, never half of a change.
  std::shared_lock lock(mu_);
  Json data = Json::object();
  if (providers_.empty()) {
    data["providers"] = nullptr;  // a list never filled, or emptied, reads back as empty
  } else {
    data["providers"] = Json::array();
    for (const ProviderStoreEntry& e : providers_) data["providers"].push_back(json_object(e, kProviderEntryFields));
  }
  data["routes"] = Json::object();
  for (const auto& [role, id] : routes_) data["routes"][role] = id;
  return json_dump_pretty(data);
}

// Must be called without mu_ held: the writer calls snapshot, which locks mu_ again, and a
// shared_mutex cannot be locked twice by one thread.
Status ProviderConfigStore::save() {
  return internal::save_store_file(file_, "");
}

Status ProviderConfigStore::reread_unchanged_file() {
  // Starts empty and is filled only by a successful decode; the second callback then moves it into
  // the store. Both callbacks touch data guarded by the lock the caller already holds, so neither
  // may lock mu_.
  ProviderStoreData on_disk;
  return internal::reread_store_file(
      file_, "read provider store", "parse provider store",
      [&](std::string_view text) { return provider_store_decode(text, on_disk); },
      [&] {
        providers_ = std::move(on_disk.providers);
        routes_ = std::move(on_disk.routes);
      });
}

Status ProviderConfigStore::load() {
  std::unique_lock lock(mu_);
  restrict_file_mode(file_.path(), kProviderStoreMode, "provider store", log_);
  ProviderStoreData loaded;
  bool present = false;
  Status status =
      internal::load_store_file(file_, "read provider store", "parse provider store", [&](std::string_view text) {
        Status decoded = provider_store_decode(text, loaded);
        // Set only when the callback ran and decoded the text. Without this flag, a file that gave
        // no data would replace the held providers and routes with the empty local record.
        present = decoded.has_value();
        return decoded;
      });
  if (present) {
    providers_ = std::move(loaded.providers);
    routes_ = std::move(loaded.routes);
  }
  return status;
}

std::vector<ProviderStoreEntry> ProviderConfigStore::providers() const {
  std::shared_lock lock(mu_);
  return providers_;
}

RouteTable ProviderConfigStore::routes() const {
  std::shared_lock lock(mu_);
  return routes_;
}

bool ProviderConfigStore::has_provider(const std::string& id) const {
  std::shared_lock lock(mu_);
  return std::any_of(providers_.begin(), providers_.end(), [&](const auto& e) { return e.id == id; });
}

Status ProviderConfigStore::upsert_provider(const ProviderStoreEntry& entry) {
  {
    std::unique_lock lock(mu_);
    // The reread may replace the whole provider list, so it has to come before the search below;
    // an iterator taken earlier would be left dangling.
    if (Status st = reread_unchanged_file(); !st) return st;
    auto it = std::find_if(providers_.begin(), providers_.end(), [&](const auto& e) { return e.id == entry.id; });
    if (it != providers_.end()) {
      *it = entry;
    } else {
      providers_.push_back(entry);
    }
    file_.mark_changed();
  }
  return save();
}

Result<ProviderStoreEntry> ProviderConfigStore::edit_provider(const std::string& id, const ProviderEdit& edit) {
  ProviderStoreEntry kept;
  {
    std::unique_lock lock(mu_);
    if (Status st = reread_unchanged_file(); !st) return fail(st.error());
    auto it = std::find_if(providers_.begin(), providers_.end(), [&](const auto& e) { return e.id == id; });
    // The callback gets a copy of the entry and runs while mu_ is held alone, so it must not call
    // methods of this store that lock mu_. When it returns an error, nothing has been marked as
    // changed and no save follows.
    auto edited = edit(it != providers_.end() ? std::optional(*it) : std::nullopt);
    if (!edited) return fail(edited.error());
    // Kept in a local outside the locked block, so that the caller gets exactly the entry stored
    // here, even if another thread changes the list during the save.
    kept = std::move(*edited);
    if (it != providers_.end()) {
      *it = kept;
    } else {
      providers_.push_back(kept);
    }
    file_.mark_changed();
  }
  if (Status st = save(); !st) return fail(st.error());
  return kept;
}

Status ProviderConfigStore::remove_provider(const std::string& id) {
  {
    std::unique_lock lock(mu_);
    if (Status st = reread_unchanged_file(); !st) return st;
    std::erase_if(providers_, [&](const auto& e) { return e.id == id; });
    // Routes go under the same lock as the provider, so no reader or snapshot sees a route to the
    // provider just removed.
    std::erase_if(routes_, [&](const auto& route) { return route.second == id; });
    file_.mark_changed();
  }
  return save();
}

Status ProviderConfigStore::set_routes(const RouteTable& routes) {
  {
    std::unique_lock lock(mu_);
    // The whole table is replaced, so roles missing from the argument lose their routes.
    routes_ = routes;
    file_.mark_changed();
  }
  return save();
}

Status ProviderConfigStore::change_routes(const RouteTable& set, const std::vector<std::string>& dropped,
                                          std::optional<RouteTable>& held) {
  {
    std::unique_lock lock(mu_);
    if (Status st = reread_unchanged_file(); !st) return st;
    // Sets come before drops, so a role named in both ends up without a route.
    for (const auto& [role, id] : set) routes_[role] = id;
    for (const std::string& role : dropped) routes_.erase(role);
    file_.mark_changed();
    // Copied before the lock is released, so the caller gets the table this change produced,
    // without a later change by another thread.
    held = routes_;
  }
  return save();
}

Status ProviderConfigStore::set_route(const std::string& role, const std::string& id) {
  {
    std::unique_lock lock(mu_);
    if (Status st = reread_unchanged_file(); !st) return st;
    routes_[role] = id;
    file_.mark_changed();
  }
  return save();
}

Status ProviderConfigStore::set_route_if_unset(const std::string& role, const std::string& id,
                                               std::optional<RouteTable>& held) {
  {
    std::unique_lock lock(mu_);
    if (Status st = reread_unchanged_file(); !st) return st;
    // Filled before the check, so a caller whose role is already routed still learns the current
    // table. That path returns without marking a change or saving.
    held = routes_;
    if (routes_.contains(role)) return ok();
    routes_[role] = id;
    file_.mark_changed();
    held = routes_;
  }
  return save();
}

Status ProviderConfigStore::import_from_config(const std::vector<ProviderStoreEntry>& entries,
                                               const std::optional<RouteTable>& routes) {
  {
    std::unique_lock lock(mu_);
    // Only the provider list decides whether the store is empty: routes held without any provider
    // do not stop the import, and they stay when the caller gives no routes.
    if (!providers_.empty()) return ok();
    providers_ = entries;
    if (routes) routes_ = *routes;
    file_.mark_changed();
  }
  return save();
}

ConfigSync ProviderConfigStore::sync_with_config(const std::vector<ProviderStoreEntry>& entries,
                                                   const RouteTable& routes) {
  {
    std::unique_lock lock(mu_);
    // The merge works on copies of the held data, so the comparison below still has the old state
    // to compare with.
    ProviderStoreData merged = merge_with_config(ProviderStoreData{providers_, routes_}, entries, routes);
    // Must be computed before the moves below, which empty the merged record. Order counts too:
    // the same providers in another sequence are a change.
    const bool changed = !(ProviderStoreData{providers_, routes_} == merged);
    providers_ = std::move(merged.providers);
    routes_ = std::move(merged.routes);
    // Gives changed as false with a default status, and nothing is written.
    if (!changed) return {};
    file_.mark_changed();
  }
  return ConfigSync{.changed = true, .saved = save()};
}

std::vector<RouterConfig> ProviderConfigStore::to_router_configs() const {
  // The lock is held for the whole loop, so the records all come from one state of the list.
  std::shared_lock lock(mu_);
  std::vector<RouterConfig> out;
  out.reserve(providers_.size());
  for (const ProviderStoreEntry& e : providers_) out.push_back(to_router_config(e));
  return out;
}

}  // namespace zuvo::llm
