// The scheduled-task runner: every 30 seconds it starts each due scheduled task of the task tracker
// on a task of its own, never the same scheduled task twice at once. One run sends the task's
// prompt through the agent's pipeline as an internal message, relays the stream to the first
// streaming gateway, records the run, advances the schedule, keeps a short last-run result and has
// the task coordinator review the run. The built-in patrol task runs quietly (no relay, no review).
//
// Thread-safety: every method may be called from any thread. `mu_` guards only the in-flight set
// and is never held during a run. Runs belong to the runner's task group on the agent's detached
// context: the end of the run loop does not cut a run short; at the stop a run gets what is left
// of the shut-down wait, then it is cut while the channels are still open, so that its chat hears
// that it was interrupted (it runs again after the next start: its schedule is not advanced). The
// runner's destructor joins what is left.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "agent/agent.h"
#include "base/context.h"
#include "base/task_group.h"
#include "core/tasks/scheduled_task.h"

namespace zuvo::agent {

class ScheduledTaskRunner {
 public:
  explicit ScheduledTaskRunner(Agent& agent);
  ~ScheduledTaskRunner();
  ScheduledTaskRunner(const ScheduledTaskRunner&) = delete;
  ScheduledTaskRunner& operator=(const ScheduledTaskRunner&) = delete;

  // Starts the due scheduled tasks that are not running yet and returns at once.
  void execute_scheduled_tasks(const Context& ctx);
  // One run of `task`, in the calling thread; `ctx` (the run loop's) goes to the coordinator's
  // review, the pipeline gets the runner's own context. The caller holds the task's in-flight mark.
  void execute_single_scheduled_task(const Context& ctx, const core::ScheduledTask& task);

  // The in-flight set, shared with the alive loop's retries: true when `id` was free and is now
  // marked; release() clears the mark.
  bool try_acquire(const std::string& id);
  void release(const std::string& id);
  bool is_running(const std::string& id) const;
  // Waits up to `bound` for the runs started so far (tests, shut-down).
  bool wait_idle(Duration bound);
  // The stop: waits up to `bound` for the runs, then cuts the rest and waits (bounded) for them
  // to tell their chats. No run starts after it.
  void stop(Duration bound);

 private:
  Agent& agent_;
  mutable std::mutex mu_;
  std::set<std::string> executing_;  // guarded by mu_
  TaskGroup runs_;                   // last: joined before the members the runs use go away
};

// Builds the runner and installs it as the agent's scheduled-tasks timer job. The agent owns the
// runner through that job and drops it after its own work has ended; the returned pointer is for the
// alive loop's installer and must not be kept beyond the agent's life.
std::shared_ptr<ScheduledTaskRunner> install_scheduled_task_runner(Agent& agent);

// The chat a scheduled task runs in: "system-patrol" for the patrol task, "c-" and the origin
// contact, or "c-zuvo-default".
std::string scheduled_run_chat_id(const core::ScheduledTask& task);

}  // namespace zuvo::agent
