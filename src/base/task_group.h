// TaskGroup: named background tasks that share one cancellable Context and are joined together.
//
// Each task runs on its own thread under the crash guard. cancel() ends the group's context;
// join_for() waits for the tasks with a bound; the destructor cancels and joins (warning when tasks
// ignore cancellation for more than five seconds), so no task outlives the owner of the group.
// Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/logger.h"

namespace zuvo {

class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent, Logger& log);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `task` with the group's context. False (and nothing runs) once the group is closed.
  bool spawn(std::string name, std::function<void(const Context&)> task);
  // Cancels the group's context; running tasks are expected to return soon.
  void cancel();
  // Refuses new tasks, cancels, and waits up to `bound` for the running ones; true when all ended.
  bool close(std::chrono::nanoseconds bound);
  // Waits up to `bound` for the running tasks; true when none is left.
  bool join_for(std::chrono::nanoseconds bound);
  int running() const;
  const Context& context() const { return ctx_; }

  struct Shared;

 private:
  void reap_finished();
  Context ctx_;
  Logger& log_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace zuvo
