/*
 * Converts scheduled tasks to JSON and back and builds the shorter summary for the list. Constant
 * tables pair each member with its key and say when it may be left out. to_json passes a record
 * and its table to json_object; scheduled_task_from_json reads through the table tasks are written
 * with, so the two directions share one list of keys. summarize fills a summary from a task, and
 * that summary is written but not read back.
 */
#include "core/tasks/scheduled_task.h"

#include <chrono>

#include "base/json_fields.h"

namespace zuvo::core {

namespace {

using enum JsonOmit;

// Must stand before kScheduledTaskFields, which takes it as a template argument for the entries of
// run_history.
constexpr JsonField<ScheduledRunEntry> kScheduledRunFields[] = {
    json_field<&ScheduledRunEntry::task_id>("task_id"),
    json_field<&ScheduledRunEntry::started_at>("started_at"),
    json_field<&ScheduledRunEntry::ended_at>("ended_at"),
    json_field<&ScheduledRunEntry::status>("status"),
    json_field<&ScheduledRunEntry::duration_ms>("duration_ms"),
    json_field<&ScheduledRunEntry::rounds>("rounds"),
};

// These keys are the stored format: after a rename, the old key in records already written is
// unknown and ignored. A member without a row here is neither written nor read back.
constexpr JsonField<ScheduledTask> kScheduledTaskFields[] = {
    json_field<&ScheduledTask::id>("id"),
    json_field<&ScheduledTask::name>("name"),
    json_field<&ScheduledTask::description>("description", kWhenEmpty),
    json_field<&ScheduledTask::prompt>("prompt"),
    json_field<&ScheduledTask::schedule>("schedule"),
    json_field<&ScheduledTask::status>("status"),
    json_field<&ScheduledTask::created_at>("created_at"),
    json_field<&ScheduledTask::origin_contact_id>("origin_contact_id", kWhenEmpty),
    json_field<&ScheduledTask::origin_channel>("origin_channel", kWhenEmpty),
    json_field<&ScheduledTask::origin_chat_id>("origin_chat_id", kWhenEmpty),
    json_field<&ScheduledTask::run_count>("run_count"),
    json_field<&ScheduledTask::last_run_at>("last_run_at"),
    json_field<&ScheduledTask::last_run_result>("last_run_result", kWhenEmpty),
    json_field<&ScheduledTask::last_run_status>("last_run_status", kWhenEmpty),
    json_field<&ScheduledTask::next_run_at>("next_run_at"),
    json_field<&ScheduledTask::total_run_time_ms>("total_run_time_ms"),
    json_field<&ScheduledTask::total_rounds>("total_rounds"),
    json_field<&ScheduledTask::artifacts>("artifacts", kWhenEmpty),
    json_field<&ScheduledTask::max_runs>("max_runs", kWhenEmpty),
    json_field<&ScheduledTask::retry_count>("retry_count", kWhenEmpty),
    json_field<&ScheduledTask::consec_fails>("consec_fails", kWhenEmpty),
    json_field<&ScheduledTask::last_fail_error>("last_fail_error", kWhenEmpty),
    json_nested<&ScheduledTask::run_history, kScheduledRunFields>("run_history", kWhenEmpty),
    json_field<&ScheduledTask::rerun_after_start>("rerun_after_start", kWhenEmpty),
    json_field<&ScheduledTask::rerun_record_id>("rerun_record_id", kWhenEmpty),
};

// Written only (the console's list).
constexpr JsonField<ScheduledTaskSummary> kScheduledSummaryFields[] = {
    json_field<&ScheduledTaskSummary::id>("id"),
    json_field<&ScheduledTaskSummary::name>("name"),
    json_field<&ScheduledTaskSummary::description>("description", kWhenEmpty),
    json_field<&ScheduledTaskSummary::schedule>("schedule"),
    json_field<&ScheduledTaskSummary::status>("status"),
    json_field<&ScheduledTaskSummary::created_at>("created_at"),
    json_field<&ScheduledTaskSummary::run_count>("run_count"),
    json_field<&ScheduledTaskSummary::max_runs>("max_runs", kWhenEmpty),
    json_field<&ScheduledTaskSummary::last_run_at>("last_run_at"),
    json_field<&ScheduledTaskSummary::last_run_status>("last_run_status", kWhenEmpty),
    json_field<&ScheduledTaskSummary::next_run_at>("next_run_at"),
    json_field<&ScheduledTaskSummary::total_run_time_ms>("total_run_time_ms"),
    json_field<&ScheduledTaskSummary::total_rounds>("total_rounds"),
    json_field<&ScheduledTaskSummary::uptime_ms>("uptime_ms"),
    json_field<&ScheduledTaskSummary::consec_fails>("consec_fails", kWhenEmpty),
    json_field<&ScheduledTaskSummary::last_fail_error>("last_fail_error", kWhenEmpty),
};

}  // namespace

// Takes the time from the caller, so that all lines of one listing can share the same moment. The
// prompt, the last result, the artifacts and the run history are not carried over.
ScheduledTaskSummary summarize(const ScheduledTask& t, Time now) {
  ScheduledTaskSummary s;
  s.id = t.id;
  s.name = t.name;
  s.description = t.description;
  s.schedule = t.schedule;
  // The open enum is copied whole, so a status word this build does not know still reaches the
  // list.
  s.status = t.status;
  s.created_at = t.created_at;
  s.run_count = t.run_count;
  s.max_runs = t.max_runs;
  s.last_run_at = t.last_run_at;
  s.last_run_status = t.last_run_status;
  s.next_run_at = t.next_run_at;
  s.total_run_time_ms = t.total_run_time_ms;
  s.total_rounds = t.total_rounds;
  // Time since creation, not time spent running: a paused or stopped task keeps counting.
  // Fractions of a millisecond are cut off, so 90.5 s gives 90500, and a created_at later than now
  // gives a negative number.
  s.uptime_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - t.created_at).count();
  s.consec_fails = t.consec_fails;
  s.last_fail_error = t.last_fail_error;
  return s;
}

// nlohmann::json finds these overloads by argument-dependent lookup, so they have to stay in the
// namespace of the records. Each replaces j as a whole and does not merge into it.
void to_json(Json& j, const ScheduledRunEntry& e) { j = json_object(e, kScheduledRunFields); }

void to_json(Json& j, const ScheduledTask& t) { j = json_object(t, kScheduledTaskFields); }

void to_json(Json& j, const ScheduledTaskSummary& s) { j = json_object(s, kScheduledSummaryFields); }

// Fills a default task, so a member whose key was left out when empty comes back with its default,
// such as 0 for max_runs. The task is returned only if the read succeeds; a partly filled one is
// dropped.
Result<ScheduledTask> scheduled_task_from_json(const Json& j) {
  if (!j.is_object()) return fail("scheduled task is not an object");
  ScheduledTask t;
  if (Status st = read_json_fields(j, kScheduledTaskFields, t); !st) {
    // The id is whatever had been read when the failure came, and is blank if reading stopped
    // before it.
    return wrap(fmt::format("scheduled task {}", t.id), st.error());
  }
  return t;
}

}  // namespace zuvo::core
