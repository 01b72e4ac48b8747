#include "agent/jobs/scheduled_task_runner.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "agent/jobs/background_fixture.h"
#include "base/unicode_text.h"
#include "core/tasks/task_coordinator.h"
#include "core/tasks/task_patrol.h"

namespace zuvo::agent::testing {
namespace {

class ScheduledRunnerTest : public BackgroundTest {
 protected:
  ScheduledRunnerTest() { components.coordinator = coordinator; }
  ScheduledTaskRunner& runner() {
    if (!runner_) runner_ = install_scheduled_task_runner(agent());
    return *runner_;
  }
  void tick() { runner().execute_scheduled_tasks(Context::background()); }
  void settle() { ASSERT_TRUE(runner().wait_idle(std::chrono::seconds(5))); }
  // The instant task a run recorded (the one whose user message names the scheduled task).
  core::Task run_record(const std::string& name) {
    for (const auto& t : tasks->tasks()) {
      if (t.user_message == "定时任务: " + name) return tasks->get_task(t.id).value_or(core::Task{});
    }
    ADD_FAILURE() << "no run record for " << name;
    return {};
  }

  std::shared_ptr<core::TaskCoordinator> coordinator = std::make_shared<core::TaskCoordinator>(*tasks, clock, log.logger());
  std::shared_ptr<ScheduledTaskRunner> runner_;
};

TEST_F(ScheduledRunnerTest, DueTaskRunsOnceWhileTicksOverlapThenIsRecordedAdvancedAndReviewed) {
  const std::string id = due_task("news", "summarise the news", "abc123");
  Latch release;
  pipeline.set([&](const Context&, const Message&, const StreamCallback&) -> Result<Response> {
    release.wait();
    return Response{.text = "three headlines", .metadata = {}};
  });
  tick();
  ASSERT_TRUE(eventually([&] { return pipeline.calls() == 1; }));
  EXPECT_TRUE(runner().is_running(id));
  tick();  // the next tick finds the task still due and still running
  tick();
  release.open();
  settle();
  EXPECT_EQ(pipeline.calls(), 1);
  EXPECT_FALSE(runner().is_running(id));

  const Message seen = pipeline.seen().front();
  EXPECT_TRUE(seen.id.starts_with("sched-run-" + id + "-")) << seen.id;
  EXPECT_EQ(seen.source, "scheduled");
  EXPECT_EQ(seen.chat_id, "c-abc123");
  EXPECT_EQ(seen.contact_id, "abc123");
  EXPECT_EQ(seen.text, "summarise the news");

  const core::ScheduledTask after = tasks->get_scheduled_task(id).value();
  ASSERT_EQ(after.run_history.size(), 1u);
  EXPECT_EQ(after.run_history.front().status.text(), "completed");
  EXPECT_EQ(after.last_run_result, "three headlines");
  ASSERT_TRUE(after.next_run_at.has_value());
  EXPECT_GT(*after.next_run_at, clock.now());  // advanced: no longer due
  EXPECT_EQ(run_record("news").status.text(), "completed");

  // The relay went to the console only: the notice first, the run's chat.
  const auto thinking = console_events("thinking");
  ASSERT_EQ(thinking.size(), 1u);
  EXPECT_EQ(thinking.front(), (Delivery{"c-abc123", "thinking", "⏰ 定时任务 [news] 正在执行..."}));
  EXPECT_TRUE(chat->deliveries().empty());

  tick();  // not due any more
  settle();
  EXPECT_EQ(pipeline.calls(), 1);
}

// A run's record repeats its answer: it is tied to what the run stored (its prompt and its
// answers), so a delete of either takes it.
TEST_F(ScheduledRunnerTest, ARunsRecordIsTiedToWhatTheRunStored) {
  (void)due_task("news", "summarise the news", "abc123");
  pipeline.set([&](const Context&, const Message& m, const StreamCallback&) -> Result<Response> {
    const std::string task = tasks->create_task(m.source, m.chat_id, m.text, 25);
    tasks->link_message(task, m.record_id);
    tasks->link_message(task, "a-run");
    return Response{.text = "three headlines", .metadata = {}};
  });
  tick();
  settle();
  const std::string prompt_id = pipeline.seen().front().record_id;
  const core::Task record = run_record("news");
  EXPECT_EQ(record.message_ids, (std::vector<std::string>{prompt_id, "a-run"}));
  const std::string answer = "a-run";
  EXPECT_EQ(tasks->forget_messages(std::span(&answer, 1)), 2) << "the handling's task and the run's record";
}

TEST_F(ScheduledRunnerTest, ResultTextComesFromAnswerStreamOrFixedText) {
  struct Case {
    std::string answer;
    std::string streamed;
    std::string want;
  };
  const std::string long_answer(600, 'x');
  const Case cases[] = {
      {"plain answer", "", "plain answer"},
      {"", "streamed text", "streamed text"},
      {"", "", "执行完成"},
      {long_answer, "", std::string(500, 'x') + "..."},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want.substr(0, 20));
    const std::string name = "t" + std::to_string(n++);
    const std::string id = due_task(name, "prompt " + name);
    pipeline.set([&](const Context&, const Message&, const StreamCallback& on_event) -> Result<Response> {
      if (!c.streamed.empty()) {
        on_event("chat_stream_start", "");
        on_event("chat_stream", c.streamed.substr(0, 4));
        on_event("chat_stream", c.streamed.substr(4));
        on_event("chat_stream_end", "");
      }
      return Response{.text = c.answer, .metadata = {}};
    });
    tick();
    settle();
    EXPECT_EQ(tasks->get_scheduled_task(id)->last_run_result, c.want);
    tasks->delete_scheduled_task(id);
  }
}

// The running line is the run's own: it and everything the run shows name the run's message, and
// the run's end ends its turn on every page however the run ended (a part still streaming when it
// failed is withdrawn first); a turn the answer ended itself gets no second end.
TEST_F(ScheduledRunnerTest, TheRunningLineNamesTheRunAndEndsWithIt) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> shown;  // what the handling streams
    bool fails;
    std::vector<std::string> kinds;  // what the console got, in order
  };
  const Case cases[] = {
      {"a streamed answer ends its own turn",
       {{"chat_stream_start", ""}, {"chat_stream", "done"}, {"chat_stream_end", "rec-1"}},
       false,
       {"thinking", "chat_stream_start", "chat_stream", "chat_stream_end"}},
      {"an answer not streamed", {}, false, {"thinking", "chat_stream_end"}},
      {"a failure after a tool step",
       {{"thinking", "🔧 read_file"}},
       true,
       {"thinking", "thinking", "chat_stream_end", "chat_response"}},
      {"a failure while streaming",
       {{"chat_stream_start", ""}, {"chat_stream", "half"}},
       true,
       {"thinking", "chat_stream_start", "chat_stream", "chat_stream_discard", "chat_stream_end", "chat_response"}},
      {"a tool step after the streamed text",
       {{"chat_stream_start", ""}, {"chat_stream", "let me look"}, {"chat_stream_end", ""}, {"thinking", "🔧 web"}},
       false,
       {"thinking", "chat_stream_start", "chat_stream", "chat_stream_end", "thinking", "chat_stream_end"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = due_task("run" + std::to_string(n++), "prompt of " + c.name, "abc123");
    const std::size_t before = console->deliveries().size();
    pipeline.set([&](const Context&, const Message&, const StreamCallback& on_event) -> Result<Response> {
      for (const auto& [kind, content] : c.shown) on_event(kind, content);
      if (c.fails) return fail("llm complete: connection refused");
      return Response{.text = "the answer", .metadata = {}};
    });
    tick();
    settle();
    const auto got = console->deliveries();
    const auto ids = console->message_ids();
    std::vector<std::string> kinds;
    for (std::size_t i = before; i < got.size(); ++i) {
      kinds.push_back(got[i].kind);
      EXPECT_EQ(ids[i], pipeline.seen().back().id) << got[i].kind;
      EXPECT_EQ(got[i].chat_id, "c-abc123");
    }
    EXPECT_EQ(kinds, c.kinds);
    tasks->delete_scheduled_task(id);
  }
}

TEST_F(ScheduledRunnerTest, FailedRunsAreRecordedAndThirdFailurePausesTheTask) {
  const std::string id = due_task("backup", "back up the notes");
  pipeline.set([](const Context&, const Message&, const StreamCallback&) -> Result<Response> {
    return fail("llm complete (round 0): connection refused");
  });
  for (int i = 0; i < 3; ++i) {
    tick();
    settle();
    clock.advance(std::chrono::minutes(1) + std::chrono::seconds(1));
  }
  const core::ScheduledTask after = tasks->get_scheduled_task(id).value();
  EXPECT_EQ(after.run_history.size(), 3u);
  EXPECT_EQ(after.last_run_status.text(), "failed");
  EXPECT_EQ(after.last_run_result, "执行失败: llm complete (round 0): connection refused");
  EXPECT_EQ(after.consec_fails, 3);
  EXPECT_EQ(after.status.text(), "paused");
  EXPECT_EQ(run_record("backup").status.text(), "failed");
  EXPECT_TRUE(log.has({"scheduled task failed", "connection refused"}));
}

// A failed run's error quotes a service: its secrets are hidden in the whole text before the result
// kept with the task is cut, so a key standing across the cut shows none of its bytes, in the run
// record (the Task Board) nor in the task's last result.
TEST_F(ScheduledRunnerTest, AFailedRunsErrorIsMaskedBeforeItIsCut) {
  const std::string key = "kx.91-QZ_w8.mv-3Ta";
  services.hide_secrets = [key](std::string_view text) { return replace_all(text, key, "***REDACTED***"); };
  const std::string id = due_task("backup", "back up the notes");
  // "执行失败: " is 14 bytes: the key starts 6 bytes before the 500-byte cut.
  const std::string error = std::string(480, 'x') + key + " refused";
  pipeline.set([error](const Context&, const Message&, const StreamCallback&) -> Result<Response> { return fail(error); });
  tick();
  settle();
  const core::ScheduledTask after = tasks->get_scheduled_task(id).value();
  for (const std::string& text : {after.last_run_result, run_record("backup").error}) {
    SCOPED_TRACE(text.substr(text.size() > 40 ? text.size() - 40 : 0));
    EXPECT_NE(text.find("执行失败: xxx"), std::string::npos);
    for (std::size_t n = 4; n <= key.size(); ++n) EXPECT_EQ(text.find(key.substr(0, n)), std::string::npos) << n;
  }
  EXPECT_NE(run_record("backup").error.find("***REDACTED*** refused"), std::string::npos);
}

// A run that failed says so in its chat, whose page showed only its prompt and running line: live,
// as the task's own word (no answer to a question), and in the chat's history under the id it was
// sent with. The service's words come with it, its secrets hidden; a run that succeeds adds nothing.
TEST_F(ScheduledRunnerTest, AFailedRunTellsItsChatAndItsHistory) {
  services.hide_secrets = [](std::string_view text) { return replace_all(text, "Run-s3cret", "***REDACTED***"); };
  const std::string failing = due_task("backup", "back up the notes", "abc123");
  pipeline.set([](const Context&, const Message&, const StreamCallback&) -> Result<Response> {
    return fail("llm complete (round 0): key Run-s3cret refused");
  });
  tick();
  settle();
  const auto told = console_events("chat_response");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told.front(), (Delivery{"c-abc123", "chat_response", "❌ 定时任务 [backup] 执行失败:\nllm complete (round 0): key ***REDACTED*** refused"}));
  EXPECT_EQ(console->task_notices().back(), true);
  const auto stored = memory->recorded();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].chat_id, "c-abc123");
  EXPECT_EQ(stored[0].role, "assistant");
  EXPECT_EQ(stored[0].content, told.front().content);
  EXPECT_EQ(console->record_ids().back(), stored[0].id);

  tasks->delete_scheduled_task(failing);
  due_task("digest", "write the digest", "abc123");
  pipeline.set([](const Context&, const Message&, const StreamCallback&) -> Result<Response> {
    return Response{.text = "the digest", .metadata = {}};
  });
  tick();
  settle();
  EXPECT_EQ(console_events("chat_response").size(), 1u);
}

// A run whose model gave no answer did not do its work: failed in the run history, the last
// status, the run's record and the review, while the owner saw the pipeline's notice in the chat.
TEST_F(ScheduledRunnerTest, RunWithoutAnAnswerIsRecordedFailed) {
  const std::string notice = "⚠️ 模型没有给出回答（回复为空）。请稍后再试，或换一种方式提问。";
  const std::string id = due_task("digest", "write the digest", "abc123");
  pipeline.set([&](const Context&, const Message&, const StreamCallback& on_event) -> Result<Response> {
    on_event("chat_stream_start", "");
    on_event("chat_stream", notice);
    on_event("chat_stream_end", "");
    return Response{.text = "", .metadata = {{"streamed", "true"}, {"no_answer", "true"}}};
  });
  tick();
  settle();
  const core::ScheduledTask after = tasks->get_scheduled_task(id).value();
  ASSERT_EQ(after.run_history.size(), 1u);
  EXPECT_EQ(after.run_history.front().status.text(), "failed");
  EXPECT_EQ(after.last_run_status.text(), "failed");
  EXPECT_EQ(after.last_run_result, "执行失败: the model gave no answer");
  EXPECT_EQ(after.consec_fails, 1);
  EXPECT_EQ(run_record("digest").status.text(), "failed");
  const auto shown = console_events("chat_stream");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown.front(), (Delivery{"c-abc123", "chat_stream", notice}));
}

TEST_F(ScheduledRunnerTest, TaskDeletedDuringItsRunLeavesHistoryAndScheduleAlone) {
  struct Case {
    bool fails;
    std::string record_text;
  };
  const Case cases[] = {{false, "执行完成(任务已取消)"}, {true, "执行失败(任务已取消): model gone"}};
  for (const Case& c : cases) {
    const std::string id = due_task(c.fails ? "gone-fail" : "gone-ok", c.fails ? "p1" : "p2");
    pipeline.set([&](const Context&, const Message&, const StreamCallback&) -> Result<Response> {
      tasks->stop_scheduled_task(id);
      if (c.fails) return fail("model gone");
      return Response{.text = "done", .metadata = {}};
    });
    tick();
    settle();
    const core::ScheduledTask after = tasks->get_scheduled_task(id).value();
    EXPECT_TRUE(after.run_history.empty());
    EXPECT_EQ(after.consec_fails, 0);
    const core::Task record = run_record(after.name);
    EXPECT_EQ(c.fails ? record.error : record.response, c.record_text);
  }
}

// The stop gives a run what is left of its wait, then cuts it while the console is still open: its
// chat hears so, the run is no failure of the task (no run recorded, nothing reviewed), and the
// schedule stays due, so the next start runs it again.
TEST_F(ScheduledRunnerTest, ARunTheStopCutsTellsItsChatAndStaysDue) {
  const std::string id = due_task("digest", "write the digest", "abc123");
  pipeline.set([](const Context& ctx, const Message&, const StreamCallback&) -> Result<Response> {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    (void)cv.wait_for(lock, ctx.stop_token(), std::chrono::seconds(30), [] { return false; });
    return fail("llm complete: interrupted by a stop", Errc::kCanceled);
  });
  tick();
  ASSERT_TRUE(eventually([&] { return pipeline.calls() == 1; }));
  runner().stop(Duration::zero());
  EXPECT_FALSE(runner().is_running(id));
  const auto told = console_events("chat_response");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told.front(),
            (Delivery{"c-abc123", "chat_response", "⏹ 程序正在停止：定时任务 [digest] 的这次执行被中断了，下次启动后会重新执行。"}));
  // It names the run, whose running line it ends, and the id its chat's history keeps it under.
  EXPECT_EQ(console->message_ids().back(), pipeline.seen().front().id);
  const auto stored = memory->recorded();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].chat_id, "c-abc123");
  EXPECT_EQ(stored[0].content, told.front().content);
  EXPECT_EQ(console->record_ids().back(), stored[0].id);
  const core::ScheduledTask after = tasks->get_scheduled_task(id).value();
  EXPECT_TRUE(after.run_history.empty());
  EXPECT_EQ(after.consec_fails, 0);
  EXPECT_EQ(tasks->due_scheduled_tasks().size(), 1u) << "still due";
  EXPECT_EQ(run_record("digest").error, "执行中断: 程序停止");
  tick();  // stopped: nothing starts any more
  EXPECT_EQ(pipeline.calls(), 1);
}

TEST_F(ScheduledRunnerTest, CrashedRunIsReportedAndFreesTheTask) {
  const std::string id = due_task("crashy", "crash please");
  pipeline.set([](const Context&, const Message&, const StreamCallback&) -> Result<Response> {
    throw std::runtime_error("boom");
  });
  tick();
  settle();
  EXPECT_FALSE(runner().is_running(id));
  EXPECT_TRUE(log.has({"goroutine panic recovered", "sched-" + id, "boom"}));
  tick();  // still due (never advanced), and free to start again
  settle();
  EXPECT_EQ(pipeline.calls(), 2);
}

TEST_F(ScheduledRunnerTest, PatrolTaskRunsQuietlyInItsOwnChat) {
  core::TaskPatrol patrol(tasks.get(), clock, log.logger());
  patrol.ensure_patrol_scheduled();
  clock.advance(std::chrono::minutes(11));
  pipeline.set([](const Context&, const Message&, const StreamCallback& on_event) -> Result<Response> {
    EXPECT_FALSE(on_event);  // no relay
    return fail("patrol model down");
  });
  tick();
  settle();
  ASSERT_EQ(pipeline.calls(), 1);
  EXPECT_EQ(pipeline.seen().front().chat_id, "system-patrol");
  EXPECT_TRUE(console->deliveries().empty());
  const auto patrol_task = tasks->get_scheduled_task(core::kPatrolTaskId).value();
  EXPECT_EQ(patrol_task.run_history.size(), 1u);
  EXPECT_EQ(patrol_task.consec_fails, 0);  // never reviewed
}

TEST_F(ScheduledRunnerTest, RunWithoutStreamingGatewayHasNoRelay) {
  auto quiet_agent = std::make_unique<Agent>(settings, components, clock, log.logger());
  quiet_agent->set_message_handler(pipeline.handler());
  quiet_agent->add_gateway(chat);
  auto runner = install_scheduled_task_runner(*quiet_agent);
  due_task("quiet", "quiet prompt");
  pipeline.set([](const Context&, const Message&, const StreamCallback& on_event) -> Result<Response> {
    EXPECT_FALSE(on_event);
    return Response{.text = "ok", .metadata = {}};
  });
  runner->execute_scheduled_tasks(Context::background());
  ASSERT_TRUE(runner->wait_idle(std::chrono::seconds(5)));
  EXPECT_EQ(pipeline.calls(), 1);
  EXPECT_TRUE(chat->deliveries().empty());
}

}  // namespace
}  // namespace zuvo::agent::testing
