/*
 * Ties the work for a question to the journal of deleted messages in two ways. enter() registers a
 * cancellable context that end_deleted() cancels, and a Work's destructor takes it off the map
 * again. model() wraps the provider so that the journal is asked before each completion request.
 * The first cuts what is under way, the second stops what would start next; running_ is shared
 * between threads under mu_.
 */
#include "agent/question_gate.h"

#include <utility>
#include <vector>

namespace zuvo::agent {

namespace {

// The model as the work for one question reaches it: each request is looked at right before it
// would be sent.
template <typename Interface>
class GatedModel : public Interface {
 public:
  GatedModel(std::shared_ptr<llm::Provider> model, std::shared_ptr<const QuestionGate> gate, Message question)
      : model_(std::move(model)), gate_(std::move(gate)), question_(std::move(question)) {}

  Result<llm::CompletionResponse> complete(const Context& ctx, const llm::CompletionRequest& request) override {
    // Asked per request, not once at construction: a tool loop begun before the delete is refused
    // at its next request.
    if (gate_->deleted(question_)) return fail(std::string(llm::kNotSentDeleted), Errc::kCanceled);
    return model_->complete(ctx, request);
  }
  // These calls receive nothing of the question, so they pass through without asking the journal.
  Status health_check(const Context& ctx) override { return model_->health_check(ctx); }
  Status test_connection(const Context& ctx) override { return model_->test_connection(ctx); }
  std::vector<std::string> models() override { return model_->models(); }
  std::string name() override { return model_->name(); }

 protected:
  std::shared_ptr<llm::Provider> model_;
  std::shared_ptr<const QuestionGate> gate_;
  Message question_;
};

class GatedStreamingModel final : public GatedModel<llm::StreamingProvider> {
 public:
  // The base is initialized before streaming_, so `model` is copied into it and moved only
  // afterwards; moving it in the base call would leave streaming_ null.
  GatedStreamingModel(std::shared_ptr<llm::StreamingProvider> model, std::shared_ptr<const QuestionGate> gate,
                      Message question)
      : GatedModel(model, std::move(gate), std::move(question)), streaming_(std::move(model)) {}

  Result<llm::CompletionResponse> complete_stream(const Context& ctx, const llm::CompletionRequest& request,
                                                  const llm::StreamCallback& on_delta) override {
    if (gate_->deleted(question_)) return fail(std::string(llm::kNotSentDeleted), Errc::kCanceled);
    return streaming_->complete_stream(ctx, request, on_delta);
  }

 private:
  std::shared_ptr<llm::StreamingProvider> streaming_;
};

}  // namespace

QuestionGate::QuestionGate(std::shared_ptr<PendingMessages> journal) : journal_(std::move(journal)) {}

// Zeroing the source's id leaves one owner of the entry; otherwise the moved-from object's
// destructor would unregister work still running.
QuestionGate::Work::Work(Work&& other) noexcept
    : ctx_(other.ctx_), gate_(std::move(other.gate_)), id_(std::exchange(other.id_, 0)) {}

QuestionGate::Work::~Work() {
  if (id_ == 0) return;
  // The weak pointer lets a Work outlive its gate: with the gate gone there is no entry left to
  // erase.
  if (const auto gate = gate_.lock()) gate->forget(id_);
}

QuestionGate::Work QuestionGate::enter(const Context& ctx, const Message& question) {
  if (!watched(question)) return Work(ctx, {}, 0);
  Context work_ctx = ctx.with_cancel();
  uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    // Incremented before use, so the first id is 1 and 0 stays free to mean not watched.
    id = ++next_id_;
    Message key;
    key.record_id = question.record_id;
    key.metadata = question.metadata;
    running_.emplace(id, Running{.question = std::move(key), .ctx = work_ctx});
  }
  // Watched first, looked at after: a delete that came before is seen here, one that comes after
  // finds it watched.
  if (deleted(question)) work_ctx.cancel();
  return Work(std::move(work_ctx), weak_from_this(), id);
}

void QuestionGate::forget(uint64_t id) {
  std::lock_guard lock(mu_);
  running_.erase(id);
}

bool QuestionGate::watched(const Message& question) const { return journal_ && !withdrawn_by(question).empty(); }

bool QuestionGate::deleted(const Message& question) const { return journal_ && journal_->withdrawn(question); }

std::shared_ptr<llm::Provider> QuestionGate::model(std::shared_ptr<llm::Provider> model, const Message& question) const {
  if (!model || !watched(question)) return model;
  auto gate = shared_from_this();
  // Wrapping by the dynamic type keeps complete_stream reachable for callers that cast the result
  // to StreamingProvider.
  if (auto streaming = std::dynamic_pointer_cast<llm::StreamingProvider>(model)) {
    return std::make_shared<GatedStreamingModel>(std::move(streaming), std::move(gate), question);
  }
  return std::make_shared<GatedModel<llm::Provider>>(std::move(model), std::move(gate), question);
}

void QuestionGate::end_deleted() {
  // Copies of the contexts stay usable after unlocking, even if forget() erases their entries
  // meanwhile.
  std::vector<Context> ended;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, running] : running_) {
      if (deleted(running.question)) ended.push_back(running.ctx);
    }
  }
  // Outside the lock: a cancel runs what waits on the context (a call being cut) on this thread.
  for (const Context& ctx : ended) ctx.cancel();
}

}  // namespace zuvo::agent
