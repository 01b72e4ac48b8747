#include "agent/pipeline/request_preparation.h"

#include <algorithm>

#include <fmt/format.h>

#include "agent/request_context.h"
#include "agent/stored_once.h"
#include "base/crash_guard.h"
#include "base/ids.h"
#include "agent/pipeline/history_copy.h"
#include "agent/pipeline/prompt_copy.h"
#include "agent/pipeline/tool_result_copy.h"
#include "agent/pipeline/question_memory.h"
#include "agent/pipeline/system_prompt.h"
#include "core/identity/prompt_data.h"
#include "core/tasks/task_coordinator.h"
#include "core/tasks/task_patrol.h"
#include "core/contacts/contact_manager.h"
#include "core/identity/identity.h"
#include "core/tasks/task_tracker.h"
#include "memory/handled_message.h"
#include "memory/store/search_cut.h"

namespace zuvo::agent {

namespace {

constexpr std::string_view kNoModelReplyFormat =
    "⚠️ 尚未配置 LLM 服务。请在 WebUI 的 LLM Router 页面添加 API 供应商（推荐到 {} 免费注册获取 API Key）。";
// With no sign-up address configured: the two ways to add a model instead of an empty recommendation.
constexpr std::string_view kNoModelReplyWithoutSignup =
    "⚠️ 尚未配置 LLM 服务。请在 WebUI 的 LLM Router 页面添加 API 供应商，"
    "或运行 zuvolant config set llm.api_key <你的 API Key>。";
constexpr std::string_view kOrphanReason = "任务未正常完成 (处理过程中断)";
// Follow-ups run on this many tasks; beyond this many waiting, new ones are dropped.
constexpr int kFollowupTasks = 2;
constexpr std::size_t kMaxWaitingFollowups = 256;
constexpr int kDefaultRecallTopK = 8;
// After recalled memories whose search ranked only part of the store.
constexpr std::string_view kRecallCutNote =
    "- (This recall stopped before it had searched the whole memory: an older, better match may be missing; "
    "memory_search with a few distinctive words searches all of it.)\n";

// A task's id is as long as a short id.
constexpr std::size_t kTaskIdLength = 8;

// Fails the request's task when the request ends (by return or by a crash unwinding it) before the
// loop settled it.
class TaskSafetyNet {
 public:
  TaskSafetyNet(const std::shared_ptr<core::TaskTracker>& tasks, const RequestState& rq, Logger& log)
      : tasks_(tasks), rq_(rq), log_(log) {}
  ~TaskSafetyNet() {
    if (!tasks_ || rq_.task_id.empty() || rq_.task_settled) return;
    tasks_->fail_task(rq_.task_id, kOrphanReason);
    log_.warn("task safety-net: auto-failed orphaned task", {{"task_id", rq_.task_id}});
  }
  TaskSafetyNet(const TaskSafetyNet&) = delete;
  TaskSafetyNet& operator=(const TaskSafetyNet&) = delete;

 private:
  const std::shared_ptr<core::TaskTracker>& tasks_;
  const RequestState& rq_;
  Logger& log_;
};

// Releases the overall time-out when the request returns.
class TimeoutRelease {
 public:
  explicit TimeoutRelease(std::optional<Context> ctx) : ctx_(std::move(ctx)) {}
  ~TimeoutRelease() {
    if (ctx_) ctx_->cancel();
  }
  TimeoutRelease(const TimeoutRelease&) = delete;
  TimeoutRelease& operator=(const TimeoutRelease&) = delete;

 private:
  std::optional<Context> ctx_;
};

// The question's files are read and described (a picture by a vision model) under a context held
// on the list of copies as a copy of the question: a delete of it, or a clear of its chat, cuts the
// description under way.
std::string described_attachments(QuestionCopies& copies, const PipelineHooks& hooks, const RequestState& rq) {
  const Context describing = rq.ctx.with_cancel();
  const QuestionCopies::Held held =
      copies.hold(withdrawn_by(rq.message), rq.message.chat_id, "a description of a question's files under way",
                  [describing](const DeletedMessages&) {
                    describing.cancel();
                    return std::size_t{1};
                  });
  return hooks.preprocess_attachments(describing, rq.prepared_text);
}

}  // namespace

MessagePipeline::MessagePipeline(Agent& agent, PipelineSettings settings, PipelineHooks hooks, Clock& clock,
                                 Logger& log)
    : agent_(agent),
      settings_(std::move(settings)),
      hooks_(std::move(hooks)),
      clock_(clock),
      log_(log),
      followup_queue_(kMaxWaitingFollowups),
      followups_(Context::background(), log) {
  for (int i = 0; i < kFollowupTasks; ++i) {
    followups_.spawn("pipeline follow-ups", [this](const Context& ctx) { followup_worker(ctx); });
  }
}

MessagePipeline::~MessagePipeline() { close(); }

void MessagePipeline::close() {
  // The waiting follow-ups still run (within the bound); then the tasks end.
  followup_queue_.close();
  if (!followups_.join_for(settings_.followup_wait)) followups_.close(Duration::zero());
}

void MessagePipeline::run_followup(std::string name, std::function<void()> job) {
  if (!followup_queue_.try_push(Followup{.name = name, .job = std::move(job)})) {
    log_.warn("follow-up dropped: too many waiting or closing", {{"name", name}});
  }
}

void MessagePipeline::followup_worker(const Context& ctx) {
  while (auto followup = followup_queue_.pop(ctx)) run_guarded(followup->name, followup->job, log_);
}

MessageHandler MessagePipeline::handler() {
  return [this](const Context& ctx, const Message& message, const StreamCallback& on_event) {
    return handle_message(ctx, message, on_event);
  };
}

std::string MessagePipeline::no_model_reply() const {
  if (settings_.relay_signup_url.empty()) return std::string(kNoModelReplyWithoutSignup);
  return fmt::format(kNoModelReplyFormat, settings_.relay_signup_url);
}

std::string MessagePipeline::persona_prompt() const {
  const auto& identity = agent_.components().identity;
  if (!identity) return {};
  return identity->system_prompt_full(agent_.build_prompt_data());
}

std::string MessagePipeline::recall_block(const RequestState& rq) {
  const auto& memory = agent_.components().memory;
  if (!memory) return {};
  const std::string& chat_id = rq.message.chat_id;
  if (rq.system_chat) {
    std::vector<RecalledMemory> found = memory->active_recall_for_system_task(rq.ctx, rq.prepared_text, kSystemRecallTopK);
    if (found.empty()) return {};
    log_.info("system task active recall results",
              {{"count", static_cast<int64_t>(found.size())}, {"chat_id", chat_id}});
    return "\n\n" + memory->format_recalled_memories(found);
  }
  const int top_k = settings_.active_recall_top_k < 1 ? kDefaultRecallTopK : settings_.active_recall_top_k;
  const auto cut = std::make_shared<memory::SearchCut>();
  std::vector<RecalledMemory> found =
      memory->active_recall(memory::with_search_cut(rq.ctx, cut), rq.prepared_text, chat_id, top_k);
  if (!found.empty()) {
    log_.debug("active recall results", {{"count", static_cast<int64_t>(found.size())}, {"chat_id", chat_id}});
    return "\n\n" + memory->format_recalled_memories(found) + (cut->marked() ? std::string(kRecallCutNote) : "");
  }
  auto episodes = memory->retrieve_relevant(rq.ctx, rq.prepared_text, kFallbackEpisodes);
  if (!episodes) return {};
  return episode_recall_block(*episodes);
}

std::string MessagePipeline::build_system_prompt(const RequestState& rq, const std::string& emotion) {
  const std::string& chat_id = rq.message.chat_id;
  const std::string recall = recall_block(rq);
  if (rq.system_chat) {
    const auto& identity = agent_.components().identity;
    log_.debug("using lightweight system prompt for system task", {{"chat_id", chat_id}});
    return system_task_prompt(identity ? identity->name() : "", chat_id) + recall;
  }
  UserPromptParts parts;
  parts.base = persona_prompt();
  const std::string& contact_id = rq.message.contact_id;
  if (const auto& contacts = agent_.services().contacts;
      contacts && !contact_id.empty() && contact_id != core::kDefaultContactId) {
    if (auto contact = contacts->get_contact(contact_id); contact && !contact->system_prompt.empty()) {
      parts.base = contact->system_prompt;
    }
  }
  parts.emotion = emotion;
  parts.recall = recall;
  if (const auto& skills = agent_.components().skills) {
    if (auto matched = skills->match_skills(rq.prepared_text, 1); !matched.empty()) {
      parts.skill = skills->skill_full_content({matched.front().id});
      log_.info("skill pre-matched", {{"skill", matched.front().name}});
    }
  }
  if (const auto& memory = agent_.components().memory) {
    parts.history_digest = memory->history_digest_for_chat(chat_id);
    if (!parts.history_digest.empty()) {
      log_.debug("history digest injected",
                 {{"chat_id", chat_id}, {"len", static_cast<int64_t>(parts.history_digest.size())}});
    }
  }
  return user_prompt(parts);
}

std::vector<llm::ToolDef> MessagePipeline::offered_tools(const RequestState& rq) const {
  const std::shared_ptr<ToolExecutor> tools = agent_.tools();
  std::vector<llm::ToolDef> defs = tools ? tools->definitions() : std::vector<llm::ToolDef>{};
  if (rq.system_chat && !defs.empty()) {
    defs = system_chat_tools(defs);
    log_.debug("system task: restricted to essential tools", {{"count", static_cast<int64_t>(defs.size())}});
  }
  if (!defs.empty() && has_media_attachment(rq.prepared_text)) {
    defs = without_screen_capture(std::move(defs));
    log_.info("media attachment detected, screen_capture tool removed from this request");
  }
  return defs;
}

Result<Response> MessagePipeline::handle_message(const Context& caller_ctx, const Message& message,
                                                 const StreamCallback& on_event) {
  // 1. The request's ids travel in its context.
  RequestState rq;
  rq.ctx = with_request_ids(caller_ctx, message);
  rq.message = message;
  rq.on_event = on_event;
  rq.system_chat = is_system_chat(message.chat_id);
  const std::string& chat_id = message.chat_id;

  // 2. No model: a fixed reply, nothing recorded. Every request of this handling goes through the
  // entry point of its question, which sends none once the owner deleted it.
  std::shared_ptr<llm::Provider> provider = agent_.model_for(message);
  if (!provider) return Response{.text = no_model_reply(), .metadata = {}};

  // 3. The overall time-out, for user chats whose caller set no deadline.
  std::optional<Context> timeout_ctx;
  if (!rq.ctx.deadline() && !rq.system_chat) {
    const Duration limit = settings_.overall_timeout < Duration(1) ? kDefaultOverallTimeout : settings_.overall_timeout;
    timeout_ctx = rq.ctx.with_timeout(limit);
    rq.ctx = *timeout_ctx;
  }
  TimeoutRelease release(timeout_ctx);

  // 4.-5. Quote prefix and attachments.
  rq.prepared_text = with_quote_prefix(message.text, message.metadata);
  if (hooks_.preprocess_attachments) rq.prepared_text = described_attachments(agent_.question_copies(), hooks_, rq);
  if (hooks_.screen_prompt && !rq.system_chat) hooks_.screen_prompt(rq.prepared_text);

  // 6. Emotional guidance, user chats only.
  std::string emotion;
  if (const auto& eq = agent_.services().eq; eq && !rq.system_chat) emotion = eq->process_message(rq.ctx, rq.prepared_text);

  // 7. Record the user message (this also puts it into working memory, hence into the history)
  // under an id of its own (the one its producer chose, when it chose one), at which this request's
  // history ends.
  // What the handling stores is refused once the owner deleted the question.
  const auto& components = agent_.components();
  const std::shared_ptr<MemoryService> memory = question_memory(components.memory, components.pending, message);
  std::string recorded_id = message.record_id.empty() ? new_uuid() : message.record_id;
  if (memory) {
    auto record = [&] {
      return memory->record_message(Context::background(), {.role = "user",
                                                             .content = rq.prepared_text,
                                                             .source = message.source,
                                                             .chat_id = chat_id,
                                                             .user_id = message.user_id,
                                                             .id = recorded_id,
                                                             .created_at = message.received_at});
    };
    Status st = record();
    if (!st && components.pending && components.pending->withdrawn(message)) return fail(st.error());
    if (!st && !message.record_id.empty() && stored_in_chat(Context::background(), *memory, chat_id, recorded_id)) {
      // Handed over again after a crash that came after it was stored: it is there already.
      log_.info("user message already stored under its id", {{"id", recorded_id}, {"chat_id", chat_id}});
      st = ok();
    } else if (!st && !message.record_id.empty() && st.error().is(Errc::kAlreadyExists)) {
      // The chosen id itself is refused (another message holds it): the message is kept under a
      // new one rather than lost. Any other failure (a busy or unreachable store) keeps the id: the
      // pending record stores it under that id later, so it is never stored twice.
      log_.warn("user message not stored under its id, storing it under a new one",
                {{"id", recorded_id}, {"chat_id", chat_id}, {"error", st.error()}});
      recorded_id = new_uuid();
      st = record();
    }
    if (!st) {
      log_.error("CRITICAL: failed to record user message", {{"error", st.error()}, {"chat_id", chat_id}});
      // Its pending record keeps it until it is stored (the next start stores it).
      agent_.note_unstored_question(message, rq.prepared_text, st.error());
    }
  }
  // The handling's own searches of memory leave the question out.
  rq.ctx = memory::with_handled_message(rq.ctx, recorded_id);

  // 8. The task record, failed by the safety net unless the loop settles it.
  const auto& tasks = agent_.components().tasks;
  // A kept message takes its task's id from its record id: asked again after a stop or a crash, it
  // finds the task the cut handling left and carries it on.
  const std::string task_id = message.pending_key.empty() ? std::string() : message.record_id.substr(0, kTaskIdLength);
  if (tasks) {
    rq.task_id = tasks->create_task(message.source, chat_id, message.text, kTaskDisplayMaxRounds, task_id);
    // A delete of the question removes the record that repeats it: by the id it was acknowledged
    // under (the one a later start stores it under when this store failed), and by the one it took.
    if (!message.record_id.empty()) tasks->link_message(rq.task_id, message.record_id);
    if (recorded_id != message.record_id) tasks->link_message(rq.task_id, recorded_id);
    // A message that carries a question on (a resumed goal) repeats that question's text too.
    for (const std::string& id : withdrawn_by(message)) {
      if (id != message.record_id) tasks->link_message(rq.task_id, id);
    }
  }
  TaskSafetyNet safety_net(tasks, rq, log_);

  // 9.-10. History, and the resume note of a task of this chat that ran out of time. Messages of the
  // chat handled side by side are recorded meanwhile: the history ends with this request's own
  // message, never with a later one (its own stands alone when the window has lost it).
  // The history is a copy of the chat's stored messages: a delete of one of them meanwhile takes it
  // out of every later request of this handling.
  std::vector<HistoryMessage> read;
  if (memory) read = memory->context_for_chat(chat_id, recorded_id);
  if (read.empty()) read.push_back(HistoryMessage{.id = recorded_id, .message = {.role = "user", .content = rq.prepared_text}});
  if (!rq.system_chat && tasks) {
    // The note repeats the failed task's goal: it goes with a delete of the task's question.
    if (auto found = tasks->get_resumable_checkpoint(chat_id)) {
      read.push_back(HistoryMessage{.id = found->message_ids.empty() ? std::string() : found->message_ids.front(),
                                    .message = {.role = "system", .content = resume_note(found->checkpoint)}});
      log_.info("checkpoint injected from previous failed task", {{"chat_id", chat_id}});
    }
  }
  const HeldHistory history = hold_history(agent_.question_copies(), components.pending.get(), chat_id, std::move(read));
  rq.history = history.copy->messages();
  rq.history_copy = history.copy;

  // 11.-13. Recall, system prompt, tools. The prompt is built from the stores: held on the list of
  // copies, it is built again before the next request once a delete settled.
  const HeldPrompt prompt = hold_prompt(agent_.question_copies(), [this, &rq, emotion] { return build_system_prompt(rq, emotion); });
  rq.system_prompt = prompt.prompt;
  rq.prompt_copy = prompt.copy;
  rq.tools = offered_tools(rq);
  // Tool results that repeat stored messages (a memory search): a delete of one leaves it out.
  const HeldToolResults tool_results = hold_tool_results(agent_.question_copies(), components.pending.get());
  rq.tool_results = tool_results.copy;

  const ToolLoopServices services{.provider = provider,
                                  .memory = memory,
                                  .journal = components.pending,
                                  .tasks = tasks,
                                  .tools = agent_.tools(),
                                  .generate_task_title = hooks_.generate_task_title,
                                  .experience_review = hooks_.experience_review,
                                  .followups = [this](std::string name, std::function<void()> job) {
                                    run_followup(std::move(name), std::move(job));
                                  },
                                  .secrets = agent_.services().secrets};
  const ToolLoopSettings loop_settings{.max_tokens = settings_.max_tokens, .temperature = settings_.temperature};
  Result<Response> answered = run_tool_loop(services, loop_settings, clock_, log_, rq);
  if (rq.unstored_answer) {
    agent_.note_unstored_answer(message, std::move(rq.unstored_answer->text), std::move(rq.unstored_answer->id),
                                std::move(rq.unstored_answer->why));
  }
  return answered;
}

}  // namespace zuvo::agent
