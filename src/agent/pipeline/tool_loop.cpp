#include "agent/pipeline/tool_loop.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "agent/pending_messages.h"
#include "agent/pipeline/history_copy.h"
#include "agent/pipeline/loop_detection.h"
#include "agent/pipeline/output_cleaning.h"
#include "agent/pipeline/prompt_copy.h"
#include "agent/pipeline/question_memory.h"
#include "agent/pipeline/stream_filter.h"
#include "agent/pipeline/tool_execution.h"
#include "agent/pipeline/tool_result_copy.h"
#include "base/ids.h"
#include "base/named_cut.h"
#include "base/text.h"
#include "core/tasks/task_tracker.h"
#include "llm/compaction.h"
#include "llm/error_kind.h"

namespace zuvo::agent {

namespace {

constexpr std::string_view kTimeoutNotice = "⏰ 处理超时，正在返回已有结果...";
constexpr std::string_view kRoundNoticeFormat = "Processing tool results (round {}/{}, 总耗时 {})...";
constexpr std::string_view kWaitingNoticeFormat = "⏳ 等待 AI 响应中 (round {})...";
constexpr std::string_view kCompactNotice = "⚠️ 上下文过长，正在压缩历史消息重试...";
constexpr std::string_view kDeepCompactNotice = "⚠️ 上下文仍然过长，执行深度压缩重试...";
constexpr std::string_view kTextCallsNoticeFormat = "🔧 从文本中提取到 {} 个工具调用";
constexpr std::string_view kLazyNotice = "⚠️ 检测到模型未调用工具，正在重试...";
constexpr std::string_view kLazyNudgeFormat =
    "[系统提示] 你刚才说了要执行操作但没有调用任何工具。请立即使用对应的工具来完成任务。不要只描述你要做什么——直接调用工具！"
    "可用的工具: {}";
constexpr std::string_view kCriticalText =
    "\n\n⚠️ CRITICAL: You have used all your tool rounds. You MUST respond with a text summary NOW. Do NOT request "
    "any tools. Summarize what you've accomplished so far and give a clear answer to the user.";
constexpr std::string_view kWarningFormat =
    "\n\n⚠️ WARNING: You have only {} tool rounds remaining. Start wrapping up. Provide your findings and a clear "
    "answer soon. Only use tools if absolutely necessary.";
constexpr std::string_view kLoopText =
    "\n\n⚠️ LOOP DETECTED: You have been calling the same tools repeatedly without progress. STOP using tools and "
    "provide your answer NOW based on what you already know. Summarize what you attempted and any results you found.";
constexpr std::string_view kStatusHeader = "[SYSTEM: Current Task Status]\n";
constexpr std::string_view kStatusStepFormat = "  {}. {} {}\n";
constexpr std::string_view kStatusFooterFormat = "Round {}/{}, elapsed {}. Stay focused on the original request.\n";
constexpr std::string_view kReasonTimeout = "overall timeout reached";
constexpr std::string_view kReasonRounds = "exhausted all tool-call rounds";
constexpr std::string_view kStoppedPrefix = "Task stopped: ";
constexpr std::string_view kStopSummaryFormat = " 已执行 {} 个工具调用 ({})。";
constexpr std::string_view kTimeoutReplyFormat = "⏰ 处理超时（已运行 {}）。{}请尝试简化请求或分步执行。";
constexpr std::string_view kInterruptedByStopError = "interrupted by a stop";
constexpr std::string_view kQuestionDeletedError = "the owner deleted the question";
constexpr std::string_view kRoundsReplyFormat = "任务执行了 {} 轮后未能完成。{}请尝试简化请求或分步执行。";
// The answer when the model's reply held no text to show: the question still ends with an answer.
constexpr std::string_view kNoAnswerReply = "⚠️ 模型没有给出回答（回复为空）。请稍后再试，或换一种方式提问。";
// The id given to a call the model named without an id, so that its result answers it.
constexpr std::string_view kCallIdFormat = "call_{}_{}";

constexpr std::size_t kStatusGoalBytes = 200;
constexpr std::size_t kLazyPreviewBytes = 100;

std::string_view step_mark(const OpenEnum<core::TaskStatus>& status) {
  if (status == core::TaskStatus::kCompleted) return "[x]";
  if (status == core::TaskStatus::kRunning) return "[>]";
  if (status == core::TaskStatus::kFailed) return "[!]";
  return "[ ]";
}

std::vector<std::string> completed_step_names(const core::Task& task) {
  std::vector<std::string> names;
  for (const auto& step : task.steps) {
    if (step.status == core::TaskStatus::kCompleted) names.push_back(step.tool_name);
  }
  return names;
}

bool is_retryable(llm::ErrorKind kind) {
  return kind == llm::ErrorKind::kTransient || kind == llm::ErrorKind::kRateLimit || kind == llm::ErrorKind::kUnknown;
}

// What a round decides once, whatever its attempts: the text added to the system prompt as the
// rounds run out or the model loops, whether it offers tools, and its status note.
struct RoundPlan {
  int round = 0;
  std::string prompt_suffix;
  bool offer_tools = true;
  std::string status_note;  // empty: none
};

// The outcome of one model call: the response, and in stream mode the filter's buffer.
struct CallResult {
  Result<llm::CompletionResponse> response = fail("not called");
  std::string buffer;
};

class LoopRun {
 public:
  LoopRun(const ToolLoopServices& services, const ToolLoopSettings& settings, Clock& clock, Logger& log,
          RequestState& rq)
      : s_(services),
        settings_(settings),
        clock_(clock),
        log_(log),
        rq_(rq),
        streaming_(rq.on_event ? std::dynamic_pointer_cast<llm::StreamingProvider>(services.provider) : nullptr),
        notifier_(clock, rq.on_event),
        loop_start_(clock.now()) {}

  Result<Response> run();

 private:
  bool has_task() const { return s_.tasks && !rq_.task_id.empty(); }
  std::string elapsed_text() const { return whole_seconds_text(clock_.now() - loop_start_); }
  void send(std::string_view type, const std::string& content) const {
    if (rq_.on_event) rq_.on_event(std::string(type), content);
  }
  // Records the stop reply as the assistant's answer, under `record_id`; true when it was stored.
  bool record_stop_reply(const std::string& reply, const std::string& record_id);
  // Ties a stored answer to the task record, so that deleting the answer removes the record too.
  void link_answer(const std::string& record_id) const;
  // Marks the question answered in its pending record, with the answer about to be stored under
  // `record_id`, before that store: a crash from then on never has the question asked again.
  void mark_answer(const std::string& answer, const std::string& record_id) const;

  std::string status_note(int round) const;
  // One model call with the round's request as it stands now. Every layer below that sends it again
  // (a client's retry, the router's failover) asks for it again (build_request), so a message the
  // owner deleted meanwhile is in none of them.
  CallResult call_model(const RoundPlan& plan, bool first_attempt);
  // Compacts the history after a context overflow; false when nothing could be cut.
  bool compact_after_overflow(int round);
  Result<Response> final_answer(int round, std::string content, bool shown_live);

  // The steps of one round.
  Result<Response> timed_out(int round);
  // The caller's context ended (the run is stopping), not the request's time limit.
  bool caller_stopped() const;
  // The round's warnings as the rounds run out, whether it offers tools (not when the rounds are
  // spent or the model loops) and its status note.
  RoundPlan plan_round(int round);
  // The tools the round offers.
  std::vector<llm::ToolDef> offered_tools(const RoundPlan& plan) const {
    return plan.offer_tools ? rq_.tools : std::vector<llm::ToolDef>{};
  }
  // The round's request from the handling's state as it stands now: first the messages the owner
  // deleted meanwhile leave the history and the system prompt is built again after a delete; then
  // the prompt with the round's warnings, the history, the tools and the round's status note.
  llm::CompletionRequest build_request(const RoundPlan& plan);
  // After a failed call: retries with growing pauses, each with the request as it stands then (a
  // delete meanwhile changes what is sent, never the count of retries or rounds). kRecovered
  // leaves the response in `call`; kNextRound means the history was compacted; kEnd leaves the
  // request's result in `end`.
  enum class Recovery { kRecovered, kNextRound, kEnd };
  // Whether the request ends instead of asking the model again, leaving its result in `end`: the
  // owner deleted its question (it ends as a stop ends it: nothing answered or stored; the model
  // entry point refuses its requests), or its context ended.
  bool ends_here(int round, std::optional<Result<Response>>& end);
  // The end of a request whose question the owner deleted: as a stop's, nothing answered or stored.
  Result<Response> deleted_end() const;
  Recovery recover_call(const RoundPlan& plan, CallResult& call, std::optional<Result<Response>>& end);
  // Round 0 in stream mode, when the person saw the filtered text live: the text kept for the record.
  void keep_live_text(int round, const CallResult& call, llm::CompletionResponse& response);
  // Closes the live stream of round 0, held open until its text was stored: its "chat_stream_end"
  // names the id it is stored under (empty when it was not), so that a page deletes what it shows
  // and never hears of an id before the store holds it.
  void end_live(bool stored);
  // Withdraws the live stream of round 0 instead: what it showed is no answer.
  void withdraw_live();
  // Opens the stream of an answer sent in one piece, naming the tool calls made before it.
  void open_answer_stream() {
    send(kEventChatStreamStart, stream_start_content(tool_calls_));
  }
  // Tokens and model, and tool calls the model wrote into its text instead of the structured field.
  void take_response(int round, bool offer_tools, const std::vector<llm::ToolDef>& round_tools,
                     const CallResult& call, llm::CompletionResponse& response);
  // Only the calls the model made run: entries with neither id nor name (a gap in the streamed
  // call positions) are dropped, and a named call without an id gets one for its result.
  void keep_made_calls(int round, std::vector<llm::ToolCall>& calls) const;
  // An answer that only announces work: the model is nudged to do it in the next round.
  void nudge_lazy(int round, bool shown_live, const std::vector<llm::ToolDef>& round_tools,
                     const llm::CompletionResponse& response);
  // The ending after the rounds or the time ran out: task failed, checkpoint saved, fixed reply.
  Result<Response> stop(bool context_ended);
  // Whether the owner deleted the question: nothing more of it is stored or derived.
  bool question_deleted() const { return s_.journal && s_.journal->withdrawn(rq_.message); }
  // Takes the messages of the history the owner deleted meanwhile out of it; false when one went.
  bool history_kept_whole() {
    if (!rq_.history_copy) return true;
    const std::size_t removed = rq_.history_copy->apply(rq_.history);
    if (removed > 0) {
      log_.info("deleted messages left out of the history", {{"count", static_cast<int64_t>(removed)}, {"chat_id", rq_.message.chat_id}});
    }
    return removed == 0;
  }
  // Builds the system prompt again when a delete settled since it was built; false when it did.
  bool prompt_kept_whole() {
    if (!rq_.prompt_copy || !rq_.prompt_copy->refresh(rq_.system_prompt)) return true;
    log_.info("system prompt built again after a delete", {{"chat_id", rq_.message.chat_id}});
    return false;
  }
  // Puts the lines in place of the tool results, the model's words and its calls' arguments a delete
  // covered meanwhile.
  void tool_results_kept_whole() {
    if (!rq_.tool_results) return;
    if (const std::size_t left_out = rq_.tool_results->apply(rq_.history, rq_.ctx); left_out > 0) {
      log_.info("tool results repeating deleted messages left out", {{"count", static_cast<int64_t>(left_out)}, {"chat_id", rq_.message.chat_id}});
    }
  }
  // All of the above, before each request.
  void keep_request_current() {
    (void)history_kept_whole();
    (void)prompt_kept_whole();
    tool_results_kept_whole();
  }
  void spawn(std::string name, std::function<void()> fn) const {
    if (s_.followups) s_.followups(std::move(name), std::move(fn));
  }

  const ToolLoopServices& s_;
  const ToolLoopSettings& settings_;
  Clock& clock_;
  Logger& log_;
  RequestState& rq_;
  const std::shared_ptr<llm::StreamingProvider> streaming_;  // non-null: stream mode
  Notifier notifier_;
  const Time loop_start_;
  std::string last_model_;
  int64_t tool_calls_ = 0;
  // The id the text shown live in the first round is stored under, and whether its stream still
  // waits for its end (end_live).
  const std::string live_record_id_ = new_uuid();
  bool live_end_held_ = false;
};

void LoopRun::end_live(bool stored) {
  if (!live_end_held_) return;
  live_end_held_ = false;
  send(kEventChatStreamEnd, stored ? live_record_id_ : std::string());
}

void LoopRun::withdraw_live() {
  if (!live_end_held_) return;
  live_end_held_ = false;
  send(kEventChatStreamDiscard, "");
}

bool LoopRun::record_stop_reply(const std::string& reply, const std::string& record_id) {
  if (!s_.memory) return false;
  mark_answer(reply, record_id);
  if (auto st = s_.memory->record_message(Context::background(), {.role = "assistant",
                                                                   .content = reply,
                                                                   .source = rq_.message.source,
                                                                   .chat_id = rq_.message.chat_id,
                                                                   .user_id = rq_.message.user_id,
                                                                   .id = record_id});
      !st) {
    log_store_failure(log_, s_.journal.get(), rq_.message, "CRITICAL: failed to record exhaustion message",
                      {{"error", st.error()}, {"chat_id", rq_.message.chat_id}});
    return false;
  }
  link_answer(record_id);
  return true;
}

void LoopRun::mark_answer(const std::string& answer, const std::string& record_id) const {
  if (s_.journal) s_.journal->answering(rq_.message, answer, record_id);
}

void LoopRun::link_answer(const std::string& record_id) const {
  if (s_.tasks && !rq_.task_id.empty()) s_.tasks->link_message(rq_.task_id, record_id);
}

std::string LoopRun::status_note(int round) const {
  std::optional<core::Task> task = s_.tasks->get_task(rq_.task_id);
  if (!task) return {};
  std::string note(kStatusHeader);
  note += "Original request: " + truncate_named(s_.secrets, rq_.prepared_text, kStatusGoalBytes) + "\n";
  if (!task->steps.empty()) {
    note += "Progress:\n";
    for (std::size_t i = 0; i < task->steps.size(); ++i) {
      note += fmt::format(kStatusStepFormat, i + 1, step_mark(task->steps[i].status), task->steps[i].tool_name);
    }
  }
  note += fmt::format(kStatusFooterFormat, round + 1, kMaxToolRounds, elapsed_text());
  return note;
}

CallResult LoopRun::call_model(const RoundPlan& plan, bool first_attempt) {
  const int round = plan.round;
  const llm::CompletionRequest request = build_request(plan);
  const Context ctx = llm::with_request_source(rq_.ctx, [this, &plan]() -> Result<llm::CompletionRequest> {
    if (question_deleted()) return fail(std::string(llm::kNotSentDeleted), Errc::kCanceled);
    return build_request(plan);
  });
  CallResult out;
  if (streaming_) {
    // A fresh filter per attempt: an attempt that failed withdraws the stream it opened, so a retry
    // never appends a second copy of the answer to it and its part is not left as an answer.
    StreamFilter filter(round == 0, rq_.on_event, true);
    out.response = streaming_->complete_stream(ctx, request, [&](const llm::StreamDelta& d) { filter.on_delta(d); });
    if (out.response) {
      filter.finish();
      live_end_held_ = filter.end_held();
    } else if (filter.stream_open()) {
      send(kEventChatStreamDiscard, "");
    }
    out.buffer = filter.buffer();
    return out;
  }
  std::optional<PeriodicNotice> waiting;
  if (first_attempt) {
    waiting.emplace(Context::background(), clock_, kModelWaitInterval,
                    [this, round](Duration) { notifier_.throttled(fmt::format(kWaitingNoticeFormat, round + 1)); });
  }
  out.response = s_.provider->complete(ctx, request);
  return out;
}

bool LoopRun::compact_after_overflow(int round) {
  const auto before = static_cast<int64_t>(rq_.history.size());
  if (auto c = llm::compact_messages(rq_.history, kCompactKeep); c.compacted) {
    log_.warn("context overflow, compacting messages", {{"round", round},
                                                        {"original_msgs", before},
                                                        {"compacted_msgs", static_cast<int64_t>(c.messages.size())}});
    notifier_.always(std::string(kCompactNotice));
    rq_.history = std::move(c.messages);
    return true;
  }
  if (auto c = llm::compact_messages(rq_.history, kCompactKeepAggressive); c.compacted) {
    log_.warn("context still too large, aggressive compaction",
              {{"round", round}, {"msgs", before}, {"compacted", static_cast<int64_t>(c.messages.size())}});
    notifier_.always(std::string(kDeepCompactNotice));
    rq_.history = std::move(c.messages);
    return true;
  }
  return false;
}

Result<Response> LoopRun::final_answer(int round, std::string content, bool shown_live) {
  const std::string& chat_id = rq_.message.chat_id;
  content = sanitize_response(content);
  // Nothing to show (no character that shows): the owner hears so, stored and sent like an answer,
  // and the task did not succeed.
  const bool no_answer = !answer_shows(content);
  if (no_answer) {
    log_.warn("sanitizeResponse produced empty content, response may be lost",
              {{"chat_id", chat_id}, {"round", round}});
    content = std::string(kNoAnswerReply);
  }
  // The text shown live keeps the id its stream named; one sent after this gets its own.
  const std::string record_id = shown_live ? live_record_id_ : new_uuid();
  bool stored = false;
  if (s_.memory) {
    mark_answer(content, record_id);
    auto st = s_.memory->record_message(
        Context::background(),
        {.role = "assistant", .content = content, .source = rq_.message.source, .chat_id = chat_id, .id = record_id});
    stored = st.has_value();
    // Tied whether stored now or by the next start (under the same id): a delete of it finds its task.
    link_answer(record_id);
    if (!st) {
      log_store_failure(log_, s_.journal.get(), rq_.message, "CRITICAL: failed to record response to DB",
                        {{"error", st.error()}, {"chat_id", chat_id}, {"content_len", static_cast<int64_t>(content.size())}});
      // Kept for the next start unless refused for good.
      if (!question_deleted()) {
        rq_.unstored_answer = UnstoredAnswer{.text = content, .id = record_id, .why = st.error()};
      }
    } else if (!content.empty()) {
      log_.info("response recorded to DB", {{"chat_id", chat_id}, {"content_len", static_cast<int64_t>(content.size())}});
    }
  }
  // A live text with nothing that shows is withdrawn, so that a page keeps no empty bubble of it: the
  // notice below is drawn (and stored) as the answer.
  if (shown_live && no_answer) withdraw_live();
  if (shown_live) end_live(stored);
  if (has_task() && no_answer) {
    s_.tasks->fail_task(rq_.task_id, std::string(kNoAnswerReason));
    rq_.task_settled = true;
    s_.tasks->finalize_report(rq_.task_id, std::string(kStoppedPrefix) + std::string(kNoAnswerReason), last_model_,
                              tool_calls_);
  } else if (has_task()) {
    s_.tasks->complete_task(rq_.task_id, content);
    rq_.task_settled = true;
    s_.tasks->finalize_report(rq_.task_id, content, last_model_, tool_calls_);
    // A deleted question leaves nothing behind: no title, no entry in the experience log. Both
    // quote the answer too, so a delete of the answer ends them as well.
    const Message followed = quoting_answer(rq_.message, record_id);
    if (s_.generate_task_title && !question_deleted()) {
      spawn("task title", [hook = s_.generate_task_title, question = followed, id = rq_.task_id,
                           text = rq_.prepared_text, content] { hook(question, id, text, content); });
    }
    if (s_.experience_review && !question_deleted()) {
      spawn("experience review", [hook = s_.experience_review, question = followed, id = rq_.task_id,
                                  text = rq_.prepared_text, content, round,
                                  calls = tool_calls_] { hook(question, id, text, content, round, calls); });
    }
  }
  if (!streaming_) {
    Response whole{.text = content, .metadata = {}};
    if (stored) whole.metadata[std::string(kRecordIdKey)] = record_id;
    if (no_answer) whole.metadata[std::string(kNoAnswerKey)] = "true";
    return whole;
  }
  if (!shown_live || no_answer) {
    // Later rounds collect the answer silently; it goes out cleaned, in one piece.
    if (round > 0) log_.info("suppressed stream flushed as final response", {{"chat_id", chat_id},
                                                                            {"content_len", static_cast<int64_t>(content.size())},
                                                                            {"round", round}});
    open_answer_stream();
    send(kEventChatStream, content);
    send(kEventChatStreamEnd, stored ? record_id : std::string());
  }
  Response streamed{.text = "", .metadata = {{std::string(kStreamedKey), "true"}}};
  if (no_answer) streamed.metadata[std::string(kNoAnswerKey)] = "true";
  return streamed;
}

bool LoopRun::caller_stopped() const {
  const std::optional<Error> why = rq_.ctx.err();
  return why && why->code() == Errc::kCanceled;
}

Result<Response> LoopRun::stop(bool context_ended) {
  // A stop is no time-out: nothing is answered or stored, the message is handed over again.
  if (context_ended && caller_stopped()) return failf(Errc::kCanceled, "llm complete: {}", kInterruptedByStopError);
  const std::string reason(context_ended ? kReasonTimeout : kReasonRounds);
  const std::string stopped = std::string(kStoppedPrefix) + reason;
  std::vector<std::string> done_steps;
  if (has_task()) {
    s_.tasks->fail_task(rq_.task_id, reason);
    rq_.task_settled = true;
    s_.tasks->finalize_report(rq_.task_id, stopped, last_model_, tool_calls_);
    if (s_.generate_task_title && !question_deleted()) {
      spawn("task title", [hook = s_.generate_task_title, question = rq_.message, id = rq_.task_id,
                           text = rq_.prepared_text, stopped] { hook(question, id, text, stopped); });
    }
    if (std::optional<core::Task> task = s_.tasks->get_task(rq_.task_id)) {
      done_steps = completed_step_names(*task);
      core::TaskCheckpoint checkpoint{.original_goal = rq_.prepared_text,
                                      .completed_steps = done_steps,
                                      .partial_result = "",
                                      .round = task->round,
                                      .saved_at = clock_.now()};
      s_.tasks->save_checkpoint(rq_.task_id, checkpoint);
      log_.info("checkpoint saved for failed task",
                {{"task_id", rq_.task_id}, {"steps", static_cast<int64_t>(done_steps.size())}});
    }
  }
  const std::string summary =
      done_steps.empty() ? "" : fmt::format(kStopSummaryFormat, done_steps.size(), join(done_steps, ", "));
  const std::string reply = context_ended ? fmt::format(kTimeoutReplyFormat, elapsed_text(), summary)
                                          : fmt::format(kRoundsReplyFormat, kMaxToolRounds, summary);
  const std::string record_id = new_uuid();
  const bool stored = record_stop_reply(reply, record_id);
  if (!rq_.on_event) return Response{.text = reply, .metadata = {}};
  open_answer_stream();
  send(kEventChatStream, reply);
  send(kEventChatStreamEnd, stored ? record_id : std::string());
  return Response{.text = "", .metadata = {{std::string(kStreamedKey), "true"}}};
}

Result<Response> LoopRun::timed_out(int round) {
  if (caller_stopped()) return stop(true);
  log_.warn("HandleMessage timeout reached, stopping tool loop",
            {{"round", round}, {"error", rq_.ctx.err().value_or(Error(""))}, {"chat_id", rq_.message.chat_id}});
  notifier_.always_and_reset(std::string(kTimeoutNotice));
  return stop(true);
}

RoundPlan LoopRun::plan_round(int round) {
  keep_request_current();  // the loop check reads the history as it stands now
  RoundPlan plan{.round = round, .prompt_suffix = "", .offer_tools = true, .status_note = ""};
  if (round >= kForceStopRound) {
    plan.prompt_suffix += kCriticalText;
    plan.offer_tools = false;
    log_.warn("force-stopping tool calls", {{"round", round}});
  } else if (round >= kWarnFromRound) {
    plan.prompt_suffix += fmt::format(kWarningFormat, kMaxToolRounds - 1 - round);
  }
  if (round >= kLoopCheckFromRound) {
    const std::vector<std::string> recent = get_recent_tool_calls(rq_.history, kLoopCheckTurns);
    if (is_tool_loop(recent)) {
      plan.prompt_suffix += kLoopText;
      plan.offer_tools = false;
      std::vector<std::string> names;
      for (const auto& sig : recent) names.push_back(sig.substr(0, sig.find(':')));
      log_.warn("tool call loop detected, forcing response",
                {{"round", round}, {"tools", fmt::format("[{}]", join(names, " "))}});
    }
  }
  if (round >= 1 && !rq_.system_chat && has_task()) plan.status_note = status_note(round);
  return plan;
}

llm::CompletionRequest LoopRun::build_request(const RoundPlan& plan) {
  keep_request_current();
  // The status note goes into this round's request only.
  llm::CompletionRequest request{.system_prompt = rq_.system_prompt + plan.prompt_suffix,
                                 .messages = rq_.history,
                                 .model = "",
                                 .max_tokens = settings_.max_tokens,
                                 .temperature = settings_.temperature,
                                 .stop = {},
                                 .tools = offered_tools(plan)};
  if (!plan.status_note.empty()) request.messages.push_back(llm::ChatMessage{.role = "user", .content = plan.status_note});
  return request;
}

Result<Response> LoopRun::deleted_end() const { return failf(Errc::kCanceled, "llm complete: {}", kQuestionDeletedError); }

bool LoopRun::ends_here(int round, std::optional<Result<Response>>& end) {
  if (question_deleted()) {
    end = deleted_end();
    return true;
  }
  if (!rq_.ctx.done()) return false;
  end = timed_out(round);
  return true;
}

LoopRun::Recovery LoopRun::recover_call(const RoundPlan& plan, CallResult& call, std::optional<Result<Response>>& end) {
  const int round = plan.round;
  if (ends_here(round, end)) return Recovery::kEnd;
  Error last = call.response.error();
  llm::ErrorKind kind = llm::classify_error(last);
  if (kind == llm::ErrorKind::kContextLimit) {
    if (compact_after_overflow(round)) return Recovery::kNextRound;
    end = wrap(fmt::format("llm complete (round {}): context too long even after compaction", round), last);
    return Recovery::kEnd;
  }
  if (!is_retryable(kind)) {
    end = wrap(fmt::format("llm complete (round {})", round), last);
    return Recovery::kEnd;
  }
  for (int n = 1; n <= kModelRetries; ++n) {
    const Duration backoff = kRetryStep * n;
    log_.warn("LLM call failed, retrying", {{"round", round},
                                            {"retry", static_cast<int64_t>(n)},
                                            {"max_retries", static_cast<int64_t>(kModelRetries)},
                                            {"backoff", format_duration(backoff)},
                                            {"error_kind", std::string(llm::error_kind_name(kind))},
                                            {"error", last}});
    (void)clock_.sleep_for(rq_.ctx, backoff);
    if (ends_here(round, end)) return Recovery::kEnd;
    llm::count_retry(rq_.ctx);
    call = call_model(plan, false);
    if (call.response) return Recovery::kRecovered;
    if (ends_here(round, end)) return Recovery::kEnd;
    last = call.response.error();
    kind = llm::classify_error(last);
    if (kind == llm::ErrorKind::kContextLimit) {
      if (auto c = llm::compact_messages(rq_.history, kCompactKeep); c.compacted) {
        log_.warn("retry hit context overflow, compacting", {{"round", round}});
        rq_.history = std::move(c.messages);
        return Recovery::kNextRound;
      }
      break;
    }
    if (!is_retryable(kind)) break;
  }
  end = wrap(fmt::format("llm complete (round {})", round), last);
  return Recovery::kEnd;
}

void LoopRun::keep_live_text(int round, const CallResult& call, llm::CompletionResponse& response) {
  const std::string& chat_id = rq_.message.chat_id;
  // Only a reply whose text the provider kept none of is read from what was shown; a reply that
  // cleans to nothing (reasoning or markup only) stays no answer.
  if (response.content.empty() && response.tool_calls.empty()) {
    response.content = call.buffer;
    log_.info("using streamed text for DB recording (the reply kept no text)",
              {{"streamed_len", static_cast<int64_t>(call.buffer.size())}});
  }
  const std::string streamed = sanitize_response(call.buffer);
  if (response.tool_calls.empty()) return;  // the answer itself: stored (and its stream ended) later
  if (!answer_shows(streamed) || !s_.memory) return end_live(false);
  auto st = s_.memory->record_message(Context::background(), {.role = "assistant",
                                                              .content = streamed,
                                                              .source = rq_.message.source,
                                                              .chat_id = chat_id,
                                                              .id = live_record_id_});
  if (st) {
    link_answer(live_record_id_);
    log_.info("intermediate streamed text recorded to DB (tool calls follow)",
              {{"chat_id", chat_id}, {"content_len", static_cast<int64_t>(streamed.size())}, {"round", round}});
  } else {
    log_store_failure(log_, s_.journal.get(), rq_.message, "CRITICAL: failed to record intermediate streamed response",
                      {{"error", st.error()}, {"chat_id", chat_id}, {"content_len", static_cast<int64_t>(streamed.size())}});
  }
  end_live(st.has_value());
}

void LoopRun::take_response(int round, bool offer_tools, const std::vector<llm::ToolDef>& round_tools,
                            const CallResult& call, llm::CompletionResponse& response) {
  if (has_task()) {
    s_.tasks->accumulate_tokens(rq_.task_id, response.usage.prompt_tokens, response.usage.completion_tokens,
                                response.usage.total_tokens, response.model);
  }
  if (!response.model.empty()) last_model_ = response.model;

  if (response.tool_calls.empty() && offer_tools) {
    std::vector<llm::ToolCall> found = extract_text_tool_calls(response.content, round_tools);
    if (!found.empty()) {
      log_.info("extracted tool calls from text output", {{"round", round},
                                                          {"count", static_cast<int64_t>(found.size())},
                                                          {"tools", fmt_tool_call_names(found)}});
      notifier_.always(fmt::format(kTextCallsNoticeFormat, found.size()));
      response.tool_calls = std::move(found);
      response.content = sanitize_response(response.content);
    }
  }
  if (streaming_ && round >= 1 && !response.tool_calls.empty() && !trim_space(call.buffer).empty()) {
    log_.info("intermediate text suppressed (tool calls follow)",
              {{"chat_id", rq_.message.chat_id},
               {"suppressed_len", static_cast<int64_t>(trim_space(call.buffer).size())},
               {"round", round}});
  }
}

void LoopRun::keep_made_calls(int round, std::vector<llm::ToolCall>& calls) const {
  const auto made = [](const llm::ToolCall& c) { return !c.id.empty() || !c.function.name.empty(); };
  const auto kept = std::ranges::count_if(calls, made);
  if (kept < std::ssize(calls)) {
    log_.warn("tool calls without id or name skipped", {{"round", round},
                                                         {"skipped", static_cast<int64_t>(std::ssize(calls) - kept)},
                                                         {"kept", static_cast<int64_t>(kept)}});
    std::erase_if(calls, [&](const llm::ToolCall& c) { return !made(c); });
  }
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].id.empty()) calls[i].id = fmt::format(kCallIdFormat, round, i);
  }
}

void LoopRun::nudge_lazy(int round, bool shown_live, const std::vector<llm::ToolDef>& round_tools,
                            const llm::CompletionResponse& response) {
  const std::string& chat_id = rq_.message.chat_id;
  log_.warn("lazy response detected, nudging tool usage",
            {{"round", round},
             {"chat_id", chat_id},
             {"content_preview", log_.preview(response.content, kLazyPreviewBytes)}});
  if (shown_live) {
    // What the answer shows is kept, never its thinking or markup.
    const std::string seen = sanitize_response(response.content);
    bool stored = false;
    if (answer_shows(seen) && s_.memory) {
      auto st = s_.memory->record_message(
          Context::background(),
          {.role = "assistant", .content = seen, .source = rq_.message.source, .chat_id = chat_id, .id = live_record_id_});
      stored = st.has_value();
      if (stored) link_answer(live_record_id_);
      if (!st) log_store_failure(log_, s_.journal.get(), rq_.message, "failed to record lazy response", {{"error", st.error()}});
    }
    end_live(stored);
  }
  std::vector<std::string> names;
  for (const auto& def : round_tools) names.push_back(def.function.name);
  rq_.history.push_back(llm::ChatMessage{.role = "assistant", .content = response.content});
  rq_.history.push_back(llm::ChatMessage{.role = "user", .content = fmt::format(kLazyNudgeFormat, join(names, ", "))});
  notifier_.always(std::string(kLazyNotice));
}

Result<Response> LoopRun::run() {
  for (int round = 0; round < kMaxToolRounds; ++round) {
    end_live(false);  // a live stream still open here stored nothing
    if (std::optional<Result<Response>> end; ends_here(round, end)) return std::move(*end);
    if (has_task()) s_.tasks->set_round(rq_.task_id, round + 1);
    if (round >= 1) notifier_.throttled(fmt::format(kRoundNoticeFormat, round + 1, kMaxToolRounds, elapsed_text()));

    const RoundPlan plan = plan_round(round);
    CallResult call = call_model(plan, true);
    if (!call.response) {
      std::optional<Result<Response>> end;
      switch (recover_call(plan, call, end)) {
        case Recovery::kRecovered:
          break;
        case Recovery::kNextRound:
          continue;
        case Recovery::kEnd:
          return std::move(*end);
      }
    }
    llm::CompletionResponse response = std::move(*call.response);
    keep_made_calls(round, response.tool_calls);

    const bool shown_live = streaming_ && round == 0 && !call.buffer.empty();
    if (shown_live) {
      keep_live_text(round, call, response);
    } else {
      end_live(false);  // a stream opened with nothing shown closes now, naming no stored message
    }
    const std::vector<llm::ToolDef> round_tools = offered_tools(plan);
    take_response(round, plan.offer_tools, round_tools, call, response);
    if (response.tool_calls.empty() && plan.offer_tools && round <= kLazyNudgeLastRound &&
        is_lazy_tool_response(response.content)) {
      nudge_lazy(round, shown_live, round_tools, response);
      continue;
    }
    if (response.tool_calls.empty()) return final_answer(round, std::move(response.content), shown_live);
    // No tool runs for a question deleted while the model answered.
    if (question_deleted()) return deleted_end();

    const ToolTurnEnv env{.ctx = rq_.ctx,
                          .clock = clock_,
                          .log = log_,
                          .tools = s_.tools,
                          .tasks = s_.tasks,
                          .task_id = rq_.task_id,
                          .notifier = notifier_,
                          .stream_mode = streaming_ != nullptr,
                          .results = rq_.tool_results};
    tool_calls_ += run_tool_turn(env, round, response, rq_.history);
  }
  return stop(rq_.ctx.done());
}

}  // namespace

Result<Response> run_tool_loop(const ToolLoopServices& services, const ToolLoopSettings& settings, Clock& clock,
                               Logger& log, RequestState& request) {
  return LoopRun(services, settings, clock, log, request).run();
}

}  // namespace zuvo::agent
