/*
 * Collects the ids noted during a run in a RunMessages that travels in the context under one key.
 */
#include "core/tasks/run_messages.h"

#include <algorithm>

namespace zuvo::core {
namespace {
constexpr std::string_view kRunMessagesKey = "core.run_messages";
}  // namespace

void RunMessages::note(std::span<const std::string> ids) {
  std::lock_guard lock(mu_);
  for (const std::string& id : ids) {
    // Ids are kept once, in the order first noted.
    if (!id.empty() && std::ranges::find(ids_, id) == ids_.end()) ids_.push_back(id);
  }
}

std::vector<std::string> RunMessages::ids() const {
  std::lock_guard lock(mu_);
  return ids_;
}

Context with_run_messages(const Context& ctx, const std::shared_ptr<RunMessages>& messages) {
  return ctx.with_value(std::string(kRunMessagesKey), messages);
}

void note_run_messages(const Context& ctx, std::span<const std::string> ids) {
  // Two tests: the context may carry no entry, or with_run_messages may have been given a null
  // pointer.
  if (auto messages = ctx.value<std::shared_ptr<RunMessages>>(kRunMessagesKey); messages && *messages) (*messages)->note(ids);
}

}  // namespace zuvo::core
