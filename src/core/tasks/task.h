// Instant-task records: one piece of work the agent did (a message answered, a scheduled run, a
// trial run, a group report), with its tool steps, outcome, delivery report and checkpoint, and the
// one-line summary the task list shows.
//
// Plain values with no locking of their own: the task tracker owns the stored records and hands out
// copies. The JSON forms are those of tasks.json and of the web console's task views.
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

// Task and step statuses ("pending" is recognised everywhere but set by no operation).
enum class TaskStatus { kRunning, kPending, kCompleted, kFailed };
inline constexpr EnumText<TaskStatus> kTaskStatusTexts[] = {
    {TaskStatus::kRunning, "running"},
    {TaskStatus::kPending, "pending"},
    {TaskStatus::kCompleted, "completed"},
    {TaskStatus::kFailed, "failed"},
};
constexpr std::span<const EnumText<TaskStatus>> enum_texts(TaskStatus) { return kTaskStatusTexts; }

// The owner's verdicts; empty means not judged. Other texts are kept as given.
inline constexpr std::string_view kResolutionResolved = "resolved";
inline constexpr std::string_view kResolutionUnresolved = "unresolved";

// A stored message a step's result repeats (a search that found it), by its record id and chat.
struct RepeatedMessage {
  std::string id;
  std::string chat_id;

  bool operator==(const RepeatedMessage&) const = default;
};

// What a step's result says once a message it repeated was deleted: the result is left out.
inline constexpr std::string_view kLeftOutResult =
    "[This result was left out: it repeated a stored message that the owner has since deleted.]";
// The same for the model's own words (an answer, a summary) that repeated one.
inline constexpr std::string_view kLeftOutWords =
    "[These words were left out: they repeated a stored message that the owner has since deleted.]";
// The same for a tool call's arguments; still a JSON object, as a call's arguments are.
inline constexpr std::string_view kLeftOutArgs =
    R"({"left_out":"These arguments repeated a stored message that the owner has since deleted."})";

// One tool call of a task.
struct TaskStep {
  int64_t index = 0;  // position in Task::steps
  std::string tool_name;
  std::string tool_call_id;
  // Running, then completed or failed. Open: a word from a newer version is written back as read.
  OpenEnum<TaskStatus> status;
  std::string args;    // cut to 300 bytes + "..."
  std::string result;  // cut to 500 bytes + "..."
  Time started_at{};
  std::optional<Time> ended_at;
  int64_t duration_ms = 0;
  std::string error;  // whole
  // The stored messages the result repeats: a delete of one of them, or a clear of its chat, leaves
  // the result out (kLeftOutResult).
  std::vector<RepeatedMessage> repeats;

  bool operator==(const TaskStep&) const = default;
};

// What the work delivered.
struct DeliveryReport {
  std::string summary;                 // cut to 500 bytes + "..."
  std::vector<std::string> artifacts;  // file paths found in step results, at most 20
  int64_t total_tokens = 0;
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  std::string model_used;
  std::string provider_used;
  int64_t llm_rounds = 0;
  int64_t tool_call_count = 0;
  int64_t self_score = 0;  // 1..5
  std::string self_assessment;

  bool operator==(const DeliveryReport&) const = default;
};

// Saved progress of a task that ran out of rounds or time; stored whole, never changed afterwards.
struct TaskCheckpoint {
  std::string original_goal;
  std::vector<std::string> completed_steps;
  std::string partial_result;
  int64_t round = 0;
  Time saved_at{};

  bool operator==(const TaskCheckpoint&) const = default;
};

struct Task {
  std::string id;  // 8 characters of a random UUID
  std::string title;
  std::string description;
  std::string user_message;  // cut to 200 bytes + "..."
  std::string source;        // "webui", "telegram", ..., "scheduled", "trial"
  std::string chat_id;
  OpenEnum<TaskStatus> status;  // open, as a step's
  std::vector<TaskStep> steps;
  int64_t round = 0;
  int64_t max_rounds = 0;
  std::string response;  // cut to 300 bytes + "..."
  Time created_at{};
  std::optional<Time> completed_at;
  int64_t duration_ms = 0;
  std::string error;
  std::string project_id;
  int64_t score = 0;  // 0..5, 0 = not rated
  std::string resolution;
  std::string note;  // at most 500 bytes
  std::optional<DeliveryReport> report;
  std::optional<TaskCheckpoint> checkpoint;
  // The ids of the stored messages the task repeats (its question and its answers): a delete of
  // one of them removes the task.
  std::vector<std::string> message_ids;

  // Whole percentage: pending 0; completed or failed 100; otherwise 50 without a round budget,
  // else round/max in percent capped at 95 and, once a round was set, at least 5.
  int64_t progress() const;

  bool operator==(const Task&) const = default;
};

// One line of the task list.
struct TaskSummary {
  std::string id;
  std::string title;
  std::string description;
  std::string user_message;
  std::string source;
  std::string project_id;
  OpenEnum<TaskStatus> status;
  int64_t step_count = 0;
  int64_t round = 0;
  int64_t max_rounds = 0;
  int64_t progress = 0;
  Time created_at{};
  std::optional<Time> completed_at;
  int64_t duration_ms = 0;
  int64_t score = 0;
  std::string resolution;
  std::string note;
  bool has_report = false;
  int64_t total_tokens = 0;
  std::string model_used;
};

TaskSummary summarize(const Task& task);

// Sort keys of the task list; any other text sorts by time.
inline constexpr std::string_view kSortScore = "score";
inline constexpr std::string_view kSortStatus = "status";
inline constexpr std::string_view kSortDuration = "duration";
inline constexpr std::string_view kSortResolution = "resolution";
inline constexpr std::string_view kSortTime = "time";

// A list query; empty status or resolution means any.
struct TaskFilter {
  std::string status;  // the query's word as given: matches the tasks whose status reads the same
  std::string resolution;
  std::string sort_by;
  bool sort_asc = false;
};

// The file-path test used to collect a report's artifacts from step results (one trimmed line).
bool is_file_path(std::string_view line);

// JSON forms, keys in field order, empty values left out where the file format says so.
void to_json(nlohmann::ordered_json& j, const TaskStep& step);
void to_json(nlohmann::ordered_json& j, const DeliveryReport& report);
void to_json(nlohmann::ordered_json& j, const TaskCheckpoint& checkpoint);
void to_json(nlohmann::ordered_json& j, const Task& task);
void to_json(nlohmann::ordered_json& j, const TaskSummary& summary);

// Readers: keys match case-insensitively, unknown keys are ignored, a member of the wrong type keeps
// its default. Only a value that is not an object is an error.
Result<Task> task_from_json(const nlohmann::ordered_json& j);

}  // namespace zuvo::core
