/*
 * Checks a patrol that looks through a tracker's tasks, ends those that have run for too long and
 * reports counts, rates and health. Tests make tasks of a chosen age by moving a fake clock, call
 * check() and compare its report with the tracker and with the callbacks' records. Stalled tasks
 * are handed over in one list per check, and the callback for unanswered messages is called when
 * the check finds nothing running. The last tests cover the patrol's own scheduled task and the
 * wording of the notices.
 */
#include "core/tasks/task_patrol.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "support/fake_clock.h"
#include "support/secret_pieces.h"
#include "support/test_env.h"

namespace zuvo::core {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// Records what the patrol's callbacks receive. check() calls them on the calling thread, so plain
// members without a lock are enough.
class TaskPatrolTest : public ::testing::Test {
 protected:
  TaskPatrolTest() {
    // Stores whole lists: the outer size counts the calls, an inner size the tasks handed over in
    // one call.
    patrol_.set_on_stalled_tasks([this](const std::vector<StalledTaskInfo>& list) { stalled_calls_.push_back(list); });
    patrol_.set_on_check_unanswered([this](const Context& ctx) {
      EXPECT_FALSE(ctx.done());
      ++unanswered_calls_;
      return false;
    });
  }
  // A running task created `age` before the current time (the clock is put back where it was).
  std::string running_task(Duration age, const std::string& title = "") {
    // The creation time comes from the clock, so the clock goes back by the age for the creation
    // and then returns. Several tasks of different ages can be set up this way without ageing one
    // another.
    const Time now = clock_.now();
    clock_.set(now - age);
    std::string id = tracker_.create_task("webui", "c-zuvo-default", "user asks " + title, 10);
    clock_.set(now);
    if (!title.empty()) tracker_.set_title(id, title, "");
    return id;
  }
  std::string finished_task(bool completed, Duration took) {
    std::string id = tracker_.create_task("webui", "c-zuvo-default", "done", 10);
    // Moves the clock between creation and end, which becomes the task's duration. The clock stays
    // advanced afterwards, so tasks already running get older by the same time.
    clock_.advance(took);
    if (completed) {
      tracker_.complete_task(id, "ok");
    } else {
      tracker_.fail_task(id, "bad");
    }
    return id;
  }

  FakeClock clock_;
  TaskTracker tracker_{200, zuvo::testing::test_env(clock_, discard_logger())};
  TaskPatrol patrol_{&tracker_, clock_, discard_logger()};
  std::vector<std::vector<StalledTaskInfo>> stalled_calls_;
  int unanswered_calls_ = 0;
};

// A running task stalls when it is older than 10 minutes; exactly 10 minutes is still allowed,
// while 400 ms more is too much even though the text then reads "10m0s".
TEST_F(TaskPatrolTest, StalledRuleWithTheFakeClock) {
  struct Case {
    const char* name;
    Duration age;
    bool stalled;
    const char* running_text;  // whole seconds
  };
  const Case cases[] = {
      {"9m59s", minutes(9) + seconds(59), false, ""},
      {"exactly 10m", minutes(10), false, ""},
      {"10m1s", minutes(10) + seconds(1), true, "10m1s"},
      {"a fraction over 10m", minutes(10) + std::chrono::milliseconds(400), true, "10m0s"},
      {"an hour and 3.9 s", minutes(60) + std::chrono::milliseconds(3900), true, "1h0m3s"},
  };
  for (const Case& c : cases) {
    FakeClock clock;
    TaskTracker tracker(200, zuvo::testing::test_env(clock, discard_logger()));
    TaskPatrol patrol(&tracker, clock, discard_logger());
    std::vector<std::vector<StalledTaskInfo>> calls;
    patrol.set_on_stalled_tasks([&](const std::vector<StalledTaskInfo>& l) { calls.push_back(l); });

    const Time now = clock.now();
    // The task is created, given its round and its steps at the old time, and the clock returns to
    // now just before the check.
    clock.set(now - c.age);
    const std::string id = tracker.create_task("webui", "c-x", "do it", 10);
    tracker.set_round(id, 3);
    tracker.add_step(id, "shell_exec", "call1", "{}");
    tracker.add_step(id, "read_file", "call2", "{}");
    clock.set(now);

    const PatrolReport r = patrol.check(Context::background());
    // Counted before the patrol ends anything, so a task failed by this very check still appears
    // as running.
    EXPECT_EQ(r.running_tasks, 1) << c.name;
    EXPECT_EQ(r.stalled_tasks, c.stalled ? 1 : 0) << c.name;
    auto task = tracker.get_task(id);
    ASSERT_TRUE(task);
    if (c.stalled) {
      // One stalled task is enough for the critical state.
      EXPECT_EQ(to_text(r.health_status), "critical") << c.name;
      EXPECT_EQ(task->status.text(), "failed") << c.name;
      // The text drops fractions without rounding: 60 minutes and 3900 ms become "1h0m3s". Round 3
      // and the two added steps fill in the rest.
      EXPECT_EQ(task->error, fmt::format("任务执行超时(已运行{}, 3轮/2步), 被巡逻系统自动终止", c.running_text)) << c.name;
      ASSERT_EQ(calls.size(), 1u) << c.name;
      ASSERT_EQ(calls[0].size(), 1u);
      EXPECT_EQ(calls[0][0].id, id);
      // The list names the default chat, although the task was created with "c-x".
      EXPECT_EQ(calls[0][0].chat_id, "c-zuvo-default");
      EXPECT_EQ(calls[0][0].round, 3);
      EXPECT_EQ(calls[0][0].max_rounds, 10);
      EXPECT_EQ(calls[0][0].step_count, 2);
      // The list keeps the exact age, fraction included; just the text is cut to whole seconds.
      EXPECT_EQ(calls[0][0].running_for, c.age);
    } else {
      EXPECT_EQ(to_text(r.health_status), "healthy") << c.name;
      EXPECT_EQ(task->status.text(), "running") << c.name;
      // Without a stalled task the callback isn't called at all, not even with an empty list.
      EXPECT_TRUE(calls.empty()) << c.name;
    }
  }
}

TEST_F(TaskPatrolTest, SeveralStalledTasksInOneCallNewestFirst) {
  const std::string oldest = running_task(minutes(30), "A");
  const std::string middle = running_task(minutes(20), "B");
  const std::string newest = running_task(minutes(11), "C");
  running_task(minutes(1), "fresh");
  const PatrolReport r = patrol_.check(Context::background());
  // The fresh task and the three stalled ones: all four were running when the check began.
  EXPECT_EQ(r.running_tasks, 4);
  EXPECT_EQ(r.stalled_tasks, 3);
  ASSERT_EQ(stalled_calls_.size(), 1u);
  std::vector<std::string> ids;
  for (const auto& s : stalled_calls_[0]) ids.push_back(s.id);
  // Newest first, the reverse of the order in which they were created.
  EXPECT_EQ(ids, (std::vector<std::string>{newest, middle, oldest}));
  ASSERT_EQ(r.auto_failed.size(), 3u);
  EXPECT_EQ(unanswered_calls_, 0);
}

// The rate divides by all tasks, running ones included: 2 completed, 3 failed and 1 running give 2
// / 6. More failures than completions mean degraded at six tasks, but not yet at five, where even
// five failures count as healthy. No tasks give a rate of 0 rather than a division by zero.
TEST_F(TaskPatrolTest, HealthAndRatesTable) {
  struct Case {
    const char* name;
    int completed, failed, running;
    const char* health;
    double rate;
  };
  const Case cases[] = {
      {"more failures than completions among six", 2, 3, 1, "degraded", 2.0 / 6 * 100},
      {"five tasks all failed", 0, 5, 0, "healthy", 0},
      {"no tasks", 0, 0, 0, "healthy", 0},
      {"mostly completed", 4, 2, 0, "healthy", 4.0 / 6 * 100},
  };
  for (const Case& c : cases) {
    FakeClock clock;
    TaskTracker tracker(200, zuvo::testing::test_env(clock, discard_logger()));
    TaskPatrol patrol(&tracker, clock, discard_logger());
    int unanswered = 0;
    patrol.set_on_check_unanswered([&](const Context&) { return ++unanswered > 0; });
    // Created and ended at the same clock time, so each duration is 0 and the average checked
    // below stays 0.
    for (int i = 0; i < c.completed; ++i) tracker.complete_task(tracker.create_task("webui", "c", "m", 5), "ok");
    for (int i = 0; i < c.failed; ++i) tracker.fail_task(tracker.create_task("webui", "c", "m", 5), "bad");
    for (int i = 0; i < c.running; ++i) tracker.create_task("webui", "c", "m", 5);
    // One minute is well under the limit, so the running task isn't ended and can't turn the
    // health critical.
    clock.advance(minutes(1));
    const PatrolReport r = patrol.check(Context::background());
    EXPECT_EQ(r.total_tasks, c.completed + c.failed + c.running) << c.name;
    EXPECT_EQ(to_text(r.health_status), c.health) << c.name;
    EXPECT_DOUBLE_EQ(r.completion_rate, c.rate) << c.name;
    EXPECT_EQ(r.avg_duration_ms, 0) << c.name;  // every duration is 0 here
    // The check for unanswered messages waits while a task runs, as in the first case.
    EXPECT_EQ(unanswered, c.running == 0 ? 1 : 0) << c.name;
  }
}

// Just completed tasks with a duration above 0 enter the average. The 9 s of the failed task stay
// out, and the completed task with 0 ms still counts as completed.
TEST_F(TaskPatrolTest, AverageDurationSkipsZeroDurations) {
  finished_task(true, seconds(0));  // completed, no duration: not in the average
  finished_task(true, seconds(2));
  finished_task(true, std::chrono::milliseconds(3001));
  finished_task(false, seconds(9));
  const PatrolReport r = patrol_.check(Context::background());
  EXPECT_EQ(r.completed_tasks, 3);
  EXPECT_EQ(r.failed_tasks, 1);
  EXPECT_EQ(r.avg_duration_ms, 2500);  // (2000 + 3001) / 2, rounded down
}

// The decision about unanswered messages rests on the tasks running at the start of a check. The
// first check finds one and ends it, so the callback has to wait for the second.
TEST_F(TaskPatrolTest, StoppingTheOnlyRunningTaskDefersTheUnansweredCheck) {
  running_task(minutes(15), "stuck");
  PatrolReport r = patrol_.check(Context::background());
  EXPECT_EQ(r.running_tasks, 1);
  EXPECT_EQ(r.failed_tasks, 0);  // failed by this check, not before it
  EXPECT_EQ(unanswered_calls_, 0);
  r = patrol_.check(Context::background());
  EXPECT_EQ(r.running_tasks, 0);
  EXPECT_EQ(r.failed_tasks, 1);
  EXPECT_EQ(unanswered_calls_, 1);
  ASSERT_TRUE(patrol_.last_report());
  // The stored report is that of the latest check, in which the ended task counts as failed.
  EXPECT_EQ(patrol_.last_report()->failed_tasks, 1);
  // Calling check() directly doesn't start the patrol.
  EXPECT_FALSE(patrol_.is_running());
}

TEST_F(TaskPatrolTest, ReportJsonForm) {
  running_task(minutes(12), "T");
  const PatrolReport r = patrol_.check(Context::background());
  Json j = r;
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // The keys are expected in the order of writing, which isn't alphabetical, so Json has to keep
  // insertion order for this to hold.
  EXPECT_EQ(keys, (std::vector<std::string>{"checked_at", "total_tasks", "running_tasks", "completed_tasks",
                                            "failed_tasks", "stalled_tasks", "completion_rate", "avg_duration_ms",
                                            "health_status", "auto_failed"}));
  // Durations are written as whole nanoseconds: 12 minutes are 720,000,000,000, too large for 32
  // bits, hence the int64_t factor.
  EXPECT_EQ(j["auto_failed"][0]["running_for"], int64_t{12} * 60 * 1'000'000'000);
  EXPECT_EQ(j["auto_failed"][0]["chat_id"], "c-zuvo-default");

  const PatrolReport quiet = patrol_.check(Context::background());
  Json q = quiet;
  // The first check ended the sole running task, so this one ends none and leaves the key out
  // instead of writing an empty list.
  EXPECT_FALSE(q.contains("auto_failed"));
}

TEST_F(TaskPatrolTest, EnsurePatrolScheduled) {
  patrol_.ensure_patrol_scheduled();
  auto task = tracker_.get_scheduled_task(kPatrolTaskId);
  ASSERT_TRUE(task);
  // The patrol's task is active at once, without waiting in trial for an owner's approval.
  EXPECT_EQ(task->status.text(), "active");
  EXPECT_EQ(task->name, "🛡️ 任务巡逻 (Task Patrol)");
  EXPECT_EQ(task->description, "定期巡检所有任务的健康状态和完成度，检测停滞任务，统计完成率");
  EXPECT_EQ(task->prompt, "[内部巡逻] 检查任务完成度和健康状态");
  EXPECT_EQ(task->schedule, "every 10m");

  ASSERT_TRUE(tracker_.pause_scheduled_task(kPatrolTaskId));
  patrol_.ensure_patrol_scheduled();
  // Ensuring also undoes a pause, so pausing this task lasts no longer than until the next call.
  EXPECT_EQ(tracker_.get_scheduled_task(kPatrolTaskId)->status.text(), "active");
  patrol_.ensure_patrol_scheduled();
  // Three calls and still one task: the fixed id lets later calls find the existing one.
  EXPECT_EQ(tracker_.scheduled_tasks().size(), 1u);

  TaskPatrol none(nullptr, clock_, discard_logger());
  none.ensure_patrol_scheduled();  // no tracker: nothing to do
  EXPECT_EQ(none.check(Context::background()).total_tasks, 0);
  // The patrol's own default interval, a separate value from the "every 10m" of the scheduled
  // task.
  EXPECT_EQ(none.patrol_interval(), seconds(60));
}

TEST(PatrolNoticeTest, StalledAndUnansweredNoticeTexts) {
  // The title is empty, so the notices fall back to the user's message of 70 bytes, which is long
  // enough to be cut in both forms.
  StalledTaskInfo a{"t1", "", std::string(70, 'u'), "c-zuvo-default", minutes(12) + seconds(5) + std::chrono::milliseconds(900),
                    4, 10, 7};
  EXPECT_EQ(stalled_tasks_notice({}), "");
  // A single task gets the detailed form: the message cut to 60 bytes, the time without its 900
  // ms, and both rounds and steps.
  EXPECT_EQ(stalled_tasks_notice({a}),
            "⚠️ **任务超时自动终止**\n\n任务「" + std::string(60, 'u') +
                "...」已运行 12m5s 未完成，已被巡逻系统自动终止。\n（执行了 4 轮，7 个步骤）\n\n如需继续，请重新描述您的需求。");
  StalledTaskInfo b{"t2", "Short title", "msg", "c-zuvo-default", minutes(61) + seconds(3), 2, 10, 1};
  // Several tasks get a numbered list in the order given, with a cut at 40 bytes and no steps. The
  // title of b is shown instead of its message.
  EXPECT_EQ(stalled_tasks_notice({b, a}),
            "⚠️ **2 个任务超时自动终止**\n\n"
            "1. 「Short title」（运行 1h1m3s，2 轮）\n"
            "2. 「" + std::string(40, 'u') + "...」（运行 12m5s，4 轮）\n"
            "\n如需继续，请重新描述您的需求。");
  // 4 minutes and 2500 ms read "4m2s", and 40 of the message's 45 bytes are quoted.
  EXPECT_EQ(unanswered_message_notice("Ann", minutes(4) + std::chrono::milliseconds(2500), std::string(45, 'q'), {}),
            "⚠️ 检测到「Ann」的消息未收到回复（4m2s前发送）\n\n> " + std::string(40, 'q') +
                "...\n\n请切换到该联系人重新发送消息，或在此输入回复。");
  // A held secret across the cut is named before it: no piece of it is shown or recorded.
  const std::string key = "sk-pat-Jr36.Vn72-Oc19.Ek58-Sf04M";
  const SecretsSource secrets = zuvo::testing::holding_secret("llm.api_key", key);
  // The 30 'q's leave room for 10 more bytes, and "[secret:ll" fills them: the cut falls inside
  // the replacement name. Cutting first would leave the key's first 10 bytes, which no longer
  // match the held secret and would be shown.
  EXPECT_EQ(unanswered_message_notice("Ann", minutes(4), std::string(30, 'q') + key, secrets),
            "⚠️ 检测到「Ann」的消息未收到回复（4m0s前发送）\n\n> " + std::string(30, 'q') +
                "[secret:ll...\n\n请切换到该联系人重新发送消息，或在此输入回复。");
}

}  // namespace
}  // namespace zuvo::core
