// The task group: instant tasks (list, counts, edit, delete), scheduled tasks (create with a trial
// run, the actions, delete) and the patrol's report.
#include "base/json.h"
#include "core/tasks/scheduled_task.h"
#include "core/tasks/task.h"
#include "core/tasks/task_coordinator.h"
#include "core/tasks/task_patrol.h"
#include "core/tasks/task_tracker.h"
#include "gateway/webui/internal/json_list.h"
#include "gateway/webui/internal/route_support.h"
#include "gateway/webui/internal/routes.h"

namespace zuvo::gateway::webui {

namespace {

// Serves the console's HTTP routes for instant tasks, scheduled tasks and the patrol report,
// turning query strings and JSON bodies into calls on the task tracker, the coordinator and the
// patrol. register_task_routes binds the handlers to three paths and wraps the task handlers so
// that they run only when a tracker exists. Creating, approving and rejecting scheduled tasks go
// to the coordinator when there is one and straight to the tracker otherwise. The handlers keep no
// state between requests; whatever lasts lives in the services they reach.
constexpr std::string_view kScheduledNotFound = "scheduled task not found";
constexpr std::string_view kCreateFieldsRequired = "name, prompt, and schedule are required";
constexpr std::string_view kInvalidAction = "invalid action, use pause/resume/stop/approve/reject";
constexpr std::string_view kNotInTrial = "task not found or not in trial";
constexpr std::string_view kOnlyTrialsInBulk = "only the tasks in trial are removed together: status=trial";

net::Response tasks_instant_get(core::TaskTracker& tracker, const net::Request& req) {
  // The query is tested in a fixed order: an id wins over stats, and stats over the filtered list.
  // With "id=7&stats=1" the answer is task 7 or a 404, not the counts.
  if (auto id = req.query_value("id"); !id.empty()) {
    auto task = tracker.get_task(id);
    if (!task) return net::Response::error(404, "task not found");
    Json j;
    to_json(j, *task);
    return net::Response::json(j);
  }
  if (req.query_value("stats") == "1") {
    Json j = Json::object();
    for (const auto& [k, v] : tracker.stats()) j[k] = v;
    return net::Response::json(j);
  }
  core::TaskFilter filter;
  filter.status = req.query_value("status");
  filter.resolution = req.query_value("resolution");
  filter.sort_by = req.query_value("sort");
  // Only the exact text "1" asks for ascending order; "asc=true" or a missing parameter leaves it
  // false.
  filter.sort_asc = req.query_value("asc") == "1";
  return net::Response::json(json_list(tracker.get_tasks_filtered(filter)));
}

net::Response tasks_instant_patch(core::TaskTracker& tracker, const net::Request& req) {
  auto body = body_object(req);
  std::string id;
  int64_t score = 0;
  std::string resolution;
  std::string note;
  bool has_score = false;
  bool has_resolution = false;
  bool has_note = false;
  // The test of body comes first, so the short circuit keeps an empty result from being
  // dereferenced. Nothing is written to the tracker until the whole body has been read without
  // error.
  if (!body || !BodyReader(*body)
                    .text("id", id)
                    .integer("score", score, &has_score)
                    .text("resolution", resolution, &has_resolution)
                    .text("note", note, &has_note)
                    .ok()) {
    return net::Response::error(400, "invalid json");
  }
  if (id.empty()) return net::Response::error(400, "missing id");
  // The flags, not the values, decide which setters run, because a score of 0 or an empty note
  // could not be told from a field that was left out. A body with just an id and a note therefore
  // leaves score and resolution alone.
  if (has_score) tracker.set_score(id, score);
  if (has_resolution) tracker.set_resolution(id, resolution);
  if (has_note) tracker.set_note(id, note);
  return status_answer("updated");
}

net::Response tasks_instant_delete(core::TaskTracker& tracker, const net::Request& req) {
  // Clearing is tested before the id, so "clear=completed&id=7" clears the completed tasks and
  // ignores the id. Any other value of clear falls through to the delete of a single task.
  if (req.query_value("clear") == "completed") {
    Json j;
    j["cleared"] = tracker.clear_completed();
    return net::Response::json(j);
  }
  const std::string id = req.query_value("id");
  if (id.empty()) return net::Response::error(400, "missing id");
  if (!tracker.delete_task(id)) return net::Response::error(404, "task not found");
  return status_answer("deleted");
}

net::Response tasks_create_scheduled(const WebUIServices& s, const net::Request& req) {
  auto body = body_object(req);
  core::ScheduledTaskText text;
  std::string contact_id;
  if (!body || !BodyReader(*body)
                    .text("name", text.name)
                    .text("description", text.description)
                    .text("prompt", text.prompt)
                    .text("schedule", text.schedule)
                    .text("contact_id", contact_id)
                    .ok()) {
    return json_error(400, "invalid json");
  }
  // Description and contact_id may be empty and are passed on that way; the other three fields
  // must hold text.
  if (text.name.empty() || text.prompt.empty() || text.schedule.empty()) return json_error(400, kCreateFieldsRequired);
  Json j;
  if (s.task_coordinator) {
    // The trial outlives this request: it runs on the coordinator's own tasks.
    auto id = s.task_coordinator->create_with_trial(Context::background(), text, contact_id, 0);
    // A refusal by the coordinator ends the request with its own error text; the task is not then
    // created through the tracker instead.
    if (!id) return json_error(409, id.error().text());
    j["status"] = "trial";
    j["id"] = *id;
    return net::Response::json(j);
  }
  // Without a coordinator there is no trial run here: the tracker creates the task directly, and
  // the status "created" instead of "trial" tells the client which path was taken.
  j["status"] = "created";
  j["id"] = s.tasks->create_scheduled_task(text, contact_id, 0);
  return net::Response::json(j);
}

// Errors here go through json_error, as in the other scheduled handlers, to match the error form
// that the route itself is registered with.
net::Response tasks_scheduled_action(const WebUIServices& s, const net::Request& req) {
  auto body = body_object(req);
  std::string id;
  std::string action;
  core::ScheduledTaskText change;
  if (!body || !BodyReader(*body)
                    .text("id", id)
                    .text("action", action)
                    .text("name", change.name)
                    .text("description", change.description)
                    .text("prompt", change.prompt)
                    .text("schedule", change.schedule)
                    .ok()) {
    return json_error(400, "invalid json");
  }
  core::TaskTracker& tracker = *s.tasks;
  // The tracker call is an argument, so it has already run when this helper picks the answer;
  // false becomes a 404.
  auto simple = [&](bool done, std::string_view answer) {
    return done ? status_answer(answer) : json_error(404, kScheduledNotFound);
  };
  if (action == "pause") return simple(tracker.pause_scheduled_task(id), "paused");
  if (action == "resume") return simple(tracker.resume_scheduled_task(id), "resumed");
  if (action == "stop") return simple(tracker.stop_scheduled_task(id), "stopped");
  if (action == "approve" || action == "reject") {
    const bool approve = action == "approve";
    const std::string_view answer = approve ? "approved" : "rejected";
    // The two paths report failure differently: the coordinator gives a status whose text is
    // passed on with a 400, while the tracker gives just a bool, answered as a 404 with a fixed
    // text.
    if (s.task_coordinator) {
      Status st = approve ? s.task_coordinator->approve_task(id) : s.task_coordinator->reject_task(id);
      return st ? status_answer(answer) : json_error(400, st.error().text());
    }
    const bool done = approve ? tracker.approve_scheduled_task(id) : tracker.reject_scheduled_task(id);
    return done ? status_answer(answer) : json_error(404, kNotInTrial);
  }
  // This is the one action that uses the text fields of the body. Fields the client left out reach
  // the tracker as empty strings, with no flag to mark them as missing.
  if (action == "update") {
    return tracker.update_scheduled_task(id, change) ? status_answer("updated") : json_error(404, "task not found");
  }
  return json_error(400, kInvalidAction);
}

net::Response tasks_scheduled_get(const WebUIServices& s, const net::Request& req) {
  core::TaskTracker& tracker = *s.tasks;
  if (auto id = req.query_value("id"); !id.empty()) {
    auto task = tracker.get_scheduled_task(id);
    if (!task) return json_error(404, kScheduledNotFound);
    Json j;
    to_json(j, *task);
    return net::Response::json(j);
  }
  return net::Response::json(json_list(tracker.scheduled_tasks()));
}

// One task by its id, or with "status=trial" every task waiting in trial (a chain of them in one step).
net::Response tasks_scheduled_delete(const WebUIServices& s, const net::Request& req) {
  core::TaskTracker& tracker = *s.tasks;
  // A status is handled before any id and never falls through to the single delete.
  // "status=trial&id=7" rejects all tasks in trial, while "status=paused&id=7" is refused with a
  // 400 and deletes nothing.
  if (const std::string status = req.query_value("status"); !status.empty()) {
    if (status != "trial") return json_error(400, kOnlyTrialsInBulk);
    Json j;
    j["deleted"] = tracker.reject_trial_scheduled_tasks();
    return net::Response::json(j);
  }
  const std::string id = req.query_value("id");
  if (id.empty()) return json_error(400, "missing id");
  if (!tracker.delete_scheduled_task(id)) return json_error(404, kScheduledNotFound);
  return status_answer("deleted");
}

}  // namespace

void register_task_routes(WebUIGateway& console, net::HttpServer& server) {
  // The route handlers keep a reference to these services, not a copy, so the object must outlive
  // the routes.
  const WebUIServices& s = console.services();
  WebUIGateway::RouteSpec any;
  // Without a task tracker every method of both paths lists nothing.
  auto instant = [&s](net::Response (*handle)(core::TaskTracker&, const net::Request&)) {
    return [&s, handle](net::Request& req) {
      // The check runs on each request, before the handler, which is why the handlers can take the
      // tracker by reference without testing it.
      if (!s.tasks) return net::Response::json(Json::array());
      return handle(*s.tasks, req);
    };
  };
  console.add_api_route(server, "/api/tasks", any,
                        {{"GET", instant(tasks_instant_get)},
                         {"PATCH", instant(tasks_instant_patch)},
                         {"DELETE", instant(tasks_instant_delete)}});
  // Passes the whole services object instead of just the tracker, since creating and acting on
  // scheduled tasks also need the coordinator. The handlers dereference s.tasks unchecked and rely
  // on the test made here.
  auto scheduled = [&s](net::Response (*handle)(const WebUIServices&, const net::Request&)) {
    return [&s, handle](net::Request& req) {
      if (!s.tasks) return net::Response::json(Json::array());
      return handle(s, req);
    };
  };
  WebUIGateway::RouteSpec json_errors;
  json_errors.method_error_json = true;  // this path answers its errors as {"error"}
  console.add_api_route(server, "/api/tasks/scheduled", json_errors,
                        {{"GET", scheduled(tasks_scheduled_get)},
                         {"POST", scheduled(tasks_create_scheduled)},
                         {"PATCH", scheduled(tasks_scheduled_action)},
                         {"DELETE", scheduled(tasks_scheduled_delete)}});
  console.add_api_route(server, "/api/tasks/patrol", any, [&s](net::Request& req) {
    if (!s.task_patrol) return status_answer("unavailable");
    auto report = s.task_patrol->last_report();
    // A check runs inside the request only when no earlier report exists, under the request's own
    // context; otherwise the last report is returned as it stands, without a new check.
    if (!report) report = s.task_patrol->check(req.ctx);
    Json j;
    to_json(j, *report);
    return net::Response::json(j);
  });
}

}  // namespace zuvo::gateway::webui
