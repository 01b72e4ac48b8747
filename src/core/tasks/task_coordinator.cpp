/*
 * Takes a scheduled task from creation through a background trial run to the owner's decision, and
 * later judges its regular runs. Creation stores the task in trial state and queues it; a worker
 * thread then executes the prompt, records the run and sends the verdict to the console chat and
 * the task's platform chat, if it has one. Regular runs reach the same review rules through the
 * post-execution review, which keeps the failure streak in the stored task and pauses it at the
 * limit. Callbacks are copied under one mutex, while creation, worker count and closing use two
 * others, taken in the order create_mu_, then trial_mu_.
 */
#include "core/tasks/task_coordinator.h"

#include <fmt/format.h>

#include "base/text.h"
#include "core/contacts/contact_manager.h"
#include "core/tasks/run_messages.h"

namespace zuvo::core {

namespace {

constexpr std::string_view kEventType = "chat_response";

// These texts are filled by position, so the order of the placeholders must match the arguments at
// the call: here name, id, then status.
constexpr std::string_view kDuplicate = "已存在相同内容的任务: [{}] (ID: {}, 状态: {})";
constexpr std::string_view kCreateFailed = "创建任务失败";
constexpr std::string_view kTrialQueueFull = "已有 {} 个定时任务在等待试运行，请等它们完成后再创建新任务";
constexpr std::string_view kNotInTrial = "任务不存在或不在试运行状态";
constexpr std::string_view kTrialStart = "🔍 定时任务 [{}] 开始试运行...\n正在执行一次以验证任务内容，请稍候。";
constexpr std::string_view kTrialFailed = "❌ 定时任务 [{}] 试运行失败:\n{}\n\n请在任务中心确认是否仍要启动此任务。";
constexpr std::string_view kTrialGood = "✅ 定时任务 [{}] 试运行成功 (耗时 {:.1f}s):\n{}\n\n请在任务中心确认启动或取消此任务。";
constexpr std::string_view kTrialDoubtful = "⚠️ 定时任务 [{}] 试运行完成但结果可能有问题:\n问题: {}\n\n请在任务中心检查并确认。";
constexpr std::string_view kAutoPaused =
    "⚠️ 定时任务 [{}] 连续失败 {} 次，已自动暂停。\n原因: {}\n建议: {}\n\n请在任务中心检查并修复后恢复任务。";
constexpr std::string_view kTrialUserMessage = "试运行: ";
constexpr std::string_view kTrialFailPrefix = "试运行失败: ";
// A trial the stop cut: the task stays in trial, its chat hears so.
constexpr std::string_view kTrialInterrupted =
    "⏹ 程序正在停止：定时任务 [{}] 的试运行被中断了。它仍在试运行状态，请在任务中心确认是否启动此任务。";
constexpr std::string_view kTrialInterruptedRecord = "试运行中断: 程序停止";

constexpr std::string_view kIssueFailed = "执行失败";
constexpr std::string_view kIssueTooShort = "结果内容过短";
constexpr std::string_view kIssueErrorSignal = "结果包含错误信息";
constexpr std::string_view kIssueTooFast = "执行时间异常短";

// Limits in bytes, not characters; a Chinese character usually takes three bytes in UTF-8, so 500
// bytes hold roughly 166 of them.
constexpr std::size_t kNoticeResultBytes = 500;
constexpr std::size_t kFailErrorBytes = 500;
constexpr std::size_t kReasonBytes = 200;
constexpr auto kCloseBound = std::chrono::seconds(5);

// Needles are searched in lower-cased text, so each must itself be written in lower case or it can
// never match.
struct DiagnosisRule {
  std::vector<std::string_view> needles;
  std::string_view reason;
  std::string_view suggestion;
};

// Order is priority, because the first rule with a matching needle wins. The list is built once,
// on the first call, and the initialization of a function-local static is thread-safe.
const std::vector<DiagnosisRule>& diagnosis_rules() {
  static const std::vector<DiagnosisRule> rules = {
      {{"429", "rate_limit", "usage limit"},
       "API 调用频率超限",
       "建议增大任务间隔（如从 every 5m 改为 every 30m）或减少并发任务数"},
      {{"401", "api key", "unauthorized"}, "API 密钥无效或已过期", "请检查配置中的 API 密钥是否正确"},
      {{"timeout", "超时"}, "执行超时", "任务过于复杂，建议拆分为更小的步骤或简化 prompt"},
      {{"connection", "network"}, "网络连接失败", "请检查网络连接是否正常"},
  };
  return rules;
}

}  // namespace

// A failed run gets one issue and its text is not inspected. Otherwise the three checks are
// independent and their issues add up: the answer "429" after 300 ms is too short, holds an error
// signal and came too fast, so it is degraded with three issues.
TaskResultReview review_result(std::string_view result, RunStatus status, int64_t duration_ms) {
  TaskResultReview review{ReviewQuality::kGood, {}, false};
  if (status == RunStatus::kFailed) {
    review.quality = ReviewQuality::kFailed;
    review.issues.emplace_back(kIssueFailed);
    return review;
  }
  // Surrounding white space does not count towards the length checks.
  const std::string_view trimmed = trim_space(result);
  auto degrade = [&](std::string_view issue) {
    review.quality = ReviewQuality::kDegraded;
    review.issues.emplace_back(issue);
  };
  if (trimmed.size() < 10) degrade(kIssueTooShort);
  if (contains_error_signals(trimmed)) degrade(kIssueErrorSignal);
  // A quick answer is suspect only when it is also short: 20 bytes after 800 ms is degraded, 60
  // bytes after 800 ms is not.
  if (duration_ms < 1000 && trimmed.size() < 50) degrade(kIssueTooFast);
  return review;
}

// Plain substring search, so a code is found anywhere in the text, even inside a longer number. A
// hit degrades a completed run but does not make it a failure.
bool contains_error_signals(std::string_view text) {
  static constexpr std::string_view kSignals[] = {"rate_limit",   "429", "usage limit exceeded", "api error",
                                                  "unauthorized", "401", "403",                  "invalid url",
                                                  "connection refused"};
  const std::string lower = to_lower(text);
  for (std::string_view s : kSignals) {
    if (lower.find(s) != std::string::npos) return true;
  }
  return false;
}

// Tries the rules in order, so "429: connection closed" is diagnosed as a rate limit and not as a
// network problem. When nothing matches, the text itself, cut to kReasonBytes, serves as the
// reason.
FailureDiagnosis diagnose_failure(std::string_view text) {
  const std::string lower = to_lower(text);
  for (const DiagnosisRule& rule : diagnosis_rules()) {
    for (std::string_view needle : rule.needles) {
      if (lower.find(needle) != std::string::npos) {
        return {std::string(rule.reason), std::string(rule.suggestion)};
      }
    }
  }
  return {truncate_bytes(text, kReasonBytes), "请检查任务描述是否清晰，或查看日志了解详情"};
}

std::string notice_chat_id(std::string_view origin_contact_id) {
  return "c-" + std::string(origin_contact_id.empty() ? kDefaultContactId : origin_contact_id);
}

TaskCoordinator::TaskCoordinator(TaskTracker& tasks, Clock& clock, Logger& logger, int64_t max_consec_fails)
    : tasks_(tasks),
      clock_(clock),
      log_(logger),
      max_consec_fails_(max_consec_fails),
      trials_(Context::background(), logger) {}

TaskCoordinator::~TaskCoordinator() { close(); }

void TaskCoordinator::set_on_execute_prompt(ExecutePromptFn fn) {
  std::lock_guard lock(mu_);
  on_execute_prompt_ = std::move(fn);
}

void TaskCoordinator::set_on_notify_user(NotifyUserFn fn) {
  std::lock_guard lock(mu_);
  on_notify_user_ = std::move(fn);
}

// Gives a copy, so the callback runs without mu_ held: a long agent turn does not block the
// setters, and a callback replaced meanwhile stays valid for the call already under way.
ExecutePromptFn TaskCoordinator::execute_fn() const {
  std::lock_guard lock(mu_);
  return on_execute_prompt_;
}

NotifyUserFn TaskCoordinator::notify_fn() const {
  std::lock_guard lock(mu_);
  return on_notify_user_;
}

void TaskCoordinator::set_on_notify_platform(NotifyPlatformFn fn) {
  std::lock_guard lock(mu_);
  on_notify_platform_ = std::move(fn);
}

NotifyPlatformFn TaskCoordinator::notify_platform_fn() const {
  std::lock_guard lock(mu_);
  return on_notify_platform_;
}

void TaskCoordinator::notify_both(const Context& ctx, const std::string& chat_id, const TaskPlatformChat& platform_chat,
                                  const std::string& content) const {
  if (NotifyUserFn notify = notify_fn()) notify(ctx, chat_id, std::string(kEventType), content);
  if (platform_chat.empty()) return;
  if (NotifyPlatformFn notify = notify_platform_fn()) notify(ctx, platform_chat, content);
}

void TaskCoordinator::tell_owner(const Context& ctx, const std::string& origin_contact_id, const std::string& text) const {
  if (NotifyUserFn notify = notify_fn()) notify(ctx, notice_chat_id(origin_contact_id), std::string(kEventType), text);
}

std::optional<ScheduledTask> TaskCoordinator::check_duplicate(const std::string& prompt) const {
  return tasks_.find_duplicate_scheduled_task(prompt);
}

// Gives the new id as soon as the task is stored and does not wait for the trial. The outcome
// reaches the owner later through the callbacks.
Result<std::string> TaskCoordinator::create_with_trial(const Context& /*ctx*/, const ScheduledTaskText& text,
                                                       const std::string& origin_contact_id, int64_t max_runs,
                                                       const TaskPlatformChat& platform_chat) {
  const std::string& name = text.name;
  const std::string& prompt = text.prompt;
  const std::string& schedule = text.schedule;
  std::string id;
  bool queued = false;
  {
    // Held from the duplicate check to the push. Releasing it earlier would let an equal request
    // slip in between, or let another creation take the queue place just checked.
    std::lock_guard lock(create_mu_);
    if (auto dup = tasks_.find_duplicate_scheduled_task(prompt)) {
      return fail(Error(fmt::format(kDuplicate, dup->name, dup->id, dup->status.text()), Errc::kInvalidArgument));
    }
    bool closed = false;
    {
      std::lock_guard trial_lock(trial_mu_);
      closed = trials_closed_;
    }
    // Only this section pushes, so the room seen here is still there at the push below.
    if (!closed && pending_.size() >= pending_.capacity()) {
      log_.warn("task refused: trial queue full", {{"name", name}, {"waiting", pending_.size()}});
      return fail(Error(fmt::format(kTrialQueueFull, pending_.capacity()), Errc::kInvalidArgument));
    }
    id = tasks_.create_scheduled_task(text, origin_contact_id, max_runs > 0 ? max_runs : 0, platform_chat);
    if (id.empty()) return fail(std::string(kCreateFailed));
    log_.info("task created in trial mode, starting trial run", {{"id", id}, {"name", name}, {"schedule", schedule}});
    // The trial runs on the coordinator's own context, not the caller's: it must outlive the request.
    queued = pending_.try_push(PendingTrial{id, name, prompt, origin_contact_id, platform_chat});
  }
  if (!queued) {
    log_.warn("trial run skipped: coordinator closed", {{"id", id}});
    return id;
  }
  // Must follow the push. A worker about to end either still finds this trial or has already
  // lowered the count, in which case a new worker is started here.
  ensure_trial_worker();
  return id;
}

void TaskCoordinator::ensure_trial_worker() {
  std::lock_guard lock(trial_mu_);
  if (trials_closed_ || trial_workers_ >= kTrialWorkers) return;
  // Counted before the spawn because the worker lowers the count itself when it ends; a refused
  // spawn takes the count back.
  ++trial_workers_;
  if (!trials_.spawn("trial runs", [this](const Context& c) { trial_worker(c); })) --trial_workers_;
}

void TaskCoordinator::trial_worker(const Context& ctx) {
  while (true) {
    std::optional<PendingTrial> next;
    {
      // The pop and the lowering of the count share one lock, so no creation can see this worker
      // as running once it has decided to end. The trial itself runs outside the lock.
      std::lock_guard lock(trial_mu_);
      if (!ctx.done()) next = pending_.try_pop();
      if (!next) {
        --trial_workers_;
        return;
      }
    }
    run_trial(ctx, *next);
  }
}

// Runs one trial: start notice, execution, state check, record, review, verdict. The task's state
// is not changed here; it stays in trial until the owner approves or rejects it.
void TaskCoordinator::run_trial(const Context& ctx, const PendingTrial& trial) {
  const std::string& id = trial.id;
  const std::string& name = trial.name;
  const std::string& origin_contact_id = trial.origin_contact_id;
  // Without an execute callback the trial ends here, with no record and no notice, and the task
  // stays in trial.
  const ExecutePromptFn execute = execute_fn();
  if (!execute) {
    log_.warn("trial run skipped: OnExecutePrompt not set", {{"id", id}});
    return;
  }
  const std::string chat_id = notice_chat_id(origin_contact_id);
  log_.info("starting trial run", {{"id", id}, {"name", name}});
  notify_both(ctx, chat_id, trial.platform_chat, fmt::format(kTrialStart, name));

  const Time started = clock_.now();
  const auto ran = std::make_shared<RunMessages>();
  Result<std::string> result = execute(with_run_messages(ctx, ran), id, trial.prompt, chat_id, origin_contact_id);
  const Duration took = clock_.now() - started;
  const int64_t duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();

  // An approval, rejection or deletion during the run wins: the result is dropped.
  auto task = tasks_.get_scheduled_task(id);
  if (!task || task->status != ScheduledStatus::kTrial) {
    log_.info("trial run completed but task no longer in trial state", {{"id", id}});
    return;
  }

  // Created after the state check, so a dropped result leaves no record behind, but before the
  // stop check, so an interrupted trial does leave one.
  const std::string record_id =
      tasks_.create_task("trial", chat_id, std::string(kTrialUserMessage) + name, 1);
  // The record repeats the run's answer: it goes with a delete of the run's prompt or answer.
  for (const std::string& message_id : ran->ids()) tasks_.link_message(record_id, message_id);
  // Both conditions are needed: an answer that arrived although the stop had begun is still
  // recorded and reported as usual.
  if (!result && ctx.done()) {
    // Cut by the stop: no verdict on the task, no run recorded.
    log_.info("trial run interrupted by the stop", {{"id", id}, {"name", name}});
    tasks_.fail_task(record_id, kTrialInterruptedRecord);
    notify_both(ctx, chat_id, trial.platform_chat, fmt::format(kTrialInterrupted, name));
    return;
  }
  RunStatus status = RunStatus::kCompleted;
  std::string text;
  if (!result) {
    status = RunStatus::kFailed;
    text = result.error().text();
    tasks_.fail_task(record_id, std::string(kTrialFailPrefix) + text);
  } else {
    text = *result;
    tasks_.complete_task(record_id, text);
  }
  tasks_.record_scheduled_run(id, record_id, status, duration_ms, 0);
  // The review shapes only the notice. A doubtful answer has already been recorded as a completed
  // run.
  const TaskResultReview review = review_result(text, status, duration_ms);

  // The console chat shows the run's answer as it streams; the platform's chat gets it whole.
  if (result && !trial.platform_chat.empty()) {
    if (NotifyPlatformFn notify = notify_platform_fn()) notify(ctx, trial.platform_chat, text);
  }
  std::string notice;
  if (!result) {
    notice = fmt::format(kTrialFailed, name, text);
  } else if (review.quality == ReviewQuality::kGood) {
    // Taken from the full duration instead of the whole milliseconds; 1530 ms is shown as 1.5s.
    const double seconds = std::chrono::duration<double>(took).count();
    notice = fmt::format(kTrialGood, name, seconds, truncate_bytes(text, kNoticeResultBytes));
  } else {
    notice = fmt::format(kTrialDoubtful, name, join(review.issues, "; "));
  }
  notify_both(ctx, chat_id, trial.platform_chat, notice);
}

// One error covers both an unknown id and a task that has left the trial state. Approving while
// the trial still runs is allowed; the run then finds the changed state and drops its result.
Status TaskCoordinator::approve_task(const std::string& id) {
  if (!tasks_.approve_scheduled_task(id)) return fail(std::string(kNotInTrial), Errc::kNotFound);
  log_.info("task approved, now active", {{"id", id}});
  return ok();
}

Status TaskCoordinator::reject_task(const std::string& id) {
  if (!tasks_.reject_scheduled_task(id)) return fail(std::string(kNotInTrial), Errc::kNotFound);
  log_.info("task rejected and removed", {{"id", id}});
  return ok();
}

// For a failed run `result` carries the error text, which is stored and diagnosed. Only failures
// in a row count, and a degraded run ends the streak: failed, failed, degraded, failed leaves the
// count at 1.
TaskResultReview TaskCoordinator::post_execution_review(const Context& ctx, const std::string& id,
                                                        const std::string& result, RunStatus status,
                                                        int64_t duration_ms) {
  TaskResultReview review = review_result(result, status, duration_ms);
  const bool failed = status == RunStatus::kFailed || review.quality == ReviewQuality::kFailed;
  int64_t count = 0;
  std::string name;
  std::string origin;
  TaskPlatformChat platform_chat;
  // Count and record under the tracker's lock, so concurrent reviews of one task count every failure.
  const bool found = tasks_.edit_scheduled_task(id, [&](ScheduledTask& t) {
    if (failed) {
      t.consec_fails += 1;
      // Only the stored copy is cut; the diagnosis below searches the whole text.
      t.last_fail_error = cut_bytes(result, kFailErrorBytes);
    } else {
      t.consec_fails = 0;
      t.last_fail_error.clear();
    }
    // Copied out so that the pause and the notices happen after the edit is over, not inside it.
    count = t.consec_fails;
    name = t.name;
    origin = t.origin_contact_id;
    platform_chat = t.platform_chat();
    return true;
  });
  // The task is gone, so there is no streak to keep and nobody to tell; the caller still gets the
  // verdict.
  if (!found) return review;

  // The limit must be at least 1, since a good run's count of 0 would already reach a limit of 0.
  // The count is not reset by the pause, so a further failure after resuming pauses the task again
  // at once.
  if (count >= max_consec_fails_) {
    review.should_pause = true;
    tasks_.pause_scheduled_task(id);
    const FailureDiagnosis diagnosis = diagnose_failure(result);
    log_.warn("auto-paused task due to consecutive failures",
              {{"id", id}, {"name", name}, {"consec_fails", count}, {"reason", diagnosis.reason}});
    notify_both(ctx, notice_chat_id(origin), platform_chat,
                fmt::format(kAutoPaused, name, count, diagnosis.reason, diagnosis.suggestion));
  }
  return review;
}

bool TaskCoordinator::wait_for_trials(std::chrono::nanoseconds bound) { return trials_.join_for(bound); }

// The order matters: the flag stops new workers, closing the queue stops new trials, and draining
// it keeps workers from picking up more before the running ones are cancelled. A repeated call
// finds nothing left to drop.
void TaskCoordinator::close() {
  {
    std::lock_guard lock(trial_mu_);
    trials_closed_ = true;
  }
  pending_.close();
  // Waiting trials are dropped: their tasks stay in trial for the owner to decide.
  int dropped = 0;
  while (pending_.try_pop()) ++dropped;
  if (dropped > 0) log_.warn("waiting trial runs dropped at shut-down", {{"dropped", dropped}});
  if (!trials_.close(kCloseBound)) {
    log_.warn("trial runs still running at shut-down", {{"running", trials_.running()}});
  }
}

}  // namespace zuvo::core
