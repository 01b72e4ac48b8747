#include "core/tasks/task.h"

#include <array>

#include "base/json.h"

namespace zuvo::core {

namespace {

void read_optional_time(const Json& j, std::string_view key, std::optional<Time>& out) {
  Time t{};
  if (json_read(j, key, t)) out = t;
}

Result<TaskStep> step_from_json(const Json& j) {
  if (!j.is_object()) return fail("task step is not an object");
  TaskStep s;
  json_read(j, "index", s.index);
  json_read(j, "tool_name", s.tool_name);
  json_read(j, "tool_call_id", s.tool_call_id);
  json_read(j, "status", s.status);
  json_read(j, "args", s.args);
  json_read(j, "result", s.result);
  json_read(j, "started_at", s.started_at);
  read_optional_time(j, "ended_at", s.ended_at);
  json_read(j, "duration_ms", s.duration_ms);
  json_read(j, "error", s.error);
  return s;
}

Result<DeliveryReport> report_from_json(const Json& j) {
  if (!j.is_object()) return fail("delivery report is not an object");
  DeliveryReport r;
  json_read(j, "summary", r.summary);
  json_read(j, "artifacts", r.artifacts);
  json_read(j, "total_tokens", r.total_tokens);
  json_read(j, "prompt_tokens", r.prompt_tokens);
  json_read(j, "completion_tokens", r.completion_tokens);
  json_read(j, "model_used", r.model_used);
  json_read(j, "provider_used", r.provider_used);
  json_read(j, "llm_rounds", r.llm_rounds);
  json_read(j, "tool_call_count", r.tool_call_count);
  json_read(j, "self_score", r.self_score);
  json_read(j, "self_assessment", r.self_assessment);
  return r;
}

Result<TaskCheckpoint> checkpoint_from_json(const Json& j) {
  if (!j.is_object()) return fail("task checkpoint is not an object");
  TaskCheckpoint c;
  json_read(j, "original_goal", c.original_goal);
  json_read(j, "completed_steps", c.completed_steps);
  json_read(j, "partial_result", c.partial_result);
  json_read(j, "round", c.round);
  json_read(j, "saved_at", c.saved_at);
  return c;
}

bool ends_with_longer(std::string_view s, std::string_view suffix) {
  return s.size() > suffix.size() && s.ends_with(suffix);
}

}  // namespace

int64_t Task::progress() const {
  if (status == TaskStatus::kPending) return 0;
  if (status == TaskStatus::kCompleted || status == TaskStatus::kFailed) return 100;
  if (max_rounds <= 0) return 50;
  int64_t p = round * 100 / max_rounds;
  if (p > 95) p = 95;
  if (p < 5 && round > 0) p = 5;
  return p;
}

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
  s.progress = t.progress();
  s.created_at = t.created_at;
  s.completed_at = t.completed_at;
  s.duration_ms = t.duration_ms;
  s.score = t.score;
  s.resolution = t.resolution;
  s.note = t.note;
  s.has_report = t.report.has_value();
  if (t.report) {
    s.total_tokens = t.report->total_tokens;
    s.model_used = t.report->model_used;
  }
  return s;
}

bool is_file_path(std::string_view line) {
  if (line.size() < 3 || line.size() > 300) return false;
  if (line[1] == ':' && (line[2] == '\\' || line[2] == '/')) return true;
  if (line[0] == '/' && line[1] != '/') return true;
  static constexpr std::array<std::string_view, 13> kEndings = {
      ".go", ".py", ".js", ".html", ".css", ".json", ".yaml", ".yml", ".md", ".txt", ".png", ".jpg", ".pdf"};
  for (std::string_view ending : kEndings) {
    if (ends_with_longer(line, ending)) return true;
  }
  return false;
}

void to_json(Json& j, const TaskStep& s) {
  j = Json::object();
  j["index"] = s.index;
  j["tool_name"] = s.tool_name;
  if (!s.tool_call_id.empty()) j["tool_call_id"] = s.tool_call_id;
  j["status"] = s.status.text();
  if (!s.args.empty()) j["args"] = s.args;
  if (!s.result.empty()) j["result"] = s.result;
  j["started_at"] = json_time(s.started_at);
  if (s.ended_at) j["ended_at"] = json_time(*s.ended_at);
  if (s.duration_ms != 0) j["duration_ms"] = s.duration_ms;
  if (!s.error.empty()) j["error"] = s.error;
}

void to_json(Json& j, const DeliveryReport& r) {
  j = Json::object();
  j["summary"] = r.summary;
  if (!r.artifacts.empty()) j["artifacts"] = json_string_list(r.artifacts);
  j["total_tokens"] = r.total_tokens;
  j["prompt_tokens"] = r.prompt_tokens;
  j["completion_tokens"] = r.completion_tokens;
  j["model_used"] = r.model_used;
  if (!r.provider_used.empty()) j["provider_used"] = r.provider_used;
  j["llm_rounds"] = r.llm_rounds;
  j["tool_call_count"] = r.tool_call_count;
  j["self_score"] = r.self_score;
  if (!r.self_assessment.empty()) j["self_assessment"] = r.self_assessment;
}

void to_json(Json& j, const TaskCheckpoint& c) {
  j = Json::object();
  j["original_goal"] = c.original_goal;
  j["completed_steps"] = json_string_list(c.completed_steps);
  if (!c.partial_result.empty()) j["partial_result"] = c.partial_result;
  j["round"] = c.round;
  j["saved_at"] = json_time(c.saved_at);
}

void to_json(Json& j, const Task& t) {
  j = Json::object();
  j["id"] = t.id;
  if (!t.title.empty()) j["title"] = t.title;
  if (!t.description.empty()) j["description"] = t.description;
  j["user_message"] = t.user_message;
  j["source"] = t.source;
  j["chat_id"] = t.chat_id;
  j["status"] = t.status.text();
  Json steps = Json::array();
  for (const TaskStep& s : t.steps) steps.push_back(s);
  j["steps"] = std::move(steps);
  j["round"] = t.round;
  j["max_rounds"] = t.max_rounds;
  if (!t.response.empty()) j["response"] = t.response;
  j["created_at"] = json_time(t.created_at);
  if (t.completed_at) j["completed_at"] = json_time(*t.completed_at);
  if (t.duration_ms != 0) j["duration_ms"] = t.duration_ms;
  if (!t.error.empty()) j["error"] = t.error;
  if (!t.project_id.empty()) j["project_id"] = t.project_id;
  j["score"] = t.score;
  j["resolution"] = t.resolution;
  j["note"] = t.note;
  if (t.report) j["report"] = *t.report;
  if (t.checkpoint) j["checkpoint"] = *t.checkpoint;
}

void to_json(Json& j, const TaskSummary& s) {
  j = Json::object();
  j["id"] = s.id;
  if (!s.title.empty()) j["title"] = s.title;
  if (!s.description.empty()) j["description"] = s.description;
  j["user_message"] = s.user_message;
  j["source"] = s.source;
  if (!s.project_id.empty()) j["project_id"] = s.project_id;
  j["status"] = s.status.text();
  j["step_count"] = s.step_count;
  j["round"] = s.round;
  j["max_rounds"] = s.max_rounds;
  j["progress"] = s.progress;
  j["created_at"] = json_time(s.created_at);
  if (s.completed_at) j["completed_at"] = json_time(*s.completed_at);
  if (s.duration_ms != 0) j["duration_ms"] = s.duration_ms;
  j["score"] = s.score;
  j["resolution"] = s.resolution;
  if (!s.note.empty()) j["note"] = s.note;
  j["has_report"] = s.has_report;
  if (s.total_tokens != 0) j["total_tokens"] = s.total_tokens;
  if (!s.model_used.empty()) j["model_used"] = s.model_used;
}

Result<Task> task_from_json(const Json& j) {
  if (!j.is_object()) return fail("task is not an object");
  Task t;
  json_read(j, "id", t.id);
  json_read(j, "title", t.title);
  json_read(j, "description", t.description);
  json_read(j, "user_message", t.user_message);
  json_read(j, "source", t.source);
  json_read(j, "chat_id", t.chat_id);
  json_read(j, "status", t.status);
  if (const Json* steps = json_find(j, "steps"); steps != nullptr && steps->is_array()) {
    for (const Json& item : *steps) {
      auto step = step_from_json(item);
      if (!step) return wrap(fmt::format("task {}", t.id), step.error());
      t.steps.push_back(std::move(*step));
    }
  }
  json_read(j, "round", t.round);
  json_read(j, "max_rounds", t.max_rounds);
  json_read(j, "response", t.response);
  json_read(j, "created_at", t.created_at);
  read_optional_time(j, "completed_at", t.completed_at);
  json_read(j, "duration_ms", t.duration_ms);
  json_read(j, "error", t.error);
  json_read(j, "project_id", t.project_id);
  json_read(j, "score", t.score);
  json_read(j, "resolution", t.resolution);
  json_read(j, "note", t.note);
  if (const Json* report = json_find(j, "report"); report != nullptr && !report->is_null()) {
    auto r = report_from_json(*report);
    if (!r) return wrap(fmt::format("task {}", t.id), r.error());
    t.report = std::move(*r);
  }
  if (const Json* checkpoint = json_find(j, "checkpoint"); checkpoint != nullptr && !checkpoint->is_null()) {
    auto c = checkpoint_from_json(*checkpoint);
    if (!c) return wrap(fmt::format("task {}", t.id), c.error());
    t.checkpoint = std::move(*c);
  }
  return t;
}

}  // namespace zuvo::core
