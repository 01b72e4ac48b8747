// The message pipeline: answers one message end to end. Preparation (this component) does
// everything before the first model call: the early reply when no model is configured, the overall
// time-out, the quote prefix, attachment expansion, the emotional guidance, recording the user
// message, the task record with its safety net, the conversation history, the resume note of a
// failed task, memory recall, the system prompt and the tool list. The model and tool loop
// (tool_loop.h) continues from the prepared request.
//
// Chats whose id begins with "system-" are the agent's own jobs: they get a short English prompt,
// recall for system tasks, no overall time-out and only a handful of tools.
//
// Thread-safety: handle_message may be called from any number of threads at once; the components
// it reaches guard themselves. The title and review follow-ups of the answers wait in a queue for a
// few tasks that live as long as the pipeline (no thread is started per answer). The pipeline must
// outlive the agent's workers; its destructor waits (bounded) for the follow-ups to end.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "agent/agent.h"
#include "agent/pipeline/tool_loop.h"
#include "base/bounded_queue.h"
#include "base/task_group.h"

namespace zuvo::agent {

struct PipelineSettings {
  Duration overall_timeout{0};   // per user request; below 1 ns: 10 minutes
  int active_recall_top_k = 0;   // below 1: 8
  int64_t max_tokens = 0;
  double temperature = 0;
  // The sign-up address of the relay service named in the no-model reply.
  std::string relay_signup_url;
  // How long the destructor waits for follow-ups still waiting or running.
  Duration followup_wait = std::chrono::seconds(5);
};

// The steps that other components supply; each may be empty.
struct PipelineHooks {
  // Replaces attachment markers in the text by their content; empty: the text is kept.
  std::function<std::string(const Context& ctx, const std::string& text)> preprocess_attachments;
  TitleHook generate_task_title;
  ReviewHook experience_review;
  // Looks at a user chat's prepared text (attachments included) for prompt-injection attempts and
  // records what it finds (the security namespace's check); it blocks nothing. Empty: not checked.
  std::function<void(const std::string& text)> screen_prompt;
};

inline constexpr Duration kDefaultOverallTimeout = std::chrono::minutes(10);
inline constexpr int kTaskDisplayMaxRounds = 25;
inline constexpr int kSystemRecallTopK = 10;
inline constexpr int kFallbackEpisodes = 5;

class MessagePipeline {
 public:
  // `agent` gives the model entry point, the components, the attached services and the tools at
  // each request, so that a model or tools set later are used.
  MessagePipeline(Agent& agent, PipelineSettings settings, PipelineHooks hooks, Clock& clock, Logger& log);
  ~MessagePipeline();
  MessagePipeline(const MessagePipeline&) = delete;
  MessagePipeline& operator=(const MessagePipeline&) = delete;

  // Answers `message`. The only errors are the loop's "llm complete (round N): ..." ones.
  Result<Response> handle_message(const Context& ctx, const Message& message, const StreamCallback& on_event);
  // A handler for Agent::set_message_handler that calls handle_message.
  MessageHandler handler();
  // Refuses new follow-ups (task titles, experience reviews) and waits, bounded, for the waiting
  // and running ones. Call before the agent goes: follow-ups use it. Idempotent; the destructor
  // calls it.
  void close();

 private:
  std::string no_model_reply() const;
  std::string recall_block(const RequestState& rq);
  std::string persona_prompt() const;
  std::string build_system_prompt(const RequestState& rq, const std::string& emotion);
  std::vector<llm::ToolDef> offered_tools(const RequestState& rq) const;
  // Queues a follow-up for the follow-up tasks; one that finds the queue full is dropped (logged).
  void run_followup(std::string name, std::function<void()> job);
  // One follow-up task: runs the queued jobs, each under the crash guard, until the queue closes.
  void followup_worker(const Context& ctx);

  Agent& agent_;
  const PipelineSettings settings_;
  const PipelineHooks hooks_;
  Clock& clock_;
  Logger& log_;
  struct Followup {
    std::string name;
    std::function<void()> job;
  };
  BoundedQueue<Followup> followup_queue_;
  TaskGroup followups_;  // the follow-up tasks; declared last, so they stop first
};

}  // namespace zuvo::agent
