/*
 * Carries console changes to providers and routes into the provider store, and turns store
 * failures into statuses the console can show. Edits and route changes pick between two failure
 * texts by whether an output value, the entry or the held routes, was filled before the error.
 * When there is no store, each operation works on what the caller passed in, or simply succeeds.
 */
#include "gateway/webui/internal/router_persister.h"

#include "llm/provider_store.h"

namespace zuvo::gateway::webui {

namespace {

constexpr std::string_view kRouterFileNotSaved = "not saved to llm_router.json (the change holds until the next start)";
// The file could not be read for the change to go over it: nothing changed.
constexpr std::string_view kRouterFileUnread = "not saved to llm_router.json, which cannot be read now (nothing changed)";

}  // namespace

// Enabled, the daily limit and the source are fixed here whatever the store holds; a change that
// depends on the stored values goes through edit, whose callback receives them.
llm::ProviderStoreEntry runtime_entry(const llm::RouterConfig& c) {
  return llm::ProviderStoreEntry{.id = c.id,
                                 .name = c.name,
                                 .api_type = c.api_type,
                                 .base_url = c.base_url,
                                 .api_key = c.api_key,
                                 .model = c.model,
                                 .max_tokens = c.max_tokens,
                                 .temperature = c.temperature,
                                 .timeout = c.timeout,
                                 .enabled = true,
                                 .description = c.description,
                                 .daily_token_limit = 0,
                                 .source = std::string(llm::kSourceRuntime)};
}

RouterPersister::Edited RouterPersister::edit(const std::string& id,
                                              const llm::ProviderConfigStore::ProviderEdit& edit) const {
  Edited out;
  // Keeps a copy of the accepted entry, since a failed edit_provider hands back only an error. It
  // captures locals by reference, so it must not be called after this method returns.
  auto tracked = [&](const std::optional<llm::ProviderStoreEntry>& stored) {
    auto entry = edit(stored);
    if (entry) out.entry = *entry;
    return entry;
  };
  if (!store_) {
    auto entry = tracked(std::nullopt);
    // No file is involved, so the refusal keeps its own words without a prefix.
    if (!entry) out.status = fail(entry.error());
    return out;
  }
  auto kept = store_->edit_provider(id, tracked);
  // A filled entry proves the callback had accepted the change, so the error came after it.
  if (!kept && out.entry) {
    log_.warn("failed to persist provider", {{"id", id}, {"error", kept.error().text()}});
    out.status = wrap(kRouterFileNotSaved, kept.error());
  } else if (!kept) {
    out.status = wrap(kRouterFileUnread, kept.error());
  }
  return out;
}

Status RouterPersister::provider(const llm::RouterConfig& c) const {
  if (!store_) {
    log_.warn("provider store not initialized, cannot persist provider");
    return ok();
  }
  const llm::ProviderStoreEntry e = runtime_entry(c);
  if (auto st = store_->upsert_provider(e); !st) {
    log_.warn("failed to persist provider", {{"id", c.id}, {"error", st.error().text()}});
    return wrap(kRouterFileNotSaved, st.error());
  }
  return ok();
}

Status RouterPersister::remove(const std::string& id) const {
  if (!store_) return ok();
  if (auto st = store_->remove_provider(id); !st) {
    log_.warn("failed to remove provider from store", {{"id", id}, {"error", st.error().text()}});
    return wrap(kRouterFileNotSaved, st.error());
  }
  return ok();
}

Status RouterPersister::change_routes(const llm::RouteTable& running, const llm::RouteTable& set,
                                      const std::vector<std::string>& dropped,
                                      std::optional<llm::RouteTable>& held) const {
  if (!store_) {
    held = running;
    for (const auto& [role, id] : set) (*held)[role] = id;
    // Drops run after sets, so a role in both ends up unrouted: running {a:1, b:2} with set {a:3,
    // b:4} and dropped {b} gives {a:3}.
    for (const std::string& role : dropped) held->erase(role);
    return ok();
  }
  return routes_saved(store_->change_routes(set, dropped, held), held);
}

Status RouterPersister::route_if_unset(const llm::RouteTable& running, const std::string& role, const std::string& id,
                                       std::optional<llm::RouteTable>& held) const {
  if (!store_) {
    held = running;
    // try_emplace leaves a role that is already present with its current id.
    held->try_emplace(role, id);
    return ok();
  }
  return routes_saved(store_->set_route_if_unset(role, id, held), held);
}

// Takes held by reference, so it sees what the store call filled in; an empty one on failure means
// the file was not read.
Status RouterPersister::routes_saved(Status st, const std::optional<llm::RouteTable>& held) const {
  if (st) return st;
  if (!held) return wrap(kRouterFileUnread, st.error());
  log_.warn("failed to persist routes", {{"error", st.error().text()}});
  return wrap(kRouterFileNotSaved, st.error());
}

}  // namespace zuvo::gateway::webui
