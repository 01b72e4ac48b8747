#include "agent/pipeline/tool_execution.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <exception>

#include "agent/pipeline/output_cleaning.h"
#include "agent/pipeline/tool_result_copy.h"
#include "base/text.h"
#include "core/tasks/task_tracker.h"
#include "memory/repeated_messages.h"

namespace zuvo::agent {

namespace {

constexpr std::string_view kExecutingFormat = "Executing {} tool(s) in parallel:\n{}";
constexpr std::string_view kCallLineFormat = "→ {}";
constexpr std::string_view kToolsRunningFormat = "⏳ 工具仍在执行中 (round {}, 已运行 {})...";
constexpr std::string_view kCallDoneFormat = "✓ {} completed ({} bytes)";
constexpr std::string_view kCallFailedFormat = "✗ {} failed: {}";
constexpr std::string_view kNoToolsResult = "Error: no tools available";
constexpr std::string_view kNoToolsFailure = "no tools available";
constexpr std::string_view kUnknownToolResult = "Error: unknown tool '{}'";
constexpr std::string_view kUnknownToolFailure = "unknown tool '{}'";
constexpr std::string_view kExecuteErrorResult = "Error executing {}: {}";
// Calls past the per-answer limit: the model hears how many did not run, the owner sees it too.
constexpr std::string_view kNotRunFormat =
    "[System] {} more tool call(s) of your last answer were not run: at most {} tool calls run per answer. "
    "Ask again for the ones still needed.";
constexpr std::string_view kNotRunNoticeFormat = "⚠️ {} 个工具调用超出每轮 {} 个的上限，未执行";

// The line a notice shows of a failure text.
std::string_view failure_headline(std::string_view failure) { return failure.substr(0, failure.find('\n')); }

struct CallOutcome {
  std::string result;
  std::optional<std::string> failure;
};

CallOutcome run_one_call(const ToolTurnEnv& env, const Context& ctx, const llm::ToolCall& call) {
  const std::string& name = call.function.name;
  if (!env.tools) return {std::string(kNoToolsResult), std::string(kNoToolsFailure)};
  std::shared_ptr<ToolRunner> runner = env.tools->get(name);
  if (!runner) return {fmt::format(kUnknownToolResult, name), fmt::format(kUnknownToolFailure, name)};
  Result<std::string> out = [&]() -> Result<std::string> {
    try {
      return runner->execute(ctx, call.function.arguments);
    } catch (const std::exception& e) {
      return fail(fmt::format("tool crashed: {}", e.what()));
    } catch (...) {
      return fail("tool crashed");
    }
  }();
  if (!out) return {fmt::format(kExecuteErrorResult, name, out.error().text()), out.error().text()};
  // A failure the tool tells as its result text is the model's to read, and a failure all the same.
  if (out->starts_with(kToolFailurePrefix)) {
    std::string failure = out->substr(kToolFailurePrefix.size());
    return {std::move(*out), std::move(failure)};
  }
  return {std::move(*out), std::nullopt};
}

// One call task: step record, the call, the step's outcome, the notice; fills `slot`.
void run_call_task(const ToolTurnEnv& env, const llm::ToolCall& call, std::string& slot) {
  const std::string& name = call.function.name;
  env.log.info("executing tool", {{"tool", name}, {"call_id", call.id}});
  std::optional<int64_t> step;
  if (env.tasks && !env.task_id.empty()) step = env.tasks->add_step(env.task_id, name, call.id, call.function.arguments);
  // Arguments made before a delete whose answer came after it (a later delete finds them recorded).
  if (step && env.results && env.results->text_deleted(call.function.arguments)) env.tasks->leave_out_args(env.task_id, *step);
  // The stored messages the result repeats, noted by the tool as it copies them in.
  const auto repeated = std::make_shared<memory::RepeatedMessages>(env.results ? env.results->file_sources() : memory::FileSources{});
  CallOutcome outcome = run_one_call(env, memory::with_repeated_messages(env.ctx, repeated), call);
  const std::vector<memory::StoredRef> repeats = outcome.failure ? std::vector<memory::StoredRef>{} : repeated->noted();
  const std::string given = outcome.result;
  bool left_out = false;
  if (!outcome.failure && env.results && env.results->add(call.id, given, repeats)) {
    outcome.result = std::string(core::kLeftOutResult);
    left_out = true;
  }
  if (step) {
    if (outcome.failure) {
      env.tasks->fail_step(env.task_id, *step, *outcome.failure);
    } else {
      // A result left out already repeats nothing.
      std::vector<core::RepeatedMessage> kept;
      if (!left_out) {
        for (const memory::StoredRef& m : repeats) kept.push_back({.id = m.id, .chat_id = m.chat_id});
      }
      env.tasks->complete_step(env.task_id, *step, outcome.result, std::move(kept));
      // A delete that came while the step was being recorded found the result before its record.
      if (!left_out && env.results && env.results->left_out(call.id, given)) {
        env.tasks->leave_out_step(env.task_id, *step);
      }
    }
  }
  env.log.info("tool result", {{"tool", name}, {"result_len", static_cast<int64_t>(outcome.result.size())}});
  if (outcome.failure) {
    // Every failure is shown, however close to the last notice it comes.
    env.notifier.always(fmt::format(kCallFailedFormat, name, failure_headline(*outcome.failure)));
  } else {
    env.notifier.throttled(fmt::format(kCallDoneFormat, name, outcome.result.size()));
  }
  slot = std::move(outcome.result);
}

}  // namespace

std::string whole_seconds_text(Duration d) {
  return format_duration(std::chrono::duration_cast<std::chrono::seconds>(d));
}

// ---- Notifier ----

Notifier::Notifier(Clock& clock, StreamCallback on_event) : clock_(clock), on_event_(std::move(on_event)) {}

void Notifier::throttled(const std::string& text) {
  if (!on_event_) return;
  {
    std::lock_guard lock(mu_);
    const Time now = clock_.now();
    if (!is_zero(last_) && now - last_ < kThrottle) return;
    last_ = now;
  }
  on_event_(std::string(kEventThinking), text);
}

void Notifier::always(const std::string& text) {
  if (on_event_) on_event_(std::string(kEventThinking), text);
}

void Notifier::always_and_reset(const std::string& text) {
  if (!on_event_) return;
  {
    std::lock_guard lock(mu_);
    last_ = clock_.now();
  }
  on_event_(std::string(kEventThinking), text);
}

// ---- PeriodicNotice ----

PeriodicNotice::PeriodicNotice(const Context& ctx, Clock& clock, Duration interval,
                               std::function<void(Duration elapsed)> tick)
    : ctx_(ctx.with_cancel()) {
  thread_ = std::thread([ctx = ctx_, &clock, interval, tick = std::move(tick)] {
    const Time started = clock.now();
    for (Time next = started + interval; clock.sleep_until(ctx, next); next += interval) {
      tick(clock.now() - started);
    }
  });
}

PeriodicNotice::~PeriodicNotice() { stop(); }

void PeriodicNotice::stop() {
  ctx_.cancel();
  if (thread_.joinable()) thread_.join();
}

// ---- the tool turn ----

int run_tool_turn(const ToolTurnEnv& env, int round, const llm::CompletionResponse& response,
                  std::vector<llm::ChatMessage>& history) {
  const std::vector<llm::ToolCall> calls(
      response.tool_calls.begin(),
      response.tool_calls.begin() +
          static_cast<std::ptrdiff_t>(std::min(response.tool_calls.size(), llm::kMaxToolCallsPerTurn)));
  const int64_t not_run =
      response.tool_calls_dropped + static_cast<int64_t>(response.tool_calls.size() - calls.size());
  const int count = static_cast<int>(calls.size());
  env.log.info("tool calls requested", {{"round", static_cast<int64_t>(round)}, {"count", static_cast<int64_t>(count)}});
  if (not_run > 0) {
    env.log.warn("tool calls beyond the per-answer limit not run",
                 {{"round", static_cast<int64_t>(round)},
                  {"not_run", not_run},
                  {"limit", static_cast<int64_t>(llm::kMaxToolCallsPerTurn)}});
    env.notifier.always(fmt::format(kNotRunNoticeFormat, not_run, llm::kMaxToolCallsPerTurn));
  }
  // Outside stream mode the owner is shown the model's words before its calls, cleaned as an answer
  // is: its reasoning and tool markup are no words to them.
  if (const std::string shown = env.stream_mode ? std::string() : sanitize_response(response.content);
      answer_shows(shown)) {
    env.notifier.throttled(shown);
  }
  std::vector<std::string> lines;
  lines.reserve(calls.size());
  for (const auto& call : calls) lines.push_back(fmt::format(kCallLineFormat, call.function.name));
  env.notifier.throttled(fmt::format(kExecutingFormat, count, join(lines, "\n")));

  history.push_back(llm::ChatMessage{.role = "assistant", .content = response.content, .tool_calls = calls});

  std::vector<std::string> results(calls.size());
  {
    PeriodicNotice progress(env.ctx, env.clock, kToolProgressInterval, [&env, round](Duration elapsed) {
      env.notifier.throttled(fmt::format(kToolsRunningFormat, round + 1, whole_seconds_text(elapsed)));
    });
    // Each worker takes the next call not yet started until none is left.
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      for (std::size_t m = next++; m < calls.size(); m = next++) run_call_task(env, calls[m], results[m]);
    };
    std::vector<std::jthread> workers;
    const std::size_t pool = std::min(calls.size(), kToolCallWorkers);
    workers.reserve(pool);
    for (std::size_t i = 0; i < pool; ++i) workers.emplace_back(work);
    workers.clear();  // joins every worker once every call has finished
    progress.stop();
  }

  for (std::size_t m = 0; m < calls.size(); ++m) {
    history.push_back(llm::ChatMessage{.role = "tool",
                                       .content = std::move(results[m]),
                                       .tool_call_id = calls[m].id,
                                       .name = calls[m].function.name});
  }
  // Only the calls that ran are in the assistant message, each with its result; the rest are
  // named by count, so the model neither waits for them nor takes them as done.
  if (not_run > 0) {
    history.push_back(llm::ChatMessage{.role = "user",
                                       .content = fmt::format(kNotRunFormat, not_run, llm::kMaxToolCallsPerTurn)});
  }
  return count;
}

}  // namespace zuvo::agent
