/*
 * Converts tasks to JSON and back, works out their progress, builds the list summary and
 * recognises lines that look like file paths. Constant tables tie members to keys; to_json writes
 * through them, and task_from_json reads through kTaskFields and the tables nested in it.
 * summarize calls Task::progress, so the listed percentage is that of the moment the summary is
 * made.
 */
#include "core/tasks/task.h"

#include <array>

#include "base/json_fields.h"

namespace zuvo::core {

namespace {

using enum JsonOmit;

// Must stand before kTaskStepFields, which takes it as a template argument for a step's repeats.
constexpr JsonField<RepeatedMessage> kRepeatedMessageFields[] = {
    json_field<&RepeatedMessage::id>("id"),
    json_field<&RepeatedMessage::chat_id>("chat_id"),
};

constexpr JsonField<TaskStep> kTaskStepFields[] = {
    json_field<&TaskStep::index>("index"),
    json_field<&TaskStep::tool_name>("tool_name"),
    json_field<&TaskStep::tool_call_id>("tool_call_id", kWhenEmpty),
    json_field<&TaskStep::status>("status"),
    json_field<&TaskStep::args>("args", kWhenEmpty),
    json_field<&TaskStep::result>("result", kWhenEmpty),
    json_field<&TaskStep::started_at>("started_at"),
    json_field<&TaskStep::ended_at>("ended_at"),
    json_field<&TaskStep::duration_ms>("duration_ms", kWhenEmpty),
    json_field<&TaskStep::error>("error", kWhenEmpty),
    json_nested<&TaskStep::repeats, kRepeatedMessageFields>("repeats", kWhenEmpty),
};

// The token counts have no omit rule here, while kTaskSummaryFields marks total_tokens kWhenEmpty.
constexpr JsonField<DeliveryReport> kDeliveryReportFields[] = {
    json_field<&DeliveryReport::summary>("summary"),
    json_field<&DeliveryReport::artifacts>("artifacts", kWhenEmpty),
    json_field<&DeliveryReport::total_tokens>("total_tokens"),
    json_field<&DeliveryReport::prompt_tokens>("prompt_tokens"),
    json_field<&DeliveryReport::completion_tokens>("completion_tokens"),
    json_field<&DeliveryReport::model_used>("model_used"),
    json_field<&DeliveryReport::provider_used>("provider_used", kWhenEmpty),
    json_field<&DeliveryReport::llm_rounds>("llm_rounds"),
    json_field<&DeliveryReport::tool_call_count>("tool_call_count"),
    json_field<&DeliveryReport::self_score>("self_score"),
    json_field<&DeliveryReport::self_assessment>("self_assessment", kWhenEmpty),
};

// completed_steps has kNullWhenEmpty where the other lists use kWhenEmpty, so whoever reads this
// JSON must accept null there as well as an array.
constexpr JsonField<TaskCheckpoint> kTaskCheckpointFields[] = {
    json_field<&TaskCheckpoint::original_goal>("original_goal"),
    json_field<&TaskCheckpoint::completed_steps>("completed_steps", kNullWhenEmpty),
    json_field<&TaskCheckpoint::partial_result>("partial_result", kWhenEmpty),
    json_field<&TaskCheckpoint::round>("round"),
    json_field<&TaskCheckpoint::saved_at>("saved_at"),
};

// A member of Task without a row here is neither written nor read back. Steps, report and
// checkpoint go through their own tables, so a change to one of those changes the stored task too.
constexpr JsonField<Task> kTaskFields[] = {
    json_field<&Task::id>("id"),
    json_field<&Task::title>("title", kWhenEmpty),
    json_field<&Task::description>("description", kWhenEmpty),
    json_field<&Task::user_message>("user_message"),
    json_field<&Task::source>("source"),
    json_field<&Task::chat_id>("chat_id"),
    json_field<&Task::status>("status"),
    json_nested<&Task::steps, kTaskStepFields>("steps"),
    json_field<&Task::round>("round"),
    json_field<&Task::max_rounds>("max_rounds"),
    json_field<&Task::response>("response", kWhenEmpty),
    json_field<&Task::created_at>("created_at"),
    json_field<&Task::completed_at>("completed_at"),
    json_field<&Task::duration_ms>("duration_ms", kWhenEmpty),
    json_field<&Task::error>("error", kWhenEmpty),
    json_field<&Task::project_id>("project_id", kWhenEmpty),
    json_field<&Task::score>("score"),
    json_field<&Task::resolution>("resolution"),
    json_field<&Task::note>("note"),
    json_nested<&Task::report, kDeliveryReportFields>("report"),
    json_nested<&Task::checkpoint, kTaskCheckpointFields>("checkpoint"),
    json_field<&Task::message_ids>("message_ids", kWhenEmpty),
};

// Written only (the console's task list).
constexpr JsonField<TaskSummary> kTaskSummaryFields[] = {
    json_field<&TaskSummary::id>("id"),
    json_field<&TaskSummary::title>("title", kWhenEmpty),
    json_field<&TaskSummary::description>("description", kWhenEmpty),
    json_field<&TaskSummary::user_message>("user_message"),
    json_field<&TaskSummary::source>("source"),
    json_field<&TaskSummary::project_id>("project_id", kWhenEmpty),
    json_field<&TaskSummary::status>("status"),
    json_field<&TaskSummary::step_count>("step_count"),
    json_field<&TaskSummary::round>("round"),
    json_field<&TaskSummary::max_rounds>("max_rounds"),
    json_field<&TaskSummary::progress>("progress"),
    json_field<&TaskSummary::created_at>("created_at"),
    json_field<&TaskSummary::completed_at>("completed_at"),
    json_field<&TaskSummary::duration_ms>("duration_ms", kWhenEmpty),
    json_field<&TaskSummary::score>("score"),
    json_field<&TaskSummary::resolution>("resolution"),
    json_field<&TaskSummary::note>("note", kWhenEmpty),
    json_field<&TaskSummary::has_report>("has_report"),
    json_field<&TaskSummary::total_tokens>("total_tokens", kWhenEmpty),
    json_field<&TaskSummary::model_used>("model_used", kWhenEmpty),
};

// The strict size test rules out a line that is nothing but the ending: ".json" fails, "a.json"
// passes.
bool ends_with_longer(std::string_view s, std::string_view suffix) {
  return s.size() > suffix.size() && s.ends_with(suffix);
}

}  // namespace

// A percentage decided by the status first and by the rounds only when the status leaves it open.
// A failed task shows 100 like a completed one, since 100 means ended and not succeeded.
int64_t Task::progress() const {
  if (status == TaskStatus::kPending) return 0;
  if (status == TaskStatus::kCompleted || status == TaskStatus::kFailed) return 100;
  // With no round limit there is no share to work out, so a fixed 50 is shown; this also keeps
  // zero out of the division below.
  if (max_rounds <= 0) return 50;
  // Multiplying first keeps the integer division useful: round 3 of 8 gives 300 / 8 = 37, where 3
  // / 8 would give 0.
  int64_t p = round * 100 / max_rounds;
  // Keeps 100 for ended tasks: round 10 of 10 shows 95 until the status changes.
  if (p > 95) p = 95;
  // Shows that work has begun: round 1 of 50 gives 2 and is raised to 5, while round 0 stays at 0.
  if (p < 5 && round > 0) p = 5;
  return p;
}

// Reduces the large parts instead of copying them: the steps to their number, the report to a flag
// and two of its values.
TaskSummary summarize(const Task& t) {
  TaskSummary s;
  s.id = t.id;
  s.title = t.title;
  s.description = t.description;
  s.user_message = t.user_message;
  s.source = t.source;
  s.project_id = t.project_id;
  s.status = t.status;
  s.step_count = static_cast<int64_t>(t.steps.size());
  s.round = t.round;
  s.max_rounds = t.max_rounds;
  // Worked out at each call; kTaskFields has no key for it, so it is not stored with the task.
  s.progress = t.progress();
  s.created_at = t.created_at;
  s.completed_at = t.completed_at;
  s.duration_ms = t.duration_ms;
  s.score = t.score;
  s.resolution = t.resolution;
  s.note = t.note;
  s.has_report = t.report.has_value();
  // Without a report both members keep the summary's defaults; has_report tells that case from a
  // report that counted 0 tokens.
  if (t.report) {
    s.total_tokens = t.report->total_tokens;
    s.model_used = t.report->model_used;
  }
  return s;
}

// Judges by spelling alone and does not look at the disk. The endings match by exact case and at
// the very end, so "a.PDF" or "a.txt" with a trailing space is not taken, while a sentence ending
// in "notes.txt" is.
bool is_file_path(std::string_view line) {
  // The lower bound keeps line[1] and line[2] in range for the tests below. Lengths count bytes,
  // not characters.
  if (line.size() < 3 || line.size() > 300) return false;
  if (line[1] == ':' && (line[2] == '\\' || line[2] == '/')) return true;
  // A line starting with two slashes does not pass here, but can still pass by its ending, as
  // "//x/a.go" does.
  if (line[0] == '/' && line[1] != '/') return true;
  static constexpr std::array<std::string_view, 13> kEndings = {
      ".go", ".py", ".js", ".html", ".css", ".json", ".yaml", ".yml", ".md", ".txt", ".png", ".jpg", ".pdf"};
  for (std::string_view ending : kEndings) {
    if (ends_with_longer(line, ending)) return true;
  }
  return false;
}

void to_json(Json& j, const TaskStep& s) { j = json_object(s, kTaskStepFields); }

void to_json(Json& j, const DeliveryReport& r) { j = json_object(r, kDeliveryReportFields); }

void to_json(Json& j, const TaskCheckpoint& c) { j = json_object(c, kTaskCheckpointFields); }

// The steps and the report inside are written by the nested tables, not by the overloads above;
// both ways use the same tables, so the forms agree.
void to_json(Json& j, const Task& t) { j = json_object(t, kTaskFields); }

void to_json(Json& j, const TaskSummary& s) { j = json_object(s, kTaskSummaryFields); }

Result<Task> task_from_json(const Json& j) {
  if (!j.is_object()) return fail("task is not an object");
  Task t;
  // Reading may stop before the id is known, and the message then names a blank task. The partly
  // filled t is dropped.
  if (Status st = read_json_fields(j, kTaskFields, t); !st) return wrap(fmt::format("task {}", t.id), st.error());
  return t;
}

}  // namespace zuvo::core
