// RouterPersister: writes the console's changes of the running router to the provider store
// (llm_router.json) so that they survive a restart. A failure is logged and returned, naming the
// file ("not saved to llm_router.json: ..."): the running router keeps the change until the next
// start, and the console tells the owner so. Without a store nothing is written and nothing fails.
// Thread-safe as the store is.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/logger.h"
#include "llm/provider_store.h"
#include "llm/router.h"

namespace zuvo::gateway::webui {

// The store's record of a provider the console set: a "runtime" entry, enabled, no daily limit.
llm::ProviderStoreEntry runtime_entry(const llm::RouterConfig& c);

class RouterPersister {
 public:
  RouterPersister(std::shared_ptr<llm::ProviderConfigStore> store, Logger& log) : store_(std::move(store)), log_(log) {}

  // Whether changes go to a store (llm_router.json).
  bool has_store() const { return store_ != nullptr; }
  // Upserts the provider as a "runtime" entry (enabled, no daily limit).
  Status provider(const llm::RouterConfig& c) const;
  // Changes the stored provider `id` over the file as it is now (ProviderConfigStore::edit_provider);
  // without a store `edit` gets nullopt and nothing is written. `entry` is what `edit` gave (also
  // when its save then failed: the store keeps it in memory); without it, `status` is the refusal or
  // the file that cannot be read now.
  struct Edited {
    std::optional<llm::ProviderStoreEntry> entry;
    Status status;
  };
  Edited edit(const std::string& id, const llm::ProviderConfigStore::ProviderEdit& edit) const;
  Status remove(const std::string& id) const;
  // Routes `role` to `id` where the file as it is now (without a store: `running`) routes it
  // nowhere; `held` as in change_routes.
  Status route_if_unset(const llm::RouteTable& running, const std::string& role, const std::string& id,
                        std::optional<llm::RouteTable>& held) const;
  // The page's change of the routes over the file as it is now (ProviderConfigStore::change_routes);
  // without a store, over `running`. `held` as there.
  Status change_routes(const llm::RouteTable& running, const llm::RouteTable& set,
                       const std::vector<std::string>& dropped, std::optional<llm::RouteTable>& held) const;

 private:
  // A change of the routes as the store answered it: the file unread, or the save failed.
  Status routes_saved(Status st, const std::optional<llm::RouteTable>& held) const;

  std::shared_ptr<llm::ProviderConfigStore> store_;
  Logger& log_;
};

}  // namespace zuvo::gateway::webui
