/*
 * Exercises the tracker together with its tasks.json file: when changes are written, what a
 * restart reads back, how damaged or older files are treated, and that held secrets stay out of
 * what is kept. Changes go to memory first; a background timer writes them after a quiet period or
 * at a ceiling, while flush and destruction write at once. Restarts are imitated by opening a
 * second tracker on the same path. The fake clock drives the timer, so tests advance it and then
 * wait for a save count. The last fixture needs no file and checks filtering, sorting and
 * statistics.
 */
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "core/tasks/task_patrol.h"
#include "core/tasks/task_schedule.h"
#include "core/tasks/task_tracker.h"
#include "support/fake_clock.h"
#include "support/faulty_file_system.h"
#include "support/secret_pieces.h"
#include "support/store_contract.h"
#include "support/temp_dir.h"
#include "support/test_env.h"
#include "support/waits.h"

namespace zuvo::core {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The suite's bounds: kWait for the background save (never a timing check), kSettle only ever
// waited out to show that no save happens.
using zuvo::testing::kSettle;
using zuvo::testing::kWait;

// Collects log lines so tests can look for the store's warnings.
class StoreLog {
 public:
  // The lock is needed because the tracker's background save may log from its own thread while a
  // test calls has().
  StoreLog() : logger_(LogLevel::kDebug, Logger::Shape::kDefault, [this](std::string_view line) {
                 std::lock_guard lock(mu_);
                 lines_.emplace_back(line);
               }) {}
  Logger& logger() { return logger_; }
  bool has(std::string_view text) {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  // Declared ahead of logger_, whose callback uses both the mutex and the lines: they must exist
  // before the logger and outlive it.
  std::mutex mu_;
  std::vector<std::string> lines_;
  Logger logger_;
};

class TaskStoreTest : public zuvo::testing::TempDirTest {
 protected:
  fs::path path() const { return dir_ / "tasks.json"; }
  // Each call builds a new tracker on the same file. To see earlier changes, the previous tracker
  // has to be flushed or destroyed first.
  std::unique_ptr<TaskTracker> open(int64_t max_keep = 200) {
    return TaskTracker::open(path(), zuvo::testing::test_env(clock_, log_.logger()), max_keep);
  }
  Json read_doc() {
    auto text = read_file(path());
    // A missing file or bad JSON fails the test here, and a null document is returned so the
    // helper can still finish.
    EXPECT_TRUE(text.has_value());
    auto doc = json_parse(text.value_or("null"));
    EXPECT_TRUE(doc.has_value());
    return doc.value_or(Json());
  }
  void write_doc(const std::string& text) { ASSERT_TRUE(write_file(path(), text)); }
  // Finds files the store moved out of the way, by name prefix, since the rest of the name is not
  // fixed.
  std::vector<fs::path> set_aside_files() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      if (e.path().filename().string().starts_with("tasks.json.corrupt-")) out.push_back(e.path());
    }
    return out;
  }

  // Trackers are locals of the tests, so they are destroyed before this clock and log, which they
  // keep using until then.
  FakeClock clock_;
  StoreLog log_;
};

// A tasks.json that could not be read nor moved aside is kept in place: a flush says its changes are
// not saved (a delete then tells the owner its task record stayed) instead of passing as written.
TEST_F(TaskStoreTest, AFlushOfAFileKeptInPlaceFailsAndLeavesItAsItWas) {
  write_doc("{not json");
  zuvo::testing::FaultyFileSystem fs;
  // Renaming fails only while the file is opened, so the unreadable file cannot be moved aside. It
  // works again before the flush, which shows that the flush fails because the file is being kept
  // and not because of another rename error.
  fs.fail_rename = true;
  auto tracker = TaskTracker::open(path(), zuvo::testing::test_env(clock_, log_.logger(), fs), 200);
  fs.fail_rename = false;
  (void)tracker->create_task("webui", "c", "a question", 5);
  const Status flushed = tracker->flush();
  ASSERT_FALSE(flushed);
  EXPECT_NE(flushed.error().text().find("kept in place"), std::string::npos) << flushed.error().text();
  // The file is unchanged byte for byte, although the tracker holds a new task in memory.
  EXPECT_EQ(read_file(path()).value_or(""), "{not json");
}

// tasks.json keeps the contract of every state file.
class TaskTrackerUnderTest final : public zuvo::testing::StoreUnderTest {
 public:
  TaskTrackerUnderTest(const fs::path& folder, const Env& env)
      : tracker_(TaskTracker::open(folder / "tasks.json", env, 200)) {}
  // The new task's id serves as the marker that holds() later looks up, so a change can be
  // recognised after the store is opened again.
  std::string change() override { return tracker_->create_task("webui", "c", "contract", 25); }
  void flush() override { tracker_->flush(); }
  bool holds(const std::string& marker) const override { return tracker_->get_task(marker).has_value(); }

 private:
  std::unique_ptr<TaskTracker> tracker_;
};

zuvo::testing::StoreContractSpec task_tracker_contract() {
  // The log texts are part of the contract: they must match what the tracker writes for each kind
  // of failure.
  return {.file_name = "tasks.json",
          .unparsable_text = "{\"tasks\": [ this is not json",
          .unparsable_log = "failed to parse tasks file",
          .write_failed_log = "failed to write tasks file",
          .rename_failed_log = "failed to rename tasks file",
          .open = [](const fs::path& folder, const Env& env) {
            return std::make_unique<TaskTrackerUnderTest>(folder, env);
          }};
}

ZUVO_STATE_STORE_CONTRACT(TaskTracker, task_tracker_contract)

TEST_F(TaskStoreTest, BurstOfChangesIsWrittenOnceAfterTheQuietPeriod) {
  auto tracker = open();
  // Creating the task is the first change of the burst, so the ceiling counts from here.
  const std::string id = tracker->create_task("webui", "c", "x", 25);
  // A burst shorter than the save ceiling.
  for (int i = 1; i < 10; ++i) {
    clock_.advance(milliseconds(100));
    tracker->set_round(id, i);
  }
  // The last change was at 900 ms, so the quiet period ends at 1400 ms. This stops at 1399 ms, one
  // short of it and still below the 2 s ceiling.
  clock_.advance(milliseconds(499));
  // Time for the save timer to see the clock move: nothing is due yet.
  EXPECT_FALSE(tracker->wait_for_saves(1, kSettle));
  EXPECT_EQ(tracker->saves_completed(), 0);
  EXPECT_FALSE(fs::exists(path()));
  clock_.advance(milliseconds(1));
  ASSERT_TRUE(tracker->wait_for_saves(1, kWait));
  const Json doc = read_doc();
  ASSERT_EQ(doc["tasks"].size(), 1u);
  // Nine rounds were set but only the last is on disk, as a save writes the state of that moment.
  EXPECT_EQ(doc["tasks"][0]["round"], 9);
  clock_.advance(seconds(10));
  EXPECT_FALSE(tracker->wait_for_saves(2, kSettle));  // one burst, one write
  EXPECT_EQ(tracker->saves_completed(), 1);

  // The next change starts a new quiet period.
  tracker->set_round(id, 20);
  // The quiet period is counted from this new change, not from the earlier save.
  clock_.advance(milliseconds(500));
  ASSERT_TRUE(tracker->wait_for_saves(2, kWait));
  EXPECT_EQ(read_doc()["tasks"][0]["round"], 20);
}

TEST_F(TaskStoreTest, TaskThatNeverPausesIsWrittenAtTheSaveCeiling) {
  auto tracker = open();
  const std::string id = tracker->create_task("webui", "c", "x", 25);
  // A step every 100 ms, never the quiet period: the file is still written 2 s after the first
  // change of a burst, and a restart after a crash finds the task with the steps of the last write.
  // After each tick the test lets the save timer act on it before the next step, so which of the
  // two comes first is never left to the threads: the write at 2 s holds the 19 steps made before
  // it, and the 20th step begins the next burst, written at 4 s.
  int64_t saves = 0;
  for (int i = 1; i <= 41; ++i) {
    clock_.advance(milliseconds(100));
    // Steps 20 and 40 fall on 2 s and 4 s, the two ceilings inside the loop.
    if (i % 20 == 0) {
      ASSERT_TRUE(tracker->wait_for_saves(++saves, kWait)) << "no write at step " << i;
      const Json doc = read_doc();
      ASSERT_EQ(doc["tasks"].size(), 1u);
      // The step of this pass is added further down, after the write, so the file holds one step
      // fewer: 19 at 2 s and 39 at 4 s.
      EXPECT_EQ(doc["tasks"][0]["steps"].size(), static_cast<std::size_t>(i - 1));
    } else {
      // The timer sleeps again, for a time still ahead: no write before the ceiling.
      ASSERT_TRUE(clock_.wait_for_settled(1, kWait)) << "step " << i;
      EXPECT_EQ(tracker->saves_completed(), saves) << "step " << i;
    }
    tracker->add_step(id, "shell_exec", fmt::format("call-{}", i), "{}");
  }

  const Json doc = read_doc();
  // The first tracker is still alive and has not saved steps 40 and 41, so the second one sees
  // just what a crash would have left: 39 steps.
  auto restarted = TaskTracker::open(path(), zuvo::testing::test_env(clock_, log_.logger()), 200);
  const auto task = restarted->get_task(id);
  ASSERT_TRUE(task.has_value());
  // The file has the task as running, and nothing can be running right after a start, so loading
  // marks it failed.
  EXPECT_EQ(task->status, TaskStatus::kFailed);
  EXPECT_EQ(task->steps.size(), doc["tasks"][0]["steps"].size());
}

// Every text tasks.json keeps cut shows a held secret by its name, named before the cut: a key
// across each cut point leaves no piece of itself in the file, and a key that fits is named whole.
TEST_F(TaskStoreTest, NoPieceOfAHeldSecretIsKeptThroughACut) {
  // The key is 32 bytes long, so the largest offset used below leaves only its final byte beyond
  // the cut.
  const std::string key = "sk-cut-Zq81.Wm47-Rt09.Hx52-Lb36Y";
  const SecretsSource secrets = zuvo::testing::holding_secret("llm.api_key", key);
  auto tracker = TaskTracker::open(path(), zuvo::testing::test_env(clock_, log_.logger()), 200, secrets);
  // A text with the key starting `before` bytes ahead of the cut at `cut` bytes.
  const auto across = [&](std::size_t cut, std::size_t before) { return std::string(cut - before, 'a') + key + " end"; };
  struct Case {
    std::string what;
    std::size_t cut;
  };
  // Each entry names a kept text and the byte length it is cut to. If a limit changes in the
  // store, its number must change here too, or the key no longer lies across the cut.
  const std::vector<Case> cases = {{"request", 200}, {"arguments", 300}, {"result", 500}, {"answer", 300},
                                   {"note", 500},    {"summary", 500},   {"goal", 500}};
  for (const Case& c : cases) {
    // The offsets put 1, 8, 20 and 31 bytes of the key before the cut. Cutting first and then
    // looking for the whole key would miss it in each case and leave that piece behind.
    for (const std::size_t before : {std::size_t{1}, std::size_t{8}, std::size_t{20}, key.size() - 1}) {
      SCOPED_TRACE(c.what + " cut " + std::to_string(before) + " bytes into the key");
      const std::string text = across(c.cut, before);
      const std::string id = tracker->create_task("webui", "c", c.what == "request" ? text : "x", 25);
      // Only the field named by the case gets the text with the key; the others get harmless
      // filler.
      const int64_t step = tracker->add_step(id, "shell", "call-1", c.what == "arguments" ? text : "{}").value();
      tracker->complete_step(id, step, c.what == "result" ? text : "done");
      if (c.what == "note") {
        ASSERT_TRUE(tracker->set_note(id, text));
      }
      // The remaining fields have setters of their own, called only for their own case.
      if (c.what == "answer") tracker->complete_task(id, text);
      if (c.what == "summary") tracker->finalize_report(id, text, "p", 1);
      if (c.what == "goal") tracker->save_checkpoint(id, TaskCheckpoint{.original_goal = text, .completed_steps = {}, .partial_result = "", .round = 1, .saved_at = Time{}});
      tracker->flush();
      const std::string file = read_file(path()).value_or("");
      // An empty result means that no piece of the key was found; otherwise the piece itself shows
      // up in the failure.
      EXPECT_EQ(zuvo::testing::secret_piece_in(file, key), "") << file;
      // The record in memory is checked as well as the file, since callers read it without going
      // through the file.
      const Task t = tracker->get_task(id).value_or(Task{});
      EXPECT_EQ(zuvo::testing::secret_piece_in(json_dump(Json(t)), key), "");
    }
  }
  // A key that fits before the cut is kept by its name, whole.
  const std::string id = tracker->create_task("webui", "c", "my key is " + key, 25);
  // At 42 bytes the message is well under the 200-byte limit, so nothing is cut and the name
  // replaces the whole key.
  EXPECT_EQ(tracker->get_task(id).value_or(Task{}).user_message, "my key is [secret:llm.api_key]");
}

// The texts the tracker keeps whole (a report set whole, an error, a title, a scheduled task's
// name, description and prompt, when made and when changed) show a held secret by its name, in the
// file, the records and the scheduled tasks' list.
TEST_F(TaskStoreTest, TextsKeptWholeShowAHeldSecretByName) {
  const std::string key = "sk-whole-Zq81.Wm47-Rt09";
  const std::string name = "[secret:llm.api_key]";
  auto tracker = TaskTracker::open(path(), zuvo::testing::test_env(clock_, log_.logger()), 200,
                                   zuvo::testing::holding_secret("llm.api_key", key));
  const std::string id = tracker->create_task("webui", "c", "x", 25);
  DeliveryReport report;
  // Each text puts the key after ordinary words, to show that only the key is replaced and the
  // rest is kept.
  report.summary = "**话题:** " + key;
  report.self_assessment = "met with " + key;
  ASSERT_TRUE(tracker->set_report(id, report));
  ASSERT_TRUE(tracker->set_title(id, "title " + key, "about " + key));
  tracker->fail_task(id, "failed: " + key);
  const std::string made = tracker->create_scheduled_task(
      {.name = "with " + key, .description = "uses " + key, .prompt = "call with " + key, .schedule = "every 1h"}, "c");
  // Starts without the key, so that the update below is the only way for it to get in.
  const std::string changed = tracker->create_scheduled_task({.name = "n", .description = "d", .prompt = "p", .schedule = "every 1h"}, "c");
  // The empty description and schedule mean "leave as is"; the description is checked further down
  // to be still "d".
  ASSERT_TRUE(tracker->update_scheduled_task(changed, {.name = "now " + key, .description = "", .prompt = "then " + key, .schedule = ""}));
  tracker->flush();

  const std::string file = read_file(path()).value_or("");
  EXPECT_EQ(zuvo::testing::secret_piece_in(file, key), "") << file;
  const Task task = tracker->get_task(id).value_or(Task{});
  EXPECT_EQ(task.error, "failed: " + name);
  EXPECT_EQ(task.title, "title " + name);
  EXPECT_EQ(task.description, "about " + name);
  ASSERT_TRUE(task.report.has_value());
  EXPECT_EQ(task.report->summary, "**话题:** " + name);
  EXPECT_EQ(task.report->self_assessment, "met with " + name);
  const ScheduledTask scheduled = tracker->get_scheduled_task(made).value_or(ScheduledTask{});
  EXPECT_EQ(scheduled.name, "with " + name);
  EXPECT_EQ(scheduled.description, "uses " + name);
  EXPECT_EQ(scheduled.prompt, "call with " + name);
  const ScheduledTask updated = tracker->get_scheduled_task(changed).value_or(ScheduledTask{});
  EXPECT_EQ(updated.name, "now " + name);
  EXPECT_EQ(updated.description, "d");
  EXPECT_EQ(updated.prompt, "then " + name);
  // The list is built from summaries and not from full records, so it needs its own check.
  EXPECT_EQ(zuvo::testing::secret_piece_in(json_dump(Json(tracker->scheduled_tasks())), key), "");
}

TEST_F(TaskStoreTest, FlushWritesAtOnce) {
  auto tracker = open();
  const std::string id = tracker->create_task("webui", "c", "x", 25);
  tracker->flush();
  // The clock has not moved since the change, so the quiet period cannot be what caused this save.
  EXPECT_EQ(tracker->saves_completed(), 1);
  EXPECT_EQ(read_doc()["tasks"][0]["id"], id);
  tracker->flush();  // clean: nothing to write
  EXPECT_EQ(tracker->saves_completed(), 1);
  // The flush also settled the pending save: once the quiet period has gone by, the same change is
  // not written again.
  clock_.advance(seconds(5));
  EXPECT_EQ(tracker->saves_completed(), 1);
}

// The patrol's task is kept like any other: a restart finds its runs and its next run as they
// were, so restarts closer together than its period do not keep putting it off.
TEST_F(TaskStoreTest, ThePatrolTaskKeepsItsRunsAndScheduleAcrossARestart) {
  std::optional<ScheduledTask> before;
  {
    auto tracker = open();
    TaskPatrol patrol(tracker.get(), clock_, log_.logger());
    patrol.ensure_patrol_scheduled();
    tracker->record_scheduled_run(kPatrolTaskId, "", RunStatus::kCompleted, 5, 1);
    tracker->advance_scheduled_task(kPatrolTaskId);
    // Taken after the advance, so it holds the next run that the restart has to preserve.
    before = tracker->get_scheduled_task(kPatrolTaskId);
    ASSERT_TRUE(before && before->next_run_at);
    tracker->flush();
  }
  // This time passes between the two trackers, as if the program had been down.
  clock_.advance(std::chrono::minutes(9));
  auto tracker = open();
  TaskPatrol patrol(tracker.get(), clock_, log_.logger());
  // Has to find the loaded task and leave it alone; creating it again would reset both its count
  // and its times.
  patrol.ensure_patrol_scheduled();
  const auto after = tracker->get_scheduled_task(kPatrolTaskId);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->run_count, 1);
  EXPECT_EQ(after->created_at, before->created_at) << "not made anew";
  EXPECT_EQ(after->next_run_at, before->next_run_at) << "its schedule is not started over";
  // Eleven minutes after the first start but only two after the second, the task is due, because
  // its time still counts from the kept next run.
  clock_.advance(std::chrono::minutes(2));
  const auto due = tracker->due_scheduled_tasks();
  EXPECT_TRUE(std::ranges::any_of(due, [](const ScheduledTask& t) { return t.id == kPatrolTaskId; }));
}

TEST_F(TaskStoreTest, ClosingFlushesPendingChanges) {
  std::string id;
  {
    auto tracker = open();
    id = tracker->create_task("webui", "c", "x", 25);
  }  // destroyed within the quiet period
  // Nothing called flush, so the file can only come from the tracker's destruction.
  EXPECT_EQ(read_doc()["tasks"][0]["id"], id);

  auto tracker = open();
  // After closing, changes are still taken into memory but the background timer no longer writes
  // them.
  tracker->close();
  tracker->set_note(id, "after close");
  clock_.advance(seconds(1));  // well past the quiet period: a running save timer would write now
  EXPECT_FALSE(tracker->wait_for_saves(1, kSettle));
  // An explicit flush still works on a closed tracker, so a late change can be saved.
  tracker->flush();
  EXPECT_EQ(read_doc()["tasks"][0]["note"], "after close");
}

TEST_F(TaskStoreTest, MemoryOnlyTrackerNeverWrites) {
  auto tracker = TaskTracker::open("", zuvo::testing::test_env(clock_, log_.logger()), 200);
  tracker->create_task("webui", "c", "x", 25);
  // Even an explicit flush writes nothing: no save is counted and the folder stays empty.
  tracker->flush();
  EXPECT_EQ(tracker->saves_completed(), 0);
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(TaskStoreTest, RestartKeepsEveryField) {
  std::string task_id, sched_id;
  Task saved_task;
  ScheduledTask saved_sched;
  {
    auto tracker = open();
    // Gives the timestamps a fraction of a second, which the file must keep to the nanosecond for
    // the records to compare equal.
    clock_.advance(std::chrono::nanoseconds(123456789));
    task_id = tracker->create_task("telegram", "c-42", "你好, build it", 25);
    tracker->set_round(task_id, 3);
    const int64_t s0 = tracker->add_step(task_id, "write_file", "call-1", R"({"path":"/tmp/a.md"})").value();
    // Has neither a call id nor an end, to show that a step without them survives the restart.
    tracker->add_step(task_id, "shell", "", "{}");  // left running
    clock_.advance(milliseconds(250));
    // The last argument names a message that the step's result repeats, together with the chat it
    // belongs to.
    tracker->complete_step(task_id, s0, "wrote\n/tmp/a.md", {{.id = "q-found", .chat_id = "c-other"}});
    tracker->accumulate_tokens(task_id, 100, 50, 150, "model-x");
    tracker->complete_task(task_id, "done <ok> & fine");
    tracker->finalize_report(task_id, "summary", "provider-y", 2);
    tracker->set_score(task_id, 4);
    tracker->set_resolution(task_id, "resolved");
    tracker->set_note(task_id, "note");
    tracker->set_title(task_id, "Title", "Description");
    tracker->set_project_id(task_id, "proj-1");
    tracker->link_message(task_id, "question-1");
    tracker->link_message(task_id, "answer-1");
    TaskCheckpoint cp;
    cp.original_goal = "goal";
    cp.completed_steps = {"a", "b"};
    cp.partial_result = "half";
    cp.round = 7;
    cp.saved_at = clock_.now();
    tracker->save_checkpoint(task_id, cp);

    sched_id = tracker->create_scheduled_task(
        {.name = "Daily news", .description = "desc", .prompt = "summarise news", .schedule = "every 1h"}, "contact-9", 5);
    ASSERT_TRUE(tracker->approve_scheduled_task(sched_id));
    tracker->record_scheduled_run(sched_id, task_id, RunStatus::kFailed, 1200, 1);
    // The next run lies in the future, so loading has no overdue time to correct and the record
    // can compare equal.
    tracker->advance_scheduled_task(sched_id);
    tracker->increment_scheduled_retry(sched_id);
    // Sets fields directly that the calls above do not fill, so they take part in the comparison
    // too.
    tracker->edit_scheduled_task(sched_id, [](ScheduledTask& t) {
      t.last_run_result = "result";
      t.consec_fails = 1;
      t.last_fail_error = "boom";
      t.artifacts = {"/out/x.txt"};
      return true;
    });
    // Copied while the first tracker is open. Its destruction at the end of the block then writes
    // the file the second one reads.
    saved_task = *tracker->get_task(task_id);
    saved_sched = *tracker->get_scheduled_task(sched_id);
  }
  auto tracker = open();
  // Whole records are compared, so a field lost in writing or reading shows up here without a
  // check of its own.
  EXPECT_EQ(tracker->get_task(task_id), saved_task);
  EXPECT_EQ(tracker->get_scheduled_task(sched_id), saved_sched);
  EXPECT_TRUE(log_.has("tasks loaded from disk instant=1 scheduled=1"));
  // Spot-check the file form.
  const Json doc = read_doc();
  const Json& t = doc["tasks"][0];
  // The step left running has no end, and the key is absent rather than null.
  EXPECT_EQ(t["steps"][1].contains("ended_at"), false);
  // What a step's result repeats outlives a restart, so a later delete still reaches it.
  EXPECT_EQ(t["steps"][0]["repeats"], Json::parse(R"([{"id":"q-found","chat_id":"c-other"}])"));
  EXPECT_EQ(t["steps"][1].contains("repeats"), false);
  EXPECT_EQ(t["checkpoint"]["completed_steps"], Json::array({"a", "b"}));
  // The report was finalized without a list of artifacts; the path comes from the write_file step.
  EXPECT_EQ(t["report"]["artifacts"], Json::array({"/tmp/a.md"}));
  EXPECT_EQ(doc["scheduled"][0]["run_history"][0]["task_id"], task_id);
  // Tool results are stored in the steps: the file is the owner's only.
  struct stat st{};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  // Read and write for the owner, and no rights for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TaskStoreTest, FileFormLeavesOutEmptyValues) {
  auto tracker = open();
  const std::string id = tracker->create_task("webui", "", "x", 25);
  tracker->flush();
  const Json doc = read_doc();
  EXPECT_FALSE(doc.contains("scheduled")) << "no scheduled task: no list";
  const Json& t = doc["tasks"][0];
  std::vector<std::string> keys;
  for (auto it = t.begin(); it != t.end(); ++it) keys.push_back(it.key());
  // Optional values such as error, title and report are left out while unset, but chat_id, score,
  // resolution and note are written even when empty. The order is part of the file's form.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "user_message", "source", "chat_id", "status", "steps", "round",
                                            "max_rounds", "created_at", "score", "resolution", "note"}));
  // A task without steps still gets an empty list, not a missing key or null.
  EXPECT_EQ(t["steps"], Json::array());
  const std::string text = *read_file(path());
  // Pins the layout: two spaces per level, with the id first in each task.
  EXPECT_NE(text.find("\n  \"tasks\": [\n    {\n      \"id\""), std::string::npos) << text;
  EXPECT_EQ(t["created_at"], format_rfc3339_nano(clock_.now()));
  (void)id;
}

TEST_F(TaskStoreTest, InvalidUtf8IsRepairedNotFatal) {
  auto tracker = open();
  const std::string id = tracker->create_task("webui", "c", "x", 25);
  // The length is given explicitly: three bytes make up the first character, and the fourth only
  // begins another.
  const std::string cut = std::string("\xe4\xbd\xa0\xe5", 4);  // a cut inside the second character
  tracker->set_title(id, cut, "");
  tracker->flush();
  ASSERT_EQ(tracker->saves_completed(), 1);
  auto reopened = open();
  // The stray byte has become U+FFFD, written as ef bf bd, and the valid character before it is
  // untouched.
  EXPECT_EQ(reopened->get_task(id)->title, "\xe4\xbd\xa0\xef\xbf\xbd");
}

TEST_F(TaskStoreTest, DocumentOfTheWrongShapeIsSetAside) {
  // Three kinds of wrong shape: no object at all, tasks that are not a list, and a list whose
  // entries are not objects. Each is valid JSON, so a parse check alone would let them through.
  for (const char* text : {"42", R"({"tasks": {"id": "x"}})", R"({"tasks": [1, 2]})"}) {
    write_doc(text);
    auto tracker = open();
    EXPECT_TRUE(tracker->tasks().empty()) << text;
    // Opening moves the file away and writes no new one, as there is no change to save yet.
    EXPECT_FALSE(fs::exists(path())) << text;
  }
  // One file for each load: a later one does not replace those set aside earlier.
  EXPECT_EQ(set_aside_files().size(), 3u);
}

TEST_F(TaskStoreTest, TaskWithAWrongTypedIdIsKeptAsideNotDroppedInSilence) {
  write_doc(R"({"tasks": [{"id": "a", "status": "completed"}, {"id": 42, "status": "completed"}]})");
  auto tracker = open();
  EXPECT_EQ(tracker->tasks().size(), 1u);  // the readable task loads
  // The warning gives the position of the bad record, as its id cannot be used to name it.
  EXPECT_TRUE(log_.has("tasks[1]"));
  const auto aside = set_aside_files();
  ASSERT_EQ(aside.size(), 1u);
  // The copy keeps the bad record as it was, number and all, so its content can still be recovered
  // by hand.
  EXPECT_NE(read_file(aside[0]).value_or("").find(R"("id": 42)"), std::string::npos);
}

TEST_F(TaskStoreTest, OlderBareArrayIsReadAndRewrittenAsDocument) {
  // Besides being a bare list, the text has keys in other letter cases and a null where the steps
  // belong; none of these may stop the record from loading.
  write_doc(R"([{"id": "aaaa1111", "user_message": "old", "status": "completed",
                 "created_at": "2026-01-14T10:00:00Z", "STEPS": null, "Score": 3}])");
  auto tracker = open();
  auto t = tracker->get_task("aaaa1111");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->user_message, "old");
  EXPECT_EQ(t->score, 3);  // keys match case-insensitively
  // A change is needed here, because a flush writes only when something is waiting to be saved.
  tracker->set_note("aaaa1111", "n");
  tracker->flush();
  const Json doc = read_doc();
  // Once saved, the list sits under "tasks" in an object, the current form.
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc["tasks"][0]["id"], "aaaa1111");
}

TEST_F(TaskStoreTest, StateWordsOfANewerVersionAreWrittenBackAsRead) {
  // Puts an unfamiliar word in each place that holds a state: task, step, scheduled task, last run
  // and run history.
  write_doc(R"({"tasks": [{"id": "aaaa1111", "status": "queued", "created_at": "2026-01-14T10:00:00Z",
                           "steps": [{"index": 0, "tool_name": "t", "status": "retrying",
                                      "started_at": "2026-01-14T10:00:00Z"}]}],
                "scheduled": [{"id": "zuvo-sched-1", "status": "snoozed", "last_run_status": "skipped",
                               "created_at": "2026-01-14T10:00:00Z",
                               "run_history": [{"task_id": "x", "status": "skipped",
                                                "started_at": "2026-01-14T10:00:00Z"}]}]})");
  auto tracker = open();
  // The word is kept but reported as unknown, so code can tell it from the states it handles.
  EXPECT_FALSE(tracker->get_task("aaaa1111")->status.known());
  tracker->set_note("aaaa1111", "n");
  tracker->flush();
  const Json doc = read_doc();
  // Replacing unfamiliar words with a default would lose what the other program had stored.
  EXPECT_EQ(doc["tasks"][0]["status"], "queued");
  EXPECT_EQ(doc["tasks"][0]["steps"][0]["status"], "retrying");
  EXPECT_EQ(doc["scheduled"][0]["status"], "snoozed");
  EXPECT_EQ(doc["scheduled"][0]["last_run_status"], "skipped");
  EXPECT_EQ(doc["scheduled"][0]["run_history"][0]["status"], "skipped");
  // An unknown state is never due: only an active task runs.
  EXPECT_TRUE(tracker->due_scheduled_tasks().empty());
}

TEST_F(TaskStoreTest, LoadingRepairsInterruptedAndOverdueRecords) {
  // The clock does not move in this test, so times set by loading can be compared exactly with
  // this value.
  const Time now = clock_.now();
  auto at = [](Time t) { return format_rfc3339_nano(t); };
  Json doc = Json::object();
  Json tasks = Json::array();
  // Has no duration of its own, so one has to be worked out from its creation 90 s ago.
  tasks.push_back({{"id", "run00001"}, {"status", "running"}, {"created_at", at(now - seconds(90))},
                   {"steps", Json::array({{{"index", 0}, {"tool_name", "t"}, {"status", "running"}}})}});
  // Already carries a duration, which loading must keep instead of computing an hour.
  tasks.push_back({{"id", "pend0001"}, {"status", "pending"}, {"created_at", at(now - hours(1))},
                   {"duration_ms", 77}});
  tasks.push_back({{"id", "done0001"}, {"status", "completed"}, {"created_at", at(now - hours(1))}});
  doc["tasks"] = tasks;
  Json scheduled = Json::array();
  scheduled.push_back({{"id", "zuvo-sched-task-patrol"}, {"status", "active"}, {"schedule", "every 10m"}});
  // Its next run is still ahead, so only the reached limit can be the reason for pausing it.
  scheduled.push_back({{"id", "zuvo-sched-maxed"}, {"status", "active"}, {"schedule", "every 1h"},
                       {"run_count", 3}, {"max_runs", 3}, {"next_run_at", at(now + hours(1))}});
  scheduled.push_back({{"id", "zuvo-sched-hourly"}, {"status", "active"}, {"schedule", "every 1h"},
                       {"next_run_at", at(now - hours(5))}});
  scheduled.push_back({{"id", "zuvo-sched-once"}, {"status", "active"}, {"schedule", "once"},
                       {"next_run_at", at(now - hours(5))}});
  scheduled.push_back({{"id", "zuvo-sched-paused"}, {"status", "paused"}, {"schedule", "every 1h"},
                       {"next_run_at", at(now - hours(5))}});
  // A daily run the last stop cut: owed now, not a day later.
  scheduled.push_back({{"id", "zuvo-sched-cut"}, {"status", "active"}, {"schedule", "daily"},
                       {"next_run_at", at(now - hours(5))}, {"rerun_after_start", true}});
  doc["scheduled"] = scheduled;
  write_doc(json_dump_pretty(doc));

  auto tracker = open();
  const Task running = *tracker->get_task("run00001");
  EXPECT_EQ(running.status.text(), "failed");
  EXPECT_EQ(running.error, "server restarted during execution");
  EXPECT_EQ(running.completed_at, now);
  EXPECT_EQ(running.duration_ms, 90'000);
  // Only the task is marked failed; the step stays as it was when the program stopped, which shows
  // where the work broke off.
  EXPECT_EQ(running.steps[0].status.text(), "running");
  const Task pending = *tracker->get_task("pend0001");
  EXPECT_EQ(pending.status.text(), "failed");
  EXPECT_EQ(pending.duration_ms, 77);
  EXPECT_EQ(tracker->get_task("done0001")->status.text(), "completed");

  // The patrol's task is kept like any other; it was due during the stop: its next run is a period on.
  const ScheduledTask patrol = *tracker->get_scheduled_task("zuvo-sched-task-patrol");
  EXPECT_EQ(patrol.status.text(), "active");
  const ScheduledTask maxed = *tracker->get_scheduled_task("zuvo-sched-maxed");
  EXPECT_EQ(maxed.status.text(), "paused");
  EXPECT_FALSE(maxed.next_run_at.has_value());
  // An overdue interval starts again from now and does not run at once, so a start after a long
  // stop sets off no flood of runs.
  EXPECT_EQ(tracker->get_scheduled_task("zuvo-sched-hourly")->next_run_at, now + hours(1));
  const ScheduledTask once = *tracker->get_scheduled_task("zuvo-sched-once");
  // The missed single run is still made, a second after loading, and its missing run limit is
  // filled in as 1.
  EXPECT_EQ(once.next_run_at, now + seconds(1));
  EXPECT_EQ(once.max_runs, 1);
  // A paused task keeps its old time, as it will not run from it in this state.
  EXPECT_EQ(tracker->get_scheduled_task("zuvo-sched-paused")->next_run_at, now - hours(5));
  EXPECT_TRUE(log_.has("instant=3 scheduled=6"));
  const auto due = tracker->due_scheduled_tasks();
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].id, "zuvo-sched-cut");
  // The mark for a rerun keeps the original time, five hours past, which is what makes the task
  // due at once.
  EXPECT_EQ(due[0].next_run_at, now - hours(5));
  // Loading marks nothing for saving.
  tracker->flush();
  // The repairs stay in memory until some change is saved; the same file would be repaired the
  // same way again.
  EXPECT_EQ(tracker->saves_completed(), 0);
  // Once its run is recorded it waits for its regular time again, and its mark leaves the file;
  // a paused task owes no rerun either.
  tracker->record_scheduled_run("zuvo-sched-cut", "run00001", RunStatus::kCompleted, 10, 1);
  tracker->advance_scheduled_task("zuvo-sched-cut");
  EXPECT_TRUE(tracker->due_scheduled_tasks().empty());
  tracker->edit_scheduled_task("zuvo-sched-hourly", [](ScheduledTask& t) {
    t.rerun_after_start = true;
    return true;
  });
  // Pausing clears the mark that was set just above, so a paused task does not run unexpectedly at
  // a later start.
  ASSERT_TRUE(tracker->pause_scheduled_task("zuvo-sched-hourly"));
  tracker->flush();
  for (const Json& t : read_doc()["scheduled"]) EXPECT_FALSE(t.contains("rerun_after_start")) << t.dump();
}

// A slow start (a busy machine, a large memory to open) reaches the task file seconds after the
// program began: a run that fell due in between was not missed while the program was down and
// stays due for the first round; one due before the program began moves to its next time.
TEST_F(TaskStoreTest, ARunDueSinceTheProgramBeganStaysDueHoweverLateTheFileIsLoaded) {
  // The dividing line: what was due before this moment was missed, and what came due after it is
  // still owed.
  const Time began = clock_.now();
  auto at = [](Time t) { return format_rfc3339_nano(t); };
  Json scheduled = Json::array();
  scheduled.push_back({{"id", "zuvo-sched-before"}, {"status", "active"}, {"schedule", "every 1h"},
                       {"next_run_at", at(began - seconds(1))}});
  scheduled.push_back({{"id", "zuvo-sched-during"}, {"status", "active"}, {"schedule", "daily"},
                       {"next_run_at", at(began + seconds(2))}});
  scheduled.push_back({{"id", "zuvo-sched-later"}, {"status", "active"}, {"schedule", "every 1h"},
                       {"next_run_at", at(began + std::chrono::minutes(5))}});
  write_doc(json_dump_pretty(Json{{"scheduled", scheduled}}));
  // After this the first two runs are both past, by 41 s and 38 s, so the clock alone cannot tell
  // them apart.
  clock_.advance(seconds(40));  // the start took 40 s to load the file
  const Time loaded_at = clock_.now();

  // The last argument passes the start time; the empty braces before it mean that no secrets are
  // held.
  auto tracker = TaskTracker::open(path(), zuvo::testing::test_env(clock_, log_.logger()), 200, {}, began);
  // Missed before the start, so its hour is counted from the loading time and not from the old due
  // time.
  EXPECT_EQ(tracker->get_scheduled_task("zuvo-sched-before")->next_run_at, loaded_at + hours(1));
  EXPECT_EQ(tracker->get_scheduled_task("zuvo-sched-during")->next_run_at, began + seconds(2));
  EXPECT_EQ(tracker->get_scheduled_task("zuvo-sched-later")->next_run_at, began + std::chrono::minutes(5));
  const auto due = tracker->due_scheduled_tasks();
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].id, "zuvo-sched-during");

  // Without the time the program began, loading counts from now, as before.
  auto reopened = TaskTracker::open(path(), zuvo::testing::test_env(clock_, log_.logger()), 200);
  EXPECT_EQ(reopened->get_scheduled_task("zuvo-sched-during")->next_run_at,
            compute_schedule_next_run("daily", loaded_at));
}

TEST_F(TaskStoreTest, LoadingKeepsTheNewestMaxKeepTasks) {
  Json tasks = Json::array();
  for (int i = 0; i < 250; ++i) {
    // The creation times are equal, so the position in the list decides which tasks are newest.
    tasks.push_back({{"id", fmt::format("t{:07d}", i)}, {"status", "completed"}, {"created_at", "2026-01-01T00:00:00Z"}});
  }
  write_doc(json_dump_pretty(Json{{"tasks", tasks}}));
  auto tracker = open(200);
  EXPECT_EQ(tracker->tasks().size(), 200u);
  // Of 250 records the first 50 go, numbers 0 to 49; number 50 is the oldest one kept.
  EXPECT_FALSE(tracker->get_task("t0000049").has_value());
  EXPECT_TRUE(tracker->get_task("t0000050").has_value());
  EXPECT_TRUE(log_.has("instant=200"));
}

TEST_F(TaskStoreTest, RecordsWithAnEmptyOrRepeatedIdAreKeptAndSavedAgain) {
  // Ids here are neither unique nor always filled, so a store keyed by id alone would lose records
  // when loading.
  write_doc(R"({"tasks": [
      {"id": "", "user_message": "no id", "status": "completed", "created_at": "2026-01-01T00:00:00Z"},
      {"id": "dup1", "user_message": "first", "status": "completed", "created_at": "2026-01-01T00:00:01Z"},
      {"id": "dup1", "user_message": "second", "status": "completed", "created_at": "2026-01-01T00:00:02Z"}],
    "scheduled": [
      {"id": "", "name": "unnamed", "prompt": "p0", "schedule": "daily 09:00", "status": "paused"},
      {"id": "sch1", "name": "one", "prompt": "p1", "schedule": "daily 10:00", "status": "paused"}]})");
  auto tracker = open();
  EXPECT_EQ(tracker->tasks().size(), 3u);
  ASSERT_TRUE(tracker->get_task("").has_value());
  EXPECT_EQ(tracker->get_task("")->user_message, "no id");
  EXPECT_EQ(tracker->get_task("dup1")->user_message, "second");  // the later record answers for its id
  EXPECT_EQ(tracker->scheduled_tasks().size(), 2u);
  ASSERT_TRUE(tracker->get_scheduled_task("").has_value());
  EXPECT_EQ(tracker->get_scheduled_task("")->name, "unnamed");

  // The change both applies to the later of the two records and causes the file to be written.
  tracker->set_note("dup1", "n");
  tracker->flush();
  const Json doc = read_doc();
  // The earlier "dup1" cannot be reached by its id, but it is still written, in its old place.
  ASSERT_EQ(doc["tasks"].size(), 3u);
  EXPECT_EQ(doc["tasks"][0]["user_message"], "no id");
  EXPECT_EQ(doc["tasks"][1]["user_message"], "first");
  EXPECT_EQ(doc["tasks"][2]["user_message"], "second");
  ASSERT_EQ(doc["scheduled"].size(), 2u);
  EXPECT_EQ(doc["scheduled"][0]["name"], "unnamed");
}

TEST_F(TaskStoreTest, DroppingOldRecordsKeepsTheIndexOfALaterRepeat) {
  Json tasks = Json::array();
  tasks.push_back({{"id", "same"}, {"user_message", "old"}, {"status", "completed"}, {"created_at", "2026-01-01T00:00:00Z"}});
  tasks.push_back({{"id", "other"}, {"status", "completed"}, {"created_at", "2026-01-01T00:00:01Z"}});
  tasks.push_back({{"id", "same"}, {"user_message", "new"}, {"status", "completed"}, {"created_at", "2026-01-01T00:00:02Z"}});
  write_doc(json_dump_pretty(Json{{"tasks", tasks}}));
  // With room for two, the oldest record goes. It shares its id with the newest, so removing the
  // id from the index along with it would make the kept record impossible to find.
  auto tracker = open(2);
  EXPECT_EQ(tracker->tasks().size(), 2u);
  ASSERT_TRUE(tracker->get_task("same").has_value());
  EXPECT_EQ(tracker->get_task("same")->user_message, "new");
}

TEST_F(TaskStoreTest, ConcurrentChangesAllReachTheFile) {
  auto tracker = open();
  // Six threads with 30 tasks each make 180, below the limit of 200, so a missing task means a
  // lost change and not one dropped for age.
  constexpr int kThreads = 6;
  constexpr int kPerThread = 30;
  std::mutex mu;
  std::vector<std::string> ids;
  {
    // The threads are joined when this vector goes out of scope, so the flush after the block
    // comes after the last change.
    std::vector<std::jthread> workers;
    for (int w = 0; w < kThreads; ++w) {
      workers.emplace_back([&] {
        for (int i = 0; i < kPerThread; ++i) {
          const std::string id = tracker->create_task("webui", "c", "x", 25);
          tracker->complete_step(id, tracker->add_step(id, "tool", "", "").value(), "ok");
          tracker->complete_task(id, "done");
          // Guards only the list of ids; the tracker is called without a lock, as its own locking
          // is what is being tested.
          std::lock_guard lock(mu);
          ids.push_back(id);
        }
      });
    }
    for (int i = 0; i < 20; ++i) {
      // Moving the clock while the threads work lets background saves fall in the middle of their
      // changes.
      clock_.advance(milliseconds(300));
      tracker->tasks();
    }
  }
  tracker->flush();
  auto reopened = open();
  EXPECT_EQ(reopened->tasks().size(), ids.size());
  for (const auto& id : ids) {
    auto t = reopened->get_task(id);
    ASSERT_TRUE(t.has_value()) << id;
    EXPECT_EQ(t->status.text(), "completed");
    EXPECT_EQ(t->steps.size(), 1u);
  }
}

// ---- queries ----

class TaskQueryTest : public ::testing::Test {
 protected:
  // The clock moves by seconds_run before the task ends, which sets its duration, and by one more
  // second after it, so creation times differ. A status other than completed or failed leaves the
  // task running.
  void add(const char* name, std::string_view status, int64_t score, std::string_view resolution, int64_t seconds_run) {
    const std::string id = tracker_.create_task("webui", "c", name, 25);
    clock_.advance(seconds(seconds_run));
    if (status == "completed") tracker_.complete_task(id, "ok");
    if (status == "failed") tracker_.fail_task(id, "bad");
    tracker_.set_score(id, score);
    tracker_.set_resolution(id, resolution);
    clock_.advance(seconds(1));
  }
  // Joins the one-letter messages in result order, so a whole ordering can be compared as one
  // string.
  std::string order(const TaskFilter& f) {
    std::string out;
    for (const auto& s : tracker_.get_tasks_filtered(f)) out += s.user_message;
    return out;
  }
  FakeClock clock_;
  TaskTracker tracker_{200, zuvo::testing::test_env(clock_, discard_logger())};
};

TEST_F(TaskQueryTest, FilterAndSort) {
  add("a", "completed", 5, "resolved", 4);
  add("b", "failed", 2, "unresolved", 9);
  add("c", "running", 0, "", 1);
  add("d", "failed", 4, "", 2);
  add("e", "completed", 3, "odd", 7);
  // Groups of equal keys are separated by '|': their members may come in any order.
  struct Case {
    TaskFilter filter;
    const char* want;
  };
  // With no sort key, or one it does not know, the newest come first. In sorting by duration the
  // running "c" counts as shortest, although more time has passed since it began. Resolution goes
  // by rank and not by alphabet: odd words, resolved, empty, then unresolved.
  const Case cases[] = {
      {{"", "", "", false}, "e|d|c|b|a"},
      {{"", "", "time", true}, "a|b|c|d|e"},
      {{"", "", "priority", false}, "e|d|c|b|a"},
      {{"failed", "", "time", false}, "d|b"},
      {{"", "resolved", "time", false}, "a"},
      {{"failed", "unresolved", "time", false}, "b"},
      {{"", "", "score", false}, "a|d|e|b|c"},
      {{"", "", "score", true}, "c|b|e|d|a"},
      {{"", "", "duration", false}, "b|e|a|d|c"},
      {{"", "", "duration", true}, "c|d|a|e|b"},
      {{"", "", "status", false}, "c|bd|ae"},
      {{"", "", "status", true}, "ae|bd|c"},
      {{"", "", "resolution", false}, "b|cd|a|e"},
      {{"", "", "resolution", true}, "e|a|cd|b"},
  };
  for (const Case& c : cases) {
    const std::string got = order(c.filter);
    std::string canonical;
    std::size_t pos = 0;
    // Cuts the result into pieces as long as the expected groups and sorts each piece. For
    // "c|bd|ae", a result of "cdbae" gives "c", "bd" and "ae" and passes, while "cbade" does not.
    for (const std::string& group : split(c.want, "|")) {
      std::string part = got.substr(pos, group.size());
      std::sort(part.begin(), part.end());
      canonical += (canonical.empty() ? "" : "|") + part;
      pos += group.size();
    }
    EXPECT_EQ(canonical, c.want) << "got " << got << " for " << c.filter.status << "/" << c.filter.resolution
                                 << "/" << c.filter.sort_by << "/" << c.filter.sort_asc;
    // Catches tasks beyond the expected ones, which the slicing above would not notice.
    EXPECT_EQ(got.size(), pos);
  }
  EXPECT_TRUE(tracker_.get_tasks_filtered({"pending", "", "", false}).empty());
}

TEST_F(TaskQueryTest, SummaryAndProjectList) {
  const std::string id = tracker_.create_task("webui", "c", "x", 20);
  tracker_.set_round(id, 4);
  tracker_.add_step(id, "t", "", "");
  tracker_.accumulate_tokens(id, 1, 2, 3, "m");
  tracker_.set_project_id(id, "p1");
  tracker_.create_task("webui", "c", "y", 25);
  const auto list = tracker_.get_tasks_by_project("p1");
  ASSERT_EQ(list.size(), 1u);
  const TaskSummary& s = list[0];
  // Round 4 of 20 makes 20 percent.
  EXPECT_EQ(s.progress, 20);
  EXPECT_EQ(s.step_count, 1);
  // True although no report was set or finalized here: the calls above are enough for the task to
  // have one.
  EXPECT_TRUE(s.has_report);
  EXPECT_EQ(s.total_tokens, 3);
  EXPECT_EQ(s.model_used, "m");
  // Project ids are matched with their case.
  EXPECT_TRUE(tracker_.get_tasks_by_project("P1").empty());
  Json j = s;
  // The note was never set, and the summary leaves the key out.
  EXPECT_FALSE(j.contains("note"));
  EXPECT_EQ(j["has_report"], true);
}

TEST_F(TaskQueryTest, Stats) {
  auto empty = tracker_.stats();
  // These counts are present even when they are zero, so readers can look them up without
  // checking.
  for (const char* key : {"running", "completed", "failed", "resolved", "unresolved", "rated", "total",
                          "scheduled_total"}) {
    EXPECT_EQ(empty.at(key), 0) << key;
  }
  // No average exists without a rated task, and no count for a scheduled state without a task in
  // it, so these keys have to be tested for first.
  EXPECT_FALSE(empty.contains("avg_score_x10"));
  EXPECT_FALSE(empty.contains("scheduled_active"));

  add("a", "completed", 5, "resolved", 1);
  add("b", "failed", 4, "unresolved", 1);
  add("c", "running", 0, "", 1);
  tracker_.create_scheduled_task_with_id(
      "zuvo-sched-task-patrol", {.name = "p", .prompt = "check", .schedule = "every 10m"});
  const std::string paused = tracker_.create_scheduled_task({.name = "n", .prompt = "q", .schedule = "every 1h"}, "");
  tracker_.approve_scheduled_task(paused);
  tracker_.pause_scheduled_task(paused);
  tracker_.create_scheduled_task(
      {.name = "n", .prompt = "r", .schedule = "every 1h"}, "");  // trial: no count of its own
  const auto s = tracker_.stats();
  EXPECT_EQ(s.at("running"), 1);
  EXPECT_EQ(s.at("completed"), 1);
  EXPECT_EQ(s.at("failed"), 1);
  EXPECT_EQ(s.at("resolved"), 1);
  EXPECT_EQ(s.at("unresolved"), 1);
  // A score of 0 means not rated, so "c" is left out here and from the average.
  EXPECT_EQ(s.at("rated"), 2);
  // Scores 5 and 4 average 4.5, kept as a whole number by multiplying by ten.
  EXPECT_EQ(s.at("avg_score_x10"), 45);
  EXPECT_EQ(s.at("total"), 3);
  // Counts the active, the paused and the trial task, so the total can be larger than the two
  // counts below together.
  EXPECT_EQ(s.at("scheduled_total"), 3);
  EXPECT_EQ(s.at("scheduled_active"), 1);
  EXPECT_EQ(s.at("scheduled_paused"), 1);
}

}  // namespace
}  // namespace zuvo::core
