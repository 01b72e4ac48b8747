// The background jobs on the running agent's timers, installed the way the start command installs
// them.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "agent/jobs/alive_loop.h"
#include "agent/jobs/autonomous_learning.h"
#include "agent/jobs/heartbeat.h"
#include "agent/jobs/scheduled_task_runner.h"
#include "agent/jobs/status_record.h"
#include "agent/agent_fixture.h"
#include "base/files.h"
#include "core/tasks/task_tracker.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace zuvo::agent::testing {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

class BackgroundJobsTest : public AgentFixture {
 protected:
  BackgroundJobsTest() {
    settings.data_dir = dir.path();
    components.tasks = tasks;
  }
  void install_all() {
    auto runner = install_scheduled_task_runner(agent());
    install_alive_loop(agent(), runner);
    install_heartbeat(agent());
    install_status_record(agent());
    install_autonomous_learning(agent());
  }
  int calls_in(const std::string& chat_id) const {
    int n = 0;
    for (const auto& m : pipeline.seen()) n += m.chat_id == chat_id;
    return n;
  }

  zuvo::testing::TempDir dir;
  std::shared_ptr<core::TaskTracker> tasks = std::make_shared<core::TaskTracker>(
      200, zuvo::testing::test_env(clock, log.logger()));
};

TEST_F(BackgroundJobsTest, TimersDriveTheInstalledJobs) {
  auto console = std::make_shared<zuvo::testing::FakeStreamingGateway>("webui");
  agent().add_gateway(console);
  install_all();
  const std::string id = tasks->create_scheduled_task(
      {.name = "poll", .prompt = "poll the feed", .schedule = "every 10m"}, "");
  ASSERT_TRUE(tasks->approve_scheduled_task(id));
  Latch release;
  // The agent ends before the gate its handler waits on goes, whatever ends the test: the task
  // comes due again as the test's clock runs on, and that run may begin as the test ends.
  const std::shared_ptr<void> ends_first(nullptr, [this](void*) { stop_and_end(); });
  pipeline.set([&](const Context&, const Message& m, const StreamCallback&) -> Result<Response> {
    if (m.chat_id == "c-zuvo-default") release.wait();
    if (m.chat_id == "system-heartbeat") return Response{.text = "disk almost full", .metadata = {}};
    return Response{.text = "ok", .metadata = {}};
  });
  start();

  // Status record every 30 s.
  advance(seconds(30));
  ASSERT_TRUE(eventually([&] { return !memory->get_kv(Context::background(), "agent_status").value_or("").empty(); }));

  // The scheduled task falls due; its run outlasts two more ticks and is started once.
  advance(minutes(10));
  ASSERT_TRUE(eventually([&] { return calls_in("c-zuvo-default") == 1; }));
  advance(seconds(30));
  advance(seconds(30));
  EXPECT_EQ(calls_in("c-zuvo-default"), 1);
  release.open();
  ASSERT_TRUE(eventually([&] { return tasks->get_scheduled_task(id)->run_history.size() == 1; }));

  // The first heartbeat tick wrote the default checklist; the next one sends the alert.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "HEARTBEAT.md"));
  advance(minutes(10));
  ASSERT_TRUE(eventually([&] { return calls_in("system-heartbeat") >= 1; }));
  ASSERT_TRUE(eventually([&] {
    for (const auto& d : console->deliveries()) {
      if (d.kind == "heartbeat_alert" && d.content == "disk almost full") return true;
    }
    return false;
  }));
  // Nobody wrote for more than ten minutes: learning ran, once.
  EXPECT_TRUE(eventually([&] { return calls_in("system-learning") == 1; }));
}

}  // namespace
}  // namespace zuvo::agent::testing
