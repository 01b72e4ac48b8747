/*
 * Runs whole tool turns against fake tools, a fake clock and recorded notices, and checks what
 * run_tool_turn leaves behind. A turn takes a model response, runs its tool calls side by side on
 * a bounded pool, and appends to the history the assistant message followed by one result for each
 * call it ran, in call order. Along the way it may record task steps, write to the log and send
 * notices through a Notifier, which drops throttled ones that come within 3 s of the last that
 * counted. Tests move the clock by hand, so throttling and progress notices do not depend on real
 * time.
 */
#include "support/fake_clock.h"
#include "agent/pipeline/tool_execution.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <set>
#include <thread>

#include "core/tasks/task_tracker.h"
#include "agent/agent_fixture.h"
#include "agent/pipeline/pipeline_fakes.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include "support/thread_count.h"
#include "support/waits.h"

namespace zuvo::agent::testing {
namespace {

using namespace std::chrono_literals;

llm::ToolCall call(std::string id, std::string name, std::string args = "{}") {
  return llm::ToolCall{.id = std::move(id), .type = "function", .function = {.name = std::move(name), .arguments = std::move(args)}};
}

class ToolTurnTest : public ::testing::Test {
 protected:
  // The caller supplies the notifier, so a test chooses between recorded notices and silent ones
  // (a null callback). An empty task_id means the turn has no task to keep steps for.
  ToolTurnEnv env(Notifier& notifier, std::string task_id) {
    return ToolTurnEnv{.ctx = Context::background(),
                       .clock = clock,
                       .log = log.logger(),
                       .tools = tools,
                       .tasks = tasks,
                       .task_id = std::move(task_id),
                       .notifier = notifier,
                       .stream_mode = false,
                       .results = nullptr};
  }

  // The clock and the log must stay declared before tasks: members are initialised in declaration
  // order, and the tracker's environment is built from both.
  FakeClock clock;
  zuvo::testing::LogCapture log;
  std::shared_ptr<FakeTools> tools = std::make_shared<FakeTools>();
  std::shared_ptr<core::TaskTracker> tasks = std::make_shared<core::TaskTracker>(
      200, zuvo::testing::test_env(clock, log.logger()));
  EventRecorder events;
};

TEST_F(ToolTurnTest, ResultsFollowCallOrderWhateverOrderTheCallsFinishIn) {
  // The calls finish third, first, second.
  std::mutex mu;
  std::condition_variable cv;
  int finished = 0;
  // Makes a tool that returns only when `turn` calls have finished before it. turn and text are
  // copied into the lambda because finishing_as has returned by the time the tool runs; the mutex,
  // condition variable and counter are captured by reference and live as long as the test.
  auto finishing_as = [&](int turn, std::string text) -> ToolFn {
    return [&, turn, text](const Context&, const std::string&) -> Result<std::string> {
      std::unique_lock lock(mu);
      // Bounded: calls run one after another would wait here for ever.
      if (!cv.wait_for(lock, zuvo::testing::kWait, [&] { return finished == turn; })) return fail("calls not run side by side");
      ++finished;
      // The waiting tools have different conditions, so waking just one could wake the wrong one
      // and leave the right one asleep. The counter goes 0, 1, 2, which lets third, first and
      // second go in that order.
      cv.notify_all();
      return text;
    };
  };
  tools->add("first", finishing_as(1, "one"));
  tools->add("second", finishing_as(2, "two"));
  tools->add("third", finishing_as(0, "three"));
  const std::string task_id = tasks->create_task("webui", "c-x", "do it", 25);
  Notifier notifier(clock, nullptr);
  std::vector<llm::ChatMessage> history;
  llm::CompletionResponse response{.content = "working", .tool_calls = {call("c1", "first"), call("c2", "second"),
                                                                        call("c3", "third")}};
  // The return value is the number of calls that ran, not the number of messages added.
  EXPECT_EQ(run_tool_turn(env(notifier, task_id), 0, response, history), 3);

  ASSERT_EQ(history.size(), 4u);
  EXPECT_EQ(history[0].role, "assistant");
  EXPECT_EQ(history[0].content, "working");
  EXPECT_EQ(history[0].tool_calls.size(), 3u);
  const std::vector<std::tuple<std::string, std::string, std::string>> expected = {
      {"c1", "first", "one"}, {"c2", "second", "two"}, {"c3", "third", "three"}};
  // history[0] is the assistant message with the calls, so the result of call i sits at i + 1.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(history[i + 1].role, "tool");
    EXPECT_EQ(history[i + 1].tool_call_id, std::get<0>(expected[i]));
    EXPECT_EQ(history[i + 1].name, std::get<1>(expected[i]));
    EXPECT_EQ(history[i + 1].content, std::get<2>(expected[i]));
  }
  const auto task = tasks->get_task(task_id);
  ASSERT_TRUE(task);
  ASSERT_EQ(task->steps.size(), 3u);
  for (const auto& step : task->steps) EXPECT_EQ(step.status, core::TaskStatus::kCompleted);
}

// A very wide answer runs on a bounded number of threads: each call notes the thread it runs on and
// the process's thread count as it starts. Results keep the call order.
TEST_F(ToolTurnTest, AWideAnswerRunsOnABoundedNumberOfThreads) {
  // Far above the pool size, yet it must stay within llm::kMaxToolCallsPerTurn, or some calls
  // would not run and the count returned would be lower.
  constexpr int kCalls = 300;
  std::mutex mu;
  std::set<std::thread::id> threads;
  int peak = 0;
  tools->add("probe", [&](const Context&, const std::string& args) -> Result<std::string> {
    const int now = zuvo::testing::process_thread_count();
    // The probe runs on several threads at once, so the set and the peak are changed only under
    // the lock.
    std::lock_guard lock(mu);
    threads.insert(std::this_thread::get_id());
    peak = std::max(peak, now);
    return "seen " + args;
  });
  llm::CompletionResponse response;
  for (int i = 0; i < kCalls; ++i) response.tool_calls.push_back(call("c" + std::to_string(i), "probe", std::to_string(i)));
  Notifier notifier(clock, nullptr);
  std::vector<llm::ChatMessage> history;
  EXPECT_EQ(run_tool_turn(env(notifier, ""), 0, response, history), kCalls);

  EXPECT_LE(threads.size(), kToolCallWorkers);
  // The set of ids alone is not enough, since an id can be reused once its thread has ended. The
  // process-wide peak also shows a thread per call: 300 alive together would pass 100.
  EXPECT_LT(peak, 100);
  ASSERT_EQ(history.size(), static_cast<std::size_t>(kCalls + 1));
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(history[i + 1].tool_call_id, "c" + std::to_string(i));
    EXPECT_EQ(history[i + 1].content, "seen " + std::to_string(i));
  }
}

// As many calls as the pool has threads all run at once: each waits until every other one started.
TEST_F(ToolTurnTest, CallsUpToThePoolSizeRunAtOnce) {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t started = 0;
  tools->add("meet", [&](const Context&, const std::string&) -> Result<std::string> {
    std::unique_lock lock(mu);
    ++started;
    cv.notify_all();
    // The last call to start makes the condition true for all of them. With fewer threads than
    // calls, the early ones would hold their threads until the wait runs out and answer "alone",
    // so the test fails rather than hangs.
    if (!cv.wait_for(lock, zuvo::testing::kWait, [&] { return started == kToolCallWorkers; })) return std::string("alone");
    return std::string("met");
  });
  llm::CompletionResponse response;
  for (std::size_t i = 0; i < kToolCallWorkers; ++i) response.tool_calls.push_back(call(std::to_string(i), "meet"));
  Notifier notifier(clock, nullptr);
  std::vector<llm::ChatMessage> history;
  run_tool_turn(env(notifier, ""), 0, response, history);
  ASSERT_EQ(history.size(), kToolCallWorkers + 1);
  for (std::size_t i = 1; i < history.size(); ++i) EXPECT_EQ(history[i].content, "met");
}

// A call fails when it cannot run, when the tool gives an error, and when the tool tells of a
// failure in its result text: each is a failed step, and each is shown as failed at once (never
// as completed), whatever the throttle dropped.
TEST_F(ToolTurnTest, FailedCallsGiveErrorTextsAndFailedSteps) {
  tools->add("broken", [](const Context&, const std::string&) -> Result<std::string> { return fail("bad json"); });
  tools->add("reports", returns("Error: file not found\nin /tmp"));
  tools->add("works", returns("fine"));
  const std::string task_id = tasks->create_task("webui", "c-x", "do it", 25);
  Notifier notifier(clock, events.callback());
  std::vector<llm::ChatMessage> history;
  llm::CompletionResponse response{
      .tool_calls = {call("a", "nosuch"), call("b", "broken"), call("c", "reports"), call("d", "works")}};
  run_tool_turn(env(notifier, task_id), 0, response, history);

  ASSERT_EQ(history.size(), 5u);
  EXPECT_EQ(history[1].content, "Error: unknown tool 'nosuch'");
  EXPECT_EQ(history[2].content, "Error executing broken: bad json");
  EXPECT_EQ(history[3].content, "Error: file not found\nin /tmp");
  std::vector<std::string> thinking = events.of_type(kEventThinking);
  ASSERT_FALSE(thinking.empty());
  // The announcement goes out before the calls' own notices, so it is first whatever order the
  // calls end in.
  EXPECT_TRUE(thinking.front().starts_with("Executing 4 tool(s)")) << thinking.front();
  std::vector<std::string> notices(thinking.begin() + 1, thinking.end());
  // Calls run side by side, so their notices may come in any order; sorting makes the comparison
  // stable.
  std::ranges::sort(notices);
  // The success came within the throttle and was dropped; no failure was.
  EXPECT_EQ(notices, (std::vector<std::string>{"✗ broken failed: bad json", "✗ nosuch failed: unknown tool 'nosuch'",
                                               "✗ reports failed: file not found"}));
  auto task = tasks->get_task(task_id);
  ASSERT_TRUE(task);
  // Keyed by tool name, which is unique here, so the checks do not rely on the order of the steps.
  std::map<std::string, core::TaskStep> by_name;
  for (const auto& s : task->steps) by_name[s.tool_name] = s;
  EXPECT_EQ(by_name["nosuch"].status, core::TaskStatus::kFailed);
  EXPECT_EQ(by_name["nosuch"].error, "unknown tool 'nosuch'");
  EXPECT_EQ(by_name["broken"].status, core::TaskStatus::kFailed);
  EXPECT_EQ(by_name["broken"].error, "bad json");
  EXPECT_EQ(by_name["reports"].status, core::TaskStatus::kFailed);
  EXPECT_EQ(by_name["reports"].error, "file not found\nin /tmp");
  EXPECT_EQ(by_name["works"].status, core::TaskStatus::kCompleted);
}

TEST_F(ToolTurnTest, WithoutExecutorEveryCallAnswersNoToolsAndWithoutTaskNoStepIsKept) {
  Notifier notifier(clock, nullptr);
  ToolTurnEnv e = env(notifier, "");
  e.tools = nullptr;
  std::vector<llm::ChatMessage> history;
  // Even with no executor the call gets a result message, so the assistant message is not left
  // with an unanswered call.
  run_tool_turn(e, 0, llm::CompletionResponse{.tool_calls = {call("a", "x")}}, history);
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[1].content, "Error: no tools available");
}

TEST_F(ToolTurnTest, NoticesAreThrottledAndModelTextGoesOutOnlyOutsideStreamMode) {
  tools->add("a", returns("12345"));
  tools->add("b", returns("x"));
  Notifier notifier(clock, events.callback());
  std::vector<llm::ChatMessage> history;
  run_tool_turn(env(notifier, ""), 0, llm::CompletionResponse{.content = "Let me look.", .tool_calls = {call("1", "a")}},
                history);
  // The model's text passed the throttle; the rest came within 3 s and was dropped.
  EXPECT_EQ(events.of_type(kEventThinking), std::vector<std::string>{"Let me look."});

  // Exactly 3 s after the last notice that counted is enough: the throttle lets the next one
  // through at the limit itself.
  clock.advance(3s);
  ToolTurnEnv streamed = env(notifier, "");
  // In stream mode the model's words are not repeated as a notice; the list of tools goes out
  // instead.
  streamed.stream_mode = true;
  run_tool_turn(streamed, 1, llm::CompletionResponse{.content = "ignored", .tool_calls = {call("2", "a"), call("3", "b")}},
                history);
  const auto thinking = events.of_type(kEventThinking);
  ASSERT_EQ(thinking.size(), 2u);
  EXPECT_EQ(thinking[1], "Executing 2 tool(s) in parallel:\n→ a\n→ b");
}

// The model's words before its calls go out as an answer would, its reasoning set aside; words of
// reasoning alone are none, and the calls' notice goes out in their place.
TEST_F(ToolTurnTest, TheModelsTextGoesOutWithoutItsReasoning) {
  tools->add("a", returns("x"));
  Notifier notifier(clock, events.callback());
  std::vector<llm::ChatMessage> history;
  // The reasoning block and the line break after it are both gone from the notice, leaving "Let me
  // look."
  run_tool_turn(env(notifier, ""), 0,
                llm::CompletionResponse{.content = "<think>which file first</think>\nLet me look.",
                                        .tool_calls = {call("1", "a")}},
                history);
  clock.advance(3s);
  run_tool_turn(env(notifier, ""), 1,
                llm::CompletionResponse{.content = "<thinking>and then the next one</thinking>",
                                        .tool_calls = {call("2", "a")}},
                history);
  EXPECT_EQ(events.of_type(kEventThinking),
            (std::vector<std::string>{"Let me look.", "Executing 1 tool(s) in parallel:\n→ a"}));
}

// Calls past the per-answer limit (kept in a whole answer, or only counted by the stream decoder)
// do not run; the model gets one message naming how many, after the results of those that ran,
// and the log one warning for the answer.
TEST_F(ToolTurnTest, CallsBeyondThePerAnswerLimitAreNamedToTheModelAndLoggedOnce) {
  struct Case {
    const char* name;
    // Two sources add up to not_run: calls present in the answer beyond the limit, and those the
    // decoder only counted in dropped. In the last row limit + 1 calls give 1, and 9 dropped make
    // 10.
    std::size_t calls;
    int64_t dropped;
    int64_t not_run;
  };
  const std::size_t limit = llm::kMaxToolCallsPerTurn;
  const Case cases[] = {
      {"within the limit", 3, 0, 0},
      {"a whole answer past the limit", limit + 6, 0, 6},
      {"a stream whose decoder dropped calls", limit, 1976, 1976},
      {"both", limit + 1, 9, 10},
  };
  // Atomic because probe runs on several pool threads at once.
  std::atomic<int> ran{0};
  tools->add("probe", [&](const Context&, const std::string&) -> Result<std::string> {
    ++ran;
    return std::string("ok");
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ran = 0;
    // A log and a recorder for each row, so that the warning and notice checks see this answer
    // alone. This is why the environment is built here and not by env(), which uses the fixture's
    // log.
    zuvo::testing::LogCapture turn_log;
    EventRecorder notices;
    Notifier notifier(clock, notices.callback());
    const ToolTurnEnv turn{.ctx = Context::background(),
                           .clock = clock,
                           .log = turn_log.logger(),
                           .tools = tools,
                           .tasks = nullptr,
                           .task_id = "",
                           .notifier = notifier,
                           .stream_mode = false,
                           .results = nullptr};
    llm::CompletionResponse response{.tool_calls_dropped = c.dropped};
    for (std::size_t i = 0; i < c.calls; ++i) response.tool_calls.push_back(call("c" + std::to_string(i), "probe"));
    std::vector<llm::ChatMessage> history;

    // Dropped calls do not count here: only calls present in the answer can run, up to the limit.
    const int expect_run = static_cast<int>(std::min(c.calls, limit));
    EXPECT_EQ(run_tool_turn(turn, 0, response, history), expect_run);
    EXPECT_EQ(ran.load(), expect_run);
    // One assistant message, one result per call run, and one closing note if calls were left out.
    // For the first row that is 3 + 1 + 0 = 4.
    ASSERT_EQ(history.size(), static_cast<std::size_t>(expect_run) + 1 + (c.not_run > 0 ? 1 : 0));
    // Every call in the assistant message has its result.
    EXPECT_EQ(history[0].tool_calls.size(), static_cast<std::size_t>(expect_run));
    // The last result belongs to the last call that ran, so it is the tail that is cut: three
    // calls put c2 at index 3.
    EXPECT_EQ(history[static_cast<std::size_t>(expect_run)].tool_call_id, "c" + std::to_string(expect_run - 1));
    const int warnings = turn_log.count({"level=WARN", "tool calls beyond the per-answer limit not run"});
    if (c.not_run == 0) {
      EXPECT_EQ(warnings, 0);
      continue;
    }
    // The note has to come last, after the tool results, and it uses the user role because it
    // answers no single call.
    const llm::ChatMessage& note = history.back();
    EXPECT_EQ(note.role, "user");
    EXPECT_NE(note.content.find(std::to_string(c.not_run) + " more tool call(s)"), std::string::npos) << note.content;
    EXPECT_NE(note.content.find(std::to_string(limit)), std::string::npos) << note.content;
    EXPECT_EQ(warnings, 1);
    EXPECT_EQ(turn_log.count({"not_run=" + std::to_string(c.not_run)}), 1);
    const auto shown = notices.of_type(kEventThinking);
    EXPECT_TRUE(std::ranges::any_of(shown, [&](const std::string& n) {
      return n.find(std::to_string(c.not_run) + " 个工具调用") != std::string::npos;
    })) << "the owner is told too";
  }
}

TEST_F(ToolTurnTest, LongToolsReportProgressEveryNinetySeconds) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  tools->add("slow", [&](const Context&, const std::string&) -> Result<std::string> {
    std::unique_lock lock(mu);
    // This wait has no bound: the call, and with it the whole turn, ends only after let_go sets
    // release.
    cv.wait(lock, [&] { return release; });
    return std::string("done");
  });
  const auto let_go = [&] {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  };
  Notifier notifier(clock, events.callback());
  std::vector<llm::ChatMessage> history;
  // The turn blocks until its tool returns, so it needs a thread of its own while the test moves
  // the clock. let_go is passed along as well, since the thread cannot be joined while the tool
  // still waits.
  EndedThread turn([&] { run_tool_turn(env(notifier, ""), 4, llm::CompletionResponse{.tool_calls = {call("1", "slow")}}, history); },
                   let_go);
  // Settling before each advance, and again before the release, keeps the test in step with the
  // turn. If the call ended before the second progress notice was out, only two notices would be
  // recorded.
  ASSERT_TRUE(clock.wait_for_settled(1, 5s));
  clock.advance(90s);
  ASSERT_TRUE(clock.wait_for_settled(1, 5s));
  clock.advance(90s);
  ASSERT_TRUE(clock.wait_for_settled(1, 5s));
  let_go();
  // The turn must have ended before the notices are counted, or a late one could be missed.
  ASSERT_TRUE(turn.join());
  const auto thinking = events.of_type(kEventThinking);
  ASSERT_EQ(thinking.size(), 3u);  // "Executing", two progress notices; the ✓ came within 3 s
  // The round passed in is 4, counted from zero, and is shown as 5. The time is the sum so far: 90
  // s gives 1m30s, and 180 s gives 3m0s.
  EXPECT_EQ(thinking[1], "⏳ 工具仍在执行中 (round 5, 已运行 1m30s)...");
  EXPECT_EQ(thinking[2], "⏳ 工具仍在执行中 (round 5, 已运行 3m0s)...");
}

TEST(NotifierTest, ThrottleTable) {
  FakeClock clock;
  EventRecorder events;
  Notifier n(clock, events.callback());
  n.throttled("a");             // first: always passes
  clock.advance(2900ms);
  // At 2.9 s this is too early. A dropped notice does not restart the interval, or "d" at 3.0 s
  // would be dropped too; the same holds for "c", sent at 2.9 s.
  n.throttled("b");             // dropped
  n.always("c");                // sent, throttle untouched
  clock.advance(100ms);
  n.throttled("d");             // 3 s after "a": passes
  clock.advance(1s);
  n.always_and_reset("e");      // sent, restarts the interval
  clock.advance(2500ms);
  // Now at 6.5 s, which is 3.5 s after "d": it would pass if "e" at 4 s had not restarted the
  // interval.
  n.throttled("f");             // 2.5 s after "e": dropped
  clock.advance(500ms);
  // At 7 s, exactly 3 s after "e", so it passes.
  n.throttled("g");
  EXPECT_EQ(events.of_type(kEventThinking), (std::vector<std::string>{"a", "c", "d", "e", "g"}));

  Notifier silent(clock, nullptr);
  silent.throttled("x");
  silent.always("y");  // nothing to send to, nothing breaks
}

}  // namespace
}  // namespace zuvo::agent::testing
