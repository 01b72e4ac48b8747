// The model and tool loop: up to 50 model rounds that turn a prepared request into an answer. In
// each round the model gets the system prompt (with warnings as the rounds run out), the history
// and the tools; it either answers, which ends the request, or asks for tools, which run and whose
// results go back to the model in the next round. The loop watches for repeated tool calls, nudges
// a model that promises action without calling tools, compacts the history when the model's context
// overflows, retries transient failures on the injected clock, streams the answer live where it
// can, keeps the task record up to date, and, when rounds or time run out, saves a checkpoint that
// the next request in the same chat resumes from.
//
// One ToolLoop serves any number of requests at once; each run() works on its own RequestState on
// the caller's thread (tool calls and notice timers get threads of their own, joined before the
// round ends). Title and review follow-ups go to the follow-up task group and outlive the call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/ports/memory_service.h"
#include "agent/message.h"
#include "agent/stream_events.h"
#include "agent/ports/tool_executor.h"
#include "base/call_secrets.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "llm/provider.h"

namespace zuvo::core {
class TaskTracker;
}

namespace zuvo::agent {

class HistoryCopy;
class PromptCopy;
class ToolResultCopy;
class PendingMessages;

inline constexpr int kMaxToolRounds = 50;
inline constexpr int kForceStopRound = 48;
inline constexpr int kWarnFromRound = 40;
inline constexpr int kLoopCheckFromRound = 10;
inline constexpr int kLoopCheckTurns = 8;
inline constexpr int kLazyNudgeLastRound = 1;
inline constexpr int kModelRetries = 3;
inline constexpr Duration kRetryStep = std::chrono::seconds(2);  // retry n waits n times this
inline constexpr int kCompactKeep = 20;
inline constexpr int kCompactKeepAggressive = 10;

// The final answer, when it could not be stored: its text, the id it was to be stored under, why.
struct UnstoredAnswer {
  std::string text;
  std::string id;
  Error why;
};

// What request preparation hands to the loop.
struct RequestState {
  Context ctx = Context::background();  // the request context (ids, and the overall time-out where one applies)
  Message message;
  bool system_chat = false;
  std::string prepared_text;   // after the quote prefix and attachment expansion
  std::string task_id;         // empty without a task tracker
  bool task_settled = false;   // set once the loop completed or failed the task itself
  std::vector<llm::ChatMessage> history;
  // The stored messages `history` began with, so that those the owner deletes meanwhile are left
  // out of the next request; null when it began with none.
  std::shared_ptr<HistoryCopy> history_copy;
  std::string system_prompt;
  // Builds `system_prompt` again from the stores once a delete settled (recalled memories, the
  // digest and the experience log may have held a deleted message); null: it is never rebuilt.
  std::shared_ptr<PromptCopy> prompt_copy;
  // The tool results that repeat stored messages, so that those a delete covers are left out of
  // the next request; null: none is tracked.
  std::shared_ptr<ToolResultCopy> tool_results;
  std::vector<llm::ToolDef> tools;
  StreamCallback on_event;     // may be empty
  std::optional<UnstoredAnswer> unstored_answer;
};

// Follow-ups started after a request settled; they run off the request's task. Each is given the
// question it follows, so that it asks the model nothing once the owner deleted the question.
using TitleHook = std::function<void(const Message& question, const std::string& task_id,
                                     const std::string& prepared_text, const std::string& content)>;
using ReviewHook = std::function<void(const Message& question, const std::string& task_id,
                                      const std::string& prepared_text, const std::string& content, int round,
                                      int64_t tool_calls)>;

struct ToolLoopServices {
  std::shared_ptr<llm::Provider> provider;   // required
  std::shared_ptr<MemoryService> memory;     // may be null
  // The agent's journal, which tells a store refused because the owner deleted the question from a
  // failure; may be null.
  std::shared_ptr<PendingMessages> journal;
  std::shared_ptr<core::TaskTracker> tasks;  // may be null
  std::shared_ptr<ToolExecutor> tools;       // may be null
  TitleHook generate_task_title;             // may be empty
  ReviewHook experience_review;              // may be empty
  // Where the hooks run: takes a name (for the crash report) and the job; empty: not started.
  std::function<void(std::string name, std::function<void()> job)> followups;
  // Gathers the program's secrets, shown by name in the request before the status note cuts it.
  SecretsSource secrets;                     // may be empty
};

struct ToolLoopSettings {
  int64_t max_tokens = 0;
  double temperature = 0;
};

// Runs the loop for one request. The only errors are "llm complete (round N): ..." for a model
// failure that retries and compaction could not cure; running out of rounds or time is an answer.
Result<Response> run_tool_loop(const ToolLoopServices& services, const ToolLoopSettings& settings, Clock& clock,
                               Logger& log, RequestState& request);

}  // namespace zuvo::agent
