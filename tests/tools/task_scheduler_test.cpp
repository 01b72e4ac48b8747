/*
 * Exercises the task scheduler tool over fakes: a tracker that holds the tasks and, in some tests,
 * a coordinator that starts trial runs. Creation goes to the coordinator when there is one and
 * straight to the tracker otherwise; listing and changing tasks go through the tracker. Two
 * optional getters supply what the arguments do not carry: the contact of a new task and the
 * origin of the request. The fakes record what reaches them, and the tests read those records
 * because the answer text alone would not show it.
 */
#include "tools/task_scheduler.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "service_fakes.h"
#include "tools_fixture.h"

namespace zuvo::tools {
namespace {

using testing::FakeCoordinator;
using testing::FakeTaskTracker;
using testing::run_tool;

// Each of the first three calls leaves out exactly one of name, prompt and schedule, so each
// refusal is tied to one missing value. The list after the successful create is still empty
// because the fake tracker keeps new tasks in created but lists from tasks. Action names match by
// exact case, and the argument text null decodes to an empty record, whose action is the empty
// string.
TEST(TaskSchedulerToolTest, AnswersEachActionAndRefusal) {
  auto tracker = std::make_shared<FakeTaskTracker>();
  // With a null coordinator, creation goes directly to the tracker. The contact comes from the
  // getter, since the model's arguments hold none.
  TaskSchedulerTool tool(tracker, nullptr, [](const Context&) { return std::string("c-42"); });
  struct Case {
    std::string args;
    std::string answer;
  } cases[] = {
      {R"({"action":"create","prompt":"p","schedule":"once"})",
       "Error: 'name' is required for creating a scheduled task."},
      {R"({"action":"create","name":"n","schedule":"once"})",
       "Error: 'prompt' is required — this is the instruction that will be executed on each run."},
      {R"({"action":"create","name":"n","prompt":"p"})",
       "Error: 'schedule' is required. Examples: 'every 5m', 'daily 08:00', 'hourly'"},
      {R"({"action":"create","name":"News","prompt":"fetch","schedule":"every 5m","max_runs":3})",
       "Scheduled task created successfully!\nID: zuvo-sched-00000001\nName: News\nSchedule: every 5m"},
      {R"({"action":"list"})", "No scheduled tasks found."},
      {R"({"action":"pause"})", "Error: 'id' is required for pausing a scheduled task."},
      {R"({"action":"resume"})", "Error: 'id' is required for resuming a scheduled task."},
      {R"({"action":"stop"})", "Error: 'id' is required for stopping a scheduled task."},
      {R"({"action":"delete"})", "Error: 'id' is required for deleting a scheduled task."},
      {R"({"action":"pause","id":"zuvo-sched-abc"})", "Scheduled task 'zuvo-sched-abc' has been paused."},
      {R"({"action":"resume","id":"zuvo-sched-abc"})", "Scheduled task 'zuvo-sched-abc' has been resumed."},
      {R"({"action":"stop","id":"zuvo-sched-abc"})", "Scheduled task 'zuvo-sched-abc' has been permanently stopped."},
      {R"({"action":"delete","id":"zuvo-sched-abc"})", "Scheduled task 'zuvo-sched-abc' has been deleted."},
      {R"({"action":"pause","id":"x"})", "Failed to pause task 'x' — task not found."},
      {R"({"action":"resume","id":"x"})", "Failed to resume task 'x' — task not found."},
      {R"({"action":"stop","id":"x"})", "Failed to stop task 'x' — task not found."},
      {R"({"action":"delete","id":"zuvo-sched-task-patrol"})",
       "Failed to delete task 'zuvo-sched-task-patrol' — task not found or is a system task."},
      {R"({"action":"LIST"})", "Unknown action: LIST. Available actions: create, list, pause, resume, stop, delete"},
      {"null", "Unknown action: . Available actions: create, list, pause, resume, stop, delete"},
  };
  for (const Case& c : cases) EXPECT_EQ(run_tool(tool, c.args), c.answer) << c.args;
  // Four create calls were made, and the three refused ones stopped inside the tool. The size is
  // asserted rather than expected because the next lines index the vector.
  ASSERT_EQ(tracker->created.size(), 1u);
  EXPECT_EQ(tracker->created[0].contact_id, "c-42");
  // The limit is handed on from the arguments, though the answer to the model does not mention it.
  EXPECT_EQ(tracker->created[0].max_runs, 3);
  EXPECT_EQ(tracker->created[0].prompt, "fetch");
}

// A task in its trial run is listed but cannot be paused, resumed or stopped yet: the answer says why.
TEST(TaskSchedulerToolTest, ChangesToATaskInItsTrialRunSaySo) {
  auto tracker = std::make_shared<FakeTaskTracker>();
  // The listed status decides the wording of a failed change: zuvo-sched-t1 is listed as "trial"
  // and gets the explanation, while zuvo-sched-p1 is listed too, but as "paused", and gets the
  // usual text.
  tracker->tasks = {{.id = "zuvo-sched-t1", .name = "Trial", .schedule = "daily", .status = "trial"},
                    {.id = "zuvo-sched-p1", .name = "Paused", .schedule = "daily", .status = "paused"}};
  TaskSchedulerTool tool(tracker, nullptr, nullptr);
  const std::pair<std::string, std::string> cases[] = {
      {R"({"action":"pause","id":"zuvo-sched-t1"})",
       "Failed to pause task 'zuvo-sched-t1' — the task is still in its trial run; it can be changed once the user has "
       "confirmed it."},
      {R"({"action":"resume","id":"zuvo-sched-t1"})",
       "Failed to resume task 'zuvo-sched-t1' — the task is still in its trial run; it can be changed once the user has "
       "confirmed it."},
      {R"({"action":"stop","id":"zuvo-sched-t1"})",
       "Failed to stop task 'zuvo-sched-t1' — the task is still in its trial run; it can be changed once the user has "
       "confirmed it."},
      // Refused for another reason, or not there at all: the usual answer.
      {R"({"action":"pause","id":"zuvo-sched-p1"})", "Failed to pause task 'zuvo-sched-p1' — task not found."},
      {R"({"action":"stop","id":"gone"})", "Failed to stop task 'gone' — task not found."},
  };
  for (const auto& [args, answer] : cases) EXPECT_EQ(run_tool(tool, args), answer) << args;
}

// A task without max_runs prints ∞ as its limit, so 2 runs show as 2/∞, while max_runs 1 before
// the first run shows as 0/1. The second task has no description, and its Description line is left
// out rather than printed empty.
TEST(TaskSchedulerToolTest, ListsTasksWithRunsAndLimit) {
  auto tracker = std::make_shared<FakeTaskTracker>();
  tracker->tasks = {
      {.id = "zuvo-sched-1",
       .name = "News",
       .description = "headlines",
       .schedule = "every 5m",
       .status = "active",
       .run_count = 2},
      {.id = "zuvo-sched-2", .name = "Once", .schedule = "once", .status = "trial", .run_count = 0, .max_runs = 1},
  };
  TaskSchedulerTool tool(tracker);
  EXPECT_EQ(run_tool(tool, R"({"action":"list"})"),
            "Found 2 scheduled task(s):\n\n"
            "- [active] News (ID: zuvo-sched-1)\n  Schedule: every 5m | Runs: 2/∞\n  Description: headlines\n\n"
            "- [trial] Once (ID: zuvo-sched-2)\n  Schedule: once | Runs: 0/1\n\n");
}

// The success answer differs from the one given without a coordinator: it says that a trial has
// begun and that the user must confirm before the plan takes effect. A refusal's own text is
// passed on behind a fixed prefix.
TEST(TaskSchedulerToolTest, WithACoordinatorCreatesOnTrialAndPassesRefusals) {
  auto tracker = std::make_shared<FakeTaskTracker>();
  auto coordinator = std::make_shared<FakeCoordinator>();
  TaskSchedulerTool tool(tracker, coordinator);  // no contact getter: empty contact
  EXPECT_EQ(run_tool(tool, R"({"action":"create","name":"N","prompt":"p","schedule":"daily 08:00"})"),
            "定时任务已创建并开始试运行!\nID: zuvo-sched-trial01\nName: N\nSchedule: daily 08:00\n\n"
            "任务正在进行试运行，试运行完成后会通知用户确认。用户确认后任务才会正式按计划运行。");
  // As long as refuse is set, the fake turns creations down with this text.
  coordinator->refuse = "已存在相同的定时任务: N";
  EXPECT_EQ(run_tool(tool, R"({"action":"create","name":"N","prompt":"p","schedule":"daily"})"),
            "任务创建失败: 已存在相同的定时任务: N");
  // The refused attempt is recorded too, as the coordinator was asked both times. The schedule is
  // not part of the record, which is why "daily 08:00" and "daily" leave equal entries.
  EXPECT_EQ(coordinator->calls, (std::vector<std::string>{"N|p||0", "N|p||0"}));
  // Nothing may be created in the tracker directly here, or the task would skip its trial.
  EXPECT_TRUE(tracker->created.empty());
}

// A scheduled task's run (a trial run included) creates none: each new task would be tried at once
// through the same model, which may create the next. One message creates one at most (the model
// loop repeats the message in every round). Both still list and change tasks.
TEST(TaskSchedulerToolTest, ARunCreatesNoTaskAndAMessageCreatesOneAtMost) {
  auto tracker = std::make_shared<FakeTaskTracker>();
  auto coordinator = std::make_shared<FakeCoordinator>();
  RequestOrigin origin{.message_id = "sched-run-zuvo-sched-1-1768471200", .scheduled_run = true};
  // The getter captures origin by reference, so each later assignment to origin changes what the
  // same tool sees on its next call. Keeping one tool matters: it remembers between calls which
  // message has already created a task.
  TaskSchedulerTool tool(tracker, coordinator, nullptr, [&](const Context&) { return origin; });
  // Name and schedule are the same in each call and only the prompt varies, so a creation that
  // succeeds below does not owe it to a new name.
  const auto create = [&](const std::string& n) {
    return run_tool(tool, R"({"action":"create","name":"Remind","prompt":"Remind the owner: )" + n + R"(","schedule":"once"})");
  };
  EXPECT_EQ(create("water"),
            "Error: a scheduled task cannot be created while a scheduled task runs (or is tried). Do the task's own "
            "work now; if more should be scheduled, say so in the answer and the user will create it.");
  EXPECT_EQ(run_tool(tool, R"({"action":"pause","id":"zuvo-sched-abc"})"), "Scheduled task 'zuvo-sched-abc' has been paused.");
  // The refusal came before the coordinator was asked, so no trial was started.
  EXPECT_TRUE(coordinator->calls.empty());

  origin = {.message_id = "question-1", .scheduled_run = false};  // the owner's own question
  EXPECT_TRUE(create("water").starts_with("定时任务已创建并开始试运行!"));
  // A different prompt makes no difference, since the limit is tied to the message id. The answer
  // gives the id of the task that was made, so the model has something to refer to.
  EXPECT_EQ(create("water again"),
            "Error: this request already created its scheduled task (ID: zuvo-sched-trial01). One message creates one "
            "scheduled task; the user confirms it after its trial run.");
  // The owner hears of the task that was not made, once however often the model asks again.
  const std::string not_made = "|⚠️ 定时任务 [Remind] (once) 没有创建：一条消息只创建一个定时任务。如仍需要它，请单独发一条消息来创建。";
  EXPECT_EQ(coordinator->told, std::vector<std::string>{not_made});
  (void)create("water again");
  EXPECT_EQ(coordinator->told, std::vector<std::string>{not_made});
  EXPECT_EQ(run_tool(tool, R"({"action":"list"})"), "No scheduled tasks found.");
  origin.message_id = "question-2";  // the next question creates its own
  EXPECT_TRUE(create("tea").starts_with("定时任务已创建并开始试运行!"));
  origin.message_id = "question-3";  // a refused creation is none: the message may try again
  coordinator->refuse = "已存在相同内容的任务";
  EXPECT_EQ(create("tea"), "任务创建失败: 已存在相同内容的任务");
  coordinator->refuse.reset();
  EXPECT_TRUE(create("coffee").starts_with("定时任务已创建并开始试运行!"));
  origin.message_id = "";  // no message known: nothing to hold it to
  EXPECT_TRUE(create("one").starts_with("定时任务已创建并开始试运行!"));
  EXPECT_TRUE(create("two").starts_with("定时任务已创建并开始试运行!"));
  // The calls that got through are "water", "tea" for question-2, the refused "tea" and then
  // "coffee" for question-3, and "one" and "two" without a message: 6. The attempt from the
  // scheduled run and both "water again" calls stopped in the tool.
  EXPECT_EQ(coordinator->calls.size(), 6u);
}

// A tool without a tracker still describes itself and still decodes its arguments. Undecodable
// text is reported as such and not as "not available", so decoding comes before the check for a
// tracker.
TEST(TaskSchedulerToolTest, BuiltSchemaAndDecodingErrors) {
  TaskSchedulerTool none(nullptr);
  EXPECT_EQ(run_tool(none, R"({"action":"list"})"), "Task scheduler not available.");
  // The failures are no JSON at all, an array in place of an object, and a max_runs that is text
  // or has a fraction: "3" is not converted to 3, and 1.5 is not rounded.
  for (std::string bad : {"", "[1]", R"({"max_runs":"3"})", R"({"max_runs":1.5})"}) {
    auto r = none.execute(Context::background(), bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().text().starts_with("invalid parameters: ")) << r.error().text();
  }
  const llm::ToolDef def = none.definition();
  EXPECT_EQ(def.function.name, "task_scheduler");
  // Compact, with every object's keys in lexical order.
  EXPECT_TRUE(def.function.parameters.starts_with(
      R"({"properties":{"action":{"description":"Action to perform on scheduled tasks","enum":["create","list","pause","resume","stop","delete"],"type":"string"},"description":)"))
      << def.function.parameters;
  // Only action is required by the schema, because what else is needed depends on the action. The
  // tool checks those values itself and names the missing one in its answer.
  EXPECT_TRUE(def.function.parameters.ends_with(R"("required":["action"],"type":"object"})"));
}

// run_count is written even at 0, while description, max_runs, consec_fails and last_fail_error
// vanish when they are not set. The keys keep a fixed order beginning with id; they are not sorted
// as in the schema text.
TEST(ScheduledTaskInfoTest, LeavesOutEmptyOptionalKeys) {
  ScheduledTaskInfo bare{.id = "a", .name = "n", .schedule = "daily", .status = "active"};
  EXPECT_EQ(json_dump(Json(bare)), R"({"id":"a","name":"n","schedule":"daily","status":"active","run_count":0})");
  ScheduledTaskInfo full{.id = "a",
                         .name = "n",
                         .description = "d",
                         .schedule = "once",
                         .status = "paused",
                         .run_count = 1,
                         .max_runs = 1,
                         .consec_fails = 2,
                         .last_fail_error = "boom"};
  EXPECT_EQ(json_dump(Json(full)),
            R"({"id":"a","name":"n","description":"d","schedule":"once","status":"paused","run_count":1,)"
            R"("max_runs":1,"consec_fails":2,"last_fail_error":"boom"})");
}

}  // namespace
}  // namespace zuvo::tools
