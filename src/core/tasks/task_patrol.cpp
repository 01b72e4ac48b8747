/*
 * Takes one list of the instant tasks from the tracker and works through it in fixed steps: count
 * by status, fail the stalled ones, compute the figures, store the report, then call back. The
 * tracker is changed only after the counting, so the report shows the state the check found. The
 * owner's notices are built by free functions that need neither the patrol nor its lock.
 * Scheduling the built-in patrol task is a separate path that goes straight to the tracker.
 */
#include "core/tasks/task_patrol.h"

#include <chrono>

#include <fmt/format.h>

#include "base/json_fields.h"
#include "base/named_cut.h"
#include "base/text.h"
#include "core/contacts/contact_manager.h"

namespace zuvo::core {

namespace {
// The placeholders take label, running time, rounds and steps in that order; stalled_tasks_notice
// must pass its arguments to match.
constexpr std::string_view kStalledOneNotice =
    "⚠️ **任务超时自动终止**\n\n任务「{}」已运行 {} 未完成，已被巡逻系统自动终止。\n（执行了 {} 轮，{} 个步骤）\n\n"
    "如需继续，请重新描述您的需求。";
constexpr std::string_view kStalledManyHead = "⚠️ **{} 个任务超时自动终止**\n\n";
constexpr std::string_view kStalledManyLine = "{}. 「{}」（运行 {}，{} 轮）\n";
constexpr std::string_view kStalledManyTail = "\n如需继续，请重新描述您的需求。";
constexpr std::string_view kUnansweredNotice =
    "⚠️ 检测到「{}」的消息未收到回复（{}前发送）\n\n> {}\n\n请切换到该联系人重新发送消息，或在此输入回复。";

// Drops the fraction, so 605.9 seconds are formatted as 605; the owner sees no sub-second noise.
std::string svc_whole_seconds(Duration d) {
  return format_duration(std::chrono::duration_cast<std::chrono::seconds>(d));
}

// Returns a reference into `t`, so the result must not outlive it. A task without a title is shown
// by the message that started it.
const std::string& svc_label(const StalledTaskInfo& t) { return t.title.empty() ? t.user_message : t.title; }


// Takes the running time, then the rounds, then the steps; the finished text becomes the task's
// error.
constexpr std::string_view kStallError = "任务执行超时(已运行{}, {}轮/{}步), 被巡逻系统自动终止";

}  // namespace

namespace {

// Written only (the console's patrol view).
constexpr JsonField<StalledTaskInfo> kStalledTaskFields[] = {
    json_field<&StalledTaskInfo::id>("id"),
    json_field<&StalledTaskInfo::title>("title"),
    json_field<&StalledTaskInfo::user_message>("user_message"),
    json_field<&StalledTaskInfo::chat_id>("chat_id"),
    json_field<&StalledTaskInfo::running_for>("running_for"),
    json_field<&StalledTaskInfo::round>("round"),
    json_field<&StalledTaskInfo::max_rounds>("max_rounds"),
    json_field<&StalledTaskInfo::step_count>("step_count"),
};

constexpr JsonField<PatrolReport> kReportFields[] = {
    json_field<&PatrolReport::checked_at>("checked_at"),
    json_field<&PatrolReport::total_tasks>("total_tasks"),
    json_field<&PatrolReport::running_tasks>("running_tasks"),
    json_field<&PatrolReport::completed_tasks>("completed_tasks"),
    json_field<&PatrolReport::failed_tasks>("failed_tasks"),
    json_field<&PatrolReport::stalled_tasks>("stalled_tasks"),
    json_field<&PatrolReport::completion_rate>("completion_rate"),
    json_field<&PatrolReport::avg_duration_ms>("avg_duration_ms"),
    json_field<&PatrolReport::health_status>("health_status"),
    json_nested<&PatrolReport::auto_failed, kStalledTaskFields>("auto_failed", JsonOmit::kWhenEmpty),
};

}  // namespace

void to_json(Json& j, const StalledTaskInfo& info) { j = json_object(info, kStalledTaskFields); }

void to_json(Json& j, const PatrolReport& r) { j = json_object(r, kReportFields); }

// Starts no thread or timer. The interval is only stored for whoever drives the checks, while the
// stall time-out is used by check() itself.
TaskPatrol::TaskPatrol(TaskTracker* tasks, Clock& clock, Logger& logger, Duration stall_timeout,
                       Duration patrol_interval)
    : tasks_(tasks),
      clock_(clock),
      log_(logger),
      stall_timeout_(stall_timeout),
      patrol_interval_(patrol_interval) {}

// Waits for a check under way, so a callback is never swapped while check() is running it.
void TaskPatrol::set_on_stalled_tasks(StalledTasksFn fn) {
  std::lock_guard lock(mu_);
  on_stalled_tasks_ = std::move(fn);
}

void TaskPatrol::set_on_check_unanswered(CheckUnansweredFn fn) {
  std::lock_guard lock(mu_);
  on_check_unanswered_ = std::move(fn);
}

// Returns a copy, so the caller can read it after the lock is gone; empty until the first check
// has stored a report.
std::optional<PatrolReport> TaskPatrol::last_report() const {
  std::lock_guard lock(mu_);
  return last_report_;
}

bool TaskPatrol::is_running() const {
  std::lock_guard lock(mu_);
  return running_;
}

PatrolReport TaskPatrol::check(const Context& /*ctx*/) {
  std::lock_guard lock(mu_);
  running_ = true;
  // Declared after the lock, so it is destroyed first and the flag is cleared while mu_ is still
  // held.
  struct ClearRunning {
    bool& flag;
    ~ClearRunning() { flag = false; }
  } clear_running{running_};  // also when a callback throws
  // Read once, so that all running times and the report's own time refer to the same instant.
  const Time now = clock_.now();
  PatrolReport report;
  report.checked_at = now;

  // Every instant task, newest first.
  std::vector<TaskSummary> list;
  // Without a tracker the list stays empty, and so does auto_failed; the loop that calls
  // tasks_->fail_task below then never runs.
  if (tasks_ != nullptr) {
    TaskFilter all;
    all.sort_by = std::string(kSortTime);
    list = tasks_->get_tasks_filtered(all);
  }
  report.total_tasks = static_cast<int64_t>(list.size());

  int64_t duration_sum = 0;
  int64_t duration_count = 0;
  for (const TaskSummary& t : list) {
    if (t.status == TaskStatus::kRunning) {
      report.running_tasks += 1;
      // Measured from creation. With a time-out of 10 minutes, a task created at 10:00:00 passes
      // at 10:10:00 and is stalled at 10:10:01.
      const Duration running_for = now - t.created_at;
      if (running_for > stall_timeout_) {  // exactly the time-out is not stalled yet
        report.stalled_tasks += 1;
        report.auto_failed.push_back(StalledTaskInfo{t.id, t.title, t.user_message, "c-" + std::string(kDefaultContactId),
                                                     running_for, t.round, t.max_rounds, t.step_count});
        log_.warn("auto-failing stalled task", {{"task_id", t.id},
                                                {"title", t.title},
                                                {"running_for", format_duration(running_for)},
                                                {"round", t.round},
                                                {"steps", t.step_count}});
      }
    } else if (t.status == TaskStatus::kCompleted) {
      report.completed_tasks += 1;
      // Completed tasks with no measured duration would pull the average down. Durations of 100, 0
      // and 201 ms give 301 / 2 = 150, the fraction dropped.
      if (t.duration_ms > 0) {
        duration_sum += t.duration_ms;
        duration_count += 1;
      }
    } else if (t.status == TaskStatus::kFailed) {
      report.failed_tasks += 1;
    }
  }

  // fail_task runs the tracker's change callback while mu_ is held here, so that callback must not
  // call into the patrol either.
  for (const StalledTaskInfo& s : report.auto_failed) {
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(s.running_for);
    tasks_->fail_task(s.id, fmt::format(kStallError, format_duration(whole), s.round, s.step_count));
  }

  // Guards the division for an empty list, where the rate stays 0. Three completed of eight give
  // 37.5.
  if (report.total_tasks > 0) {
    report.completion_rate =
        static_cast<double>(report.completed_tasks) / static_cast<double>(report.total_tasks) * 100.0;
  }
  if (duration_count > 0) report.avg_duration_ms = duration_sum / duration_count;

  // The order decides: one stalled task is critical whatever the other counts are. Otherwise 2
  // completed and 3 failed of 6 tasks are degraded, but the same counts of 5 tasks are still
  // healthy.
  if (report.stalled_tasks > 0) {
    report.health_status = PatrolHealth::kCritical;
  } else if (report.completed_tasks < report.failed_tasks && report.total_tasks > 5) {
    report.health_status = PatrolHealth::kDegraded;
  } else {
    report.health_status = PatrolHealth::kHealthy;
  }
  // Stored before the callbacks, so a callback that throws does not lose the report.
  last_report_ = report;

  if (report.stalled_tasks > 0) {
    log_.warn("patrol auto-failed stalled tasks", {{"count", report.stalled_tasks}, {"health", to_text(report.health_status)}});
    if (on_stalled_tasks_) on_stalled_tasks_(report.auto_failed);
  } else {
    log_.debug("task patrol check", {{"total", report.total_tasks},
                                     {"running", report.running_tasks},
                                     {"stalled", report.stalled_tasks},
                                     {"completion_rate", fmt::format("{:.1f}%", report.completion_rate)},
                                     {"health", to_text(report.health_status)}});
  }

  // running_tasks still includes the tasks just failed, so a check that stopped something leaves
  // this search to a later check.
  if (report.running_tasks == 0 && on_check_unanswered_) {
    (void)on_check_unanswered_(Context::background());
  }
  return report;
}

void TaskPatrol::ensure_patrol_scheduled() {
  if (tasks_ == nullptr) return;
  // The lookup and the creation lock the tracker separately. Creation does nothing when the id
  // exists, so two callers at once still end up with one patrol task.
  if (auto task = tasks_->get_scheduled_task(kPatrolTaskId)) {
    if (task->status == ScheduledStatus::kActive) return;
    tasks_->resume_scheduled_task(kPatrolTaskId);
    log_.info("task patrol re-activated");
    return;
  }
  tasks_->create_scheduled_task_with_id(kPatrolTaskId, {.name = std::string(kPatrolTaskName),
                                                        .description = std::string(kPatrolTaskDescription),
                                                        .prompt = std::string(kPatrolTaskPrompt),
                                                        .schedule = std::string(kPatrolTaskSchedule)});
  log_.info("task patrol scheduled task created", {{"id", std::string(kPatrolTaskId)}});
}

// One task gets the long form with its step count; several get a head, one numbered line each in
// the order given, and a tail.
std::string stalled_tasks_notice(const std::vector<StalledTaskInfo>& tasks) {
  if (tasks.empty()) return {};
  if (tasks.size() == 1) {
    const StalledTaskInfo& t = tasks.front();
    return fmt::format(kStalledOneNotice, truncate_bytes(svc_label(t), 60),
                       svc_whole_seconds(t.running_for), t.round, t.step_count);
  }
  std::string out = fmt::format(kStalledManyHead, tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    const StalledTaskInfo& t = tasks[i];
    // Lines are numbered from 1, and labels are cut at 40 bytes here instead of 60, to keep a long
    // list readable.
    out += fmt::format(kStalledManyLine, i + 1, truncate_bytes(svc_label(t), 40),
                       svc_whole_seconds(t.running_for), t.round);
  }
  out += kStalledManyTail;
  return out;
}

std::string unanswered_message_notice(std::string_view contact_name, Duration age, std::string_view message_text,
                                      const SecretsSource& secrets) {
  return fmt::format(kUnansweredNotice, contact_name, svc_whole_seconds(age), truncate_named(secrets, message_text, 40));
}

}  // namespace zuvo::core
