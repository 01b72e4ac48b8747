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
#include "llm/router.h"

namespace zuvo::llm {
class ProviderConfigStore;
}

namespace zuvo::gateway::webui {

class RouterPersister {
 public:
  RouterPersister(std::shared_ptr<llm::ProviderConfigStore> store, Logger& log) : store_(std::move(store)), log_(log) {}

  // Upserts the provider as a "runtime" entry (enabled, no daily limit).
  Status provider(const llm::RouterConfig& c) const;
  Status remove(const std::string& id) const;
  Status routes(const llm::RouteTable& routes) const;

 private:
  std::shared_ptr<llm::ProviderConfigStore> store_;
  Logger& log_;
};

}  // namespace zuvo::gateway::webui
