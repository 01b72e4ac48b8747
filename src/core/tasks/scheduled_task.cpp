#include "core/tasks/scheduled_task.h"

#include <chrono>

#include "base/json.h"

namespace zuvo::core {

namespace {

void read_scheduled_time(const Json& j, std::string_view key, std::optional<Time>& out) {
  Time t{};
  if (json_read(j, key, t)) out = t;
}

Result<ScheduledRunEntry> run_entry_from_json(const Json& j) {
  if (!j.is_object()) return fail("run history entry is not an object");
  ScheduledRunEntry e;
  json_read(j, "task_id", e.task_id);
  json_read(j, "started_at", e.started_at);
  read_scheduled_time(j, "ended_at", e.ended_at);
  json_read(j, "status", e.status);
  json_read(j, "duration_ms", e.duration_ms);
  json_read(j, "rounds", e.rounds);
  return e;
}

}  // namespace

ScheduledTaskSummary summarize(const ScheduledTask& t, Time now) {
  ScheduledTaskSummary s;
  s.id = t.id;
  s.name = t.name;
  s.description = t.description;
  s.schedule = t.schedule;
  s.status = t.status;
  s.created_at = t.created_at;
  s.run_count = t.run_count;
  s.max_runs = t.max_runs;
  s.last_run_at = t.last_run_at;
  s.last_run_status = t.last_run_status;
  s.next_run_at = t.next_run_at;
  s.total_run_time_ms = t.total_run_time_ms;
  s.total_rounds = t.total_rounds;
  s.uptime_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - t.created_at).count();
  s.consec_fails = t.consec_fails;
  s.last_fail_error = t.last_fail_error;
  return s;
}

void to_json(Json& j, const ScheduledRunEntry& e) {
  j = Json::object();
  j["task_id"] = e.task_id;
  j["started_at"] = json_time(e.started_at);
  if (e.ended_at) j["ended_at"] = json_time(*e.ended_at);
  j["status"] = e.status.text();
  j["duration_ms"] = e.duration_ms;
  j["rounds"] = e.rounds;
}

void to_json(Json& j, const ScheduledTask& t) {
  j = Json::object();
  j["id"] = t.id;
  j["name"] = t.name;
  if (!t.description.empty()) j["description"] = t.description;
  j["prompt"] = t.prompt;
  j["schedule"] = t.schedule;
  j["status"] = t.status.text();
  j["created_at"] = json_time(t.created_at);
  if (!t.origin_contact_id.empty()) j["origin_contact_id"] = t.origin_contact_id;
  j["run_count"] = t.run_count;
  if (t.last_run_at) j["last_run_at"] = json_time(*t.last_run_at);
  if (!t.last_run_result.empty()) j["last_run_result"] = t.last_run_result;
  if (!t.last_run_status.text().empty()) j["last_run_status"] = t.last_run_status.text();
  if (t.next_run_at) j["next_run_at"] = json_time(*t.next_run_at);
  j["total_run_time_ms"] = t.total_run_time_ms;
  j["total_rounds"] = t.total_rounds;
  if (!t.artifacts.empty()) j["artifacts"] = json_string_list(t.artifacts);
  if (t.max_runs != 0) j["max_runs"] = t.max_runs;
  if (t.retry_count != 0) j["retry_count"] = t.retry_count;
  if (t.consec_fails != 0) j["consec_fails"] = t.consec_fails;
  if (!t.last_fail_error.empty()) j["last_fail_error"] = t.last_fail_error;
  if (!t.run_history.empty()) {
    Json history = Json::array();
    for (const ScheduledRunEntry& e : t.run_history) history.push_back(e);
    j["run_history"] = std::move(history);
  }
}

void to_json(Json& j, const ScheduledTaskSummary& s) {
  j = Json::object();
  j["id"] = s.id;
  j["name"] = s.name;
  if (!s.description.empty()) j["description"] = s.description;
  j["schedule"] = s.schedule;
  j["status"] = s.status.text();
  j["created_at"] = json_time(s.created_at);
  j["run_count"] = s.run_count;
  if (s.max_runs != 0) j["max_runs"] = s.max_runs;
  if (s.last_run_at) j["last_run_at"] = json_time(*s.last_run_at);
  if (!s.last_run_status.text().empty()) j["last_run_status"] = s.last_run_status.text();
  if (s.next_run_at) j["next_run_at"] = json_time(*s.next_run_at);
  j["total_run_time_ms"] = s.total_run_time_ms;
  j["total_rounds"] = s.total_rounds;
  j["uptime_ms"] = s.uptime_ms;
  if (s.consec_fails != 0) j["consec_fails"] = s.consec_fails;
  if (!s.last_fail_error.empty()) j["last_fail_error"] = s.last_fail_error;
}

Result<ScheduledTask> scheduled_task_from_json(const Json& j) {
  if (!j.is_object()) return fail("scheduled task is not an object");
  ScheduledTask t;
  json_read(j, "id", t.id);
  json_read(j, "name", t.name);
  json_read(j, "description", t.description);
  json_read(j, "prompt", t.prompt);
  json_read(j, "schedule", t.schedule);
  json_read(j, "status", t.status);
  json_read(j, "created_at", t.created_at);
  json_read(j, "origin_contact_id", t.origin_contact_id);
  json_read(j, "run_count", t.run_count);
  read_scheduled_time(j, "last_run_at", t.last_run_at);
  json_read(j, "last_run_result", t.last_run_result);
  json_read(j, "last_run_status", t.last_run_status);
  read_scheduled_time(j, "next_run_at", t.next_run_at);
  json_read(j, "total_run_time_ms", t.total_run_time_ms);
  json_read(j, "total_rounds", t.total_rounds);
  json_read(j, "artifacts", t.artifacts);
  json_read(j, "max_runs", t.max_runs);
  json_read(j, "retry_count", t.retry_count);
  json_read(j, "consec_fails", t.consec_fails);
  json_read(j, "last_fail_error", t.last_fail_error);
  if (const Json* history = json_find(j, "run_history"); history != nullptr && history->is_array()) {
    for (const Json& item : *history) {
      auto entry = run_entry_from_json(item);
      if (!entry) return wrap(fmt::format("scheduled task {}", t.id), entry.error());
      t.run_history.push_back(std::move(*entry));
    }
  }
  return t;
}

}  // namespace zuvo::core
