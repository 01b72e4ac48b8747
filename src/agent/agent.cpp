// Agent, part 1 of 5: construction, the services, gateways and tools it holds, and the calls on them.
#include "agent/agent.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <mutex>
#include <utility>

#include "agent/request_context.h"

namespace zuvo::agent {

// An unset `hide_secrets` is an empty function, and calling it would throw, hence the test before
// the call.
std::string secrets_hidden_text(const AttachedServices& services, std::string_view text) {
  return services.hide_secrets ? services.hide_secrets(text) : std::string(text);
}

// Members are initialised in their declaration order, so `settings_` and `components_` must stay
// declared first: the later initialisers read them, as the parameters are already moved from. A
// `max_concurrency` of 0 or -2 gives one slot, since with none no message could be handled.
Agent::Agent(AgentSettings settings, AgentComponents components, Clock& clock, Logger& logger)
    : settings_(std::move(settings)),
      components_(std::move(components)),
      questions_(std::make_shared<QuestionGate>(components_.pending)),
      copies_(std::make_shared<QuestionCopies>(logger)),
      clock_(clock),
      log_(logger),
      sem_(settings_.max_concurrency < 1 ? 1 : settings_.max_concurrency),
      llm_(components_.llm) {
  if (components_.pending) {
    // The callback holds weak pointers because the journal is shared and may outlive the agent;
    // once the gate or the list is gone, its step is skipped. The gate goes first, so work on a
    // deleted question is told to end before its copies are removed.
    components_.pending->set_on_withdrawn([gate = std::weak_ptr<QuestionGate>(questions_),
                                           copies = std::weak_ptr<QuestionCopies>(copies_)](const DeletedMessages& deleted) {
      if (const auto watching = gate.lock()) watching->end_deleted();
      if (const auto list = copies.lock()) list->remove(deleted);
    });
  }
  // Done in the constructor so that a later `set_timer_job` overwrites a built-in job, not the
  // reverse.
  install_builtin_jobs();
}

Agent::~Agent() {
  // Tasks first: they use every other member. Detached work is told to end before the waits.
  detached_ctx_.cancel();
  // The groups and the worker pool are null when run() never made them, hence the null tests here
  // and below.
  if (work_) work_->close(settings_.shutdown_wait);
  // Messages still being handled use the whole agent: wait for them as the task group would.
  while (message_workers_ && !message_workers_->shutdown(settings_.shutdown_wait)) {
    // Reached each time `shutdown_wait` passes with workers still busy. The loop has no overall
    // limit, because returning would destroy members those workers use.
    log_.warn("messages still being handled after cancel; waiting", {{"count", message_workers_->busy()}});
  }
  if (timer_tasks_) timer_tasks_->close(settings_.shutdown_wait);
  if (gateway_tasks_) gateway_tasks_->close(settings_.shutdown_wait);
  // Then the jobs: components they own (the scheduled runs) end while the agent is still whole.
  jobs_ = {};
}

void Agent::attach_services(AttachedServices services) { services_ = std::move(services); }

void Agent::set_message_handler(MessageHandler handler) { handler_ = std::move(handler); }

void Agent::set_timer_job(TimerJob job, JobFn fn) { jobs_[static_cast<std::size_t>(job)] = std::move(fn); }

void Agent::add_stop_step(std::function<void(Duration left)> step) { stop_steps_.push_back(std::move(step)); }

void Agent::add_gateway(std::shared_ptr<Gateway> gateway) {
  std::unique_lock lock(mu_);
  gateways_.push_back(std::move(gateway));
}

void Agent::set_tools(std::shared_ptr<ToolExecutor> tools) {
  std::vector<std::string> names = tools ? tools->names() : std::vector<std::string>{};
  {
    // The inner block releases the lock before the log call. The names were taken earlier, while
    // `tools` was still valid to read.
    std::unique_lock lock(mu_);
    tools_ = std::move(tools);
  }
  log_.info("tools registered",
            {{"count", static_cast<int64_t>(names.size())}, {"tools", fmt::format("[{}]", fmt::join(names, " "))}});
}

std::shared_ptr<ToolExecutor> Agent::tools() const {
  std::shared_lock lock(mu_);
  return tools_;
}

std::vector<std::shared_ptr<Gateway>> Agent::gateways() const {
  std::shared_lock lock(mu_);
  return gateways_;
}

std::shared_ptr<llm::Provider> Agent::model() {
  {
    std::shared_lock lock(mu_);
    // The usual case needs only the shared lock; the router is asked with no lock held.
    if (llm_) return llm_;
  }
  const auto& router = components_.router;
  if (!router || !router->has_any_provider()) return nullptr;
  std::unique_lock lock(mu_);
  // Checked again because another thread may have adopted the router between the two locks. A null
  // result is never stored, so a provider added later is still found.
  if (!llm_) llm_ = router->as_provider();
  return llm_;
}

std::shared_ptr<llm::Provider> Agent::model_for(const Message& question) { return questions_->model(model(), question); }

Result<Response> Agent::handle_message(const Context& ctx, const Message& message, const StreamCallback& on_event) {
  if (!handler_) return fail("message pipeline not installed");
  // `work` must stay a named local: it has to live until the handler returns, as the handler runs
  // under its context.
  const QuestionGate::Work work = questions_->enter(with_request_ids(ctx, message), message);
  return handler_(work.context(), message, on_event);
}

void Agent::broadcast_to_all(const Context& ctx, const std::string& event_type, const std::string& content) {
  send_to_streaming(ctx, std::string(kAllChats), event_type, content);
}

void Agent::send_to_streaming(const Context& ctx, const std::string& chat_id, const std::string& event_type,
                              const std::string& content) {
  for (const auto& gateway : gateways()) {
    if (auto streaming = as_streaming(gateway)) (void)streaming->send_stream(ctx, chat_id, event_type, content);
  }
}

memory::MemoryStats Agent::get_memory_stats(const Context& ctx) {
  if (!components_.memory) return {};
  return components_.memory->stats(ctx);
}

Duration Agent::idle_duration() const {
  const Time now = clock_.now();
  std::shared_lock lock(mu_);
  // With a start at 10:00 and a last message at 10:20, a call at 10:25 gives 5 minutes; without
  // any message it gives 25.
  return now - (is_zero(last_msg_time_) ? start_time_ : last_msg_time_);
}

void Agent::mark_active() {
  const Time now = clock_.now();
  std::unique_lock lock(mu_);
  last_msg_time_ = now;
}

}  // namespace zuvo::agent
