/*
 * Runs an Agent through its run loop against fake gateways, a fake pipeline, a fake memory and a
 * clock that moves only when a test advances it. Tests fill `settings` and `components` before
 * they first call agent(), then start the loop, advance the clock or inject messages, and read
 * counters and log lines. The loop works on other threads, so a result is awaited with
 * `eventually` before the next step; a check made too early would read a count that is still to
 * change. The cases cover timers, channel starts and restarts, the choice of a model and the order
 * of a shutdown. Some tests capture standard output, and those that compare it after a run stop
 * the loop first where late lines could matter.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "agent/agent_fixture.h"
#include "core/tasks/task_coordinator.h"
#include "core/tasks/task_tracker.h"
#include "support/fake_clock.h"
#include "support/test_env.h"
#include "support/time_zone.h"

namespace zuvo::agent::testing {
namespace {

using zuvo::testing::Delivery;
using zuvo::testing::FakeGateway;
using zuvo::testing::FakeStreamingGateway;
using zuvo::testing::ScopedTimeZone;

// Counts the runs of the jobs a test installs.
class JobCounter {
 public:
  // The returned function keeps a pointer to this counter, so it must not be called once the
  // counter is gone. The lock pairs with the one in runs(), because a test polls the counts while
  // the loop's threads raise them.
  JobFn job(TimerJob which) {
    return [this, which](const Context&) {
      std::lock_guard lock(mu_);
      ++runs_[static_cast<std::size_t>(which)];
    };
  }
  int runs(TimerJob which) const {
    std::lock_guard lock(mu_);
    return runs_[static_cast<std::size_t>(which)];
  }

 private:
  // Mutable so that the const runs() can take it.
  mutable std::mutex mu_;
  // Indexed by the numeric value of TimerJob and zeroed at the start, so a job that has not run
  // reads as 0.
  std::array<int, kTimerJobCount> runs_{};
};

// Adds counting jobs to the agent fixture. A test that wants them calls count_seam_jobs() before
// start(), so that the first ticks are counted too.
class RunLoopTest : public AgentFixture {
 protected:
  // Installs counting jobs for the timers whose jobs later components supply.
  void count_seam_jobs() {
    // Maintenance and consolidation are left out of this list: they stay the agent's built-in
    // jobs, and the tests watch them through the fake memory's own counters.
    for (TimerJob job : {TimerJob::kWriteStatus, TimerJob::kAutonomousLearning, TimerJob::kScheduledTasks,
                         TimerJob::kTaskPatrol, TimerJob::kHeartbeat, TimerJob::kAliveLoop}) {
      agent().set_timer_job(job, jobs.job(job));
    }
  }
  JobCounter jobs;
};

// Feeds the gate the local hour of each tick and collects which ticks start the job. The gate is
// told only the hour, with no date, so the cases also settle how it notices a new day: a tick at
// hour 0 makes it ready again.
TEST(DailyConsolidationGateTest, RunsOncePerLocalDayInTheConfiguredHour) {
  struct Case {
    const char* name;
    int configured;
    std::vector<int> hours;  // local hours of successive hourly ticks
    std::vector<int> runs_at;  // indexes of the ticks that start the job
  };
  // For hour 3 the ticks 3, 4, 0, 1, 2, 3 run at indexes 0 and 5, since the 0 between them marks a
  // new day. The ticks 3, 4, 23, 3 run only at index 0, because no tick at 0 was seen. Configured
  // 0 or less means 3, while 24 is kept as it is and so matches no hour.
  const Case cases[] = {
      {"3 runs on the 3 o'clock tick", 3, {1, 2, 3, 4}, {2}},
      {"0 behaves as 3", 0, {2, 3, 4}, {1}},
      {"negative behaves as 3", -5, {3}, {0}},
      {"24 never matches", 24, {22, 23, 0, 1, 2, 3}, {}},
      {"twice in the hour runs once", 3, {3, 3}, {0}},
      {"a new day after midnight runs again", 3, {3, 4, 0, 1, 2, 3}, {0, 5}},
      {"no midnight tick, no second run", 3, {3, 4, 23, 3}, {0}},
      {"the configured hour may be midnight's neighbour", 1, {0, 1, 1, 0, 1}, {1, 4}},
  };
  for (const auto& c : cases) {
    DailyConsolidationGate gate(c.configured);
    std::vector<int> runs;
    for (std::size_t i = 0; i < c.hours.size(); ++i) {
      // The index is kept and not the hour, so that two ticks in the same hour can be told apart:
      // {3, 3} must give {0}.
      if (gate.on_tick(c.hours[i])) runs.push_back(static_cast<int>(i));
    }
    EXPECT_EQ(runs, c.runs_at) << c.name;
  }
}

// Walks the clock from 10:00 to 12:00 and checks each timer at the first moment it is due. After
// each jump the awaited counts show that the loop has acted on it before time moves again.
TEST_F(RunLoopTest, EveryTimerFiresOnTheFakeClock) {
  // The consolidation hour is compared with local time, so the zone is pinned to UTC; in another
  // zone the hour reached below would not be 11.
  ScopedTimeZone utc("UTC0");
  settings.consolidation_hour = 11;  // the fake clock starts at 10:00 UTC
  count_seam_jobs();
  start();

  advance(std::chrono::seconds(30));
  ASSERT_TRUE(eventually([&] { return jobs.runs(TimerJob::kWriteStatus) == 1; }));
  ASSERT_TRUE(eventually([&] { return jobs.runs(TimerJob::kScheduledTasks) == 1; }));
  // Half a minute is too early for the patrol, whose first run comes at one minute.
  EXPECT_EQ(jobs.runs(TimerJob::kTaskPatrol), 0);

  advance(std::chrono::seconds(30));  // 1 minute: the patrol's default interval
  ASSERT_TRUE(eventually([&] { return jobs.runs(TimerJob::kTaskPatrol) == 1; }));
  ASSERT_TRUE(eventually([&] { return jobs.runs(TimerJob::kWriteStatus) == 2; }));

  advance(std::chrono::minutes(4));  // 5 minutes
  ASSERT_TRUE(eventually([&] { return jobs.runs(TimerJob::kAliveLoop) == 1; }));
  advance(std::chrono::minutes(5));  // 10 minutes, and no message since the start
  ASSERT_TRUE(eventually([&] { return jobs.runs(TimerJob::kHeartbeat) == 1; }));
  ASSERT_TRUE(eventually([&] { return jobs.runs(TimerJob::kAutonomousLearning) == 1; }));
  ASSERT_TRUE(eventually([&] { return jobs.runs(TimerJob::kAliveLoop) == 2; }));
  advance(std::chrono::minutes(20));  // 30 minutes: the built-in maintenance over the memory
  ASSERT_TRUE(eventually([&] { return memory->maintenance_runs == 1; }));
  // The clock stands at 10:30, so the configured hour 11 has not been reached.
  EXPECT_EQ(memory->consolidation_runs, 0);
  advance(std::chrono::minutes(30));  // 11:00 local: the consolidation hour
  ASSERT_TRUE(eventually([&] { return memory->consolidation_runs == 1; }));
  ASSERT_TRUE(eventually([&] { return log.count({"consolidation completed"}) == 1; }));
  EXPECT_EQ(log.count({"level=INFO", "sleep consolidation triggered", "hour=11"}), 1);
  EXPECT_EQ(log.count({"consolidation completed", "merged=2", "triples=5", "errors=1"}), 1);
  EXPECT_FALSE(memory->consolidation_ctx_done) << "consolidation runs on a background context";
  advance(std::chrono::hours(1));  // 12:00: not again
  // Waiting for a further maintenance run gives the loop time to act on the jump; without it the
  // consolidation count below could pass merely because nothing had run yet.
  ASSERT_TRUE(eventually([&] { return memory->maintenance_runs == 3; }));
  EXPECT_EQ(memory->consolidation_runs, 1);
}

// The learning job is guarded by idle time and the heartbeat is not, though both tick every 10
// minutes. With messages at 5, 10, 15 minutes and so on, the tick at 10 minutes finds at most 5
// quiet minutes and skips learning, while the heartbeat still runs at 10, 20 and 30.
TEST_F(RunLoopTest, LearningWaitsForTenQuietMinutes) {
  auto telegram = std::make_shared<FakeGateway>("telegram");
  agent().add_gateway(telegram);
  count_seam_jobs();
  start();
  // A message every 5 minutes keeps the agent busy: the 10-minute ticks find it never idle enough.
  int sent = 0;
  for (int i = 0; i < 6; ++i) {
    advance(std::chrono::minutes(5));
    ASSERT_TRUE(telegram->inject(user_message("telegram", "1", std::to_string(i))));
    ++sent;
    // The message has to reach the pipeline before the clock moves on, so that the idle time is
    // counted from this reading of the clock and not from a later one.
    ASSERT_TRUE(eventually([&] { return pipeline.calls() == sent; }));
  }
  EXPECT_EQ(jobs.runs(TimerJob::kAutonomousLearning), 0);
  EXPECT_TRUE(eventually([&] { return jobs.runs(TimerJob::kHeartbeat) == 3; })) << "unguarded timers tick regardless";
  EXPECT_EQ(agent().idle_duration(), Duration::zero());
  // The last message came at 30 minutes; the tick at 40 minutes finds 10 quiet minutes.
  advance(std::chrono::minutes(5));
  EXPECT_EQ(agent().idle_duration(), std::chrono::minutes(5));
  advance(std::chrono::minutes(5));
  // The idle time is exactly 10 minutes at this tick, so the limit is inclusive.
  ASSERT_TRUE(eventually([&] { return jobs.runs(TimerJob::kAutonomousLearning) == 1; }));
}

// An exception thrown by a job must end only that run: it is logged and printed, the timer goes on
// ticking, and messages are still answered between the crashes.
TEST_F(RunLoopTest, CrashingJobIsReportedAndStartedAgainOnItsNextTick) {
  std::atomic<int> attempts{0};
  agent().set_timer_job(TimerJob::kWriteStatus, [&](const Context&) {
    ++attempts;
    throw std::runtime_error("index out of range [3] with length 3");
  });
  auto telegram = std::make_shared<FakeGateway>("telegram");
  agent().add_gateway(telegram);
  start();
  ::testing::internal::CaptureStdout();
  advance(std::chrono::seconds(30));
  ASSERT_TRUE(eventually([&] { return log.count({"goroutine panic recovered"}) == 1; }));
  EXPECT_EQ(log.count({"level=ERROR", "goroutine=writeStatus", "stack="}), 1);

  advance(std::chrono::seconds(30));
  // A second attempt 30 seconds later shows that the crash did not take the timer down with it.
  ASSERT_TRUE(eventually([&] { return attempts == 2; }));
  // The loop still answers messages.
  ASSERT_TRUE(telegram->inject(user_message("telegram", "1", "still there?")));
  ASSERT_TRUE(telegram->wait_for_deliveries(1));
  ASSERT_TRUE(eventually([&] { return log.count({"goroutine panic recovered"}) == 2; }));
  stop();  // every task has ended, so its output is complete
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[PANIC] goroutine \"writeStatus\" crashed: index out of range [3] with length 3\n"
                     "[PANIC] stack trace:\n"),
            std::string::npos)
      << out;
}

// No job is installed here, so the built-in maintenance runs at 30 minutes. Its error is returned
// rather than thrown, and so it is logged as a warning and not as a crash.
TEST_F(RunLoopTest, BuiltInMaintenanceLogsItsFailure) {
  memory->fail_maintenance = true;
  start();
  advance(std::chrono::minutes(30));
  ASSERT_TRUE(eventually([&] { return log.count({"maintenance error"}) == 1; }));
  EXPECT_EQ(log.count({"level=WARN", "maintenance error", "database is locked"}), 1);
}

TEST_F(RunLoopTest, GatewaysStartInOrderAndAFailedOneStillCounts) {
  auto webui = std::make_shared<FakeStreamingGateway>("webui");
  auto slack = std::make_shared<FakeGateway>("slack");
  slack->fail_start_with("invalid_auth");
  agent().add_gateway(webui);
  agent().add_gateway(slack);
  ::testing::internal::CaptureStdout();
  start();
  // Both outcomes are awaited before the stop: a stop that came first could end the run before
  // slack's failure was reported.
  ASSERT_TRUE(webui->wait_started());
  ASSERT_TRUE(eventually([&] { return log.count({"level=ERROR", "gateway error", "gateway=slack"}) == 1; }));
  stop();  // every task has ended, so its output is complete
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[agent] starting 2 gateway(s)...\n"), std::string::npos) << out;
  const auto webui_at = out.find("[agent] ✅ gateway launched: webui\n");
  // Slack gets its launched line although its start fails, so that line says only that a start was
  // set going; the failure is reported separately.
  const auto slack_at = out.find("[agent] ✅ gateway launched: slack\n");
  ASSERT_NE(webui_at, std::string::npos) << out;
  ASSERT_NE(slack_at, std::string::npos) << out;
  EXPECT_LT(webui_at, slack_at);
  EXPECT_NE(out.find("[gateway] ❌ slack FAILED: invalid_auth\n"), std::string::npos) << out;
  // Built by appending because the character takes several bytes in UTF-8, so the std::string
  // constructor that repeats one char cannot make it.
  const std::string rule = [] {
    std::string r;
    for (int i = 0; i < 47; ++i) r += "═";
    return r;
  }();
  EXPECT_NE(out.find("\n" + rule + "\n  🐱 ZUVOLANT is READY — waiting for messages\n" + rule + "\n\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(agent().gateways().size(), 2u) << "a failed gateway stays registered";
  EXPECT_EQ(log.count({"agent starting", "tier=1", "tier_name=Kitten", "gateways=2"}), 1);
}

// A channel whose start fails (its platform down, a connection refused) is started again, with
// pauses that grow, for as long as the run lasts.
TEST_F(RunLoopTest, AChannelThatFailedToStartIsStartedAgainWithGrowingPauses) {
  auto qq = std::make_shared<FakeGateway>("qq");
  qq->fail_start_with("connection refused");
  agent().add_gateway(qq);
  start();
  // Waits for the given number of start calls and then until the timers and one more sleeper, the
  // channel's pause, are waiting on the clock. Without the second part an advance could pass
  // before the pause had begun, and the pause would then end later than the test expects.
  const auto restarted = [&](int calls) {
    return eventually([&] { return qq->start_calls() == calls; }) && clock.wait_for_settled(kTimerJobCount + 1, 5s);
  };
  ASSERT_TRUE(restarted(1));
  advance(1s);
  ASSERT_TRUE(restarted(2));
  // The second pause lasts 2 seconds, so the third start is due 3 seconds after the first one: at
  // 2 seconds the count must still be 2.
  advance(1s);  // half the next pause
  EXPECT_EQ(qq->start_calls(), 2);
  // Set before the clock reaches the end of the pause, so that the third start is the one that
  // succeeds. That is why three starts leave only two errors in the log.
  qq->start_normally();
  advance(1s);
  ASSERT_TRUE(eventually([&] { return qq->start_calls() == 3; }));
  ASSERT_TRUE(qq->wait_started());
  EXPECT_EQ(log.count({"level=ERROR", "gateway error", "gateway=qq"}), 2);
  EXPECT_EQ(log.count({"gateway started again after a pause", "gateway=qq", "pause_ms=1000"}), 1);
  EXPECT_EQ(log.count({"gateway started again after a pause", "gateway=qq", "pause_ms=2000"}), 1);
  stop();
}

// The router is asked again on each call of model() for as long as it has no provider, so a key
// added at run time takes effect without a restart. Once a provider is found it is kept, and the
// adoption is not repeated.
TEST_F(RunLoopTest, GetLLMAdoptsTheRouterOnceItHasAProvider) {
  auto router = std::make_shared<FakeRouter>();
  components.router = router;
  EXPECT_EQ(agent().model(), nullptr) << "no provider yet";
  EXPECT_EQ(router->adoptions, 0);
  router->has_provider = true;  // a key was added at run time
  EXPECT_EQ(agent().model(), router->provider);
  EXPECT_EQ(agent().model(), router->provider);
  EXPECT_EQ(router->adoptions, 1) << "adopted once, then kept";
}

// A model given at construction is returned without adopting the router's, even when the router
// has one ready. With neither of them, model() returns null, which callers have to expect.
TEST(AgentLLMTest, ProviderSetAtConstructionWins) {
  FakeClock clock;
  auto direct = std::make_shared<FakeProvider>("openai_compat");
  auto router = std::make_shared<FakeRouter>();
  router->has_provider = true;
  Agent agent(AgentSettings{}, AgentComponents{.llm = direct, .router = router}, clock, discard_logger());
  EXPECT_EQ(agent.model(), direct);
  EXPECT_EQ(router->adoptions, 0);
  Agent bare(AgentSettings{}, AgentComponents{}, clock, discard_logger());
  EXPECT_EQ(bare.model(), nullptr);
}

// A handler that ignores cancellation must not hold up the stop: after `shutdown_wait` the agent
// logs that work is still running and goes on with its remaining steps, down to closing the
// memory.
TEST_F(RunLoopTest, ShutdownRunsItsStepsAndDoesNotWaitForeverForWork) {
  // Kept short because this wait is meant to run out, and the test sits through it.
  settings.shutdown_wait = 200ms;
  auto router = std::make_shared<FakeRouter>();
  components.router = router;
  auto sandbox = std::make_shared<FakeSandbox>();
  agent().attach_services(AttachedServices{.sandbox = sandbox});
  auto telegram = std::make_shared<FakeGateway>("telegram");
  agent().add_gateway(telegram);
  Latch release;
  pipeline.set([&](const Context&, const Message&, const StreamCallback&) -> Result<Response> {
    EXPECT_TRUE(release.wait());  // ignores cancellation
    return Response{.text = "late", .metadata = {}};
  });
  start();
  ASSERT_TRUE(telegram->inject(user_message("telegram", "1", "slow")));
  // The handler must be inside the pipeline before the stop begins; otherwise there would be no
  // running work to outlast the wait.
  ASSERT_TRUE(eventually([&] { return pipeline.calls() == 1; }));

  ::testing::internal::CaptureStdout();
  stop();  // returns although the message is still in the pipeline
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(run_status_.has_value());
  // An exact match works because capturing began only after the start-up lines had been printed.
  EXPECT_EQ(out, "\n[shutdown] ZUVOLANT shutting down gracefully...\n[shutdown] stopping dev servers...\n");
  EXPECT_EQ(sandbox->stops, 1);
  EXPECT_EQ(router->quota_saves, 1);
  EXPECT_EQ(router->stats_paths, std::vector<std::filesystem::path>{"/tmp/zuvo-agent-test/llm_stats.json"});
  EXPECT_EQ(memory->close_calls, 1);
  EXPECT_TRUE(telegram->wait_stopped());
  EXPECT_EQ(log.count({"agent shutting down"}), 1);
  EXPECT_EQ(log.count({"stopping all dev servers"}), 1);
  EXPECT_EQ(log.count({"work still running after shutdown wait"}), 1);

  release.open();
  // The handler uses `release`, a local of this test, so the test must not return before the
  // handler has finished with it.
  EXPECT_TRUE(eventually([&] { return pipeline.finished() == 1; }));
}

// The two saves fail independently: a failed quota save does not skip the stats save, and neither
// keeps the memory from being closed or turns the run's status into an error.
TEST_F(RunLoopTest, FailedSavesAtShutdownAreWarnings) {
  auto router = std::make_shared<FakeRouter>();
  router->fail_saves = true;
  components.router = router;
  start();
  stop();
  EXPECT_TRUE(run_status_.has_value());
  EXPECT_EQ(log.count({"level=WARN", "failed to save daily quotas on shutdown", "read-only file system"}), 1);
  EXPECT_EQ(log.count({"level=WARN", "failed to save llm stats on shutdown", "read-only file system"}), 1);
  EXPECT_EQ(memory->close_calls, 1) << "shutdown goes on after failed saves";
}

// The router says whether it has quotas and stats to save, and shutdown asks for neither save when
// it has none.
TEST_F(RunLoopTest, RouterWithoutQuotasOrStatsSavesNothing) {
  auto router = std::make_shared<FakeRouter>();
  router->quotas = false;
  router->stats = false;
  components.router = router;
  start();
  stop();
  EXPECT_EQ(router->quota_saves, 0);
  EXPECT_TRUE(router->stats_paths.empty());
}

// A hot start needs a running loop and a name not yet in use. A refused gateway is neither
// registered nor started.
TEST_F(RunLoopTest, HotStartAddsAGatewayOnlyWhileRunningAndOncePerName) {
  auto telegram = std::make_shared<FakeGateway>("telegram");
  auto status = agent().hot_start_gateway(telegram);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().text(), "agent not running yet");
  EXPECT_TRUE(agent().gateways().empty());

  start();
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(agent().hot_start_gateway(telegram).has_value());
  ASSERT_TRUE(telegram->wait_started());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "[gateway] 🔥 hot-starting: telegram\n");
  EXPECT_EQ(log.count({"level=INFO", "hot-starting gateway", "name=telegram"}), 1);

  auto again = std::make_shared<FakeGateway>("telegram");
  // The name decides, not the object: this is a different gateway, but it is refused because
  // "telegram" is taken, and its start is not called.
  status = agent().hot_start_gateway(again);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().text(), "gateway telegram already active");
  EXPECT_EQ(again->start_calls(), 0);
  EXPECT_EQ(agent().gateways().size(), 1u);

  // A hot-started gateway's messages are answered like any other.
  ASSERT_TRUE(telegram->inject(user_message("telegram", "5", "hi")));
  ASSERT_TRUE(telegram->wait_for_deliveries(1));

  auto failing = std::make_shared<FakeGateway>("discord");
  failing->fail_start_with("bad token");
  // The call returns before the outcome of the start is known, so a bad token shows up only in the
  // log and the caller still sees success.
  ASSERT_TRUE(agent().hot_start_gateway(failing).has_value()) << "start failures are not the caller's";
  ASSERT_TRUE(eventually([&] { return log.count({"level=ERROR", "hot-started gateway error", "gateway=discord"}) == 1; }));
}

// Broadcasting needs no running loop; start() is not called here. The plain gateway is passed
// over, and a streaming gateway that fails affects neither the others nor the log.
TEST_F(RunLoopTest, BroadcastReachesStreamingGatewaysOnlyInOrder) {
  auto a = std::make_shared<FakeStreamingGateway>("webui");
  auto plain = std::make_shared<FakeGateway>("telegram");
  auto b = std::make_shared<FakeStreamingGateway>("webui2");
  b->fail_stream_with("gone");
  agent().add_gateway(a);
  agent().add_gateway(plain);
  agent().add_gateway(b);
  agent().broadcast_to_all(Context::background(), "heartbeat_alert", "disk almost full");
  EXPECT_EQ(a->deliveries(), (std::vector<Delivery>{Delivery{"*", "heartbeat_alert", "disk almost full"}}));
  // The fake records the delivery before it reports its failure, so this shows that the gateway
  // was really tried.
  EXPECT_EQ(b->deliveries(), (std::vector<Delivery>{Delivery{"*", "heartbeat_alert", "disk almost full"}}));
  EXPECT_TRUE(plain->deliveries().empty());
  EXPECT_TRUE(log.lines().empty()) << "broadcast errors are ignored";
}

// Built directly, without the fixture's pipeline, to show that a message then gets an error result
// instead of a call into an empty handler.
TEST_F(RunLoopTest, HandleMessageWithoutPipelineFailsCleanly) {
  Agent bare(settings, components, clock, log.logger());
  auto result = bare.handle_message(Context::background(), user_message("system", "system-heartbeat", "x"), nullptr);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "message pipeline not installed");
}

// Supplies only names, because set_tools() is checked by what it logs; the other two methods
// return empty values to complete the interface.
class NamedTools : public ToolExecutor {
 public:
  std::vector<llm::ToolDef> definitions() const override { return {}; }
  std::shared_ptr<ToolRunner> get(const std::string&) const override { return nullptr; }
  std::vector<std::string> names() const override { return {"shell_exec", "read_file"}; }
};

TEST_F(RunLoopTest, SetToolsStoresAndLogsTheNames) {
  auto tools = std::make_shared<NamedTools>();
  agent().set_tools(tools);
  EXPECT_EQ(agent().tools(), tools);
  // The names are logged as one bracketed value separated by spaces, and therefore quoted: two
  // names give count=2 and "[shell_exec read_file]".
  EXPECT_EQ(log.count({"level=INFO", "tools registered", "count=2", "tools=\"[shell_exec read_file]\""}), 1);
  EXPECT_EQ(agent().get_memory_stats(Context::background()).message_count, 42);
}

}  // namespace
}  // namespace zuvo::agent::testing

namespace zuvo::agent::testing {
namespace {

TEST_F(RunLoopTest, AnOrderlyStopStoresOrNamesEveryMessageAndClosesTheMemoryLast) {
  // With a single slot the first message occupies it and the next three can only wait, so the stop
  // finds one message running and three not yet handled.
  settings.max_concurrency = 1;
  // Long enough for the running message to end once the latch opens. If this wait ran out, the
  // memory could be closed under that message and the test would be checking another case.
  settings.shutdown_wait = 5s;
  auto telegram = std::make_shared<FakeGateway>("telegram");
  agent().add_gateway(telegram);
  Latch release;
  std::atomic<bool> memory_open_at_end{false};
  pipeline.set([&](const Context&, const Message& m, const StreamCallback&) -> Result<Response> {
    if (m.text == "in flight") {
      EXPECT_TRUE(release.wait());  // runs on after the stop began, as a model call would
      // Read by the handler itself at its very end, the last moment at which it could still need
      // the memory.
      memory_open_at_end = memory->close_calls == 0;
    }
    return Response{.text = "answer", .metadata = {}};
  });
  start();
  ASSERT_TRUE(telegram->inject(user_message("telegram", "1", "in flight")));
  ASSERT_TRUE(eventually([&] { return pipeline.calls() == 1; }));
  // Waiting for the one slot while the first is handled.
  for (const char* text : {"waiting 1", "waiting 2", "waiting 3"}) {
    ASSERT_TRUE(telegram->inject(user_message("telegram", "1", text)));
  }
  std::this_thread::sleep_for(100ms);  // lets the loop hand them to their workers (not a timing check)

  // stop() blocks until the running message ends, and this thread must open the latch to let it
  // end; calling stop() here directly would only use up the wait.
  std::thread stopper([&] { stop(); });
  // The latch opens only once the shutdown has begun; opened earlier, it would free the slot and
  // the waiting messages would be handled normally.
  ASSERT_TRUE(eventually([&] { return log.count({"agent shutting down"}) == 1; }));
  release.open();
  stopper.join();

  EXPECT_TRUE(memory_open_at_end) << "the memory closed before the running work ended";
  EXPECT_EQ(memory->close_calls, 1);
  struct Case {
    const char* text;
  } cases[] = {{"waiting 1"}, {"waiting 2"}, {"waiting 3"}};
  // Read after the join, when the shutdown has finished storing what was left.
  const auto recorded = memory->recorded();
  for (const Case& c : cases) {
    const bool stored = std::any_of(recorded.begin(), recorded.end(), [&](const auto& r) {
      return r.role == "user" && r.content == c.text && r.chat_id == "1";
    });
    EXPECT_TRUE(stored) << c.text;
  }
  EXPECT_EQ(log.count({"level=WARN", "message not handled: shutting down", "source=telegram"}), 3);
  // Only the first message reached the pipeline. The other three were stored as the user's words
  // and named in the log, without an answer.
  EXPECT_EQ(pipeline.calls(), 1);
}

// A trial run of a new scheduled task uses the agent: an orderly stop cancels and joins it before
// the memory closes (a trial still running then wrote to a closed store and freed memory twice).
TEST_F(RunLoopTest, AnOrderlyStopEndsRunningTrialsBeforeTheMemoryCloses) {
  settings.shutdown_wait = 5s;
  auto tasks = std::make_shared<core::TaskTracker>(0, zuvo::testing::test_env(clock, log.logger()));
  auto coordinator = std::make_shared<core::TaskCoordinator>(*tasks, clock, log.logger());
  components.tasks = tasks;
  components.coordinator = coordinator;
  Latch started;
  std::atomic<bool> memory_open_at_end{false};
  // The callback refers to locals of this test. That holds because stop() joins the trial before
  // it returns, well before they go out of scope.
  coordinator->set_on_execute_prompt([&](const Context& ctx, const std::string&, const std::string&,
                                         const std::string&, const std::string&) -> Result<std::string> {
    // Tells the test that the trial is under way, so that the stop falls in the middle of it.
    started.open();
    (void)ctx.sleep_for(10min);  // a model call that only the stop ends
    // Reached only after the cancelled sleep returns, so it tells whether the memory was still
    // open when the trial was winding up.
    memory_open_at_end = memory->close_calls == 0;
    return std::string("done");
  });
  start();
  // The schedule means 09:00 each day, yet the clock is not advanced here: the trial runs at once
  // on creation and does not wait for its first due time.
  ASSERT_TRUE(coordinator->create_with_trial(Context::background(),
                                             {.name = "n", .description = "", .prompt = "p", .schedule = "0 9 * * *"},
                                             "", 0));
  ASSERT_TRUE(started.wait());
  stop();
  EXPECT_TRUE(memory_open_at_end) << "the memory closed while a trial run was still running";
  EXPECT_EQ(memory->close_calls, 1);
}

// Messages are handled on threads kept between them: a run of messages starts at most one thread
// per concurrency slot, not one per message (a thread-local flag tells a new thread from a reused
// one, even where the system hands out a finished thread's id again).
TEST_F(RunLoopTest, MessagesOneAfterAnotherReuseTheirThread) {
  settings.max_concurrency = 2;
  auto telegram = std::make_shared<FakeGateway>("telegram");
  agent().add_gateway(telegram);
  std::atomic<int> threads_seen{0};
  pipeline.set([&](const Context&, const Message&, const StreamCallback&) -> Result<Response> {
    // Each thread has its own copy, false until that thread first handles a message, so
    // `threads_seen` rises once for each thread and not for each message.
    thread_local bool seen = false;
    if (!seen) {
      seen = true;
      ++threads_seen;
    }
    return Response{.text = "answer", .metadata = {}};
  });
  start();
  constexpr int kMessages = 6;
  for (int i = 1; i <= kMessages; ++i) {
    ASSERT_TRUE(telegram->inject(user_message("telegram", "1", "message " + std::to_string(i))));
    ASSERT_TRUE(eventually([&] { return pipeline.calls() == i; }));
  }
  // Up to two threads are allowed, not one: calls() counts a message when its handler is entered,
  // so the next message can arrive while the previous one is still finishing and then take the
  // second slot.
  EXPECT_LE(threads_seen.load(), 2);
  stop();
}

}  // namespace
}  // namespace zuvo::agent::testing
