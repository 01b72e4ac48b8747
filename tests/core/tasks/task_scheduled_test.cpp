/*
 * Follows scheduled tasks through an in-memory tracker: creation on trial, approval, coming due,
 * recorded runs and the step to the next run. A fake clock shared with the tracker moves time, so
 * due times are checked to the millisecond without sleeping. A run is taken in a fixed order: the
 * task is listed as due, its run is recorded, then it is advanced. The advance reads the run count
 * that recording raised, and either sets the next time or pauses the task. Other tests cover
 * duplicates, updates, retries and direct edits.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/tasks/task_schedule.h"
#include "core/tasks/task_tracker.h"
#include "support/fake_clock.h"
#include "support/test_env.h"

namespace zuvo::core {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

class ScheduledTaskTest : public ::testing::Test {
 protected:
  // Must stay declared before tracker_, which is built from it: members are initialised in
  // declaration order and destroyed in reverse.
  FakeClock clock_;
  TaskTracker tracker_{200, zuvo::testing::test_env(clock_, discard_logger())};

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A missing task
  // fails the test but yields a default record, so the caller carries on without reading an empty
  // optional.
  ScheduledTask must_get(const std::string& id) {
    auto t = tracker_.get_scheduled_task(id);
    EXPECT_TRUE(t.has_value()) << id;
    return t.value_or(ScheduledTask{});
  }
  // Gives back the id of an active task. With max_runs left at 0 the number of runs is unlimited,
  // except for the exact schedule "once", which gets a limit of 1.
  std::string approved(std::string_view schedule, int64_t max_runs = 0) {
    const std::string id = tracker_.create_scheduled_task(
        {.name = "n", .description = "d", .prompt = "p", .schedule = std::string(schedule)}, "contact-1", max_runs);
    EXPECT_TRUE(tracker_.approve_scheduled_task(id));
    return id;
  }
};

TEST_F(ScheduledTaskTest, CreateStartsInTrialAndIsNeverDue) {
  const std::string id = tracker_.create_scheduled_task(
      {.name = "Name", .description = "Desc", .prompt = "Prompt", .schedule = "every 30s"}, "contact-1");
  ASSERT_TRUE(id.starts_with("zuvo-sched-"));
  // The prefix takes 11 characters, which leaves 8 for the part that tells ids apart.
  EXPECT_EQ(id.size(), 19u);
  const ScheduledTask t = must_get(id);
  EXPECT_EQ(t.status.text(), "trial");
  EXPECT_EQ(t.origin_contact_id, "contact-1");
  EXPECT_EQ(t.created_at, clock_.now());
  // The next run is worked out at creation, before any approval.
  EXPECT_EQ(t.next_run_at, clock_.now() + seconds(30));
  EXPECT_EQ(t.max_runs, 0);
  // Two hours is far past the 30-second run time, so only the trial state can be keeping the task
  // off the due list.
  clock_.advance(hours(2));
  EXPECT_TRUE(tracker_.due_scheduled_tasks().empty());
}

TEST_F(ScheduledTaskTest, MaxRunsRules) {
  struct Case {
    const char* schedule;
    int64_t given, want;
  };
  // A negative limit becomes 0, meaning no limit. "once" forces 1 whatever was given, but the
  // match is exact: " once " with spaces keeps 0, even though the schedule itself is read with the
  // spaces trimmed.
  const Case cases[] = {{"every 1h", 0, 0}, {"every 1h", 3, 3}, {"every 1h", -2, 0},
                        {"once", 0, 1},     {"once", 5, 1},     {" once ", 0, 0}};
  for (const Case& c : cases) {
    const std::string id = tracker_.create_scheduled_task(
        {.name = "n", .prompt = "p", .schedule = c.schedule}, "", c.given);
    EXPECT_EQ(must_get(id).max_runs, c.want) << c.schedule << " " << c.given;
  }
}

// One table of (state, action) -> resulting state, or refusal.
TEST_F(ScheduledTaskTest, StateMachine) {
  enum class Action { kApprove, kReject, kPause, kResume, kStop, kDelete };
  // Marks rows where the task must be gone afterwards; it is not a state the tracker knows.
  constexpr const char* kRemoved = "(removed)";
  struct Case {
    const char* from;
    Action action;
    bool ok;
    const char* to;
  };
  // Approve and reject work from trial alone, while pause, resume and stop need a task that has
  // left trial. Stopped is not final: it can be resumed or paused. Repeating a state, such as
  // pausing a paused task, succeeds without change.
  const Case cases[] = {
      {"trial", Action::kApprove, true, "active"},    {"trial", Action::kReject, true, kRemoved},
      {"trial", Action::kPause, false, "trial"},      {"trial", Action::kResume, false, "trial"},
      {"trial", Action::kStop, false, "trial"},       {"trial", Action::kDelete, true, kRemoved},
      {"active", Action::kApprove, false, "active"},  {"active", Action::kReject, false, "active"},
      {"active", Action::kPause, true, "paused"},     {"active", Action::kResume, true, "active"},
      {"active", Action::kStop, true, "stopped"},     {"active", Action::kDelete, true, kRemoved},
      {"paused", Action::kApprove, false, "paused"},  {"paused", Action::kReject, false, "paused"},
      {"paused", Action::kPause, true, "paused"},     {"paused", Action::kResume, true, "active"},
      {"paused", Action::kStop, true, "stopped"},     {"paused", Action::kDelete, true, kRemoved},
      {"stopped", Action::kApprove, false, "stopped"}, {"stopped", Action::kReject, false, "stopped"},
      {"stopped", Action::kPause, true, "paused"},    {"stopped", Action::kResume, true, "active"},
      {"stopped", Action::kStop, true, "stopped"},    {"stopped", Action::kDelete, true, kRemoved},
  };
  // Indexed by the numeric value of Action, so the order here must match the enum.
  const char* names[] = {"approve", "reject", "pause", "resume", "stop", "delete"};
  for (const Case& c : cases) {
    const std::string label = std::string(c.from) + " + " + names[static_cast<int>(c.action)];
    const std::string id = tracker_.create_scheduled_task(
        {.name = "n", .prompt = "prompt " + label, .schedule = "every 1h"}, "");
    const std::string from = c.from;
    // Paused and stopped are reached through approval, since a trial task refuses both actions.
    if (from != "trial") {
      ASSERT_TRUE(tracker_.approve_scheduled_task(id));
    }
    if (from == "paused") {
      ASSERT_TRUE(tracker_.pause_scheduled_task(id));
    }
    if (from == "stopped") {
      ASSERT_TRUE(tracker_.stop_scheduled_task(id));
    }
    // Confirms the starting state, so that a failed setup is not mistaken for a wrong transition.
    ASSERT_EQ(must_get(id).status.text(), from) << label;
    // Taken just before the action, to show whether the action moves the next run.
    const auto before = must_get(id).next_run_at;

    bool ok = false;
    switch (c.action) {
      case Action::kApprove: ok = tracker_.approve_scheduled_task(id); break;
      case Action::kReject: ok = tracker_.reject_scheduled_task(id); break;
      case Action::kPause: ok = tracker_.pause_scheduled_task(id); break;
      case Action::kResume: ok = tracker_.resume_scheduled_task(id); break;
      case Action::kStop: ok = tracker_.stop_scheduled_task(id); break;
      case Action::kDelete: ok = tracker_.delete_scheduled_task(id); break;
    }
    EXPECT_EQ(ok, c.ok) << label;
    auto after = tracker_.get_scheduled_task(id);
    if (std::string(c.to) == kRemoved) {
      EXPECT_FALSE(after.has_value()) << label;
      // A removed task has no state or next run left to compare.
      continue;
    }
    ASSERT_TRUE(after.has_value()) << label;
    EXPECT_EQ(after->status.text(), c.to) << label;
    // Apart from approval, which is exempt here, an action on a surviving task leaves its next run
    // alone. Resuming therefore does not restart the interval, and a refused action changes
    // nothing.
    if (c.action != Action::kApprove) {
      EXPECT_EQ(after->next_run_at, before) << label;
    }
  }

  // Unknown ids are refused by every action, and the patrol's task cannot be deleted.
  EXPECT_FALSE(tracker_.approve_scheduled_task("zuvo-sched-absent"));
  EXPECT_FALSE(tracker_.reject_scheduled_task("zuvo-sched-absent"));
  EXPECT_FALSE(tracker_.pause_scheduled_task("zuvo-sched-absent"));
  EXPECT_FALSE(tracker_.resume_scheduled_task("zuvo-sched-absent"));
  EXPECT_FALSE(tracker_.stop_scheduled_task("zuvo-sched-absent"));
  EXPECT_FALSE(tracker_.delete_scheduled_task("zuvo-sched-absent"));
}

TEST_F(ScheduledTaskTest, PatrolTaskCanBePausedAndStoppedButNotDeleted) {
  // A task created with a given id is active at once and needs no approval.
  tracker_.create_scheduled_task_with_id(
      "zuvo-sched-task-patrol", {.name = "patrol", .description = "d", .prompt = "check", .schedule = "every 10m"});
  tracker_.create_scheduled_task_with_id(
      "zuvo-sched-task-patrol", {.name = "other", .prompt = "other", .schedule = "once"});  // ignored
  ScheduledTask t = must_get("zuvo-sched-task-patrol");
  EXPECT_EQ(t.status.text(), "active");
  // The name and the ten-minute run time of the first call survive, so creating the same id again
  // is harmless at each start.
  EXPECT_EQ(t.name, "patrol");
  EXPECT_EQ(t.next_run_at, clock_.now() + std::chrono::minutes(10));
  EXPECT_FALSE(tracker_.delete_scheduled_task("zuvo-sched-task-patrol"));
  EXPECT_TRUE(tracker_.pause_scheduled_task("zuvo-sched-task-patrol"));
  EXPECT_TRUE(tracker_.stop_scheduled_task("zuvo-sched-task-patrol"));
  // Resuming from stopped brings the task back to active, so stopping it is not a way to remove
  // it.
  EXPECT_TRUE(tracker_.resume_scheduled_task("zuvo-sched-task-patrol"));
  EXPECT_TRUE(tracker_.is_scheduled_task_active("zuvo-sched-task-patrol"));
}

TEST_F(ScheduledTaskTest, OnceTaskRunsOneTimeThenRests) {
  const std::string id = approved("once");
  EXPECT_TRUE(tracker_.due_scheduled_tasks().empty());
  clock_.advance(seconds(1));
  EXPECT_TRUE(tracker_.due_scheduled_tasks().empty()) << "due exactly at the next run is not yet due";
  // Due means strictly later than the next run time: at 1000 ms the task waits, at 1001 ms it is
  // listed.
  clock_.advance(milliseconds(1));
  ASSERT_EQ(tracker_.due_scheduled_tasks().size(), 1u);

  // Recording raises the run count to 1, which equals the limit, so the advance that follows
  // pauses the task and clears its next run. Advancing first would still see a count of 0.
  tracker_.record_scheduled_run(id, "abcd1234", RunStatus::kCompleted, 1200, 0);
  tracker_.advance_scheduled_task(id);
  ScheduledTask t = must_get(id);
  EXPECT_EQ(t.status.text(), "paused");
  EXPECT_FALSE(t.next_run_at.has_value());
  // Resuming succeeds but supplies no new run time, and without one the task is not due even a day
  // later.
  EXPECT_TRUE(tracker_.resume_scheduled_task(id));
  clock_.advance(hours(24));
  EXPECT_TRUE(tracker_.due_scheduled_tasks().empty());
}

TEST_F(ScheduledTaskTest, TrimmedOnceRepeatsWithoutLimit) {
  const std::string id = approved(" once ");
  for (int run = 0; run < 3; ++run) {
    // One millisecond over the interval passes the strict comparison. The checks fall at 1001,
    // 2002 and 3003 ms, against due times of 1000, 2000 and 3000 ms.
    clock_.advance(milliseconds(1001));
    ASSERT_EQ(tracker_.due_scheduled_tasks().size(), 1u) << run;
    tracker_.record_scheduled_run(id, "t", RunStatus::kCompleted, 10, 0);
    // Read before the advance replaces it; the next time is counted from this value and not from
    // the clock.
    const Time due = *must_get(id).next_run_at;
    tracker_.advance_scheduled_task(id);
    EXPECT_EQ(must_get(id).next_run_at, due + seconds(1));
  }
  EXPECT_EQ(must_get(id).status.text(), "active");
}

TEST_F(ScheduledTaskTest, RunRecordingAndMaxRuns) {
  const std::string id = approved("every 30s", 3);
  for (int run = 1; run <= 3; ++run) {
    // The clock reads 31, 62 and 93 s while the runs are due at 30, 60 and 90 s. Each lateness
    // stays below the interval, so due plus 30 s is still ahead.
    clock_.advance(seconds(31));
    const Time due = *must_get(id).next_run_at;
    tracker_.record_scheduled_run(id, "t" + std::to_string(run), run == 2 ? RunStatus::kFailed : RunStatus::kCompleted, 1500, 2);
    tracker_.advance_scheduled_task(id);
    const ScheduledTask t = must_get(id);
    // The third run reaches the limit, so only the first two leave an active task with a next run.
    if (run < 3) {
      EXPECT_EQ(t.status.text(), "active");
      EXPECT_EQ(t.next_run_at, due + seconds(30));
    }
  }
  const ScheduledTask t = must_get(id);
  EXPECT_EQ(t.status.text(), "paused");
  EXPECT_FALSE(t.next_run_at.has_value());
  // A failed run counts towards the limit like a completed one.
  EXPECT_EQ(t.run_count, 3);
  // Three runs of 1500 ms add up to 4500, and three times two rounds to 6.
  EXPECT_EQ(t.total_run_time_ms, 4500);
  EXPECT_EQ(t.total_rounds, 6);
  EXPECT_EQ(t.last_run_status.text(), "completed");
  EXPECT_EQ(t.last_run_at, clock_.now());
  ASSERT_EQ(t.run_history.size(), 3u);
  EXPECT_EQ(t.run_history[1].task_id, "t2");
  EXPECT_EQ(t.run_history[1].status.text(), "failed");
  EXPECT_EQ(t.run_history[2].ended_at, clock_.now());
  // The start is not passed in: it is the time of recording less the given run length.
  EXPECT_EQ(t.run_history[2].started_at, clock_.now() - milliseconds(1500));
}

// The runner looks for due tasks on a 30-second tick and a run takes its while: "every 1m" still
// runs every 60 seconds, each run within a tick of its time. A run that outlasts its interval, or a
// long pause, is followed by one run an interval later, not by the missed ones.
TEST_F(ScheduledTaskTest, AnIntervalCountsFromTheTimeTheRunWasDue) {
  const Time created = clock_.now();
  const std::string id = approved("every 1m");
  // Runs what is due the way the runner would: the clock moves by the run length before the run is
  // recorded and advanced, so the tracker sees the time the run ended.
  const auto tick = [&](Duration run_length) {
    for (const ScheduledTask& t : tracker_.due_scheduled_tasks()) {
      clock_.advance(run_length);
      tracker_.record_scheduled_run(t.id, "r", RunStatus::kCompleted, 0, 0);
      tracker_.advance_scheduled_task(t.id);
    }
  };
  // Shifts the ticks to 5, 35, 65 s and so on, so that no tick coincides with a due time.
  clock_.advance(seconds(5));
  std::vector<Time> started;
  for (int i = 0; i < 13; ++i) {  // six and a half minutes of ticks; each run takes 2 s
    const int64_t runs = must_get(id).run_count;
    const Time at = clock_.now();
    tick(seconds(2));
    // The count rises only on ticks that ran the task, and the time kept is the one before the run
    // took its two seconds.
    if (must_get(id).run_count > runs) started.push_back(at);
    // Takes off the time the run used, so ticks stay exactly 30 s apart.
    clock_.advance(seconds(30) - (clock_.now() - at));
  }
  ASSERT_EQ(started.size(), 6u);
  for (std::size_t i = 0; i < started.size(); ++i) {
    // Due times are 60, 120 up to 360 s after creation, and the first tick past each comes 5 s
    // later: 65, 125 up to 365. Counting from the end of a run would drift and lose runs.
    EXPECT_EQ(started[i], created + seconds(65 + 60 * static_cast<int>(i))) << i;
  }

  // A run of three minutes: the next is one interval after it ended.
  clock_.advance(seconds(60));
  // The run due at 420 s starts at 455 s and ends at 635 s. Due plus one interval is 480 s,
  // already past, so the next run is set to 695 s.
  tick(std::chrono::minutes(3));
  EXPECT_EQ(must_get(id).next_run_at, clock_.now() + seconds(60));
  // Down for a day: one run, then one a minute on.
  clock_.advance(hours(24));
  tick(seconds(2));
  EXPECT_EQ(must_get(id).next_run_at, clock_.now() + seconds(60));
  // Just one run makes up for the whole day; the missed ones do not queue up.
  EXPECT_TRUE(tracker_.due_scheduled_tasks().empty());
}

TEST_F(ScheduledTaskTest, RunHistoryKeepsTheLastFifty) {
  const std::string id = approved("every 1h");
  // Recording alone is enough to fill the history, so the task is never advanced here.
  for (int run = 1; run <= 51; ++run) tracker_.record_scheduled_run(id, std::to_string(run), RunStatus::kCompleted, 1, 0);
  const ScheduledTask t = must_get(id);
  ASSERT_EQ(t.run_history.size(), 50u);
  // The oldest entry is dropped at the 51st run, while run_count still counts the dropped one.
  EXPECT_EQ(t.run_history.front().task_id, "2");
  EXPECT_EQ(t.run_history.back().task_id, "51");
  EXPECT_EQ(t.run_count, 51);
}

TEST_F(ScheduledTaskTest, TrialTaskIsNotPausedByAdvance) {
  const std::string id = tracker_.create_scheduled_task({.name = "n", .prompt = "p", .schedule = "once"}, "");
  tracker_.record_scheduled_run(id, "trial-record", RunStatus::kCompleted, 100, 0);  // the trial run counts
  // The count has reached the "once" limit of 1, yet the advance must not pause a trial task: a
  // paused one could no longer be approved.
  tracker_.advance_scheduled_task(id);
  EXPECT_EQ(must_get(id).status.text(), "trial");
  EXPECT_TRUE(tracker_.approve_scheduled_task(id));
}

TEST_F(ScheduledTaskTest, FindDuplicate) {
  const std::string active = approved("every 1h");  // prompt "p"
  struct Case {
    const char* prompt;
    bool found;
  };
  // Prompts are compared with outer whitespace ignored but with case kept, so "P" is no duplicate
  // of "p".
  for (const Case& c : {Case{"p", true}, Case{"  p \n", true}, Case{"P", false}, Case{"q", false}}) {
    auto dup = tracker_.find_duplicate_scheduled_task(c.prompt);
    EXPECT_EQ(dup.has_value(), c.found) << c.prompt;
    if (dup) {
      EXPECT_EQ(dup->id, active);
    }
  }
  // A stopped task no longer blocks a new one with the same prompt.
  ASSERT_TRUE(tracker_.stop_scheduled_task(active));
  EXPECT_FALSE(tracker_.find_duplicate_scheduled_task("p").has_value());
  const std::string trial = tracker_.create_scheduled_task({.name = "n", .prompt = " p ", .schedule = "every 1h"}, "");
  // A trial task does count as a duplicate, and the spaces around its own prompt are ignored as
  // well.
  EXPECT_EQ(tracker_.find_duplicate_scheduled_task("p")->id, trial);
}

TEST_F(ScheduledTaskTest, UpdateRecomputesNextRunOnlyForANewSchedule) {
  const std::string id = approved("every 1h");
  ASSERT_TRUE(tracker_.pause_scheduled_task(id));
  const auto before = must_get(id).next_run_at;
  // Moves the clock so that a next run computed afresh would differ from the one noted above.
  clock_.advance(seconds(10));
  // Fields left empty in an update keep their old values, so a change of name alone touches
  // neither the description nor the schedule.
  ASSERT_TRUE(tracker_.update_scheduled_task(id, {.name = "new name"}));
  ScheduledTask t = must_get(id);
  EXPECT_EQ(t.name, "new name");
  EXPECT_EQ(t.description, "d");
  EXPECT_EQ(t.next_run_at, before);
  ASSERT_TRUE(tracker_.update_scheduled_task(id, {.prompt = "new prompt", .schedule = "every 5m"}));
  t = must_get(id);
  EXPECT_EQ(t.prompt, "new prompt");
  EXPECT_EQ(t.schedule, "every 5m");
  EXPECT_EQ(t.next_run_at, clock_.now() + std::chrono::minutes(5));
  // A new schedule sets a new run time but does not set a paused task going.
  EXPECT_EQ(t.status.text(), "paused");
  EXPECT_FALSE(tracker_.update_scheduled_task("zuvo-sched-absent", {.name = "x"}));
}

TEST_F(ScheduledTaskTest, RetriesAndFailedList) {
  const std::string id = approved("every 1h");
  tracker_.record_scheduled_run(id, "t", RunStatus::kFailed, 10, 0);
  ASSERT_EQ(tracker_.failed_scheduled_tasks().size(), 1u);
  tracker_.increment_scheduled_retry(id);
  tracker_.increment_scheduled_retry(id);
  EXPECT_EQ(must_get(id).retry_count, 2);
  // Resetting does more than clear the counter: it also turns the last run's status to completed,
  // which takes the task off the failed list.
  tracker_.reset_scheduled_retry(id);
  EXPECT_EQ(must_get(id).retry_count, 0);
  EXPECT_EQ(must_get(id).last_run_status.text(), "completed");
  EXPECT_TRUE(tracker_.failed_scheduled_tasks().empty());
}

TEST_F(ScheduledTaskTest, SummariesAndDirectEdits) {
  const std::string id = approved("every 1h");
  clock_.advance(seconds(90));
  // The callback changes the record in place; its true result is what the call returns when the id
  // exists.
  EXPECT_TRUE(tracker_.edit_scheduled_task(id, [](ScheduledTask& t) {
    t.consec_fails = 2;
    t.last_fail_error = "boom";
    return true;
  }));
  // For an unknown id the result is false, although the callback itself would return true.
  EXPECT_FALSE(tracker_.edit_scheduled_task("zuvo-sched-absent", [](ScheduledTask&) { return true; }));
  const auto list = tracker_.scheduled_tasks();
  ASSERT_EQ(list.size(), 1u);
  // The 90 s that passed since the task was made, in milliseconds.
  EXPECT_EQ(list[0].uptime_ms, 90'000);
  EXPECT_EQ(list[0].consec_fails, 2);
  EXPECT_EQ(list[0].last_fail_error, "boom");
  EXPECT_TRUE(TaskTracker(10, zuvo::testing::test_env(clock_, discard_logger())).scheduled_tasks().empty());
}

}  // namespace
}  // namespace zuvo::core
