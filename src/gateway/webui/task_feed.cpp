#include "gateway/webui/task_feed.h"

#include <limits>

namespace zuvo::gateway::webui {

void TaskFeed::push(core::TaskChange change) {
  Key key{change.task.id, change.step ? change.step->index : -1};
  std::lock_guard lock(mu_);
  // A removal replaces every change of the task still waiting: nothing of it goes out after it.
  auto it = change.removed ? by_key_.lower_bound(Key{change.task.id, std::numeric_limits<int64_t>::min()}) : by_key_.find(key);
  while (it != by_key_.end() && it->first.first == change.task.id && (change.removed || it->first == key)) {
    order_.erase(it->second);
    it = by_key_.erase(it);
  }
  order_.push_back(Filed{key, std::move(change)});
  by_key_.emplace(std::move(key), std::prev(order_.end()));
  filed_cv_.notify_one();
}

void TaskFeed::run(const Context& ctx) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!filed_cv_.wait(lock, ctx.stop_token(), [this] { return !order_.empty(); })) return;
    // Everything filed so far goes out in one pass; what comes meanwhile waits for the next and
    // replaces its own earlier state there.
    std::list<Filed> batch;
    batch.swap(order_);
    by_key_.clear();
    lock.unlock();
    for (const Filed& filed : batch) send_(filed.change);
    lock.lock();
  }
}

}  // namespace zuvo::gateway::webui
