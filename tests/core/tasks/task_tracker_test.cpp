/*
 * Checks the in-memory tracker that records agent tasks, from creation through steps to
 * completion, report, rating and removal. Most tests create a task on a shared tracker, change it
 * through the returned id, then read back a copy and compare it with what should be stored. Time
 * comes from a clock the tests move by hand, so durations and ages are compared exactly. Where a
 * change should be announced, the test installs a callback and checks what it was told next to
 * what is stored. Many tests walk a table of cases, and in the deletion tests the rows build on
 * one another, so their order matters.
 */
#include "core/tasks/task_tracker.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "support/test_env.h"

namespace zuvo::core {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Gives each test its own tracker and clock. The clock must stay declared before the tracker,
// because the tracker's initializer uses it and members are built in declaration order and
// destroyed in reverse.
class TaskTrackerTest : public ::testing::Test {
 protected:
  FakeClock clock_;
  // The first argument is the number of tasks kept; OldestTaskIsDroppedEvenWhenRunning uses a
  // tracker of 3 to reach that limit.
  TaskTracker tracker_{200, zuvo::testing::test_env(clock_, discard_logger())};

  // Reads a task that should exist. A missing id is recorded as a failure without ending the test,
  // and the caller goes on with a default Task.
  Task must_get(const std::string& id) {
    auto t = tracker_.get_task(id);
    EXPECT_TRUE(t.has_value()) << id;
    return t.value_or(Task{});
  }
};

TEST_F(TaskTrackerTest, CreateTaskBuildsARunningRecord) {
  const std::string id = tracker_.create_task("webui", "c-zuvo-default", "hello", 25);
  ASSERT_EQ(id.size(), 8u);
  // Finding no character outside this set means the generated id is lowercase hex throughout.
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  const Task t = must_get(id);
  EXPECT_EQ(t.source, "webui");
  EXPECT_EQ(t.chat_id, "c-zuvo-default");
  EXPECT_EQ(t.user_message, "hello");
  EXPECT_EQ(t.status.text(), "running");
  EXPECT_EQ(t.max_rounds, 25);
  // Equality is exact because the clock is not advanced between creating the task and reading it.
  EXPECT_EQ(t.created_at, clock_.now());
  EXPECT_TRUE(t.steps.empty());
  EXPECT_FALSE(t.completed_at.has_value());
  EXPECT_FALSE(t.report.has_value());
}

// A question asked again after a stop or a crash asks for the id its task had: the task left failed
// starts again under it (one record, not a failed one beside a new one); an id another task holds,
// or none, gets a random one.
TEST_F(TaskTrackerTest, ATaskAskedForByItsIdStartsAgainOnlyForTheSameQuestion) {
  // The last argument is the id asked for; no task holds it yet, so it is granted as it is.
  const std::string id = tracker_.create_task("webui", "c-zuvo-default", "long question", 25, "a1b2c3d4");
  ASSERT_EQ(id, "a1b2c3d4");
  ASSERT_TRUE(tracker_.add_step(id, "shell_exec", "call-1", "{}"));
  // The task has to be left failed here: that is the state in which the same question may take its
  // id again.
  tracker_.fail_task(id, "interrupted");
  const Time created = must_get(id).created_at;
  // Moves the clock so that a kept creation time can be told from one stamped anew at the restart.
  clock_.advance(seconds(30));

  // The same chat and the same message ask for the id of a failed task, so its record is reused:
  // steps, error and completion time are emptied and the status is running again.
  EXPECT_EQ(tracker_.create_task("webui", "c-zuvo-default", "long question", 25, "a1b2c3d4"), id);
  Task again = must_get(id);
  EXPECT_EQ(again.status.text(), "running");
  EXPECT_TRUE(again.steps.empty());
  EXPECT_TRUE(again.error.empty());
  EXPECT_FALSE(again.completed_at.has_value());
  EXPECT_EQ(again.created_at, created) << "the time it was first asked";
  tracker_.complete_task(id, "answered");
  // Still one record after the restart, so the second create replaced the first task and did not
  // add another.
  EXPECT_EQ(tracker_.tasks().size(), 1u);
  EXPECT_EQ(must_get(id).status.text(), "completed");

  struct Case {
    const char* name;
    const char* chat_id;
    const char* message;
    const char* wanted;
  };
  // Each row differs from the first task in one thing: the message, the chat, or asking for no id
  // at all.
  const Case others[] = {
      {"another question under a taken id", "c-zuvo-default", "another question", "a1b2c3d4"},
      {"another chat under a taken id", "c-other", "long question", "a1b2c3d4"},
      {"no id asked for", "c-zuvo-default", "long question", ""},
  };
  for (const Case& c : others) {
    SCOPED_TRACE(c.name);
    // A refused id is not an error: the caller gets a task under a fresh id and has to use the
    // returned one, not the one it asked for.
    const std::string other = tracker_.create_task("webui", c.chat_id, c.message, 25, c.wanted);
    EXPECT_NE(other, id);
    EXPECT_EQ(other.size(), 8u);
    EXPECT_EQ(must_get(id).status.text(), "completed") << "the other task is left alone";
  }
}

// The limits differ by field: 200 bytes for the user message, 300 for step arguments and the
// answer, 500 for step results and notes.
TEST_F(TaskTrackerTest, TextsAreCutByBytes) {
  struct Case {
    std::size_t length;
    std::size_t stored;  // bytes kept before "..."; 0 = stored whole
  };
  // The limit itself still fits: 200 bytes are stored whole, while 201 become the first 200 plus
  // "...", which makes 203 bytes stored.
  const Case cases[] = {{200, 0}, {201, 200}, {10, 0}};
  for (const Case& c : cases) {
    const std::string message(c.length, 'm');
    const Task t = must_get(tracker_.create_task("webui", "c", message, 25));
    if (c.stored == 0) {
      EXPECT_EQ(t.user_message, message);
    } else {
      EXPECT_EQ(t.user_message, message.substr(0, c.stored) + "...");
    }
  }

  // Each text below is longer than its field's limit, and for all but the note by a single byte,
  // so a limit that is off by one shows up.
  const std::string id = tracker_.create_task("webui", "c", "x", 25);
  const int64_t step = tracker_.add_step(id, "shell", "call-1", std::string(301, 'a')).value();
  tracker_.complete_step(id, step, std::string(501, 'r'));
  tracker_.complete_task(id, std::string(301, 'p'));
  // A note can still be set on a task that has already completed.
  ASSERT_TRUE(tracker_.set_note(id, std::string(600, 'n')));
  const Task t = must_get(id);
  EXPECT_EQ(t.steps[0].args, std::string(300, 'a') + "...");
  EXPECT_EQ(t.steps[0].result, std::string(500, 'r') + "...");
  EXPECT_EQ(t.response, std::string(300, 'p') + "...");
  // Unlike the other fields, a note is cut without the "..." mark, so 600 bytes become exactly
  // 500.
  EXPECT_EQ(t.note, std::string(500, 'n'));
}

TEST_F(TaskTrackerTest, StepsRecordTheirTiming) {
  const std::string id = tracker_.create_task("webui", "c", "x", 25);
  // add_step returns the new step's index, counted from 0 within its task; an empty call id is
  // accepted.
  EXPECT_EQ(tracker_.add_step(id, "read_file", "", "{}"), 0);
  EXPECT_EQ(tracker_.add_step(id, "shell", "c2", "{}"), 1);
  // Both steps started at the same instant, so the one that completes after this has run for 1500
  // ms.
  clock_.advance(milliseconds(1500));
  tracker_.complete_step(id, 0, "ok");
  tracker_.fail_step(id, 1, std::string(700, 'e'));
  // With two steps stored, 2 is one past the end and -1 lies below the start. Both calls are
  // ignored: they neither add a step nor change one.
  tracker_.complete_step(id, 2, "out of range");
  tracker_.complete_step(id, -1, "out of range");
  const Task t = must_get(id);
  ASSERT_EQ(t.steps.size(), 2u);
  EXPECT_EQ(t.steps[0].status.text(), "completed");
  EXPECT_EQ(t.steps[0].duration_ms, 1500);
  EXPECT_EQ(t.steps[0].ended_at, clock_.now());
  EXPECT_EQ(t.steps[1].status.text(), "failed");
  EXPECT_EQ(t.steps[1].error.size(), 700u);  // stored whole
  EXPECT_EQ(t.steps[1].index, 1);
}

TEST_F(TaskTrackerTest, CompletingAndFailingSetTimesEachTime) {
  const std::string id = tracker_.create_task("webui", "c", "x", 25);
  clock_.advance(seconds(2));
  tracker_.fail_task(id, "boom");
  Task t = must_get(id);
  EXPECT_EQ(t.status.text(), "failed");
  // The duration runs from the task's creation, here 2 s.
  EXPECT_EQ(t.duration_ms, 2000);
  clock_.advance(seconds(3));
  // A failed task can still be completed. Its duration is worked out again from creation, 2 s + 3
  // s = 5000 ms, and not from the time of the failure.
  tracker_.complete_task(id, "done");
  t = must_get(id);
  EXPECT_EQ(t.status.text(), "completed");
  EXPECT_EQ(t.duration_ms, 5000);
  EXPECT_EQ(t.completed_at, clock_.now());
  EXPECT_EQ(t.error, "boom");  // kept
}

// Room is made by age alone: with space for 3, the fourth create drops the first task although it
// is still running.
TEST_F(TaskTrackerTest, OldestTaskIsDroppedEvenWhenRunning) {
  TaskTracker small(3, zuvo::testing::test_env(clock_, discard_logger()));
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(small.create_task("webui", "c", std::to_string(i), 25));
  EXPECT_FALSE(small.get_task(ids[0]).has_value());
  // Work may go on for a task that was dropped, so callers must expect no step index for it.
  EXPECT_EQ(small.add_step(ids[0], "shell", "", ""), std::nullopt);
  // A late completion must not bring the dropped task back, which the lookup and the count of 3
  // confirm.
  small.complete_task(ids[0], "late");
  EXPECT_FALSE(small.get_task(ids[0]).has_value());
  EXPECT_EQ(small.tasks().size(), 3u);
}

TEST_F(TaskTrackerTest, RatingOperations) {
  const std::string id = tracker_.create_task("webui", "c", "x", 25);
  struct Case {
    int64_t given, stored;
  };
  // Scores are clamped to 0 through 5 and not refused: 9 is stored as 5 and -3 as 0, and the call
  // still reports success.
  for (const Case& c : {Case{9, 5}, Case{-3, 0}, Case{4, 4}}) {
    ASSERT_TRUE(tracker_.set_score(id, c.given));
    EXPECT_EQ(must_get(id).score, c.stored);
  }
  // The resolution is stored as given; a word such as "maybe" is not turned down.
  EXPECT_TRUE(tracker_.set_resolution(id, "maybe"));
  EXPECT_EQ(must_get(id).resolution, "maybe");
  EXPECT_TRUE(tracker_.set_title(id, "T", "D"));
  // Empty strings overwrite the earlier title and do not mean "leave it unchanged".
  EXPECT_TRUE(tracker_.set_title(id, "", ""));
  EXPECT_EQ(must_get(id).title, "");
  EXPECT_TRUE(tracker_.set_project_id(id, "p1"));
  EXPECT_EQ(must_get(id).project_id, "p1");

  // For an unknown id these calls return false and do not create a task; the return value is how
  // the caller learns of it.
  EXPECT_FALSE(tracker_.set_score("nope", 3));
  EXPECT_FALSE(tracker_.set_resolution("nope", "resolved"));
  EXPECT_FALSE(tracker_.set_note("nope", "n"));
  EXPECT_FALSE(tracker_.set_report("nope", DeliveryReport{}));
  EXPECT_FALSE(tracker_.set_title("nope", "t", "d"));
  EXPECT_FALSE(tracker_.set_project_id("nope", "p"));
  EXPECT_FALSE(tracker_.delete_task("nope"));
}

// The self score depends on the outcome first and on the number of model calls after that. A
// failed task gets 1, a completed one that still carries an error gets 2, and a clean completion
// gets 5, 4 or 3 as the calls grow.
TEST_F(TaskTrackerTest, FinalizeReportSelfScore) {
  struct Case {
    const char* name;
    bool complete;
    bool earlier_failure;
    int model_calls;
    int64_t score;
    const char* assessment;
  };
  // The rows for ten and eleven calls sit on either side of a limit: 10 still scores 4, 11 drops
  // to 3.
  const Case cases[] = {
      {"failed", false, false, 1, 1, "Task did not complete successfully"},
      {"one call", true, false, 1, 5, ""},
      {"two calls", true, false, 2, 5, ""},
      {"ten calls", true, false, 10, 4, ""},
      {"eleven calls", true, false, 11, 3, ""},
      {"completed with an old error", true, true, 1, 2, ""},
  };
  for (const Case& c : cases) {
    const std::string id = tracker_.create_task("webui", "c", "x", 25);
    // Each call counts as one round and adds its total, so ten calls give 10 rounds and 150
    // tokens. The model is named on the first call only, and the empty names after it must not
    // wipe "m1".
    for (int i = 0; i < c.model_calls; ++i) tracker_.accumulate_tokens(id, 10, 5, 15, i == 0 ? "m1" : "");
    // Has to come before the completion: complete_task keeps the earlier error text, and that
    // leftover error is what lowers the score to 2.
    if (c.earlier_failure) tracker_.fail_task(id, "first try failed");
    if (c.complete) {
      tracker_.complete_task(id, "answer");
    } else {
      tracker_.fail_task(id, "stopped");
    }
    // The last argument is the tool call count. It goes into the report as given, since these
    // tasks have no steps to count.
    tracker_.finalize_report(id, "summary", "prov", 3);
    const Task t = must_get(id);
    // Stops the test before the report is dereferenced if none was made.
    ASSERT_TRUE(t.report.has_value()) << c.name;
    EXPECT_EQ(t.report->self_score, c.score) << c.name;
    EXPECT_EQ(t.report->self_assessment, c.assessment) << c.name;
    EXPECT_EQ(t.report->llm_rounds, c.model_calls) << c.name;
    EXPECT_EQ(t.report->total_tokens, 15 * c.model_calls) << c.name;
    EXPECT_EQ(t.report->model_used, "m1") << c.name;
    EXPECT_EQ(t.report->provider_used, "prov") << c.name;
    EXPECT_EQ(t.report->tool_call_count, 3) << c.name;
  }
}

// Artifacts are found by reading step results line by line and keeping the lines that look like a
// file path, by a drive, a leading slash or a known ending.
TEST_F(TaskTrackerTest, ArtifactsAreFilePathsFromStepResults) {
  struct Case {
    std::string line;
    bool taken;
  };
  // Surrounding blanks and a carriage return do not hide a path. A double leading slash, a bare
  // ending, an ending in capitals and a line of 298 + 3 = 301 bytes are turned down.
  const Case cases[] = {
      {"C:\\work\\out.txt", true},
      {"C:/work/out.txt", true},
      {"/tmp/report", true},
      {"notes.md", true},
      {"  \tsrc/main.go\r", true},
      {"//server/share", false},
      {".md", false},
      {"notes.MD", false},
      {"ab", false},
      {std::string(298, 'x') + ".md", false},  // 301 bytes
      {"plain words", false},
  };
  for (const Case& c : cases) {
    const std::string id = tracker_.create_task("webui", "c", "x", 25);
    const int64_t step = tracker_.add_step(id, "shell", "", "").value();
    // The lines around the case are plain words, so the list is empty unless the middle line is
    // taken on its own.
    tracker_.complete_step(id, step, "header\n" + c.line + "\nfooter");
    tracker_.finalize_report(id, "s", "", 1);
    const Task t = must_get(id);
    const auto& a = t.report->artifacts;
    EXPECT_EQ(!a.empty(), c.taken) << c.line;
  }

  // Duplicates are kept, in order, and at most 20 are listed.
  const std::string id = tracker_.create_task("webui", "c", "x", 25);
  // Three steps name the same file, which fills the first three places of the list.
  for (int i = 0; i < 3; ++i) tracker_.complete_step(id, tracker_.add_step(id, "w", "", "").value(), "/out/a.txt");
  std::string many;
  // Adds 25 paths, /f0 to /f24. With three places taken, 17 of them fit under the limit of 20, so
  // the last one listed is /f16.
  for (int i = 0; i < 25; ++i) many += "/f" + std::to_string(i) + "\n";
  tracker_.complete_step(id, tracker_.add_step(id, "w", "", "").value(), many);
  tracker_.finalize_report(id, "s", "", 4);
  // Taken by value on purpose: must_get returns a temporary, and a reference into its report would
  // dangle after this line.
  const auto artifacts = must_get(id).report->artifacts;
  ASSERT_EQ(artifacts.size(), 20u);
  EXPECT_EQ(artifacts[0], "/out/a.txt");
  EXPECT_EQ(artifacts[2], "/out/a.txt");
  EXPECT_EQ(artifacts[3], "/f0");
  EXPECT_EQ(artifacts[19], "/f16");
}

TEST_F(TaskTrackerTest, RecentCheckpoint) {
  // Makes a task that ends failed or completed and then saves a checkpoint of the given age. The
  // goal holds the task's own id, so a lookup shows which task its checkpoint came from.
  auto failed_with_checkpoint = [&](const std::string& chat, Time saved_at, bool fail) {
    const std::string id = tracker_.create_task("webui", chat, "goal", 25);
    if (fail) {
      tracker_.fail_task(id, "timeout");
    } else {
      tracker_.complete_task(id, "ok");
    }
    TaskCheckpoint cp;
    cp.original_goal = id;
    cp.saved_at = saved_at;
    tracker_.save_checkpoint(id, cp);
    return id;
  };
  const Time now = clock_.now();
  // 31 minutes is too old here, while the 29 minutes used further down is still recent enough.
  failed_with_checkpoint("c-old", now - minutes(31), true);
  failed_with_checkpoint("c-done", now - minutes(1), false);
  // Three reasons to offer nothing: the checkpoint is too old, its task completed, or the chat has
  // no task.
  EXPECT_FALSE(tracker_.get_recent_checkpoint("c-old").has_value());
  EXPECT_FALSE(tracker_.get_recent_checkpoint("c-done").has_value());
  EXPECT_FALSE(tracker_.get_recent_checkpoint("c-none").has_value());

  const std::string recent = failed_with_checkpoint("c-a", now - minutes(29), true);
  auto cp = tracker_.get_recent_checkpoint("c-a");
  ASSERT_TRUE(cp.has_value());
  EXPECT_EQ(cp->original_goal, recent);
  const std::string later = failed_with_checkpoint("c-a", now - minutes(5), true);
  // This task is created last but its checkpoint is 20 minutes old, so the one saved 5 minutes ago
  // must still win: the newest save counts, not the newest task.
  failed_with_checkpoint("c-a", now - minutes(20), true);
  EXPECT_EQ(tracker_.get_recent_checkpoint("c-a")->original_goal, later);
  // Offered again on every call.
  EXPECT_EQ(tracker_.get_recent_checkpoint("c-a")->original_goal, later);
  // A task of the chat that completed after it makes the checkpoint stale; other chats keep theirs.
  failed_with_checkpoint("c-b", now - minutes(5), true);
  // The new task has no checkpoint of its own; its completion alone is enough to withdraw the one
  // offered for c-a.
  tracker_.complete_task(tracker_.create_task("webui", "c-a", "next", 25), "done");
  EXPECT_FALSE(tracker_.get_recent_checkpoint("c-a").has_value());
  EXPECT_TRUE(tracker_.get_recent_checkpoint("c-b").has_value());
}

// Needs no tracker: progress() is worked out from the status, the round and the round limit of the
// task itself.
TEST(TaskProgressTest, Rule) {
  struct Case {
    const char* status;
    int64_t round, max_rounds, want;
  };
  // While running, the percentage is held between 5 and 95 once a round has begun: 1/25 is 4 and
  // shows 5, 24/25 is 96 and shows 95. Round 0 shows 0, and a limit of zero or less shows 50, so
  // there is no division by it. A finished task shows 100 whatever its round, failed or not.
  const Case cases[] = {
      {"running", 1, 25, 5},   {"running", 0, 25, 0},   {"running", 24, 25, 95}, {"running", 30, 25, 95},
      {"running", 5, 0, 50},   {"running", 5, -1, 50},  {"completed", 1, 25, 100}, {"failed", 0, 25, 100},
      {"pending", 10, 25, 0},  {"other", 10, 20, 50},   {"running", 2, 100, 5},
  };
  for (const Case& c : cases) {
    Task t;
    t.status = OpenEnum<TaskStatus>::from_text(c.status);
    t.round = c.round;
    t.max_rounds = c.max_rounds;
    EXPECT_EQ(t.progress(), c.want) << c.status << " " << c.round << "/" << c.max_rounds;
  }
}

TEST_F(TaskTrackerTest, DeleteAndClearCompleted) {
  const std::string a = tracker_.create_task("webui", "c", "a", 25);
  const std::string b = tracker_.create_task("webui", "c", "b", 25);
  const std::string c = tracker_.create_task("webui", "c", "c", 25);
  // Three running tasks and nothing to clear, so the count is 0.
  EXPECT_EQ(tracker_.clear_completed(), 0);
  tracker_.complete_task(a, "ok");
  tracker_.fail_task(c, "bad");
  // Failed tasks count as finished here: a and c go, and b stays because it is still running.
  EXPECT_EQ(tracker_.clear_completed(), 2);
  ASSERT_EQ(tracker_.tasks().size(), 1u);
  EXPECT_EQ(tracker_.tasks()[0].id, b);
  EXPECT_TRUE(tracker_.delete_task(b));
  EXPECT_FALSE(tracker_.get_task(b).has_value());
}

// The owner deleted a message: the tasks tied to it go (question, answer, steps, report and
// checkpoint repeat its text); a cleared chat takes every task of the chat.
TEST_F(TaskTrackerTest, DeletedMessagesAndClearedChatsTakeTheirTasks) {
  const std::string pin = tracker_.create_task("webui", "c1", "PIN 8675309", 25);
  // Ties a question and its answer to the task; forget_messages later finds the task through these
  // ids.
  tracker_.link_message(pin, "q1");
  tracker_.link_message(pin, "a1");
  tracker_.link_message(pin, "a1");  // once only
  tracker_.link_message(pin, "");
  // Linking to an unknown task is ignored and creates nothing.
  tracker_.link_message("no-such-task", "q9");
  tracker_.complete_task(pin, "noted: 8675309");
  tracker_.save_checkpoint(pin, TaskCheckpoint{.original_goal = "PIN 8675309", .completed_steps = {}, .partial_result = "8675309"});
  const std::string other = tracker_.create_task("webui", "c1", "order 4242", 25);
  tracker_.link_message(other, "q2");
  const std::string elsewhere = tracker_.create_task("telegram", "c2", "hello", 25);
  tracker_.link_message(elsewhere, "q3");
  // The ids stay in the order they were linked, without the repeated or the empty one.
  EXPECT_EQ(must_get(pin).message_ids, (std::vector<std::string>{"q1", "a1"}));

  struct Step {
    std::vector<std::string> deleted;  // message ids; empty: clear chat c1
    int64_t removed;
    std::vector<std::string> left;
  };
  // The rows act on the same tracker in turn. By the third row only one task of c1 is left, so
  // clearing the chat removes 1; in the last row q2 is already gone with it, so only the task of
  // q3 counts.
  const Step steps[] = {
      {{"unknown"}, 0, {pin, other, elsewhere}},
      {{"a1"}, 1, {other, elsewhere}},  // the answer alone takes its task
      {{}, 1, {elsewhere}},
      {{"q3", "q2"}, 1, {}},
  };
  // Each removal is told by the task's id alone: nothing of its text goes with it.
  std::vector<TaskChange> told;
  // Installed after the setup, so creating, linking and completing the tasks are not among the
  // changes collected.
  tracker_.set_on_change([&](TaskChange c) { told.push_back(std::move(c)); });
  for (const Step& step : steps) {
    told.clear();
    const int64_t removed = step.deleted.empty() ? tracker_.forget_chat("c1") : tracker_.forget_messages(step.deleted);
    EXPECT_EQ(removed, step.removed);
    ASSERT_EQ(told.size(), static_cast<std::size_t>(step.removed));
    for (const TaskChange& c : told) {
      EXPECT_TRUE(c.removed);
      EXPECT_FALSE(c.task.id.empty());
      EXPECT_TRUE(c.task.user_message.empty() && c.task.message_ids.empty()) << c.task.user_message;
      // A removed task answers with no value at all, the same as an id that was never known.
      EXPECT_EQ(tracker_.task_messages(c.task.id), std::nullopt);
    }
    std::vector<std::string> left;
    for (const auto& t : tracker_.tasks()) left.push_back(t.id);
    // Both lists are sorted before comparing, so the test does not depend on the order in which
    // tasks() lists them.
    std::ranges::sort(left);
    std::vector<std::string> want = step.left;
    std::ranges::sort(want);
    EXPECT_EQ(left, want);
  }
  EXPECT_FALSE(tracker_.get_recent_checkpoint("c1").has_value());
  EXPECT_EQ(tracker_.task_messages("no-such-task"), std::nullopt);
}

// A step result that repeats a stored message of another chat (a search that found it) keeps its
// step once the owner deletes that message or clears its chat, not its text: the task stays, the
// pages hear of the step as it is now.
TEST_F(TaskTrackerTest, ADeletedMessageLeavesOutTheStepResultsThatRepeatIt) {
  const std::string task = tracker_.create_task("webui", "c1", "what was the plan?", 25);
  for (int i = 0; i < 4; ++i) (void)tracker_.add_step(task, "memory_search", "", "{}");
  // The last argument names the stored messages the result repeats, each with its chat. Deleting
  // such a message or clearing such a chat is matched against these, not against the task's own
  // chat c1.
  tracker_.complete_step(task, 0, "the heron plan", {{.id = "q-heron", .chat_id = "c2"}});
  tracker_.complete_step(task, 1, "the egret plan", {{.id = "q-egret", .chat_id = "c3"}});
  // Names no source, so a delete by message id or by chat cannot reach this step.
  tracker_.complete_step(task, 2, "plain notes");
  // A command's output that names nothing, but holds a stored message's text.
  const std::string printed = "memory.db: my ibis plan for the weekend walk";
  tracker_.complete_step(task, 3, printed);
  const std::string left_out(kLeftOutResult);
  struct Step {
    std::vector<std::string> deleted;
    std::string chat;
    std::vector<std::string> texts;  // the deleted messages' texts, as the delete read them
    int64_t left;
    std::vector<std::string> results;
  };
  // The rows run in order on one task, so replaced results stay replaced in later rows. The fourth
  // row names a message and a chat whose steps were both emptied before, and therefore changes
  // nothing.
  const Step steps[] = {
      {{"unknown"}, "", {}, 0, {"the heron plan", "the egret plan", "plain notes", printed}},
      {{"q-heron"}, "", {}, 1, {left_out, "the egret plan", "plain notes", printed}},
      {{}, "c3", {}, 1, {left_out, left_out, "plain notes", printed}},
      {{"q-heron"}, "c3", {}, 0, {left_out, left_out, "plain notes", printed}},  // once only
      // Too short to tell a copy by, and a text no result holds whole.
      {{"q-notes"}, "", {"plain notes", "my ibis plan for the weekend walk, again"}, 0, {left_out, left_out, "plain notes", printed}},
      {{"q-ibis"}, "", {"my ibis plan for the weekend walk"}, 1, {left_out, left_out, "plain notes", left_out}},
  };
  std::vector<TaskChange> told;
  tracker_.set_on_change([&](TaskChange c) { told.push_back(std::move(c)); });
  for (const Step& step : steps) {
    told.clear();
    const RepeatedText texts(step.texts);
    // A step can be matched in three ways: by message id, by chat, or by a deleted text found in
    // its result. The return value counts what was replaced in this call.
    EXPECT_EQ(tracker_.leave_out_repeated(step.deleted, step.chat, &texts), step.left);
    ASSERT_EQ(told.size(), static_cast<std::size_t>(step.left));
    for (const TaskChange& c : told) {
      ASSERT_TRUE(c.step.has_value());
      // The callback must already carry the replacement, or a page that listens would go on
      // showing the deleted text.
      EXPECT_EQ(c.step->result, left_out);
    }
    std::vector<std::string> results;
    for (const TaskStep& s : must_get(task).steps) results.push_back(s.result);
    EXPECT_EQ(results, step.results);
  }
  // A step recorded after the deletes above looked for texts is looked at as well.
  (void)tracker_.add_step(task, "shell_exec", "", "{}");
  tracker_.complete_step(task, 4, "row: the egret plan for the winter count");
  const RepeatedText egret({"the egret plan for the winter count"});
  // No id and no chat are given, so the match can come from the text alone.
  EXPECT_EQ(tracker_.leave_out_repeated({}, "", &egret), 1);
  EXPECT_EQ(must_get(task).steps[4].result, left_out);
  // One step left out alone: a delete came while it was being recorded.
  const std::string other = tracker_.create_task("webui", "c1", "again?", 25);
  (void)tracker_.add_step(other, "memory_search", "", "{}");
  tracker_.complete_step(other, 0, "the ibis plan\n/tmp/ibis-notes.txt", {{.id = "q-ibis", .chat_id = "c4"}});
  // The report is made first on purpose: its artifact list now holds a path copied from the
  // result, and that copy has to go as well when the step is left out.
  tracker_.finalize_report(other, "done", "", 1);
  EXPECT_EQ(must_get(other).report->artifacts, std::vector<std::string>{"/tmp/ibis-notes.txt"});
  // Works by task id and step index, so no message has to be named.
  tracker_.leave_out_step(other, 0);
  EXPECT_TRUE(must_get(other).report->artifacts.empty()) << "the files named by the text left out go with it";
  tracker_.leave_out_step(other, 5);  // no such step: nothing
  EXPECT_EQ(must_get(other).steps[0].result, left_out);
  // The sources are emptied along with the result, so a later delete of the same message has
  // nothing left to match in this step.
  EXPECT_TRUE(must_get(other).steps[0].repeats.empty());
}

// A deleted text leaves every record of another task that holds it, in any written form: a step's
// arguments (cut at 300 bytes) and result, the task's answer and its report's summary; a record cut
// short that ends with the deleted text's start goes too. Records of other texts stay.
TEST_F(TaskTrackerTest, ADeletedTextLeavesTheArgumentsWordsAndCutRecordsThatHoldIt) {
  const std::string message = "the heron plan: we meet at the north lake at seven, Ada brings the scope and the tea";
  const std::string other = "the egret census starts at the south gate on sunday at eight with the counters";
  const std::string task = tracker_.create_task("webui", "c1", "what was the plan?", 25);
  // The text before the message is 35 + 230 = 265 bytes long, so the cut at 300 keeps just the
  // first 35 bytes of the message at the end of the stored arguments.
  const std::string long_args = R"({"path":"/tmp/plan.txt","content":")" + std::string(230, '-') + message + "\"}";
  // The first row repeats the message in capitals, which must still match. In the third and
  // fourth, 471 bytes come first and the cut at 500 leaves 29 bytes of a message. The last result
  // equals the message's first words but was not cut short, so it stays.
  const std::vector<std::pair<std::string, std::string>> steps = {
      {R"({"content":"THE HERON PLAN: WE MEET AT THE NORTH LAKE AT SEVEN, ADA BRINGS THE SCOPE AND THE TEA"})", "written"},
      {long_args, "written"},                                      // the arguments cut through its start
      {"{}", std::string(470, '.') + " " + message},               // the result cut through its start
      {"{}", std::string(470, '.') + " " + other},                 // cut through another text's start
      {R"({"content":")" + other + "\"}", "the heron plan"},      // neither holds it
  };
  for (const auto& [args, result] : steps) {
    const int64_t at = *tracker_.add_step(task, "write_file", "", args);
    tracker_.complete_step(task, at, result);
  }
  tracker_.complete_task(task, "I found it: " + message);
  // The message sits inside a table cell here, so the summary has to be searched through and not
  // compared as a whole.
  tracker_.finalize_report(task, "Summary:\n| what | plan |\n| heron | " + message + " |", "", 5);
  const RepeatedText texts({message});
  // Five records go: the arguments of steps 0 and 1, the result of step 2, the answer and the
  // report's summary.
  EXPECT_EQ(tracker_.leave_out_repeated({}, "", &texts), 5);
  const Task t = must_get(task);
  EXPECT_EQ(t.steps[0].args, kLeftOutArgs);
  EXPECT_EQ(t.steps[1].args, kLeftOutArgs);
  EXPECT_EQ(t.steps[2].result, kLeftOutResult);
  // Ends in a cut text too, but not in the start of the deleted one, so it stays exactly as it was
  // stored.
  EXPECT_EQ(t.steps[3].result, steps[3].second.substr(0, 500) + "...");
  EXPECT_EQ(t.steps[4].args, steps[4].first);
  EXPECT_EQ(t.steps[4].result, "the heron plan");
  EXPECT_EQ(t.response, kLeftOutWords);
  EXPECT_EQ(t.report->summary, kLeftOutWords);
  EXPECT_EQ(tracker_.leave_out_repeated({}, "", &texts), 0) << "once only";
}

// The messages tied with a message's task: its question and its answers, for the record of a run
// that repeats them.
TEST_F(TaskTrackerTest, MessagesTiedWithAMessageAreThoseOfItsTasks) {
  const std::string run = tracker_.create_task("scheduled", "c1", "remind me", 25);
  tracker_.link_message(run, "q1");
  tracker_.link_message(run, "a1");
  const std::string other = tracker_.create_task("webui", "c1", "x", 25);
  tracker_.link_message(other, "q2");
  // Either id leads to the full list, which includes the id asked about. q2 is left out although
  // it is in the same chat, because it belongs to another task.
  EXPECT_EQ(tracker_.messages_tied_with("q1"), (std::vector<std::string>{"q1", "a1"}));
  EXPECT_EQ(tracker_.messages_tied_with("a1"), (std::vector<std::string>{"q1", "a1"}));
  EXPECT_TRUE(tracker_.messages_tied_with("unknown").empty());
  // An empty id gives an empty list and does not match tasks at large.
  EXPECT_TRUE(tracker_.messages_tied_with("").empty());
}

TEST_F(TaskTrackerTest, LookupsReturnIndependentCopies) {
  const std::string id = tracker_.create_task("webui", "c", "x", 25);
  tracker_.add_step(id, "shell", "", "");
  DeliveryReport report;
  report.artifacts = {"/a"};
  tracker_.set_report(id, report);
  // Taken while the task has one running step and a report set by hand; the calls after it change
  // each of these in the tracker.
  Task copy = must_get(id);
  tracker_.add_step(id, "shell", "", "");
  tracker_.complete_step(id, 0, "changed");
  tracker_.finalize_report(id, "s", "", 2);
  EXPECT_EQ(copy.steps.size(), 1u);
  EXPECT_EQ(copy.steps[0].status.text(), "running");
  EXPECT_EQ(copy.report->artifacts, std::vector<std::string>{"/a"});
  // The other direction: emptying the copy's steps must leave the two stored ones in place.
  copy.steps.clear();
  EXPECT_EQ(must_get(id).steps.size(), 2u);
}

TEST_F(TaskTrackerTest, ChangeCallbackRunsForInstantChangesOnly) {
  std::vector<std::string> seen;  // status, step count and changed step of each change
  tracker_.set_on_change([&](const TaskChange& c) {
    // Writes a change as status, step count and changed step, so "running/1/0failed" means a
    // running task with one step whose step 0 has just failed. A dash means the change concerns no
    // step.
    seen.push_back(std::string(c.task.status.text()) + "/" + std::to_string(c.step_count) + "/" +
                   (c.step ? std::to_string(c.step->index) + std::string(c.step->status.text()) : "-"));
  });
  const std::string id = tracker_.create_task("webui", "c", "x", 25);
  tracker_.add_step(id, "shell", "", "");
  tracker_.accumulate_tokens(id, 1, 1, 2, "m");  // no callback
  tracker_.save_checkpoint(id, TaskCheckpoint{});  // no callback
  tracker_.complete_step(id, 5, "bad index");     // nothing happens
  tracker_.fail_step(id, 0, "boom");
  tracker_.complete_task(id, "ok");
  // An unknown id changes nothing, so nothing is announced either.
  tracker_.set_score("absent", 3);
  tracker_.create_scheduled_task({.name = "n", .prompt = "p", .schedule = "every 1h"}, "");  // scheduled: no callback
  // Four entries, for the create, the added step, the failed step and the completion; the other
  // calls above leave no trace.
  EXPECT_EQ(seen, (std::vector<std::string>{"running/0/-", "running/1/0running", "running/1/0failed", "completed/1/-"}));
}

// Telling of a change costs the same however many steps the task has: the change carries the
// task's other fields and the one step, never the step list, and the stored steps stay whole.
TEST_F(TaskTrackerTest, AChangeCarriesItsStepNotTheStepList) {
  std::optional<TaskChange> last;
  tracker_.set_on_change([&](TaskChange c) { last = std::move(c); });
  const std::string id = tracker_.create_task("webui", "c", "x", 25);
  constexpr int kSteps = 1000;
  // Each add runs the callback; only the latest change is kept.
  for (int i = 0; i < kSteps; ++i) tracker_.add_step(id, "read_file", "call", R"({"path":"a.txt"})");
  tracker_.complete_step(id, 700, "text of a.txt");
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->task.steps.empty());
  EXPECT_EQ(last->task.id, id);
  // The change has no step list, so this count is how a listener learns how many steps the task
  // has.
  EXPECT_EQ(last->step_count, kSteps);
  ASSERT_TRUE(last->step);
  EXPECT_EQ(last->step->index, 700);
  EXPECT_EQ(last->step->result, "text of a.txt");
  EXPECT_EQ(last->step->status.text(), "completed");

  // A change of the task itself: the count is still 1000, but no single step comes with it.
  tracker_.set_round(id, 3);
  EXPECT_TRUE(last->task.steps.empty());
  EXPECT_EQ(last->task.round, 3);
  EXPECT_EQ(last->step_count, kSteps);
  EXPECT_FALSE(last->step);

  const Task stored = must_get(id);
  ASSERT_EQ(stored.steps.size(), static_cast<std::size_t>(kSteps));
  // Leaving the steps out of a change must not take them out of the stored task.
  EXPECT_EQ(stored.steps[700].result, "text of a.txt");
  EXPECT_EQ(stored.steps[999].args, R"({"path":"a.txt"})");
}

TEST_F(TaskTrackerTest, ConcurrentStepsEachSeenOnceByTheCallback) {
  constexpr int kThreads = 8;
  constexpr int kStepsPerThread = 40;
  constexpr int kTotal = kThreads * kStepsPerThread;
  std::mutex seen_mu;
  std::vector<int64_t> step_counts;      // of the changes that added a step
  std::vector<int64_t> completed_steps;  // the steps of the changes that completed one
  tracker_.set_on_change([&](const TaskChange& c) {
    // The callback can run on any of the worker threads, so the two lists it fills are guarded.
    std::lock_guard lock(seen_mu);
    // Creating the task is announced as well, but without a step.
    if (!c.step) return;
    if (c.step->status == TaskStatus::kCompleted) {
      completed_steps.push_back(c.step->index);
    } else {
      // An added step is the last one at that moment, so its index plus one must equal the count
      // sent with it: 0 goes with 1. A count read later, after another thread's add, would break
      // this.
      EXPECT_EQ(c.step->index + 1, c.step_count);
      step_counts.push_back(c.step_count);
    }
  });
  const std::string id = tracker_.create_task("webui", "c", "x", 25);

  // Sized before the threads start, and each worker writes only to its own entry, so these lists
  // need no lock.
  std::vector<std::vector<int64_t>> indexes(kThreads);
  {
    // A jthread joins when destroyed, so the end of this block waits for the adds, and the
    // completions below start with the index lists finished.
    std::vector<std::jthread> workers;
    for (int w = 0; w < kThreads; ++w) {
      workers.emplace_back([&, w] {
        for (int i = 0; i < kStepsPerThread; ++i) indexes[w].push_back(tracker_.add_step(id, "tool", "", "").value());
      });
    }
  }
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < kThreads; ++w) {
      workers.emplace_back([&, w] {
        for (int64_t index : indexes[w]) tracker_.complete_step(id, index, "ok");
      });
    }
  }

  // Every add was seen once with a distinct step count, every completion once.
  ASSERT_EQ(step_counts.size(), static_cast<std::size_t>(kTotal));
  // The counts are not sorted first: the callback must have seen the 320 adds in the order they
  // were made, 1, 2, 3 and so on.
  for (std::size_t i = 0; i < kTotal; ++i) EXPECT_EQ(step_counts[i], static_cast<int64_t>(i + 1));
  std::set<int64_t> all;
  for (const auto& list : indexes) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kTotal));
  // Completions may arrive in any order, so they are compared as a set; the size check on the next
  // line then rules out a step reported twice.
  EXPECT_EQ(std::set<int64_t>(completed_steps.begin(), completed_steps.end()), all);
  EXPECT_EQ(completed_steps.size(), static_cast<std::size_t>(kTotal));
  const Task t = must_get(id);
  for (std::size_t i = 0; i < t.steps.size(); ++i) {
    EXPECT_EQ(t.steps[i].index, static_cast<int64_t>(i));
    EXPECT_EQ(t.steps[i].status.text(), "completed");
  }
}

// An exception from the callback must not reach the caller, and the change that triggered it must
// stay stored.
TEST_F(TaskTrackerTest, ThrowingCallbackDoesNotBreakTheTracker) {
  tracker_.set_on_change([](const TaskChange&) { throw std::runtime_error("console gone"); });
  const std::string id = tracker_.create_task("webui", "c", "x", 25);
  // The index still comes back although the callback threw during this very call.
  EXPECT_EQ(tracker_.add_step(id, "shell", "", ""), 0);
  tracker_.complete_step(id, 0, "done");
  tracker_.complete_task(id, "ok");
  const Task t = must_get(id);
  EXPECT_EQ(t.status.text(), "completed");
  ASSERT_EQ(t.steps.size(), 1u);
  EXPECT_EQ(t.steps[0].result, "done");
}

}  // namespace
}  // namespace zuvo::core
