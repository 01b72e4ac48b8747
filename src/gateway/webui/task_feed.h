// TaskFeed: the changes of instant tasks on their way to the open pages, taken off the task
// tracker's lock.
//
// The tracker tells of each change with its write lock held, so push() only files the change; the
// feed's own task (run()) hands the filed changes, oldest first, to the sender, which encodes and
// sends them outside every lock of the tracker. A change that comes while an earlier one of the same
// step (or of the same task, for changes that are not step changes) still waits replaces it, and
// goes behind everything filed before it: a task whose steps change faster than the pages are sent
// to costs one frame per step and state, and a page always ends with each task's latest state. A
// removal replaces every change of its task that still waits.
//
// Thread-safe. push() never waits for the sender.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iterator>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "base/context.h"
#include "core/tasks/task_tracker.h"

namespace zuvo::gateway::webui {

class TaskFeed {
 public:
  using Sender = std::function<void(const core::TaskChange&)>;

  explicit TaskFeed(Sender send) : send_(std::move(send)) {}

  // Files `change` for the sender.
  void push(core::TaskChange change);
  // Sends the filed changes as they come until `ctx` ends.
  void run(const Context& ctx);

 private:
  // A task and one of its steps; -1 for the task's other fields.
  using Key = std::pair<std::string, int64_t>;
  struct Filed {
    Key key;
    core::TaskChange change;
  };

  const Sender send_;
  mutable std::mutex mu_;
  std::condition_variable_any filed_cv_;
  std::list<Filed> order_;                               // guarded by mu_; oldest first
  std::map<Key, std::list<Filed>::iterator> by_key_;     // guarded by mu_; into order_
};

}  // namespace zuvo::gateway::webui
