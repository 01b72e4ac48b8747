#include "agent/jobs/alive_loop.h"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>

#include "agent/jobs/background_fixture.h"

namespace zuvo::agent::testing {
namespace {

using std::chrono::minutes;

class AliveLoopTest : public BackgroundTest {
 protected:
  AliveLoop& loop() {
    if (!loop_) {
      runner_ = std::make_shared<ScheduledTaskRunner>(agent());
      loop_ = std::make_unique<AliveLoop>(agent(), runner_);
    }
    return *loop_;
  }
  void pass() { loop().run_pass(Context::background()); }
  // A failed task of the default chat whose checkpoint was saved `age` ago.
  void interrupted_task(Duration age) {
    const std::string id = tasks->create_task("webui", "c-zuvo-default", "tidy the downloads", 25);
    core::TaskCheckpoint cp;
    cp.original_goal = "tidy the downloads folder";
    cp.completed_steps = {"listed files", "made folders"};
    cp.saved_at = clock.now() - age;
    tasks->save_checkpoint(id, cp);
    tasks->fail_task(id, "overall timeout reached");
  }
  // An active scheduled task whose last run failed, already retried `retries` times.
  std::string failed_scheduled(const std::string& name, const std::string& contact, int retries) {
    const std::string id = tasks->create_scheduled_task(
        {.name = name, .prompt = "prompt of " + name, .schedule = "every 1h"}, contact);
    EXPECT_TRUE(tasks->approve_scheduled_task(id));
    tasks->record_scheduled_run(id, "rec", core::RunStatus::kFailed, 10, 0);
    for (int i = 0; i < retries; ++i) tasks->increment_scheduled_retry(id);
    return id;
  }
  void answer_ok() {
    pipeline.set([](const Context&, const Message&, const StreamCallback&) -> Result<Response> {
      return Response{.text = "done", .metadata = {}};
    });
  }

  std::shared_ptr<ScheduledTaskRunner> runner_;
  std::unique_ptr<AliveLoop> loop_;
};

TEST_F(AliveLoopTest, RecentCheckpointIsResumedOnceAndFailedTasksWaitForIt) {
  interrupted_task(minutes(29));
  const std::string sched = failed_scheduled("report", "", 0);
  answer_ok();
  pass();
  ASSERT_EQ(pipeline.calls(), 1);
  const Message m = pipeline.seen().front();
  EXPECT_TRUE(m.id.starts_with("alive-resume-"));
  EXPECT_EQ(m.source, "system");
  EXPECT_EQ(m.chat_id, "c-zuvo-default");
  EXPECT_EQ(m.user_id, "system");
  EXPECT_EQ(m.user_name, "AliveLoop");
  EXPECT_EQ(m.text,
            "继续完成之前未完成的任务。\n原始目标: tidy the downloads folder\n已完成步骤: listed files, made folders\n"
            "从上次中断处继续，不要重复已完成的步骤。");
  EXPECT_TRUE(log.has("alive loop: task resumed successfully"));
  EXPECT_TRUE(console->deliveries().empty());  // the reply goes to no channel

  // The checkpoint was consumed by that resume: the next pass turns to the failed scheduled task,
  // although the checkpoint itself is still there and recent (consuming it is what lets the
  // retries run; resuming it again instead would starve them).
  ASSERT_TRUE(tasks->get_recent_checkpoint("c-zuvo-default"));
  pass();
  ASSERT_EQ(pipeline.calls(), 2);
  EXPECT_TRUE(pipeline.seen().back().id.starts_with("alive-retry-" + sched + "-"));
}

// A resume carries the failed task's question on: the owner's delete of that question ends it
// (its context, its model entry point) as it would end the question's own answer.
TEST_F(AliveLoopTest, AResumeEndsWhenTheOwnerDeletesTheQuestionItCarriesOn) {
  components.pending = std::make_shared<PendingMessages>(dir.path() / "pending", zuvo::testing::test_env(clock, log.logger()));
  interrupted_task(minutes(5));
  const std::string question = "q-goal";
  tasks->link_message(tasks->tasks().front().id, question);
  std::optional<Context> during;
  bool refused = false;
  pipeline.set([&](const Context& ctx, const Message& m, const StreamCallback&) -> Result<Response> {
    auto model = agent().model_for(m);
    (void)components.pending->withdraw(std::span(&question, 1));
    during = ctx;
    refused = model && !model->complete(ctx, {});
    return Response{.text = "done", .metadata = {}};
  });
  components.llm = std::make_shared<FakeProvider>("fake");
  pass();
  ASSERT_EQ(pipeline.calls(), 1);
  EXPECT_EQ(pipeline.seen().front().metadata.at(std::string(kForQuestionKey)), question);
  ASSERT_TRUE(during);
  EXPECT_TRUE(during->done()) << "the delete ended the resume";
  EXPECT_TRUE(refused) << "no model request for it after the delete";
  EXPECT_TRUE(components.pending->withdrawn(pipeline.seen().front()));
}

TEST_F(AliveLoopTest, CheckpointOlderThanHalfAnHourIsLeftAlone) {
  interrupted_task(minutes(31));
  pass();
  EXPECT_EQ(pipeline.calls(), 0);
  EXPECT_FALSE(log.has("alive loop"));  // nothing to do: nothing logged
}

TEST_F(AliveLoopTest, FailedScheduledTaskIsRetriedAtMostThreeTimes) {
  struct Case {
    std::string contact;
    int retries;
    bool fails;
    std::string chat;    // empty: not retried
    int64_t retry_after;
    std::string status_after;
  };
  const Case cases[] = {
      {"", 0, false, "system-scheduled-", 0, "completed"},
      {"abc", 2, true, "c-abc", 3, "failed"},
      {"abc", 2, false, "c-abc", 0, "completed"},
      {"abc", 3, false, "", 3, "failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retries);
    const std::string id = failed_scheduled("t", c.contact, c.retries);
    pipeline.set([&](const Context&, const Message&, const StreamCallback&) -> Result<Response> {
      EXPECT_TRUE(runner_->is_running(id));  // the runner would skip it meanwhile
      if (c.fails) return fail("model down");
      return Response{.text = "done", .metadata = {}};
    });
    const int before = pipeline.calls();
    log.clear();
    pass();
    if (c.chat.empty()) {
      EXPECT_EQ(pipeline.calls(), before);
    } else {
      ASSERT_EQ(pipeline.calls(), before + 1);
      const Message m = pipeline.seen().back();
      EXPECT_EQ(m.source, "scheduled");
      EXPECT_EQ(m.chat_id, c.chat == "system-scheduled-" ? c.chat + id : c.chat);
      EXPECT_EQ(m.contact_id, c.contact);
      EXPECT_EQ(m.text, "prompt of t");
      EXPECT_TRUE(log.has({"alive loop: retrying failed scheduled task", "retry=" + std::to_string(c.retries + 1)}));
      EXPECT_FALSE(runner_->is_running(id));
    }
    const core::ScheduledTask after = tasks->get_scheduled_task(id).value();
    EXPECT_EQ(after.retry_count, c.retry_after);
    EXPECT_EQ(after.last_run_status.text(), c.status_after);
    EXPECT_TRUE(after.run_history.size() == 1u);  // a retry is not a scheduled run
    tasks->delete_scheduled_task(id);
  }
}

TEST_F(AliveLoopTest, RetryWaitsWhileTheRunnerRunsTheTask) {
  const std::string id = failed_scheduled("busy", "", 0);
  answer_ok();
  loop();
  ASSERT_TRUE(runner_->try_acquire(id));
  pass();
  EXPECT_EQ(pipeline.calls(), 0);
  runner_->release(id);
  pass();
  EXPECT_EQ(pipeline.calls(), 1);
  pass();  // retried successfully: no longer failed
  EXPECT_EQ(pipeline.calls(), 1);
}

}  // namespace
}  // namespace zuvo::agent::testing
