/*
 * Checks how finished runs of scheduled tasks are judged and what the coordinator then does with
 * the task, from first trial to automatic pause. The pure functions are tested with tables of
 * inputs. The other tests go through a tracker, which holds the tasks and run records, and a
 * coordinator, which changes them and sends notices. Trials run on worker threads, so a test sets
 * its execute callback first, creates the task, waits for the trials and then reads tracker and
 * notices. Whatever the callbacks write is guarded by a mutex or read after that wait.
 */
#include "core/tasks/task_coordinator.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <span>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "core/tasks/run_messages.h"
#include "support/fake_clock.h"
#include "support/test_env.h"

namespace zuvo::core {
namespace {

using std::chrono::milliseconds;

// Holds copies of the notify callback's arguments, because the callback gets them by reference and
// the test compares them after the call has returned.
struct CoordNotice {
  std::string chat_id;
  std::string event_type;
  std::string content;
};

// The constructor body runs once all members are built, so the callback it registers may use mu_
// and notices_ although they are declared after coord_. An empty origin ends up as chat
// "c-zuvo-default", any other origin X in these tests as "c-X".
class TaskCoordinatorTest : public ::testing::Test {
 protected:
  TaskCoordinatorTest() {
    coord_.set_on_notify_user([this](const Context&, const std::string& chat, const std::string& type,
                                     const std::string& content) {
      // Trial notices arrive from worker threads while the test thread may be reading, so both
      // sides take mu_.
      std::lock_guard lock(mu_);
      notices_.push_back({chat, type, content});
    });
  }
  // Returns a copy taken under the lock, so the caller can go through it without holding mu_. It
  // must not be called by a thread that already holds mu_, since std::mutex can't be locked twice.
  std::vector<CoordNotice> notices() {
    std::lock_guard lock(mu_);
    return notices_;
  }
  // An active scheduled task made directly through the tracker.
  std::string active_task(const std::string& name, const std::string& prompt, const std::string& origin = "") {
    // A new task starts in trial, hence the approval. Going past the coordinator means no
    // duplicate check, no trial run and no start notice, so the notices a test counts later come
    // from the reviews alone.
    std::string id = tracker_.create_scheduled_task({.name = name, .prompt = prompt, .schedule = "every 1h"}, origin);
    EXPECT_TRUE(tracker_.approve_scheduled_task(id));
    return id;
  }
  // The assertion returns from this helper and not from the calling test: after a timeout the test
  // is marked failed but its next lines still run.
  void wait_trials() { ASSERT_TRUE(coord_.wait_for_trials(std::chrono::seconds(10))); }

  // Tracker and coordinator are both built with this clock, so it is declared before them and
  // destroyed after them.
  FakeClock clock_;
  TaskTracker tracker_{200, zuvo::testing::test_env(clock_, discard_logger())};
  // The 3 is the number of failures in a row that pauses a task; the counts and notice texts
  // expected below depend on it.
  TaskCoordinator coord_{tracker_, clock_, discard_logger(), 3};
  std::mutex mu_;
  std::vector<CoordNotice> notices_;
};

// Review of a single run from its text, status and duration alone, with no tracker involved.
// Issues are compared as a list, so their order counts too: for "OK" in 500 ms the short text
// comes before the short time.
TEST(TaskReviewTest, ReviewResultTable) {
  struct Case {
    const char* name;
    std::string result;
    RunStatus status;
    int64_t duration_ms;
    const char* quality;
    std::vector<std::string> issues;
  };
  // A short duration is no issue by itself: 60 bytes after 10 ms are still good, while "OK" after
  // 500 ms gets both issues. The error signals are plain substrings, so 14290 matches because it
  // contains 429. A failed run lists just its failure, although its text is short as well.
  const Case cases[] = {
      {"OK within half a second", "OK", RunStatus::kCompleted, 500, "degraded", {"结果内容过短", "执行时间异常短"}},
      {"40 bytes after 2 s naming HTTP 401", "The server said 401 and nothing else, sad", RunStatus::kCompleted, 2000,
       "degraded", {"结果包含错误信息"}},
      {"a good answer", std::string(800, 'a'), RunStatus::kCompleted, 3000, "good", {}},
      {"white space is trimmed first", "   short   \n", RunStatus::kCompleted, 5000, "degraded", {"结果内容过短"}},
      {"fast but long enough", std::string(60, 'b'), RunStatus::kCompleted, 10, "good", {}},
      {"a failed run", "执行失败: boom", RunStatus::kFailed, 5000, "failed", {"执行失败"}},
      {"any 429 in a number counts", "Processed 14290 rows without trouble today", RunStatus::kCompleted, 5000, "degraded",
       {"结果包含错误信息"}},
      {"signals match in any case", "Request was UNAUTHORIZED by the upstream service", RunStatus::kCompleted, 5000, "degraded",
       {"结果包含错误信息"}},
  };
  for (const Case& c : cases) {
    const TaskResultReview r = review_result(c.result, c.status, c.duration_ms);
    EXPECT_EQ(to_text(r.quality), c.quality) << c.name;
    EXPECT_EQ(r.issues, c.issues) << c.name;
    // One run can't show a streak, so this function leaves the pause unset even for a failed run;
    // post_execution_review sets it from the stored count.
    EXPECT_FALSE(r.should_pause) << c.name;
  }
}

// The signals are tried in a fixed order and the first match decides: "HTTP 429 after Timeout"
// holds two of them and is reported as a rate limit. Moving the timeout check ahead would change
// the advice the user gets.
TEST(TaskReviewTest, DiagnoseFailureTable) {
  struct Case {
    const char* name;
    std::string text;
    std::string reason;
    const char* suggestion;
  };
  // 300 bytes with no signal word in them, so the text itself becomes the reason, cut to its first
  // 200 bytes plus "...". The short "boom" comes back whole.
  const std::string long_text(300, 'z');
  const Case cases[] = {
      {"rate limit wins over a timeout", "执行失败: HTTP 429 after Timeout", "API 调用频率超限",
       "建议增大任务间隔（如从 every 5m 改为 every 30m）或减少并发任务数"},
      {"usage limit", "usage limit reached", "API 调用频率超限",
       "建议增大任务间隔（如从 every 5m 改为 every 30m）或减少并发任务数"},
      {"bad key", "invalid API Key provided", "API 密钥无效或已过期", "请检查配置中的 API 密钥是否正确"},
      {"timeout in any case", "context TimeOut while waiting", "执行超时",
       "任务过于复杂，建议拆分为更小的步骤或简化 prompt"},
      {"Chinese timeout", "请求超时", "执行超时", "任务过于复杂，建议拆分为更小的步骤或简化 prompt"},
      {"network", "Connection reset by peer", "网络连接失败", "请检查网络连接是否正常"},
      {"nothing matches, long", long_text, std::string(200, 'z') + "...",
       "请检查任务描述是否清晰，或查看日志了解详情"},
      {"nothing matches, short", "boom", "boom", "请检查任务描述是否清晰，或查看日志了解详情"},
  };
  for (const Case& c : cases) {
    const FailureDiagnosis d = diagnose_failure(c.text);
    EXPECT_EQ(d.reason, c.reason) << c.name;
    EXPECT_EQ(d.suggestion, c.suggestion) << c.name;
  }
}

// A prompt is refused when it equals, after trimming, that of a task in trial, active or paused. A
// stopped task doesn't block it, and letter case makes a difference.
TEST_F(TaskCoordinatorTest, DuplicateCheckTable) {
  struct Case {
    const char* name;
    ScheduledStatus existing_state;  // the state the equal task is put in
    std::string new_prompt;
    bool refused;
  };
  const Case cases[] = {
      {"equal to a trial task", ScheduledStatus::kTrial, "check the news", true},
      {"equal to an active task", ScheduledStatus::kActive, "check the news", true},
      {"equal after trimming, paused task", ScheduledStatus::kPaused, "  check the news\n", true},
      {"equal to a stopped task", ScheduledStatus::kStopped, "check the news", false},
      {"differs in letter case", ScheduledStatus::kPaused, "Check the news", false},
  };
  // Each case gets its own tracker and coordinator, so the sizes 1 and 2 checked below count just
  // this case's tasks.
  for (const Case& c : cases) {
    FakeClock clock;
    TaskTracker tracker(200, zuvo::testing::test_env(clock, discard_logger()));
    TaskCoordinator coord(tracker, clock, discard_logger(), 3);
    // The stored prompt has spaces around it as well, so a match with the bare "check the news"
    // shows that the existing side is compared trimmed too.
    const std::string id = tracker.create_scheduled_task(
        {.name = "News", .prompt = " check the news ", .schedule = "every 1h"}, "");
    // The states are reached by real transitions: a paused or stopped task is approved first and
    // then moved on, and the trial case needs no step at all.
    if (c.existing_state != ScheduledStatus::kTrial) {
      ASSERT_TRUE(tracker.approve_scheduled_task(id));
    }
    if (c.existing_state == ScheduledStatus::kPaused) {
      ASSERT_TRUE(tracker.pause_scheduled_task(id));
    }
    if (c.existing_state == ScheduledStatus::kStopped) {
      ASSERT_TRUE(tracker.stop_scheduled_task(id));
    }

    auto r = coord.create_with_trial(Context::background(
        ), {.name = "News 2", .prompt = c.new_prompt, .schedule = "every 1h"}, "", 0);
    if (c.refused) {
      ASSERT_FALSE(r) << c.name;
      // The message names the existing task "News" and its state, though the new one is called
      // "News 2": the names play no part in the comparison.
      EXPECT_EQ(r.error().text(),
                fmt::format("已存在相同内容的任务: [News] (ID: {}, 状态: {})", id, to_text(c.existing_state)))
          << c.name;
      // A refusal comes before anything is created, so the tracker still holds the one task.
      EXPECT_EQ(tracker.scheduled_tasks().size(), 1u) << c.name;
      EXPECT_TRUE(coord.check_duplicate(c.new_prompt)) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      // No execute callback is set here, so nothing runs and the accepted task stays in trial. The
      // size of 2 also shows that a stopped task remains in the tracker's list.
      EXPECT_EQ(tracker.get_scheduled_task(*r)->status, ScheduledStatus::kTrial) << c.name;
      EXPECT_EQ(tracker.scheduled_tasks().size(), 2u) << c.name;
    }
    ASSERT_TRUE(coord.wait_for_trials(std::chrono::seconds(10)));
  }
}

// Feeds runs one after another to the same task and checks the stored count after each. Completed
// runs set it back to 0 even when their quality is degraded: failed, failed, "OK", failed gives 1,
// 2, 0, 1 and so never reaches 3.
TEST_F(TaskCoordinatorTest, ConsecutiveFailuresPauseTable) {
  struct Run {
    RunStatus status;
    const char* result;
    // The count stored after this run, with the run itself included.
    int64_t want_count;
    bool want_paused;
  };
  struct Case {
    const char* name;
    std::vector<Run> runs;
  };
  const Case cases[] = {
      {"a degraded run resets the count",
       {{RunStatus::kFailed, "执行失败: a", 1, false},
        {RunStatus::kFailed, "执行失败: b", 2, false},
        {RunStatus::kCompleted, "OK", 0, false},
        {RunStatus::kFailed, "执行失败: c", 1, false}}},
      {"three failures in a row pause",
       {{RunStatus::kFailed, "执行失败: x", 1, false}, {RunStatus::kFailed, "执行失败: y", 2, false}, {RunStatus::kFailed, "执行失败: timeout", 3, true}}},
      {"a good run in between",
       {{RunStatus::kFailed, "执行失败: x", 1, false},
        {RunStatus::kCompleted, "A perfectly fine and long enough answer to the prompt.", 0, false},
        {RunStatus::kFailed, "执行失败: y", 1, false},
        {RunStatus::kFailed, "执行失败: z", 2, false}}},
  };
  for (const Case& c : cases) {
    // A new task per case starts again from a count of 0, so no case inherits failures from the
    // one before.
    const std::string id = active_task("Daily", std::string("prompt for ") + c.name);
    for (const Run& run : c.runs) {
      // With 5000 ms the duration raises no issue, so "OK" is degraded for its length alone.
      const TaskResultReview review = coord_.post_execution_review(Context::background(), id, run.result, run.status, 5000);
      auto task = tracker_.get_scheduled_task(id);
      ASSERT_TRUE(task);
      EXPECT_EQ(task->consec_fails, run.want_count) << c.name << " after " << run.result;
      EXPECT_EQ(review.should_pause, run.want_paused) << c.name << " after " << run.result;
      EXPECT_EQ(task->status, run.want_paused ? ScheduledStatus::kPaused : ScheduledStatus::kActive) << c.name;
      // The stored error follows the count: the newest failure text replaces the older one, and a
      // completed run clears it together with the count.
      EXPECT_EQ(task->last_fail_error, run.want_count > 0 ? run.result : "") << c.name;
    }
  }
}

// Three failures give one notice, since the first two are just counted. The notice takes its
// reason and advice from the diagnosis of the last error, where "connection refused" falls under
// the network case.
TEST_F(TaskCoordinatorTest, AutoPauseNoticeAndPauseAgainAfterResume) {
  const std::string id = active_task("Backup", "run the backup", "abc123");
  const std::string err = "执行失败: dial tcp: connection refused";
  for (int i = 0; i < 3; ++i) coord_.post_execution_review(Context::background(), id, err, RunStatus::kFailed, 100);
  auto got = notices();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].chat_id, "c-abc123");
  EXPECT_EQ(got[0].event_type, "chat_response");
  EXPECT_EQ(got[0].content,
            "⚠️ 定时任务 [Backup] 连续失败 3 次，已自动暂停。\n原因: 网络连接失败\n建议: 请检查网络连接是否正常\n\n"
            "请在任务中心检查并修复后恢复任务。");

  // Resuming keeps the count: the next failure pauses again at once.
  ASSERT_TRUE(tracker_.resume_scheduled_task(id));
  const TaskResultReview r = coord_.post_execution_review(Context::background(), id, err, RunStatus::kFailed, 100);
  EXPECT_TRUE(r.should_pause);
  // 3 + 1 = 4, so the pause applies at or above the limit. A test for exactly 3 would let a
  // resumed task go on failing without ever being paused again.
  EXPECT_EQ(tracker_.get_scheduled_task(id)->consec_fails, 4);
  EXPECT_EQ(tracker_.get_scheduled_task(id)->status, ScheduledStatus::kPaused);
  EXPECT_EQ(notices().size(), 2u);
}

// A task made from a chat platform's chat keeps it: the trial's notices and answer, and the
// review's pause notice, go there as well as to the console; a task without one tells the console
// alone, as before.
TEST_F(TaskCoordinatorTest, ATaskMadeFromAPlatformChatTellsItToo) {
  std::vector<std::pair<std::string, std::string>> told;  // (channel:chat, content)
  coord_.set_on_notify_platform([&](const Context&, const TaskPlatformChat& chat, const std::string& content) {
    // The platform callback also runs on worker threads, so told shares mu_ with notices_.
    std::lock_guard lock(mu_);
    told.emplace_back(chat.channel + ":" + chat.chat_id, content);
  });
  coord_.set_on_execute_prompt([&](const Context&, const std::string&, const std::string& prompt, const std::string&,
                                   const std::string&) -> Result<std::string> {
    clock_.advance(milliseconds(2500));
    // The prompt is part of the answer, which lets the checks below tell whose answer reached the
    // platform chat.
    return "💧 " + prompt + ", now and every hour after.";
  });
  const TaskPlatformChat telegram{.channel = "telegram", .chat_id = "1001"};
  auto id = coord_.create_with_trial(Context::background(),
                                     {.name = "Water", .description = "", .prompt = "drink water", .schedule = "every 1h"},
                                     "", 0, telegram);
  ASSERT_TRUE(id) << id.error().text();
  auto plain = coord_.create_with_trial(Context::background(),
                                        {.name = "Plants", .description = "", .prompt = "water the plants", .schedule = "every 1h"},
                                        "", 0);
  ASSERT_TRUE(plain) << plain.error().text();
  wait_trials();
  // The chat passed to create_with_trial is stored with the task, so later reviews can still find
  // it.
  EXPECT_EQ(tracker_.get_scheduled_task(*id)->platform_chat(), telegram);
  EXPECT_TRUE(tracker_.get_scheduled_task(*plain)->platform_chat().empty());
  {
    // The block gives mu_ back before notices() below, which locks it again and would otherwise
    // hang.
    std::lock_guard lock(mu_);
    // Three messages for "Water": the start, the answer itself and the outcome. "Plants" has no
    // platform chat and adds none.
    ASSERT_EQ(told.size(), 3u);
    EXPECT_EQ(told[0], (std::pair<std::string, std::string>{"telegram:1001", "🔍 定时任务 [Water] 开始试运行...\n正在执行一次以验证任务内容，请稍候。"}));
    EXPECT_EQ(told[1], (std::pair<std::string, std::string>{"telegram:1001", "💧 drink water, now and every hour after."}));
    // Accepts either outcome notice, so the test doesn't depend on how the review rates this short
    // answer.
    EXPECT_TRUE(told[2].second.starts_with("⚠️ 定时任务 [Water] 试运行完成") || told[2].second.starts_with("✅ 定时任务 [Water]"))
        << told[2].second;
  }
  // Two per trial, the start and the outcome. The separate message with the bare answer goes to
  // the platform chat and not to the console.
  EXPECT_EQ(notices().size(), 4u) << "the console hears of both trials";

  // A finished trial leaves the task in trial; it has to be approved before it stands for a task
  // whose regular runs are reviewed.
  ASSERT_TRUE(tracker_.approve_scheduled_task(*id));
  for (int i = 0; i < 3; ++i) {
    coord_.post_execution_review(Context::background(), *id, "执行失败: boom", RunStatus::kFailed, 100);
  }
  // mu_ is now held to the end of the test, so the last check reads notices_ directly; calling
  // notices() here would lock the mutex twice.
  std::lock_guard lock(mu_);
  ASSERT_EQ(told.size(), 4u);
  EXPECT_TRUE(told[3].second.starts_with("⚠️ 定时任务 [Water] 连续失败 3 次，已自动暂停。")) << told[3].second;
  EXPECT_EQ(notices_.back().content, told[3].second);
}

// With an unknown id the run is still rated from its status, but there is no task to count on, so
// nothing is paused and nobody is told.
TEST_F(TaskCoordinatorTest, ReviewOfUnknownTaskCountsNothing) {
  const TaskResultReview r = coord_.post_execution_review(Context::background(), "zuvo-sched-nope", "x", RunStatus::kFailed, 1);
  EXPECT_EQ(r.quality, ReviewQuality::kFailed);
  EXPECT_FALSE(r.should_pause);
  EXPECT_TRUE(notices().empty());
}

TEST_F(TaskCoordinatorTest, LongFailureTextIsCutTo500Bytes) {
  const std::string id = active_task("Long", "long failure");
  // The prefix takes 14 bytes (four characters of three bytes, a colon and a space), 614 in all.
  // Cut to 500, the stored text keeps the prefix and 486 of the 'e's.
  const std::string err = "执行失败: " + std::string(600, 'e');
  coord_.post_execution_review(Context::background(), id, err, RunStatus::kFailed, 1);
  EXPECT_EQ(tracker_.get_scheduled_task(id)->last_fail_error, err.substr(0, 500));
}

// Follows one good trial from the callback's arguments through the task's history and the run
// record to the two notices. The chain matters: the task's history entry carries the id under
// which the run record is found.
TEST_F(TaskCoordinatorTest, GoodTrialRunIsRecordedAndReported) {
  std::vector<std::string> seen;
  coord_.set_on_execute_prompt([&](const Context& ctx, const std::string& id, const std::string& prompt,
                                   const std::string& chat, const std::string& contact) -> Result<std::string> {
    // Written on a worker thread and read by the test after wait_trials(), so it needs no lock of
    // its own.
    seen = {id, prompt, chat, contact};
    EXPECT_FALSE(ctx.done());
    // The trial's duration is read from the fake clock: this step gives exactly the 2500 ms in the
    // history and the "2.5s" in the notice.
    clock_.advance(milliseconds(2500));
    // What the run stored: its prompt and its answer.
    const std::string stored[] = {"q-run", "a-run"};
    // The ids travel through the run's context, which is how they get into the record's
    // message_ids without being part of the returned answer.
    note_run_messages(ctx, stored);
    return std::string(800, 'r');
  });
  auto id = coord_.create_with_trial(Context::background(
      ), {.name = "Weather", .description = "d", .prompt = "get the weather", .schedule = "every 1h"}, "", 0);
  ASSERT_TRUE(id) << id.error().text();
  wait_trials();

  // The empty origin became the default chat, and the contact stays empty.
  EXPECT_EQ(seen, (std::vector<std::string>{*id, "get the weather", "c-zuvo-default", ""}));
  auto task = tracker_.get_scheduled_task(*id);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->status, ScheduledStatus::kTrial);  // waits for the owner
  // The trial counts as a run, although the owner hasn't approved the task yet.
  EXPECT_EQ(task->run_count, 1);
  ASSERT_EQ(task->run_history.size(), 1u);
  EXPECT_EQ(task->run_history[0].status.text(), "completed");
  EXPECT_EQ(task->run_history[0].duration_ms, 2500);
  auto record = tracker_.get_task(task->run_history[0].task_id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->source, "trial");
  EXPECT_EQ(record->chat_id, "c-zuvo-default");
  EXPECT_EQ(record->user_message, "试运行: Weather");
  EXPECT_EQ(record->max_rounds, 1);
  EXPECT_EQ(record->status.text(), "completed");
  // The record repeats the run's answer: it goes with a delete of the answer (or of the prompt).
  EXPECT_EQ(record->message_ids, (std::vector<std::string>{"q-run", "a-run"}));
  const std::string answer = "a-run";
  // One of the two ids is enough to remove the record; the prompt's id "q-run" doesn't keep it
  // alive.
  EXPECT_EQ(tracker_.forget_messages(std::span(&answer, 1)), 1);
  EXPECT_FALSE(tracker_.get_task(record->id));

  auto got = notices();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].content, "🔍 定时任务 [Weather] 开始试运行...\n正在执行一次以验证任务内容，请稍候。");
  // The answer of 800 bytes is cut to 500 in the notice and marked with "...".
  EXPECT_EQ(got[1].content, "✅ 定时任务 [Weather] 试运行成功 (耗时 2.5s):\n" + std::string(500, 'r') +
                                "...\n\n请在任务中心确认启动或取消此任务。");
  for (const auto& n : got) {
    EXPECT_EQ(n.chat_id, "c-zuvo-default");
    EXPECT_EQ(n.event_type, "chat_response");
  }
}

// Run status and quality are separate: an error gives a run marked "failed", while the poor answer
// "OK" stays "completed" and just gets a warning. Either way the owner is still asked to decide.
TEST_F(TaskCoordinatorTest, FailedAndDoubtfulTrialNotices) {
  struct Case {
    const char* name;
    Result<std::string> outcome;
    const char* want_notice;
    const char* want_status;
  };
  // The callback doesn't move the clock, so "OK" comes with a duration of 0 ms and gets both
  // issues, joined by "; " in the notice.
  const Case cases[] = {
      {"error", std::unexpected(Error("model down")),
       "❌ 定时任务 [T] 试运行失败:\nmodel down\n\n请在任务中心确认是否仍要启动此任务。", "failed"},
      {"short and fast", std::string("OK"),
       "⚠️ 定时任务 [T] 试运行完成但结果可能有问题:\n问题: 结果内容过短; 执行时间异常短\n\n请在任务中心检查并确认。",
       "completed"},
  };
  // Makes each prompt different. The first case's task is still in trial when the second is
  // created, and an equal prompt would be refused as a duplicate.
  int n = 0;
  for (const Case& c : cases) {
    {
      std::lock_guard lock(mu_);
      // Drops the notices of the case before, so the count of 2 below is this case's start and
      // outcome.
      notices_.clear();
    }
    // The callback refers to the loop's c. That holds because wait_trials() ends the trial before
    // the loop moves on and replaces the callback.
    coord_.set_on_execute_prompt([&](const Context&, const std::string&, const std::string&, const std::string&,
                                     const std::string&) -> Result<std::string> { return c.outcome; });
    auto id = coord_.create_with_trial(Context::background(
        ), {.name = "T", .prompt = fmt::format("prompt {}", n++), .schedule = "every 1h"}, "c1", 0);
    ASSERT_TRUE(id);
    wait_trials();
    auto got = notices();
    ASSERT_EQ(got.size(), 2u) << c.name;
    EXPECT_EQ(got[1].content, c.want_notice) << c.name;
    EXPECT_EQ(got[1].chat_id, "c-c1") << c.name;
    auto task = tracker_.get_scheduled_task(*id);
    EXPECT_EQ(task->run_history.at(0).status.text(), c.want_status) << c.name;
    auto record = tracker_.get_task(task->run_history.at(0).task_id);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status.text(), c.want_status) << c.name;
    if (!c.outcome) {
      // The record puts a prefix before the error, while the notice shows the bare message under
      // its own heading.
      EXPECT_EQ(record->error, "试运行失败: model down");
    }
  }
}

TEST_F(TaskCoordinatorTest, RejectionDuringTrialDropsTheResult) {
  coord_.set_on_execute_prompt([&](const Context&, const std::string& id, const std::string&, const std::string&,
                                   const std::string&) -> Result<std::string> {
    // The rejection comes from the worker thread, inside the coordinator's own call of this
    // callback. The coordinator therefore can't hold a lock that reject_task needs while a trial
    // runs, or this would hang.
    EXPECT_TRUE(coord_.reject_task(id));  // the owner rejects while the trial runs
    return std::string("a long and perfectly good answer of the trial run");
  });
  auto id = coord_.create_with_trial(Context::background(
      ), {.name = "Gone", .prompt = "soon rejected", .schedule = "every 1h"}, "", 0);
  ASSERT_TRUE(id);
  wait_trials();
  // Rejecting deletes the task, so when the answer arrives there is nothing to attach it to: a
  // good result brings no record and no second notice.
  EXPECT_FALSE(tracker_.get_scheduled_task(*id));
  EXPECT_TRUE(tracker_.tasks().empty());  // no run record
  ASSERT_EQ(notices().size(), 1u);            // only the start notice
}

// With no callback the trial is skipped as a whole: not even the start notice is sent, the run
// count stays 0 and the owner can still decide.
TEST_F(TaskCoordinatorTest, WithoutExecuteCallbackTheTaskWaitsInTrial) {
  auto id = coord_.create_with_trial(Context::background(
      ), {.name = "Idle", .prompt = "nothing runs", .schedule = "every 1h"}, "", 5);
  ASSERT_TRUE(id);
  wait_trials();
  auto task = tracker_.get_scheduled_task(*id);
  EXPECT_EQ(task->status, ScheduledStatus::kTrial);
  EXPECT_EQ(task->run_count, 0);
  // The last number given to create_with_trial, 5 here, is stored as the task's run limit.
  EXPECT_EQ(task->max_runs, 5);
  EXPECT_TRUE(notices().empty());
}

TEST_F(TaskCoordinatorTest, ApproveAndRejectOnlyTrialTasks) {
  // Created through the tracker, so the task is in trial without a trial run that could get in the
  // way.
  const std::string trial = tracker_.create_scheduled_task({.name = "A", .prompt = "p1", .schedule = "every 1h"}, "");
  const std::string active = active_task("B", "p2");
  ASSERT_TRUE(coord_.approve_task(trial));
  EXPECT_EQ(tracker_.get_scheduled_task(trial)->status, ScheduledStatus::kActive);
  // An active task and an unknown id get the same error, so a caller can't tell the two apart by
  // the text.
  for (const std::string& id : {active, std::string("zuvo-sched-none")}) {
    EXPECT_EQ(coord_.approve_task(id).error().text(), "任务不存在或不在试运行状态");
    EXPECT_EQ(coord_.reject_task(id).error().text(), "任务不存在或不在试运行状态");
  }
  const std::string other = tracker_.create_scheduled_task({.name = "C", .prompt = "p3", .schedule = "every 1h"}, "");
  ASSERT_TRUE(coord_.reject_task(other));
  // Approval keeps the task and makes it active, whereas rejection removes it from the tracker.
  EXPECT_FALSE(tracker_.get_scheduled_task(other));
}

TEST_F(TaskCoordinatorTest, TrialsRunFromABoundedQueueOnAFewThreads) {
  // Every trial blocks until the gate opens, so the running ones and the waiting ones can be counted.
  std::mutex gate_mu;
  // The wait below takes a stop token, an overload that std::condition_variable doesn't have.
  // gate_mu guards open and both counters while trials run.
  std::condition_variable_any gate_cv;
  bool open = false;
  int in_flight = 0;
  int most_in_flight = 0;
  coord_.set_on_execute_prompt([&](const Context& ctx, const std::string&, const std::string&, const std::string&,
                                   const std::string&) -> Result<std::string> {
    std::unique_lock lock(gate_mu);
    // Counts this trial in and keeps the highest number ever seen at once, which is what shows the
    // limit on threads later.
    most_in_flight = std::max(most_in_flight, ++in_flight);
    // Wakes the test thread, which waits on the same condition for in_flight to reach
    // kTrialWorkers.
    gate_cv.notify_all();
    // The stop token ends the wait when the run is cancelled. Without it, a test that failed
    // before opening the gate would leave the workers blocked when the coordinator shuts down.
    gate_cv.wait(lock, ctx.stop_token(), [&] { return open; });
    --in_flight;
    return std::string("a long and perfectly good answer of the trial run");
  });
  auto create = [&](int i) {
    return coord_.create_with_trial(Context::background(),
                                    {.name = fmt::format("T{}", i), .prompt = fmt::format("prompt {}", i),
                                     .schedule = "every 1h"},
                                    "", 0);
  };
  const std::size_t before = tracker_.scheduled_tasks().size();
  std::vector<std::string> ids;
  for (int i = 0; i < kTrialWorkers; ++i) ids.push_back(create(i).value());
  {
    // The workers take their trials before the queue is filled, so exactly the capacity waits.
    std::unique_lock lock(gate_mu);
    // A trial that no worker has taken yet still fills a place in the queue, so without this wait
    // some of the creations below could be refused too early.
    ASSERT_TRUE(gate_cv.wait_for(lock, std::chrono::seconds(10), [&] { return in_flight == kTrialWorkers; }));
  }
  for (int i = kTrialWorkers; i < kTrialWorkers + static_cast<int>(kTrialQueueCapacity); ++i) {
    auto id = create(i);
    ASSERT_TRUE(id) << i << ": " << id.error().text();
    ids.push_back(*id);
  }
  // One more is refused before anything is created.
  auto refused = create(9999);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "已有 100 个定时任务在等待试运行，请等它们完成后再创建新任务");
  // The refused task left nothing behind: the tracker grew by exactly the accepted ids.
  EXPECT_EQ(tracker_.scheduled_tasks().size(), before + ids.size());
  {
    std::lock_guard lock(gate_mu);
    EXPECT_EQ(most_in_flight, kTrialWorkers);
    // Set under gate_mu, so a worker can't test the old value and then go to sleep after the
    // notification has passed.
    open = true;
    gate_cv.notify_all();
  }
  wait_trials();
  // Checked again after the queue has drained: working through the waiting trials started no extra
  // threads. No trial is running now, so the lock isn't needed.
  EXPECT_EQ(most_in_flight, kTrialWorkers);
  for (const std::string& id : ids) EXPECT_EQ(tracker_.get_scheduled_task(id)->run_count, 1) << id;
  // The queue has room again.
  EXPECT_TRUE(create(9999));
  // The callback refers to locals of this test, so the last trial has to end before they go out of
  // scope.
  wait_trials();
}

TEST_F(TaskCoordinatorTest, CloseCancelsAndJoinsRunningTrials) {
  std::atomic<bool> saw_cancel{false};
  std::mutex started_mu;
  // A plain condition_variable is enough here, as its wait takes no stop token.
  std::condition_variable started_cv;
  bool started = false;
  coord_.set_on_execute_prompt([&](const Context& ctx, const std::string&, const std::string&, const std::string&,
                                   const std::string&) -> Result<std::string> {
    {
      std::lock_guard lock(started_mu);
      started = true;
      started_cv.notify_all();
    }
    // A turn that only ends when its context does.
    auto st = ctx.sleep_for(std::chrono::hours(1));
    // The sleep returns an error when the context is cancelled before the hour is over, so a false
    // st means that the stop reached the callback.
    saw_cancel = !st;
    return std::unexpected(st ? Error("finished") : st.error());
  });
  auto id = coord_.create_with_trial(Context::background(
      ), {.name = "Slow", .prompt = "a slow one", .schedule = "every 1h"}, "", 0);
  ASSERT_TRUE(id);
  {
    // Trials are taken from their queue by a worker: close once this one runs.
    std::unique_lock lock(started_mu);
    // If close() came before a worker took the trial, the callback might never be entered and
    // saw_cancel would stay false.
    ASSERT_TRUE(started_cv.wait_for(lock, std::chrono::seconds(10), [&] { return started; }));
  }
  // Read without a further wait below: close() returns after the running trial has ended, its last
  // notice included.
  coord_.close();
  EXPECT_TRUE(saw_cancel);
  // Cut by the stop: its chat hears so, and the task stays in trial with no run recorded.
  const std::vector<CoordNotice> told = notices();
  ASSERT_FALSE(told.empty());
  // A trial cut by the stop is not treated as a failed one. Its notice says it was interrupted,
  // and the run count stays 0.
  EXPECT_EQ(told.back().content,
            "⏹ 程序正在停止：定时任务 [Slow] 的试运行被中断了。它仍在试运行状态，请在任务中心确认是否启动此任务。");
  EXPECT_EQ(tracker_.get_scheduled_task(*id)->status, ScheduledStatus::kTrial);
  EXPECT_EQ(tracker_.get_scheduled_task(*id)->run_count, 0);
  // Closed: a new task is created but no trial starts (a turn that would answer at once is never asked).
  std::atomic<int> turns_after_close{0};
  coord_.set_on_execute_prompt([&](const Context&, const std::string&, const std::string&, const std::string&,
                                   const std::string&) -> Result<std::string> {
    ++turns_after_close;
    return std::string(800, 'r');
  });
  auto later = coord_.create_with_trial(Context::background(
      ), {.name = "Later", .prompt = "after close", .schedule = "every 1h"}, "", 0);
  ASSERT_TRUE(later);
  // Nothing was queued after the close, so this returns true instead of waiting for a trial that
  // can't start.
  wait_trials();
  EXPECT_EQ(turns_after_close.load(), 0);
  EXPECT_EQ(tracker_.get_scheduled_task(*later)->run_count, 0);
}

}  // namespace
}  // namespace zuvo::core
