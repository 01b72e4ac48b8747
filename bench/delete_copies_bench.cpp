// The agent's side of a delete, beside the store's (memory_delete_bench): the journal's withdrawal
// (its delete recorded on disk), the first walk of the list of copies with handlings under way (each
// holding its history and its tool results), and the settled walk's task records (200 tasks of 20
// steps, some repeating stored messages; tasks.json written at once), with the deleted message's
// text looked for in each handling's results and each step's (their result as long as the argument,
// in bytes; a step keeps at most 500) unless the second argument is 0 (the text not read: the work
// of a delete before texts were looked for). Two figures: a delete of a question, and of an answer
// whose kept send's record the journal holds. A third figure times the settled walk alone (no file
// is written), where the text is looked for: it tells the search's own cost apart from the disk's.
//
//   delete_copies_bench
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/pending_messages.h"
#include "agent/pipeline/history_copy.h"
#include "agent/pipeline/tool_result_copy.h"
#include "agent/question_copies.h"
#include "agent/stored_copies.h"
#include "base/ids.h"
#include "base/logger.h"
#include "base/repeated_text.h"
#include "core/tasks/task_tracker.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace {

using namespace zuvo;

constexpr int kTasks = 200;
constexpr int kStepsPerTask = 20;
constexpr int kHandlings = 8;
// A question of ordinary length, and what the answer to it says.
constexpr std::string_view kQuestion = "what did we decide about the heron plan for saturday, and who brings the scope?";
constexpr std::string_view kAnswer = "we meet at the north lake at seven; Ada brings the scope and the tea";

// Text of words, `bytes` long.
std::string text_of(std::size_t bytes, int seed) {
  std::string out;
  for (int i = seed; out.size() < bytes; ++i) out += fmt::format("w{} ", i * 7919 % 100003);
  out.resize(bytes);
  return out;
}

struct Walk {
  zuvo::testing::TempDir dir;
  Env env = zuvo::testing::test_env(real_clock(), discard_logger());
  std::shared_ptr<agent::PendingMessages> journal =
      std::make_shared<agent::PendingMessages>(dir.path() / "pending", env);
  agent::QuestionCopies copies{discard_logger()};
  std::shared_ptr<core::TaskTracker> tasks = core::TaskTracker::open(dir.path() / "tasks.json", env, kTasks);
  std::vector<agent::HeldHistory> histories;
  std::vector<agent::HeldToolResults> results;

  explicit Walk(std::size_t result_bytes) {
    journal->set_on_withdrawn([this](const agent::DeletedMessages& d) { (void)copies.remove(d); });
    agent::keep_task_copies(copies, tasks);
    for (int t = 0; t < kTasks; ++t) {
      const std::string id = tasks->create_task("webui", fmt::format("c-{}", t % 20), "a question", 25);
      tasks->link_message(id, new_uuid());
      for (int s = 0; s < kStepsPerTask; ++s) {
        const int64_t step = *tasks->add_step(id, "memory_search", "c", "{}");
        std::vector<core::RepeatedMessage> repeats;
        if (s % 4 == 0) repeats.push_back({.id = new_uuid(), .chat_id = "c-other"});
        tasks->complete_step(id, step, text_of(result_bytes, t * kStepsPerTask + s), std::move(repeats));
      }
    }
    (void)tasks->flush();
    for (int h = 0; h < kHandlings; ++h) {
      std::vector<agent::HistoryMessage> read;
      for (int m = 0; m < 40; ++m) read.push_back({.id = new_uuid(), .message = {.role = "user", .content = "earlier"}});
      histories.push_back(agent::hold_history(copies, journal.get(), "c-zuvo-default", std::move(read)));
      results.push_back(agent::hold_tool_results(copies, journal.get()));
      (void)results.back().copy->add("call_1", text_of(result_bytes, h), {{.id = new_uuid(), .chat_id = "c-other"}});
    }
  }

  void delete_one(const std::string& id, std::string_view text, bool looked_for) {
    const std::string ids[] = {id};
    agent::Withdrawal w = journal->withdraw(ids);
    std::shared_ptr<const RepeatedText> texts;
    if (looked_for) texts = std::make_shared<const RepeatedText>(std::vector<std::string>{std::string(text)});
    (void)copies.settled(Context::background(), {.ids = {id}, .chat_id = "", .texts = std::move(texts)});
    (void)journal->confirm_withdrawal(w.unconfirmed);
  }
};

// Each iteration: a question taken in (its record written), then the delete of the question or of
// its answer, marked in the record as a send that failed.
void run_delete(benchmark::State& state, bool of_answer) {
  Walk walk(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    agent::Message q;
    q.source = "telegram";
    q.chat_id = "t-1";
    q.text = std::string(kQuestion);
    (void)walk.journal->add(q);
    const std::string answer = new_uuid();
    if (of_answer) walk.journal->answering(q, std::string(kAnswer), answer);
    state.ResumeTiming();
    walk.delete_one(of_answer ? answer : q.record_id, of_answer ? kAnswer : kQuestion, state.range(1) != 0);
  }
}

// The settled walk of a delete of a message that was never held, with its text looked for or not.
void BM_SettledWalk(benchmark::State& state) {
  Walk walk(static_cast<std::size_t>(state.range(0)));
  const bool looked_for = state.range(1) != 0;
  for (auto _ : state) {
    std::shared_ptr<const RepeatedText> texts;
    if (looked_for) texts = std::make_shared<const RepeatedText>(std::vector<std::string>{std::string(kQuestion)});
    benchmark::DoNotOptimize(walk.copies.settled(Context::background(), {.ids = {new_uuid()}, .chat_id = "", .texts = std::move(texts)}));
  }
}

void BM_DeleteQuestion(benchmark::State& state) { run_delete(state, false); }
void BM_DeleteKeptAnswer(benchmark::State& state) { run_delete(state, true); }

BENCHMARK(BM_DeleteQuestion)->ArgsProduct({{24, 500}, {0, 1}})->Iterations(200)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DeleteKeptAnswer)->ArgsProduct({{24, 500}, {0, 1}})->Iterations(200)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SettledWalk)->ArgsProduct({{24, 500}, {0, 1}})->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
