#include "agent/jobs/scheduled_task_runner.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "agent/jobs/background_work.h"
#include "agent/jobs/quoting_notice.h"
#include "agent/jobs/task_callbacks.h"
#include "agent/request_context.h"
#include "base/ids.h"
#include "base/named_cut.h"
#include "base/text.h"
#include "core/tasks/task_coordinator.h"
#include "core/tasks/task_tracker.h"

namespace zuvo::agent {

namespace {

constexpr std::string_view kPatrolChat = "system-patrol";
constexpr std::string_view kRunRecordPrefix = "定时任务: ";
constexpr std::string_view kRunningNotice = "⏰ 定时任务 [{}] 正在执行...";
constexpr std::string_view kFailedPrefix = "执行失败: ";
constexpr std::string_view kDoneText = "执行完成";
constexpr std::string_view kCancelledFailedPrefix = "执行失败(任务已取消): ";
constexpr std::string_view kCancelledDone = "执行完成(任务已取消)";
constexpr std::size_t kResultBytes = 500;
// A run the stop cut: its chat hears so, and its task record says so.
constexpr std::string_view kInterruptedNotice = "⏹ 程序正在停止：定时任务 [{}] 的这次执行被中断了，下次启动后会重新执行。";
constexpr std::string_view kInterruptedRecord = "执行中断: 程序停止";
// A run that failed: its chat hears so, with the service's words.
constexpr std::string_view kRunFailedNotice = "❌ 定时任务 [{}] 执行失败:\n{}";

bool is_patrol_task(const core::ScheduledTask& task) { return task.id == core::kPatrolTaskId; }

}  // namespace

std::string scheduled_run_chat_id(const core::ScheduledTask& task) {
  if (is_patrol_task(task)) return std::string(kPatrolChat);
  return core::notice_chat_id(task.origin_contact_id);
}

ScheduledTaskRunner::ScheduledTaskRunner(Agent& agent)
    : agent_(agent), runs_(agent.detached_context(), agent.logger()) {}

ScheduledTaskRunner::~ScheduledTaskRunner() { runs_.close(agent_.settings().shutdown_wait); }

bool ScheduledTaskRunner::try_acquire(const std::string& id) {
  std::lock_guard lock(mu_);
  return executing_.insert(id).second;
}

void ScheduledTaskRunner::release(const std::string& id) {
  std::lock_guard lock(mu_);
  executing_.erase(id);
}

bool ScheduledTaskRunner::is_running(const std::string& id) const {
  std::lock_guard lock(mu_);
  return executing_.contains(id);
}

bool ScheduledTaskRunner::wait_idle(Duration bound) { return runs_.join_for(bound); }

void ScheduledTaskRunner::stop(Duration bound) {
  if (runs_.join_for(bound)) {
    (void)runs_.close(Duration::zero());
    return;
  }
  // Runs cut now may take the stop step's grace to end and tell their chats.
  if (!runs_.close(kStopStepGrace)) agent_.logger().warn("scheduled runs still running at the stop", {{"count", runs_.running()}});
}

void ScheduledTaskRunner::execute_scheduled_tasks(const Context& ctx) {
  const auto& tasks = agent_.components().tasks;
  if (!tasks) return;
  for (core::ScheduledTask& task : tasks->due_scheduled_tasks()) {
    if (!try_acquire(task.id)) continue;
    if (!tasks->is_scheduled_task_active(task.id)) {
      agent_.logger().info("skipping scheduled task (no longer active)", {{"id", task.id}, {"name", task.name}});
      release(task.id);
      continue;
    }
    const std::string id = task.id;
    // The run's task is guarded; the mark leaves the set however the run ends, a crash included.
    const bool started = runs_.spawn("sched-" + id, [this, ctx, task = std::move(task)](const Context&) {
      struct Release {
        ScheduledTaskRunner* runner;
        std::string id;
        ~Release() { runner->release(id); }
      } release_mark{this, task.id};
      execute_single_scheduled_task(ctx, task);
    });
    if (!started) release(id);
  }
}

void ScheduledTaskRunner::execute_single_scheduled_task(const Context& ctx, const core::ScheduledTask& task) {
  const auto& tasks = agent_.components().tasks;
  if (!tasks) return;
  Logger& log = agent_.logger();
  Clock& clock = agent_.clock();
  log.info("executing scheduled task", {{"id", task.id}, {"name", task.name}, {"schedule", task.schedule}});
  const Time started = clock.now();

  const std::string record_id =
      tasks->create_task(kSourceScheduled, "", std::string(kRunRecordPrefix) + task.name, 1);
  Message message;
  message.id = internal_message_id("sched-run-" + task.id, started);
  // A run again after a cut one stores its prompt under the cut run's id: the history holds it once.
  message.record_id = task.rerun_after_start && !task.rerun_record_id.empty() ? task.rerun_record_id : new_uuid();
  message.source = std::string(kSourceScheduled);
  message.chat_id = scheduled_run_chat_id(task);
  message.text = task.prompt;
  message.timestamp = started;
  message.contact_id = task.origin_contact_id;

  // Relay the run to the console, except for the patrol task. The running line is the run's own:
  // it names the run's message, and ends with the run however the run ends.
  std::optional<StreamRelay> relay;
  if (!is_patrol_task(task)) {
    relay.emplace(agent_, message);
    relay->send(kEventThinking, fmt::format(kRunningNotice, task.name));
  }

  // The runner's own context: the end of the run loop does not cut a run short, the runner's end does.
  Result<Response> result = agent_.handle_message(runs_.context(), message, relay ? relay->callback() : StreamCallback{});
  // The run's record repeats its answer: it goes with a delete of the run's prompt or answer.
  for (const std::string& id : tasks->messages_tied_with(message.record_id)) tasks->link_message(record_id, id);
  const Duration took = clock.now() - started;
  const int64_t duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();

  // Cut by the stop: no failure of the task (no run recorded, no review), the schedule stays due
  // and is kept so by the next start, which runs it again in its first round, as its chat hears.
  if (!result && runs_.context().done()) {
    log.info("scheduled run interrupted by the stop", {{"id", task.id}, {"name", task.name}});
    tasks->fail_task(record_id, kInterruptedRecord);
    (void)tasks->edit_scheduled_task(task.id, [&message](core::ScheduledTask& stored) {
      stored.rerun_after_start = true;
      stored.rerun_record_id = message.record_id;
      return true;
    });
    if (relay && relay->gateway()) {
      relay->withdraw_open_part();
      // Marked as the stop's word, so that no page takes it for the answer to a question of its own;
      // it names the run's message, whose turn it ends.
      // Kept in the chat's history with the run's prompt, which the next start's run answers.
      const std::string notice = fmt::format(kInterruptedNotice, task.name);
      const Context notice_ctx = with_request_ids(
          with_stop_notice(record_notice(agent_, agent_.stop_notice_context(Context::background()), message.chat_id, notice)),
          message);
      if (auto st = relay->gateway()->send_stream(notice_ctx, message.chat_id, std::string(kEventChatResponse), notice);
          !st) {
        agent_.log_stop_notice_failure(relay->gateway()->name(), message.chat_id, st.error(), notice_ctx);
      }
    }
    return;
  }

  if (relay) {
    if (!result || is_no_answer(*result)) relay->withdraw_open_part();
    relay->end_open_turn();
  }

  if (!tasks->is_scheduled_task_active(task.id)) {
    log.info("scheduled task was deleted/stopped during execution, skipping notification", {{"id", task.id}});
    if (!result) {
      tasks->fail_task(record_id, secrets_hidden_text(agent_.services(), std::string(kCancelledFailedPrefix) +
                                                                             result.error().text()));
    } else if (is_no_answer(*result)) {
      tasks->fail_task(record_id, std::string(kCancelledFailedPrefix) + std::string(kNoAnswerReason));
    } else {
      tasks->complete_task(record_id, kCancelledDone);
    }
    return;
  }

  std::string text;
  core::RunStatus status = core::RunStatus::kCompleted;
  if (!result) {
    // Kept with the task and shown on the board: the service's words, its secrets hidden before
    // the result is cut.
    text = secrets_hidden_text(agent_.services(), std::string(kFailedPrefix) + result.error().text());
    log.warn("scheduled task failed", {{"id", task.id}, {"error", result.error()}});
    tasks->fail_task(record_id, text);
    status = core::RunStatus::kFailed;
    // Its chat shows the run's prompt: it says the run failed, live and in the history; the
    // platform's chat the task was made from hears it too.
    const std::string notice = fmt::format(
        kRunFailedNotice, task.name,
        truncate_named(agent_.services().secrets, secrets_hidden_text(agent_.services(), result.error().text()), kResultBytes));
    notify_platform_for_task(agent_, task.platform_chat(), notice);
    if (relay && relay->gateway()) {
      (void)relay->gateway()->send_stream(
          with_request_ids(with_task_notice(record_notice(agent_, Context::background(), message.chat_id, notice)), message),
          message.chat_id, std::string(kEventChatResponse), notice);
    }
  } else if (is_no_answer(*result)) {
    // The owner was told in the run's chat, as in any chat; the run did not do its work.
    text = std::string(kFailedPrefix) + std::string(kNoAnswerReason);
    log.warn("scheduled task failed", {{"id", task.id}, {"error", kNoAnswerReason}});
    tasks->fail_task(record_id, text);
    status = core::RunStatus::kFailed;
  } else {
    text = result->text;
    if (text.empty() && relay) text = relay->collected();
    // The console streamed the answer; the platform's chat the task was made from gets it whole.
    notify_platform_for_task(agent_, task.platform_chat(), text);
    if (text.empty()) text = std::string(kDoneText);
    tasks->complete_task(record_id, truncate_named(agent_.services().secrets, text, kResultBytes));
    log.info("scheduled task completed", {{"id", task.id}, {"name", task.name}, {"duration", took}});
  }
  tasks->record_scheduled_run(task.id, record_id, status, duration_ms, 0);
  tasks->advance_scheduled_task(task.id);
  const std::string short_result = truncate_named(agent_.services().secrets, text, kResultBytes);
  tasks->edit_scheduled_task(task.id, [&](core::ScheduledTask& stored) {
    stored.last_run_result = short_result;
    return true;
  });
  if (!is_patrol_task(task)) {
    if (const auto& coordinator = agent_.components().coordinator) {
      (void)coordinator->post_execution_review(ctx, task.id, text, status, duration_ms);
    }
  }
}

std::shared_ptr<ScheduledTaskRunner> install_scheduled_task_runner(Agent& agent) {
  auto runner = std::make_shared<ScheduledTaskRunner>(agent);
  agent.set_timer_job(TimerJob::kScheduledTasks,
                      [runner](const Context& ctx) { runner->execute_scheduled_tasks(ctx); });
  agent.add_stop_step([weak = std::weak_ptr<ScheduledTaskRunner>(runner)](Duration left) {
    if (auto held = weak.lock()) held->stop(left);
  });
  return runner;
}

}  // namespace zuvo::agent
