// The alive loop: every 5 minutes the agent picks up work by itself. A pass first resumes a task of
// the owner's default chat that failed and saved a checkpoint in the last 30 minutes; without one
// it retries one active scheduled task whose last run failed (at most three retries per failure).
// Both go through the agent's own pipeline with a message the agent writes to itself; a resume
// carries the failed task's question on (kForQuestionKey), so the owner's delete of that question
// ends it.
//
// A checkpoint is consumed when its resume starts, so later passes do not resume it again, and one
// resume runs at a time. A retry skips a scheduled task the runner is running and holds the
// runner's in-flight mark while it runs, so a retry and a scheduled run never overlap.
//
// Thread-safety: run_pass may be called from several threads at once; `mu_` guards the resume
// state and is never held during a pipeline call.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "agent/agent.h"
#include "agent/jobs/scheduled_task_runner.h"
#include "base/context.h"
#include "core/tasks/task.h"
#include "core/tasks/task_tracker.h"

namespace zuvo::agent {

inline constexpr int kMaxAliveRetries = 3;
inline constexpr std::string_view kDefaultChat = "c-zuvo-default";

class AliveLoop {
 public:
  // `runner` may be null (no scheduled runs to respect).
  AliveLoop(Agent& agent, std::shared_ptr<ScheduledTaskRunner> runner);

  // One pass.
  void run_pass(const Context& ctx);

 private:
  // True when the checkpoint saved at `saved_at` may be resumed now; marks it consumed and the
  // resume in flight.
  bool claim_resume(Time saved_at);
  void end_resume();
  void resume(const core::TaskTracker::ResumableCheckpoint& found);
  void retry();

  Agent& agent_;
  const std::shared_ptr<ScheduledTaskRunner> runner_;
  std::mutex mu_;
  std::optional<Time> consumed_;  // guarded by mu_: the save time of the last checkpoint resumed
  bool resuming_ = false;         // guarded by mu_
};

// Builds the alive loop and installs it as the agent's alive-loop timer job.
void install_alive_loop(Agent& agent, std::shared_ptr<ScheduledTaskRunner> runner);

}  // namespace zuvo::agent
