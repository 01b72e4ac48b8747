// The task group over real sockets: instant tasks, scheduled tasks with and without a coordinator,
// and the patrol report.
#include <gtest/gtest.h>

#include "endpoints_fixture.h"

namespace zuvo::gateway::webui::testing {
namespace {

// Each test assembles services, starts the server and sends requests to the task endpoints,
// checking status and body together in run_cases or picking fields out of parsed JSON. Tests that
// must change a service first call build_services and start separately, while the others use
// start_with_services. Many cases depend on state left by earlier ones, so their order matters.
// Reads of the tracker or patrol behind the endpoints confirm that an answer matches what was
// stored.
class TaskRoutesTest : public EndpointFixture {
};

TEST_F(TaskRoutesTest, InstantTasks) {
  build_services();
  const std::string a = tracker_->create_task("webui", "c1", "first", 10);
  // Moving the clock between the two creations gives the tasks a definite order for the sort=time
  // requests further down.
  clock_.advance(std::chrono::seconds(1));
  const std::string b = tracker_->create_task("webui", "c1", "second", 10);
  // With only the first task completed, status=completed has one match and clear=completed later
  // removes one task, leaving the second to be deleted by id.
  tracker_->complete_task(a, "done");
  start();
  const std::string note(600, 'n');
  // An unknown id gets 404 from GET and DELETE, but PATCH answers "updated" for it. A score of the
  // wrong type gets the same 400 as a body that doesn't parse, and clear=all is treated as a
  // request without an id.
  run_cases({
      {"GET", "/api/tasks?id=" + a, "", 200, "\"id\":\"" + a + "\"", kContains},
      {"GET", "/api/tasks?id=nope", "", 404, "task not found\n"},
      {"GET", "/api/tasks?stats=1", "", 200, "\"total\":2", kContains},
      {"GET", "/api/tasks?stats=true", "", 200, "[{", kContains},  // a list, not the counts
      {"GET", "/api/tasks?status=completed", "", 200, a, kContains},
      {"PATCH", "/api/tasks", R"({"id":")" + a + R"(","score":9})", 200, "{\"status\":\"updated\"}\n"},
      {"PATCH", "/api/tasks", R"({"id":")" + b + R"(","note":")" + note + R"("})", 200, "{\"status\":\"updated\"}\n"},
      {"PATCH", "/api/tasks", R"({"id":"ghost","score":1})", 200, "{\"status\":\"updated\"}\n"},
      {"PATCH", "/api/tasks", R"({"score":1})", 400, "missing id\n"},
      {"PATCH", "/api/tasks", R"({"id":"x","score":"high"})", 400, "invalid json\n"},
      {"PATCH", "/api/tasks", "{", 400, "invalid json\n"},
      {"DELETE", "/api/tasks?clear=all", "", 400, "missing id\n"},
      {"DELETE", "/api/tasks?id=nope", "", 404, "task not found\n"},
      {"PUT", "/api/tasks", "{}", 405, "method not allowed\n"},
  });
  // The score of 9 was accepted with 200 but stored as 5, so a high score is lowered rather than
  // refused.
  EXPECT_EQ(tracker_->get_task(a)->score, 5);
  // The note of 600 characters is cut to 500, again without an error.
  EXPECT_EQ(tracker_->get_task(b)->note.size(), 500u);
  // Null leaves a value alone; a present empty value is applied.
  run_cases({{"PATCH", "/api/tasks", R"({"id":")" + a + R"(","score":null,"resolution":"resolved"})", 200,
              "{\"status\":\"updated\"}\n"}});
  EXPECT_EQ(tracker_->get_task(a)->score, 5);
  EXPECT_EQ(tracker_->get_task(a)->resolution, "resolved");

  Json asc = call_json("GET", "/api/tasks?sort=time&asc=1");
  // Guards the indexing below, and also shows that patching "ghost" created no task.
  ASSERT_EQ(asc.size(), 2u);
  Json desc = call_json("GET", "/api/tasks?sort=time");
  // With two tasks, the first in ascending order must be the last in the default order, which is
  // newest first.
  EXPECT_EQ(asc[0]["id"], desc[1]["id"]);
  // The clear removes the completed task and counts 1, the delete by id removes the other, and the
  // last request then finds an empty list.
  run_cases({
      {"DELETE", "/api/tasks?clear=completed", "", 200, "{\"cleared\":1}\n"},
      {"DELETE", "/api/tasks?id=" + b, "", 200, "{\"status\":\"deleted\"}\n"},
      {"GET", "/api/tasks", "", 200, "[]\n"},
  });
}

TEST_F(TaskRoutesTest, ScheduledTasksWithoutCoordinator) {
  start_with_services();
  auto created = call_json("POST", "/api/tasks/scheduled",
                           R"({"name":"n","prompt":"check mail","schedule":"every 1h","description":"d"})");
  ASSERT_EQ(created["status"], "created");
  const std::string id = created["id"];
  // These cases walk one task through its states. The first approve takes it out of trial, so the
  // same request again gets 404. The update still works after stop, and the delete has to come
  // last because earlier cases need the id.
  run_cases({
      {"POST", "/api/tasks/scheduled", R"({"name":"n","prompt":"p","schedule":""})", 400,
       "{\"error\":\"name, prompt, and schedule are required\"}\n"},
      {"POST", "/api/tasks/scheduled", "[", 400, "{\"error\":\"invalid json\"}\n"},
      {"GET", "/api/tasks/scheduled?id=" + id, "", 200, "\"id\":\"" + id + "\"", kContains},
      {"GET", "/api/tasks/scheduled?id=nope", "", 404, "{\"error\":\"scheduled task not found\"}\n"},
      {"GET", "/api/tasks/scheduled", "", 200, "[{", kContains},
      {"PATCH", "/api/tasks/scheduled", R"({"id":")" + id + R"(","action":"approve"})", 200,
       "{\"status\":\"approved\"}\n"},
      {"PATCH", "/api/tasks/scheduled", R"({"id":")" + id + R"(","action":"approve"})", 404,
       "{\"error\":\"task not found or not in trial\"}\n"},
      {"PATCH", "/api/tasks/scheduled", R"({"id":")" + id + R"(","action":"pause"})", 200, "{\"status\":\"paused\"}\n"},
      {"PATCH", "/api/tasks/scheduled", R"({"id":")" + id + R"(","action":"resume"})", 200, "{\"status\":\"resumed\"}\n"},
      {"PATCH", "/api/tasks/scheduled", R"({"id":")" + id + R"(","action":"stop"})", 200, "{\"status\":\"stopped\"}\n"},
      {"PATCH", "/api/tasks/scheduled", R"({"id":"nope","action":"pause"})", 404,
       "{\"error\":\"scheduled task not found\"}\n"},
      {"PATCH", "/api/tasks/scheduled", R"({"id":")" + id + R"(","action":"update","name":"renamed"})", 200,
       "{\"status\":\"updated\"}\n"},
      {"PATCH", "/api/tasks/scheduled", R"({"id":"nope","action":"update","name":"x"})", 404,
       "{\"error\":\"task not found\"}\n"},
      {"PATCH", "/api/tasks/scheduled", R"({"id":")" + id + R"(","action":"archive"})", 400,
       "{\"error\":\"invalid action, use pause/resume/stop/approve/reject\"}\n"},
      {"PATCH", "/api/tasks/scheduled", R"({"id":7})", 400, "{\"error\":\"invalid json\"}\n"},
      {"DELETE", "/api/tasks/scheduled", "", 400, "{\"error\":\"missing id\"}\n"},
      {"DELETE", "/api/tasks/scheduled?id=zuvo-sched-task-patrol", "", 404,
       "{\"error\":\"scheduled task not found\"}\n"},
      {"DELETE", "/api/tasks/scheduled?id=" + id, "", 200, "{\"status\":\"deleted\"}\n"},
      {"PUT", "/api/tasks/scheduled", "{}", 405, "{\"error\":\"method not allowed\"}\n"},
  });
  EXPECT_FALSE(tracker_->get_scheduled_task(id));
}

TEST_F(TaskRoutesTest, ScheduledTasksThroughTheCoordinator) {
  build_services();
  coordinator_ = std::make_shared<core::TaskCoordinator>(*tracker_, clock_, logs_.logger());
  // The coordinator has to be in the services before start, and creation then answers "trial"
  // where the test without it expects "created".
  services_.task_coordinator = coordinator_;
  // The patrol's task has to exist here, so that the 404 on deleting it below shows a refusal and
  // not merely an absent id.
  patrol_->ensure_patrol_scheduled();
  start();
  const std::string body = R"({"name":"n","prompt":"water the plants","schedule":"daily 08:00"})";
  Json first = call_json("POST", "/api/tasks/scheduled", body);
  ASSERT_EQ(first["status"], "trial");
  const std::string id = first["id"];
  // Posting the identical body again gives 409, and the message carries the id of the task already
  // there.
  auto dup = call("POST", "/api/tasks/scheduled", body);
  EXPECT_EQ(dup.status, 409);
  EXPECT_NE(dup.body.find("已存在相同内容的任务: [n] (ID: " + id), std::string::npos) << dup.body;
  // Through the coordinator, approving an unknown id gives 400 with its own message, unlike the
  // 404 given without one.
  run_cases({
      {"PATCH", "/api/tasks/scheduled", R"({"id":"nope","action":"approve"})", 400,
       "{\"error\":\"任务不存在或不在试运行状态\"}\n"},
      {"PATCH", "/api/tasks/scheduled", R"({"id":")" + id + R"(","action":"reject"})", 200,
       "{\"status\":\"rejected\"}\n"},
      {"DELETE", "/api/tasks/scheduled?id=zuvo-sched-task-patrol", "", 404,
       "{\"error\":\"scheduled task not found\"}\n"},
  });
  EXPECT_TRUE(tracker_->get_scheduled_task("zuvo-sched-task-patrol"));
  // Trial work must finish within ten seconds, before the fixture is torn down.
  EXPECT_TRUE(coordinator_->wait_for_trials(std::chrono::seconds(10)));
}

// The tasks waiting in trial go in one step (a chain of trials the owner never asked for); the
// others, and the patrol's, stay.
TEST_F(TaskRoutesTest, TheTasksInTrialAreRemovedTogether) {
  start_with_services();
  patrol_->ensure_patrol_scheduled();
  std::vector<std::string> trials;
  // The number in each name and prompt keeps the three tasks distinct, and the ids are collected
  // in creation order for the comparison below.
  for (int i = 0; i < 3; ++i) {
    Json made = call_json("POST", "/api/tasks/scheduled",
                          R"({"name":"remind )" + std::to_string(i) + R"(","prompt":"Remind the owner )" +
                              std::to_string(i) + R"(","schedule":"once"})");
    trials.push_back(made["id"]);
  }
  const std::string approved = call_json("POST", "/api/tasks/scheduled",
                                         R"({"name":"kept","prompt":"check mail","schedule":"every 1h"})")["id"];
  // Approval takes this task out of trial, so the bulk removal must pass it over.
  ASSERT_TRUE(tracker_->approve_scheduled_task(approved));
  run_cases({
      {"DELETE", "/api/tasks/scheduled?status=active", "", 400,
       "{\"error\":\"only the tasks in trial are removed together: status=trial\"}\n"},
  });
  Json removed = call_json("DELETE", "/api/tasks/scheduled?status=trial", "");
  // Comparing whole vectors checks the order as well as the ids: the answer lists removed tasks in
  // creation order.
  EXPECT_EQ(removed["deleted"].get<std::vector<std::string>>(), trials);
  for (const std::string& id : trials) EXPECT_FALSE(tracker_->get_scheduled_task(id)) << id;
  EXPECT_TRUE(tracker_->get_scheduled_task(approved));
  EXPECT_TRUE(tracker_->get_scheduled_task("zuvo-sched-task-patrol"));
  // A second removal with nothing left in trial succeeds with an empty array.
  EXPECT_EQ(call_json("DELETE", "/api/tasks/scheduled?status=trial", "")["deleted"], Json::array());
}

TEST_F(TaskRoutesTest, PatrolReportAndMissingServices) {
  build_services();
  // Both services are cleared before start, so the server runs without them.
  services_.tasks = nullptr;
  services_.task_patrol = nullptr;
  start();
  // Without the task service even a DELETE by id and a POST with an empty object get 200 and an
  // empty list, before any check of their input. The patrol route reports "unavailable" instead.
  run_cases({
      {"GET", "/api/tasks", "", 200, "[]\n"},
      {"DELETE", "/api/tasks?id=x", "", 200, "[]\n"},
      {"POST", "/api/tasks/scheduled", "{}", 200, "[]\n"},
      {"GET", "/api/tasks/patrol", "", 200, "{\"status\":\"unavailable\"}\n"},
  });
}

TEST_F(TaskRoutesTest, PatrolRunsAPassWhenItHasNoReportYet) {
  start_with_services();
  Json report = call_json("GET", "/api/tasks/patrol");
  // The health_status key tells a real report from the "unavailable" answer, which has only a
  // status.
  EXPECT_TRUE(report.contains("health_status")) << report.dump();
  // The pass run by the request also leaves its report with the patrol.
  EXPECT_TRUE(patrol_->last_report());
}

}  // namespace
}  // namespace zuvo::gateway::webui::testing
