#include "agent/jobs/task_callbacks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "agent/jobs/background_fixture.h"
#include "agent/pending_messages.h"
#include "base/text.h"
#include "core/contacts/contact_manager.h"
#include "core/tasks/run_messages.h"
#include "core/tasks/task_coordinator.h"
#include "support/test_env.h"

namespace zuvo::agent::testing {
namespace {

using std::chrono::minutes;

class TaskCallbacksTest : public BackgroundTest {
 protected:
  Result<std::string> trial(const Context& ctx = Context::background()) {
    return execute_prompt_for_coordinator(agent(), ctx, "zuvo-sched-ab12", "check prices", "c-abc", "abc");
  }
  static core::StalledTaskInfo stalled(std::string title, std::string message, Duration running, int64_t round,
                                       int64_t steps) {
    core::StalledTaskInfo t;
    t.title = std::move(title);
    t.user_message = std::move(message);
    t.running_for = running;
    t.round = round;
    t.step_count = steps;
    return t;
  }
};

TEST_F(TaskCallbacksTest, TrialRunAnswerComesFromReplyStreamOrFixedText) {
  struct Case {
    std::string reply;
    std::vector<std::string> pieces;
    std::string want;
  };
  const Case cases[] = {
      {"prices are up", {}, "prices are up"},
      {"", {"prices ", "are down"}, "prices are down"},
      {"", {}, "执行完成"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    pipeline.set([&](const Context&, const Message&, const StreamCallback& on_event) -> Result<Response> {
      on_event("thinking", "…");
      for (const auto& p : c.pieces) on_event("chat_stream", p);
      return Response{.text = c.reply, .metadata = {}};
    });
    auto answer = trial();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, c.want);
  }
  const Message m = pipeline.seen().front();
  EXPECT_TRUE(m.id.starts_with("trial-run-zuvo-sched-ab12-"));
  EXPECT_EQ(m.source, "scheduled");
  EXPECT_EQ(m.chat_id, "c-abc");
  EXPECT_EQ(m.contact_id, "abc");
  EXPECT_EQ(m.text, "check prices");
  EXPECT_TRUE(m.user_id.empty());
  // Every event of the runs went to the console in the trial's chat.
  EXPECT_EQ(console_events("thinking").size(), 3u);
  EXPECT_EQ(console_events("chat_stream").size(), 2u);
  EXPECT_EQ(console_events("chat_stream").front().chat_id, "c-abc");
  // Each run's turn ended with it, under the run's own id: no page shows a run as running.
  EXPECT_EQ(console_events("chat_stream_end").size(), 3u);
  const auto ids = console->message_ids();
  EXPECT_EQ(ids.back(), pipeline.seen().back().id);
}

// A trial run's prompt is stored under an id of its own, and what the run stored (its prompt and
// its answers, tied to the handling's task) is noted for the run's record, which repeats the answer.
TEST_F(TaskCallbacksTest, ATrialRunNotesWhatItStoredForItsRecord) {
  pipeline.set([&](const Context&, const Message& m, const StreamCallback&) -> Result<Response> {
    // As the handling ties its task to its question and its answer.
    const std::string task = tasks->create_task(m.source, m.chat_id, m.text, 25);
    tasks->link_message(task, m.record_id);
    tasks->link_message(task, "a-run");
    return Response{.text = "prices are up", .metadata = {}};
  });
  const auto ran = std::make_shared<core::RunMessages>();
  ASSERT_TRUE(trial(core::with_run_messages(Context::background(), ran)));
  const std::string prompt_id = pipeline.seen().front().record_id;
  ASSERT_FALSE(prompt_id.empty());
  EXPECT_EQ(ran->ids(), (std::vector<std::string>{prompt_id, "a-run"}));
}

TEST_F(TaskCallbacksTest, TrialRunErrorIsReturnedUnchanged) {
  pipeline.set([](const Context&, const Message&, const StreamCallback&) -> Result<Response> {
    return fail("llm complete (round 2): quota exhausted");
  });
  auto answer = trial();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "llm complete (round 2): quota exhausted");
  // Nothing was shown: there is no turn to end.
  EXPECT_TRUE(console->deliveries().empty());
}

TEST_F(TaskCallbacksTest, CoordinatorTrialNoticeReachesTheOwner) {
  auto coordinator = std::make_shared<core::TaskCoordinator>(*tasks, clock, log.logger());
  components.coordinator = coordinator;
  install_task_callbacks(agent());
  pipeline.set([this](const Context&, const Message&, const StreamCallback&) -> Result<Response> {
    clock.advance(std::chrono::seconds(5));  // a run that takes no time at all looks suspicious
    return Response{.text = "Bitcoin is at 1 coin", .metadata = {}};
  });
  auto id = coordinator->create_with_trial(Context::background(
      ), {.name = "prices", .prompt = "check prices", .schedule = "every 1h"}, "", 0);
  ASSERT_TRUE(id);
  ASSERT_TRUE(coordinator->wait_for_trials(std::chrono::seconds(5)));
  const auto notices = console_events("chat_response");
  ASSERT_EQ(notices.size(), 2u);  // the start and the verdict
  EXPECT_EQ(notices.back().chat_id, "c-zuvo-default");
  EXPECT_NE(notices.back().content.find("Bitcoin is at 1 coin"), std::string::npos) << notices.back().content;
  EXPECT_EQ(pipeline.seen().front().chat_id, "c-zuvo-default");
  coordinator->close();
}

// The trial's notices (its start and its verdict, good, doubtful or failed) stay in the history of
// the chat they were shown in, under the ids they were sent with, so that a page opened later shows
// them as the live one did; a progress line of a trial is shown live only.
TEST_F(TaskCallbacksTest, ATrialsNoticesStayInItsChatsHistory) {
  struct Case {
    std::string name;
    std::function<Result<Response>()> answer;
    std::string verdict;  // how the second notice begins
  };
  const Case cases[] = {
      {"prices", [] { return Result<Response>(Response{.text = "Bitcoin is at 1 coin today", .metadata = {}}); }, "✅ 定时任务 [prices] 试运行成功"},
      {"weather", [] { return Result<Response>(Response{.text = "401", .metadata = {}}); }, "⚠️ 定时任务 [weather] 试运行完成但结果可能有问题"},
      {"news", [] { return Result<Response>(fail("connection refused")); }, "❌ 定时任务 [news] 试运行失败"},
  };
  auto coordinator = std::make_shared<core::TaskCoordinator>(*tasks, clock, log.logger());
  components.coordinator = coordinator;
  install_task_callbacks(agent());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pipeline.set([&](const Context&, const Message&, const StreamCallback&) -> Result<Response> {
      clock.advance(std::chrono::seconds(5));
      return c.answer();
    });
    const std::size_t before = memory->recorded().size();
    ASSERT_TRUE(coordinator->create_with_trial(Context::background(), {.name = c.name, .prompt = "check " + c.name, .schedule = "every 1h"},
                                               "abc123", 0));
    ASSERT_TRUE(coordinator->wait_for_trials(std::chrono::seconds(5)));
    const auto stored = memory->recorded();
    ASSERT_EQ(stored.size(), before + 2);
    EXPECT_TRUE(stored[before].content.starts_with("🔍 定时任务 [" + c.name + "] 开始试运行...")) << stored[before].content;
    EXPECT_TRUE(stored[before + 1].content.starts_with(c.verdict)) << stored[before + 1].content;
    const auto shown = console_events("chat_response");
    const auto ids = console->record_ids();
    for (std::size_t i = before; i < stored.size(); ++i) {
      EXPECT_EQ(stored[i].chat_id, "c-abc123");
      EXPECT_EQ(stored[i].role, "assistant");
      EXPECT_EQ(stored[i].source, "system");
      EXPECT_NE(std::find(ids.begin(), ids.end(), stored[i].id), ids.end()) << "sent under its stored id";
      EXPECT_NE(std::find_if(shown.begin(), shown.end(), [&](const Delivery& d) { return d.content == stored[i].content; }),
                shown.end());
    }
  }
  coordinator->close();
}

// A trial whose model gave no answer failed: the trial's record and run history say so, and the
// owner's notice is the failure's, not a success with an empty result.
TEST_F(TaskCallbacksTest, TrialWithoutAnAnswerFails) {
  auto coordinator = std::make_shared<core::TaskCoordinator>(*tasks, clock, log.logger());
  components.coordinator = coordinator;
  install_task_callbacks(agent());
  pipeline.set([](const Context&, const Message&, const StreamCallback&) -> Result<Response> {
    return Response{.text = "⚠️ 模型没有给出回答（回复为空）。请稍后再试，或换一种方式提问。",
                    .metadata = {{"no_answer", "true"}}};
  });
  auto id = coordinator->create_with_trial(Context::background(),
                                           {.name = "prices", .prompt = "check prices", .schedule = "every 1h"}, "", 0);
  ASSERT_TRUE(id);
  ASSERT_TRUE(coordinator->wait_for_trials(std::chrono::seconds(5)));
  const core::ScheduledTask task = tasks->get_scheduled_task(*id).value();
  ASSERT_EQ(task.run_history.size(), 1u);
  EXPECT_EQ(task.run_history.front().status.text(), "failed");
  EXPECT_EQ(task.last_run_status.text(), "failed");
  bool recorded = false;
  for (const auto& t : tasks->tasks()) {
    if (t.user_message != "试运行: prices") continue;
    recorded = true;
    EXPECT_EQ(tasks->get_task(t.id)->status.text(), "failed");
  }
  EXPECT_TRUE(recorded);
  const auto notices = console_events("chat_response");
  ASSERT_EQ(notices.size(), 2u);  // the start and the failure
  EXPECT_TRUE(notices.back().content.starts_with("❌ 定时任务 [prices] 试运行失败:\nthe model gave no answer"))
      << notices.back().content;
  coordinator->close();
}

// A failed trial's notice quotes the service's error: the owner sees it with its secrets hidden.
TEST_F(TaskCallbacksTest, AFailedTrialsNoticeHidesTheSecretsItQuotes) {
  services.hide_secrets = [](std::string_view text) { return replace_all(text, "Trial-s3cret-key", "***REDACTED***"); };
  auto coordinator = std::make_shared<core::TaskCoordinator>(*tasks, clock, log.logger());
  components.coordinator = coordinator;
  install_task_callbacks(agent());
  pipeline.set([](const Context&, const Message&, const StreamCallback&) -> Result<Response> {
    return fail("api error (status 400): key Trial-s3cret-key refused");
  });
  ASSERT_TRUE(coordinator->create_with_trial(Context::background(),
                                             {.name = "prices", .prompt = "check prices", .schedule = "every 1h"}, "", 0));
  ASSERT_TRUE(coordinator->wait_for_trials(std::chrono::seconds(5)));
  const auto notices = console_events("chat_response");
  ASSERT_EQ(notices.size(), 2u);  // the start and the failure
  EXPECT_NE(notices.back().content.find("key ***REDACTED*** refused"), std::string::npos) << notices.back().content;
  for (const auto& d : console->deliveries()) EXPECT_EQ(d.content.find("Trial-s3cret-key"), std::string::npos) << d.content;
  coordinator->close();
}

TEST_F(TaskCallbacksTest, StalledTasksNoticeForOneAndForMany) {
  on_stalled_tasks(agent(), {});
  EXPECT_TRUE(console->deliveries().empty());

  const std::string seventy(70, 'm');
  on_stalled_tasks(agent(), {stalled("", seventy, minutes(12) + std::chrono::milliseconds(5300), 7, 9)});
  const std::string one = "⚠️ **任务超时自动终止**\n\n任务「" + std::string(60, 'm') +
                          "...」已运行 12m5s 未完成，已被巡逻系统自动终止。\n（执行了 7 轮，9 个步骤）\n\n"
                          "如需继续，请重新描述您的需求。";
  on_stalled_tasks(agent(), {stalled("Build site", "", minutes(11), 3, 1), stalled("", "fix bug", minutes(15), 4, 2),
                             stalled(std::string(50, 't'), "", minutes(20), 5, 3)});
  const std::string many = "⚠️ **3 个任务超时自动终止**\n\n1. 「Build site」（运行 11m0s，3 轮）\n"
                           "2. 「fix bug」（运行 15m0s，4 轮）\n3. 「" + std::string(40, 't') +
                           "...」（运行 20m0s，5 轮）\n\n如需继续，请重新描述您的需求。";
  EXPECT_EQ(console_events("chat_response"),
            (std::vector<Delivery>{{"*", "chat_response", one}, {"*", "chat_response", many}}));
  const auto recorded = memory->recorded();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[1].chat_id, "c-zuvo-default");
  EXPECT_EQ(recorded[1].role, "assistant");
  EXPECT_EQ(recorded[1].content, many);
  EXPECT_TRUE(log.has({"stalled task notification sent", "count=3"}));
}

// The stalled-task notice names each task by its title or question and is stored in the default
// chat: it carries the tasks' questions on, in their own chats, so that a delete of one of them or a
// clear of its chat takes the notice. Pages get it under its stored id, so that the delete takes it
// from their screens too. A task without a stored question adds nothing; once the owner deleted a
// question it quotes, the notice is neither stored nor sent; one that cannot be stored is sent
// under no id.
TEST_F(TaskCallbacksTest, AStalledTasksNoticeCarriesTheQuestionsItNames) {
  components.pending = std::make_shared<PendingMessages>(dir.path() / "pending", zuvo::testing::test_env(clock, log.logger()));
  const std::string boiler = tasks->create_task("webui", "c-work", "fix the boiler", 25);
  tasks->link_message(boiler, "q-boiler");
  const std::string scheduled = tasks->create_task("scheduled", "c-zuvo-default", "check prices", 25);
  const std::string roof = tasks->create_task("webui", "c-zuvo-default", "patch the roof", 25);
  tasks->link_message(roof, "q-roof");
  const auto info = [&](const std::string& id) {
    core::StalledTaskInfo t = stalled("", tasks->get_task(id)->user_message, minutes(11), 3, 1);
    t.id = id;
    return t;
  };
  on_stalled_tasks(agent(), {info(roof), info(scheduled), info(boiler)});
  ASSERT_EQ(memory->recorded().size(), 1u);
  EXPECT_EQ(memory->recorded()[0].chat_id, "c-zuvo-default");
  EXPECT_EQ(memory->recorded()[0].carries_on,
            (std::vector<memory::CarriedMessage>{{"q-roof", "c-zuvo-default"}, {"q-boiler", "c-work"}}));
  ASSERT_EQ(console_events("chat_response").size(), 1u);
  EXPECT_FALSE(memory->recorded()[0].id.empty());
  EXPECT_EQ(console->record_ids(), std::vector<std::string>{memory->recorded()[0].id});

  memory->fail_record = true;
  on_stalled_tasks(agent(), {info(roof)});
  EXPECT_EQ(console->record_ids(), (std::vector<std::string>{memory->recorded()[0].id, ""}));
  memory->fail_record = false;

  const std::string deleted = "q-boiler";
  (void)components.pending->withdraw(std::span(&deleted, 1));
  on_stalled_tasks(agent(), {info(boiler)});
  EXPECT_EQ(memory->recorded().size(), 2u) << "a notice quoting a deleted question was stored";
  EXPECT_EQ(console_events("chat_response").size(), 2u) << "a notice quoting a deleted question was sent";
  EXPECT_TRUE(log.has({"notice not sent: the owner deleted the question it quotes"}));
}

class UnansweredTest : public TaskCallbacksTest {
 protected:
  UnansweredTest() {
    contacts = std::make_shared<core::ContactManager>(dir.path(), zuvo::testing::test_env(clock, log.logger()));
    services.contacts = contacts;
    other = contacts->create_contact({.name = "Lily"}).value().id;
  }
  void owner_wrote(const std::string& contact_id, Duration ago, std::string text = "are you there?") {
    memory::StoredMessage m;
    m.id = "q-" + contact_id;
    m.role = "user";
    m.content = std::move(text);
    m.chat_id = "c-" + contact_id;
    m.created_at = clock.now() - ago;
    memory->preset["c-" + contact_id] = m;
  }
  bool check() { return on_check_unanswered(agent(), Context::background()); }

  std::shared_ptr<core::ContactManager> contacts;
  std::string other;
};

TEST_F(UnansweredTest, OnlyMessagesBetweenThreeAndThirtyMinutesOldAreRemindedOnce) {
  struct Case {
    Duration age;
    bool reminded;
  };
  const Case cases[] = {{minutes(2), false}, {minutes(31), false}, {minutes(10), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.age.count());
    owner_wrote(other, c.age, std::string(50, 'w'));
    memory->recorded_at = clock.now();
    EXPECT_EQ(check(), c.reminded);
  }
  const auto notices = console_events("chat_response");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].content, "⚠️ 检测到「Lily」的消息未收到回复（10m0s前发送）\n\n> " + std::string(40, 'w') +
                                    "...\n\n请切换到该联系人重新发送消息，或在此输入回复。");
  EXPECT_EQ(memory->recorded().back().chat_id, "c-" + other);
  // It quotes the message: it goes with its delete.
  EXPECT_EQ(memory->recorded().back().carries_on, (std::vector<memory::CarriedMessage>{{"q-" + other, "c-" + other}}));
  EXPECT_TRUE(log.has({"patrol detected unanswered user message", "contact=Lily"}));
  EXPECT_FALSE(check());  // the reminder is now the newest message of that chat
}

TEST_F(UnansweredTest, DefaultContactFirstAndNothingWhileATaskRuns) {
  owner_wrote(other, minutes(5));
  owner_wrote("zuvo-default", minutes(5));
  const std::string running = tasks->create_task("webui", "c-x", "busy", 25);
  EXPECT_FALSE(check());
  tasks->complete_task(running, "done");
  EXPECT_TRUE(check());
  EXPECT_EQ(memory->recorded().back().chat_id, "c-zuvo-default");
}

}  // namespace
}  // namespace zuvo::agent::testing
