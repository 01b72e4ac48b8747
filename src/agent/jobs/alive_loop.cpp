/*
 * Picks up work that was left unfinished, at most one piece per timer pass: a saved checkpoint
 * first, otherwise one failed scheduled task. Both are turned into ordinary messages and handed to
 * the agent under its detached context. A mutex guards the resume state shared by passes, and the
 * task runner, when given, keeps a retry apart from a scheduled run of the same task.
 */
#include "agent/jobs/alive_loop.h"

#include <fmt/format.h>

#include <chrono>

#include "agent/jobs/background_work.h"
#include "base/text.h"
#include "core/tasks/task_tracker.h"

namespace zuvo::agent {

namespace {

constexpr std::string_view kResumePrompt =
    "继续完成之前未完成的任务。\n原始目标: {}\n已完成步骤: {}\n从上次中断处继续，不要重复已完成的步骤。";
constexpr std::string_view kScheduledSystemChatPrefix = "system-scheduled-";
constexpr std::size_t kGoalLogBytes = 80;

}  // namespace

AliveLoop::AliveLoop(Agent& agent, std::shared_ptr<ScheduledTaskRunner> runner)
    : agent_(agent), runner_(std::move(runner)) {}

// Lets one resume run at a time and takes each save just once in a row. The time is marked before
// the work starts, so a failed resume is not repeated with the same checkpoint; one saved later
// has a new time and passes.
bool AliveLoop::claim_resume(Time saved_at) {
  std::lock_guard lock(mu_);
  if (resuming_ || consumed_ == saved_at) return false;
  consumed_ = saved_at;
  resuming_ = true;
  return true;
}

void AliveLoop::end_resume() {
  std::lock_guard lock(mu_);
  resuming_ = false;
}

void AliveLoop::run_pass(const Context&) {
  const auto& tasks = agent_.components().tasks;
  if (!tasks) return;
  // A checkpoint that cannot be claimed does not end the pass: it goes on to the scheduled tasks.
  if (auto found = tasks->get_resumable_checkpoint(kDefaultChat); found && claim_resume(found->checkpoint.saved_at)) {
    resume(*found);
    return;
  }
  retry();
}

void AliveLoop::resume(const core::TaskTracker::ResumableCheckpoint& found) {
  const core::TaskCheckpoint& checkpoint = found.checkpoint;
  // Clears the resume flag on every way out, an exception included. If it stayed set, no later
  // checkpoint could be claimed.
  struct EndResume {
    AliveLoop* loop;
    ~EndResume() { loop->end_resume(); }
  } end{this};
  Logger& log = agent_.logger();
  log.info("alive loop: found resumable checkpoint", {{"goal", log.preview(checkpoint.original_goal, kGoalLogBytes)}});
  const Time now = agent_.clock().now();
  Message message;
  message.id = internal_message_id("alive-resume", now);
  message.source = std::string(kSourceSystem);
  message.chat_id = std::string(kDefaultChat);
  message.user_id = "system";
  message.user_name = "AliveLoop";
  message.text = fmt::format(kResumePrompt, checkpoint.original_goal, join(checkpoint.completed_steps, ", "));
  message.timestamp = now;
  // It carries the task's question on: a delete of that question ends it as it would the question.
  if (!found.message_ids.empty()) message.metadata.emplace(kForQuestionKey, found.message_ids.front());
  // Not the run context: shut-down does not cut a resume short.
  if (auto reply = agent_.handle_message(agent_.detached_context(), message, {}); !reply) {
    log.warn("alive loop: resume failed", {{"error", reply.error()}});
  } else {
    log.info("alive loop: task resumed successfully");
  }
}

void AliveLoop::retry() {
  const auto& tasks = agent_.components().tasks;
  std::optional<core::ScheduledTask> chosen;
  for (auto& task : tasks->failed_scheduled_tasks()) {
    // Tested before the runner is asked, so that a task past its limit is not acquired and then
    // left without a release.
    if (task.retry_count >= kMaxAliveRetries) continue;
    if (runner_ && !runner_->try_acquire(task.id)) continue;  // a scheduled run of it is under way
    chosen = std::move(task);
    break;
  }
  if (!chosen) return;
  const core::ScheduledTask& task = *chosen;
  // Gives the task back to the runner however the retry ends. Without a runner nothing was
  // acquired, so there is nothing to release.
  struct Release {
    ScheduledTaskRunner* runner;
    std::string id;
    ~Release() {
      if (runner) runner->release(id);
    }
  } release{runner_.get(), task.id};

  Logger& log = agent_.logger();
  log.info("alive loop: retrying failed scheduled task",
           {{"id", task.id}, {"name", task.name}, {"retry", task.retry_count + 1}});
  const Time now = agent_.clock().now();
  Message message;
  message.id = internal_message_id("alive-retry-" + task.id, now);
  message.source = std::string(kSourceScheduled);
  // A task that came from a contact answers in that contact's chat, so origin "42" gives "c-42".
  // One without an origin gets a system chat of its own, named after the task.
  message.chat_id = task.origin_contact_id.empty() ? std::string(kScheduledSystemChatPrefix) + task.id
                                                   : "c-" + task.origin_contact_id;
  message.contact_id = task.origin_contact_id;
  message.text = task.prompt;
  message.timestamp = now;
  if (auto reply = agent_.handle_message(agent_.detached_context(), message, {}); !reply) {
    log.warn("alive loop: scheduled task retry failed", {{"id", task.id}, {"error", reply.error()}});
    // Each failure brings the task nearer to the limit tested above; a success resets the count.
    tasks->increment_scheduled_retry(task.id);
  } else {
    log.info("alive loop: scheduled task retry succeeded", {{"id", task.id}});
    tasks->reset_scheduled_retry(task.id);
  }
}

void install_alive_loop(Agent& agent, std::shared_ptr<ScheduledTaskRunner> runner) {
  auto loop = std::make_shared<AliveLoop>(agent, std::move(runner));
  // The job holds a share of the loop, which keeps its resume state alive from one pass to the
  // next.
  agent.set_timer_job(TimerJob::kAliveLoop, [loop](const Context& ctx) { loop->run_pass(ctx); });
}

}  // namespace zuvo::agent
