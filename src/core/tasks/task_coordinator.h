// The task coordinator: a new scheduled task starts in "trial", is refused when an equal task
// exists, runs once in the background as a trial whose verdict goes to the owner, and then
// waits for the owner's approval (it becomes "active") or rejection (it is removed). After every
// regular run the coordinator reviews the result again, counts failures in a row and pauses the
// task at the limit, telling the owner why.
//
// The coordinator reaches the agent only through the two callbacks declared below.
// Thread-safety: every method may be called from any thread. The callbacks are guarded by mu_ and
// called outside it. Trials wait in a bounded queue and are run by at most kTrialWorkers threads
// of one task group, so a flood of creations never becomes a flood of threads and model calls;
// a creation that finds the queue full is refused before anything is created. close() (also run
// by the destructor) drops the waiting trials, cancels the running ones and waits for them, so
// none outlives the coordinator. The task tracker must outlive the coordinator.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bounded_queue.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/task_group.h"
#include "core/tasks/scheduled_task.h"
#include "core/tasks/task_tracker.h"

namespace zuvo::core {

// Runs `prompt` as one full agent turn of source "scheduled" in `chat_id` under `contact_id` and
// gives the final answer text (the streamed text when only that came, else "执行完成"), or the
// error that ended the turn.
using ExecutePromptFn =
    std::function<Result<std::string>(const Context& ctx, const std::string& scheduled_task_id,
                                      const std::string& prompt, const std::string& chat_id,
                                      const std::string& contact_id)>;
// Delivers (event type, content) to `chat_id` on every streaming channel; failures are dropped.
using NotifyUserFn = std::function<void(const Context& ctx, const std::string& chat_id,
                                        const std::string& event_type, const std::string& content)>;
// Sends `content` to the chat platform's chat a task was made from; failures are dropped.
using NotifyPlatformFn =
    std::function<void(const Context& ctx, const TaskPlatformChat& chat, const std::string& content)>;

// How good one run's result looks.
enum class ReviewQuality { kGood, kDegraded, kFailed };
inline constexpr EnumText<ReviewQuality> kReviewQualityTexts[] = {
    {ReviewQuality::kGood, "good"},
    {ReviewQuality::kDegraded, "degraded"},
    {ReviewQuality::kFailed, "failed"},
};
constexpr std::span<const EnumText<ReviewQuality>> enum_texts(ReviewQuality) { return kReviewQualityTexts; }

// The verdict on one run.
struct TaskResultReview {
  ReviewQuality quality = ReviewQuality::kGood;
  std::vector<std::string> issues;  // the reasons in the order found
  bool should_pause = false;        // true when this review paused the task

  bool operator==(const TaskResultReview&) const = default;
};

// Why a run failed, and what the owner could do about it.
struct FailureDiagnosis {
  std::string reason;
  std::string suggestion;

  bool operator==(const FailureDiagnosis&) const = default;
};

// Judges one run's result. Pure.
TaskResultReview review_result(std::string_view result, RunStatus status, int64_t duration_ms);
// True when the text, lower-cased, holds a sign of an API or network error ("429", "unauthorized", ...).
bool contains_error_signals(std::string_view text);
FailureDiagnosis diagnose_failure(std::string_view text);
// The chat of a task's notices: "c-" and the origin contact, or "c-zuvo-default" without one.
std::string notice_chat_id(std::string_view origin_contact_id);

// Trials run at once at most, and trials that may wait for one of them.
inline constexpr int kTrialWorkers = 2;
inline constexpr std::size_t kTrialQueueCapacity = 100;

class TaskCoordinator {
 public:
  TaskCoordinator(TaskTracker& tasks, Clock& clock, Logger& logger, int64_t max_consec_fails = 3);
  ~TaskCoordinator();
  TaskCoordinator(const TaskCoordinator&) = delete;
  TaskCoordinator& operator=(const TaskCoordinator&) = delete;

  void set_on_execute_prompt(ExecutePromptFn fn);
  void set_on_notify_user(NotifyUserFn fn);
  void set_on_notify_platform(NotifyPlatformFn fn);
  int64_t max_consec_fails() const { return max_consec_fails_; }

  // Creates the task in "trial" and queues its trial run in the background; gives the new id.
  // `max_runs` of 0 or less means no limit. Fails when an equal task exists or when
  // kTrialQueueCapacity trials already wait (nothing is created then). A task made from a chat
  // platform's chat (`platform_chat`) keeps it: the trial's notices and answer, and the review's
  // notices, go there as well as to the console.
  Result<std::string> create_with_trial(const Context& ctx, const ScheduledTaskText& text,
                                        const std::string& origin_contact_id, int64_t max_runs,
                                        const TaskPlatformChat& platform_chat = {});
  Status approve_task(const std::string& id);
  Status reject_task(const std::string& id);
  // Reviews a regular run, keeps the failure count and pauses the task at the limit.
  TaskResultReview post_execution_review(const Context& ctx, const std::string& id, const std::string& result,
                                         RunStatus status, int64_t duration_ms);
  std::optional<ScheduledTask> check_duplicate(const std::string& prompt) const;
  // Tells the owner `text` in the chat of contact `origin_contact_id`, as a trial's outcome is told.
  void tell_owner(const Context& ctx, const std::string& origin_contact_id, const std::string& text) const;

  // Waits up to `bound` for the waiting and running trial runs; true when none is left.
  bool wait_for_trials(std::chrono::nanoseconds bound);
  // Refuses new trials, drops the waiting ones, cancels the running ones and waits for them (at
  // most five seconds).
  // Idempotent.
  void close();

 private:
  struct PendingTrial {
    std::string id;
    std::string name;
    std::string prompt;
    std::string origin_contact_id;
    TaskPlatformChat platform_chat;
  };
  // Starts a worker when fewer than kTrialWorkers run. REQUIRES: trial_mu_ not held.
  void ensure_trial_worker();
  // Runs queued trials until the queue is empty or `ctx` ends.
  void trial_worker(const Context& ctx);
  void run_trial(const Context& ctx, const PendingTrial& trial);
  // Tells `content` in the console chat `chat_id` and in the task's platform chat, if any.
  void notify_both(const Context& ctx, const std::string& chat_id, const TaskPlatformChat& platform_chat,
                   const std::string& content) const;
  ExecutePromptFn execute_fn() const;
  NotifyUserFn notify_fn() const;
  NotifyPlatformFn notify_platform_fn() const;

  TaskTracker& tasks_;
  Clock& clock_;
  Logger& log_;
  const int64_t max_consec_fails_;

  mutable std::mutex mu_;
  ExecutePromptFn on_execute_prompt_;  // guarded by mu_
  NotifyUserFn on_notify_user_;        // guarded by mu_
  NotifyPlatformFn on_notify_platform_;  // guarded by mu_
  // Makes the duplicate check and the creation one step, so two equal requests cannot both pass.
  std::mutex create_mu_;

  BoundedQueue<PendingTrial> pending_{kTrialQueueCapacity};
  // Makes "the queue is empty, so this worker ends" and "a trial was queued, so a worker is
  // needed" exclusive, so a queued trial never waits without a worker.
  std::mutex trial_mu_;
  int trial_workers_ = 0;   // guarded by trial_mu_
  bool trials_closed_ = false;  // guarded by trial_mu_

  TaskGroup trials_;  // last: destroyed (cancelled and joined) before the members the trials use
};

}  // namespace zuvo::core
