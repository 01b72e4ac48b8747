// The task patrol: once a period it counts the instant tasks by status, fails every task that has
// run longer than the stall time-out, works out a completion rate, an average duration and a
// health verdict, keeps that as its last report, has the owner told about the tasks it stopped
// and, when nothing is running, has the agent look for an owner's message that got no answer. It
// also keeps the built-in patrol task scheduled and active.
//
// The patrol reaches the agent only through the two callbacks declared below.
// Thread-safety: every method may be called from any thread. One plain lock is held for a whole
// check, through both callbacks, so checks run one after the other and last_report() and
// is_running() wait while one is under way; the callbacks must not call back into the patrol. The
// tracker's locks are taken only inside its own operations. The task tracker must outlive the patrol.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/call_secrets.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/enum_text.h"
#include "base/logger.h"
#include "core/tasks/task_tracker.h"

namespace zuvo::core {

// One task the patrol stopped.
struct StalledTaskInfo {
  std::string id;
  std::string title;
  std::string user_message;
  std::string chat_id;      // always "c-zuvo-default": the task list does not carry a task's chat
  Duration running_for{};   // JSON: integer nanoseconds
  int64_t round = 0;
  int64_t max_rounds = 0;
  int64_t step_count = 0;
};

// Tells the owner which tasks were stopped (at least one, newest first).
using StalledTasksFn = std::function<void(const std::vector<StalledTaskInfo>& tasks)>;
// Looks for an owner's message still waiting for an answer and tells the owner; true when a notice
// was sent.
using CheckUnansweredFn = std::function<bool(const Context& ctx)>;

// The notice the runtime sends for the tasks the patrol stopped ("" for an empty list).
std::string stalled_tasks_notice(const std::vector<StalledTaskInfo>& tasks);
// The notice the runtime sends for an unanswered message of `contact_name` sent `age` ago: the
// start of the message, with the secrets `secrets` gathers named before it is cut.
std::string unanswered_message_notice(std::string_view contact_name, Duration age, std::string_view message_text,
                                      const SecretsSource& secrets);

// The state of the task list as one check sees it.
enum class PatrolHealth { kHealthy, kDegraded, kCritical };
inline constexpr EnumText<PatrolHealth> kPatrolHealthTexts[] = {
    {PatrolHealth::kHealthy, "healthy"},
    {PatrolHealth::kDegraded, "degraded"},
    {PatrolHealth::kCritical, "critical"},
};
constexpr std::span<const EnumText<PatrolHealth>> enum_texts(PatrolHealth) { return kPatrolHealthTexts; }

// The patrol task's fixed values.
inline constexpr std::string_view kPatrolTaskName = "🛡️ 任务巡逻 (Task Patrol)";
inline constexpr std::string_view kPatrolTaskDescription = "定期巡检所有任务的健康状态和完成度，检测停滞任务，统计完成率";
inline constexpr std::string_view kPatrolTaskPrompt = "[内部巡逻] 检查任务完成度和健康状态";
inline constexpr std::string_view kPatrolTaskSchedule = "every 10m";

// The result of one check. JSON keys in declared order; auto_failed left out when empty.
struct PatrolReport {
  Time checked_at{};
  int64_t total_tasks = 0;
  int64_t running_tasks = 0;    // "running" at the check, the stopped ones included
  int64_t completed_tasks = 0;
  int64_t failed_tasks = 0;     // failed before this check
  int64_t stalled_tasks = 0;    // stopped by this check
  double completion_rate = 0;   // completed / total × 100
  int64_t avg_duration_ms = 0;  // over completed tasks with a duration above 0
  PatrolHealth health_status = PatrolHealth::kHealthy;
  std::vector<StalledTaskInfo> auto_failed;
};

void to_json(nlohmann::ordered_json& j, const StalledTaskInfo& info);
void to_json(nlohmann::ordered_json& j, const PatrolReport& report);

class TaskPatrol {
 public:
  // `tasks` may be null (no tracker: checks see no tasks and nothing is scheduled).
  TaskPatrol(TaskTracker* tasks, Clock& clock, Logger& logger, Duration stall_timeout = std::chrono::minutes(10),
             Duration patrol_interval = std::chrono::seconds(60));

  void set_on_stalled_tasks(StalledTasksFn fn);
  void set_on_check_unanswered(CheckUnansweredFn fn);

  // One pass. `ctx` is not used: the callbacks get a background context.
  PatrolReport check(const Context& ctx);
  // Makes sure the patrol task exists and is active.
  void ensure_patrol_scheduled();
  std::optional<PatrolReport> last_report() const;
  bool is_running() const;
  Duration patrol_interval() const { return patrol_interval_; }

 private:
  TaskTracker* const tasks_;
  Clock& clock_;
  Logger& log_;
  const Duration stall_timeout_;
  const Duration patrol_interval_;

  mutable std::mutex mu_;  // held for a whole check; guards everything below
  bool running_ = false;
  std::optional<PatrolReport> last_report_;
  StalledTasksFn on_stalled_tasks_;
  CheckUnansweredFn on_check_unanswered_;
};

}  // namespace zuvo::core
