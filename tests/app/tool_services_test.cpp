// The adapters between the agent's components and the tools' interfaces: the task tracker as the
// task scheduler lists it, and the request's contact id.
#include "app/tool_services.h"

#include <gtest/gtest.h>

#include <memory>

#include "agent/message.h"
#include "agent/request_context.h"
#include "base/json.h"
#include "core/tasks/task_tracker.h"
#include "sandbox/sandbox_manager.h"
#include "support/temp_dir.h"
#include "tools/project_sandbox.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/test_env.h"

namespace zuvo::app {
namespace {

// The adapter and the test share one tracker, so tasks created through the adapter can be checked
// both in its listing and in the tracker itself.
TEST(ToolServicesTest, TrackerAdapterListsTasksWithTheirLeftOutKeys) {
  // Locals are destroyed in reverse order, so the clock and the log outlive the tracker and
  // adapter handles declared after them.
  FakeClock clock;
  zuvo::testing::LogCapture log;
  auto tracker = std::make_shared<core::TaskTracker>(200, zuvo::testing::test_env(clock, log.logger()));
  auto adapter = task_scheduler_tracker(tracker);
  EXPECT_TRUE(adapter->scheduled_tasks().empty());

  // The two tasks differ in what they leave empty: this one has no description but a contact, the
  // next one the reverse. Both pass 0 last, yet the "once" task is listed with max_runs 1, while
  // this one's JSON shows no such key.
  const std::string plain = adapter->create_scheduled_task("News", "", "fetch news", "every 5m", "zuvo-default", 0);
  const std::string once = adapter->create_scheduled_task("Once", "one run", "do it", "once", "", 0);
  const auto listed = adapter->scheduled_tasks();
  // Must stop the test on a mismatch, since the next lines index both entries.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, plain);
  EXPECT_EQ(listed[0].status, "trial");
  EXPECT_EQ(listed[1].max_runs, 1);  // "once" is limited to one run by the tracker
  // Creation and run times, next run, totals and up-time are not carried over; empty keys are left out.
  EXPECT_EQ(json_dump(Json(listed[0])),
            R"({"id":")" + plain + R"(","name":"News","schedule":"every 5m","status":"trial","run_count":0})");
  // The contact is missing from the listed JSON but is still stored: the listing is a narrower
  // view of the task.
  EXPECT_EQ(tracker->get_scheduled_task(plain)->origin_contact_id, "zuvo-default");

  // An unknown id is answered with false.
  EXPECT_FALSE(adapter->pause_scheduled_task("nope"));
  EXPECT_TRUE(adapter->delete_scheduled_task(once));
  EXPECT_EQ(adapter->scheduled_tasks().size(), 1u);
  tracker->close();
}

TEST(ToolServicesTest, ContactIdComesFromTheRequestContextOnly) {
  agent::Message m;
  // The two ids differ on purpose, so returning the chat id by mistake would fail the check.
  m.chat_id = "c-helper";
  m.contact_id = "helper";
  EXPECT_EQ(context_contact_id(agent::with_request_ids(Context::background(), m)), "helper");
  // A context without request ids gives an empty string, not an error.
  EXPECT_EQ(context_contact_id(Context::background()), "");
}

// The project sandbox tool over the real sandbox manager: the actions reach its project operations.
TEST(ToolServicesTest, ProjectSandboxToolDrivesTheRealSandbox) {
  // Declared first, so the folder is removed after the local tool and manager handles are gone.
  zuvo::testing::TempDir dir;
  FakeClock clock;
  sandbox::SandboxOptions options;
  options.base_dir = dir.path() / "sandbox";
  auto manager =
      std::make_shared<sandbox::SandboxManager>(std::move(options), zuvo::testing::test_env(clock, discard_logger()));
  tools::ProjectSandboxTool tool(sandbox_projects(manager));
  // Each action must return a value, even when its text reports an error. A missing value is
  // recorded as a failure and read as an empty string, so the later text checks fail without
  // dereferencing it.
  auto run = [&](const std::string& args) {
    auto r = tool.execute(Context::background(), args);
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::string();
  };
  const std::string created = run(R"({"action":"create","name":"demo","project_type":"web-static","task_id":"t1"})");
  ASSERT_TRUE(created.starts_with("Project created successfully!\n  ID: ")) << created;
  const auto projects = manager->list_projects();
  ASSERT_EQ(projects.size(), 1u);
  // The id is taken from the manager, which makes the replies below a check that tool and manager
  // agree on it.
  const std::string id = projects[0].id;
  EXPECT_NE(created.find("\nScaffold Files: "), std::string::npos) << created;
  EXPECT_EQ(projects[0].linked_task_ids, std::vector<std::string>{"t1"});
  EXPECT_NE(run(R"({"action":"list"})").find("  [" + id + "] demo (web-static) - active\n"), std::string::npos);
  EXPECT_NE(run(R"({"action":"run","project_id":")" + id + R"(","command":"echo from-the-project"})")
                .find("from-the-project"),
            std::string::npos);
  // The first four characters of the id are not accepted in its place, and the refusal arrives as
  // ordinary text.
  EXPECT_TRUE(run(R"({"action":"run","project_id":")" + id.substr(0, 4) + R"(","command":"true"})")
                  .starts_with("Error: project \""));
  // Which runtimes exist depends on the machine, so either reply passes; the second call is made
  // only if the first does not match.
  EXPECT_TRUE(run(R"({"action":"runtimes"})").starts_with("Detected runtimes:\n") ||
              run(R"({"action":"runtimes"})").starts_with("No runtimes detected"));
  // Comes last because the run actions above need the project to exist.
  EXPECT_EQ(run(R"({"action":"delete","project_id":")" + id + R"("})"), "Project " + id + " deleted permanently.");
  EXPECT_TRUE(manager->list_projects().empty());
}

}  // namespace
}  // namespace zuvo::app
