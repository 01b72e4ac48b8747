// Tool execution for one model turn, and the progress notices a person sees while a request runs.
//
// The tool calls of a turn run side by side on a pool of at most kToolCallWorkers threads (taking
// the calls in order), and their results go back to the model in the order of the calls, whatever
// order they finish in. Each call is recorded as a
// step of the request's task. Notices are "thinking" events: the throttled ones go out at most
// once per 3 seconds of the injected clock within one request (the first always goes out), the
// others whenever there is a stream callback.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/stream_events.h"
#include "agent/ports/tool_executor.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/logger.h"
#include "llm/provider.h"

namespace zuvo::core {
class TaskTracker;
}

namespace zuvo::agent {

class ToolResultCopy;

// The notices of one request. Thread-safe: the loop, the tool threads and the timers share it.
class Notifier {
 public:
  static constexpr Duration kThrottle = std::chrono::seconds(3);

  // `on_event` may be empty: then nothing is ever sent.
  Notifier(Clock& clock, StreamCallback on_event);

  // Sends `text` when 3 seconds have passed since the last throttled notice (or the time-out
  // notice), and restarts that interval; drops it otherwise.
  void throttled(const std::string& text);
  // Sends `text` without touching the throttle.
  void always(const std::string& text);
  // Sends `text` and restarts the throttle interval.
  void always_and_reset(const std::string& text);
  bool has_callback() const { return static_cast<bool>(on_event_); }

 private:
  Clock& clock_;
  const StreamCallback on_event_;
  std::mutex mu_;
  Time last_{};  // guarded by mu_; the zero time lets the first notice through
};

// Calls `tick(elapsed)` every `interval` of the clock from its start until stop() (or `ctx` ends).
// stop() (also run by the destructor) joins the thread.
class PeriodicNotice {
 public:
  PeriodicNotice(const Context& ctx, Clock& clock, Duration interval, std::function<void(Duration elapsed)> tick);
  ~PeriodicNotice();
  PeriodicNotice(const PeriodicNotice&) = delete;
  PeriodicNotice& operator=(const PeriodicNotice&) = delete;
  void stop();

 private:
  Context ctx_;
  std::thread thread_;
};

// What a tool turn works with. The pointers may be null (no tools, no task tracker).
struct ToolTurnEnv {
  Context ctx;  // the request context, handed to every tool
  Clock& clock;
  Logger& log;
  std::shared_ptr<ToolExecutor> tools;
  std::shared_ptr<core::TaskTracker> tasks;
  std::string task_id;  // empty: no steps are recorded
  Notifier& notifier;
  bool stream_mode = false;
  // Where the results that repeat stored messages are noted (may be null): one a delete covered
  // already goes to the model and the task's step as the line saying it was left out.
  std::shared_ptr<ToolResultCopy> results;
};

// The threads one tool turn runs its calls on. Most calls wait on a child process or the network,
// so a turn rarely holds more calls than this and then runs them all at once; a wider answer (a
// model may ask for hundreds) queues the rest instead of starting a thread per call, which kept
// the whole process's threads unbounded.
inline constexpr std::size_t kToolCallWorkers = 16;
inline constexpr Duration kToolProgressInterval = std::chrono::minutes(1) + std::chrono::seconds(30);
inline constexpr Duration kModelWaitInterval = std::chrono::minutes(1);

// Runs the tool calls of `response` (round `round`, counted from 0): appends the assistant message
// with the calls and then one "tool" message per call, in call order, to `history`. Calls past
// llm::kMaxToolCallsPerTurn (and those the stream decoder dropped) are not run: one warning, a
// notice, and one user message naming how many follow the results. Returns the number of calls run.
int run_tool_turn(const ToolTurnEnv& env, int round, const llm::CompletionResponse& response,
                  std::vector<llm::ChatMessage>& history);

// Durations as people see them: whole seconds, "1m5s".
std::string whole_seconds_text(Duration d);

}  // namespace zuvo::agent
