// Scheduled-task records: a prompt the agent runs by itself on a schedule, with its state, counters
// and run history, and the one-line summary the console lists.
//
// Plain values with no locking of their own: the task tracker owns the stored records and hands out
// copies. The JSON forms are those of tasks.json and of the web console's views.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/enum_text.h"
#include "base/error.h"

namespace zuvo::core {

// Scheduled-task states. Only an active task is ever due.
enum class ScheduledStatus { kTrial, kActive, kPaused, kStopped };
inline constexpr EnumText<ScheduledStatus> kScheduledStatusTexts[] = {
    {ScheduledStatus::kTrial, "trial"},
    {ScheduledStatus::kActive, "active"},
    {ScheduledStatus::kPaused, "paused"},
    {ScheduledStatus::kStopped, "stopped"},
};
constexpr std::span<const EnumText<ScheduledStatus>> enum_texts(ScheduledStatus) { return kScheduledStatusTexts; }

// The outcome of one scheduled run.
enum class RunStatus { kCompleted, kFailed };
inline constexpr EnumText<RunStatus> kRunStatusTexts[] = {
    {RunStatus::kCompleted, "completed"},
    {RunStatus::kFailed, "failed"},
};
constexpr std::span<const EnumText<RunStatus>> enum_texts(RunStatus) { return kRunStatusTexts; }

// The task patrol's own scheduled task: never written to tasks.json, skipped when the file is read,
// and never deleted.
inline constexpr std::string_view kPatrolTaskId = "zuvo-sched-task-patrol";
// Prefix of every other scheduled-task id.
inline constexpr std::string_view kScheduledIdPrefix = "zuvo-sched-";
// Runs kept in ScheduledTask::run_history.
inline constexpr std::size_t kMaxRunHistory = 50;

// The chat platform's chat a task was made from (the channel's name, "telegram", and its chat id):
// the task's runs' answers and notices go there as well as to the console. Empty for a task made on
// the console, and for one made before tasks kept their chat.
struct TaskPlatformChat {
  std::string channel;
  std::string chat_id;

  bool empty() const { return channel.empty() || chat_id.empty(); }
  bool operator==(const TaskPlatformChat&) const = default;
};

// One recorded run.
struct ScheduledRunEntry {
  std::string task_id;  // the instant task that recorded the run
  Time started_at{};    // ended_at minus the duration
  std::optional<Time> ended_at;
  OpenEnum<RunStatus> status;  // open: a word from a newer version is written back as read
  int64_t duration_ms = 0;
  int64_t rounds = 0;

  bool operator==(const ScheduledRunEntry&) const = default;
};

struct ScheduledTask {
  std::string id;
  std::string name;
  std::string description;
  std::string prompt;
  std::string schedule;  // stored unchanged
  OpenEnum<ScheduledStatus> status;  // open: a word from a newer version is written back as read
  Time created_at{};
  std::string origin_contact_id;
  // The chat platform's chat it was made from (origin_channel, origin_chat_id); empty otherwise.
  std::string origin_channel;
  std::string origin_chat_id;
  int64_t run_count = 0;
  std::optional<Time> last_run_at;
  std::string last_run_result;  // at most 500 bytes + "...", written by the scheduled-task runner
  OpenEnum<RunStatus> last_run_status;  // empty before the first run
  std::optional<Time> next_run_at;  // absent: never due
  int64_t total_run_time_ms = 0;
  int64_t total_rounds = 0;
  std::vector<std::string> artifacts;  // carried over from the file
  int64_t max_runs = 0;                // 0: no limit
  int64_t retry_count = 0;
  int64_t consec_fails = 0;     // kept by the task coordinator
  std::string last_fail_error;  // kept by the task coordinator
  std::vector<ScheduledRunEntry> run_history;  // the last 50 runs, oldest first
  // A run the stop cut: the task runs again soon after the next start instead of waiting for its
  // regular time (a cut daily run would otherwise wait a day). Cleared once a run is recorded.
  bool rerun_after_start = false;
  // The id the cut run's prompt is stored under: the run after the start stores it under the same
  // one, so that the history holds it once. Cleared with rerun_after_start.
  std::string rerun_record_id;

  TaskPlatformChat platform_chat() const { return {.channel = origin_channel, .chat_id = origin_chat_id}; }
  bool operator==(const ScheduledTask&) const = default;
};

// One line of the scheduled-task list.
struct ScheduledTaskSummary {
  std::string id;
  std::string name;
  std::string description;
  std::string schedule;
  OpenEnum<ScheduledStatus> status;
  Time created_at{};
  int64_t run_count = 0;
  int64_t max_runs = 0;
  std::optional<Time> last_run_at;
  OpenEnum<RunStatus> last_run_status;
  std::optional<Time> next_run_at;
  int64_t total_run_time_ms = 0;
  int64_t total_rounds = 0;
  int64_t uptime_ms = 0;  // from created_at to the moment of the listing
  int64_t consec_fails = 0;
  std::string last_fail_error;
};

ScheduledTaskSummary summarize(const ScheduledTask& task, Time now);

void to_json(nlohmann::ordered_json& j, const ScheduledRunEntry& entry);
void to_json(nlohmann::ordered_json& j, const ScheduledTask& task);
void to_json(nlohmann::ordered_json& j, const ScheduledTaskSummary& summary);

// Keys match case-insensitively, unknown keys are ignored, a member of the wrong type keeps its
// default. Only a value that is not an object is an error.
Result<ScheduledTask> scheduled_task_from_json(const nlohmann::ordered_json& j);

}  // namespace zuvo::core
