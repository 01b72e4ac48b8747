// QuestionGate: nothing of a question the owner deleted goes to the model service once the delete
// returned. Every piece of work for a question (its answer with the tool calls, the task title and
// the experience review after it, a group discussion with its research and report) runs under the
// context enter() gives it, which ends the moment the owner deletes the question (at once when they
// already had): the work ends as a stop ends it, and a model call or tool under way is cut. Every
// model request of that work goes through the entry point model() gives, which sends none for a
// deleted question (Errc::kCanceled, the service never reached). The journal (PendingMessages)
// says which questions are deleted and tells the gate after each delete (end_deleted). An internal
// message that carries a question on (kForQuestionKey) ends with that question. A message with
// neither a record id nor such a question, or a gate without a journal, is never deleted.
// Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "agent/message.h"
#include "agent/pending_messages.h"
#include "base/context.h"
#include "llm/provider.h"

namespace zuvo::agent {

class QuestionGate : public std::enable_shared_from_this<QuestionGate> {
 public:
  // `journal` may be null: then no question is ever deleted.
  explicit QuestionGate(std::shared_ptr<PendingMessages> journal);
  QuestionGate(const QuestionGate&) = delete;
  QuestionGate& operator=(const QuestionGate&) = delete;

  // The work for one question while it runs; the gate forgets it when it goes.
  class Work {
   public:
    Work(Work&& other) noexcept;
    Work& operator=(Work&&) = delete;
    Work(const Work&) = delete;
    Work& operator=(const Work&) = delete;
    ~Work();
    // Ends with the context it was made from, or when the owner deletes the question.
    const Context& context() const { return ctx_; }

   private:
    friend class QuestionGate;
    Work(Context ctx, std::weak_ptr<QuestionGate> gate, uint64_t id)
        : ctx_(std::move(ctx)), gate_(std::move(gate)), id_(id) {}
    Context ctx_;
    std::weak_ptr<QuestionGate> gate_;
    uint64_t id_ = 0;  // 0: not watched
  };
  // The work for `question` begins under `ctx`. REQUIRES: the gate is held by a shared_ptr.
  Work enter(const Context& ctx, const Message& question);

  // `model` as the work for `question` reaches it: no request is sent once the owner deleted the
  // question. Null when `model` is; a streaming model stays one.
  std::shared_ptr<llm::Provider> model(std::shared_ptr<llm::Provider> model, const Message& question) const;

  bool deleted(const Message& question) const;

  // The owner deleted questions: the work of each one deleted ends now.
  void end_deleted();

 private:
  struct Running {
    Message question;  // its record id and metadata: what the journal knows it by
    Context ctx;
  };
  void forget(uint64_t id);
  // Whether a delete can reach the work for `question`.
  bool watched(const Message& question) const;

  const std::shared_ptr<PendingMessages> journal_;
  std::mutex mu_;
  uint64_t next_id_ = 0;                 // guarded by mu_
  std::map<uint64_t, Running> running_;  // guarded by mu_
};

}  // namespace zuvo::agent
