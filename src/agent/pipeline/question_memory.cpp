#include "agent/pipeline/question_memory.h"

namespace zuvo::agent {

namespace {

constexpr std::string_view kNotStoredDeleted = "not stored: the owner deleted the question";

}  // namespace

QuestionMemory::QuestionMemory(std::shared_ptr<MemoryService> memory, std::shared_ptr<PendingMessages> journal,
                               Message question)
    : memory_(std::move(memory)), journal_(std::move(journal)), question_(std::move(question)) {}

Status QuestionMemory::record_message(const Context& ctx, const memory::MessageToRecord& message) {
  // What a message carrying a question on stores (a resumed task's prompt repeats that question, and
  // its answer answers it) goes with that question.
  memory::MessageToRecord kept = message;
  if (std::string carried = carried_question(question_); kept.carries_on.empty() && !carried.empty()) {
    kept.carries_on.push_back({.id = std::move(carried), .chat_id = {}});  // of the same chat
  }
  if (!journal_) return memory_->record_message(ctx, kept);
  std::optional<Status> stored =
      journal_->store_unless_withdrawn(question_, [&] { return memory_->record_message(ctx, kept); });
  if (!stored) return fail("record message: the owner deleted the question", Errc::kCanceled);
  return *stored;
}

std::shared_ptr<MemoryService> question_memory(std::shared_ptr<MemoryService> memory,
                                               std::shared_ptr<PendingMessages> journal, const Message& question) {
  if (!memory) return nullptr;
  return std::make_shared<QuestionMemory>(std::move(memory), std::move(journal), question);
}

bool deliver_unless_withdrawn(PendingMessages* journal, const Message& question, const std::function<void()>& deliver) {
  if (journal == nullptr) {
    deliver();
    return true;
  }
  return journal
      ->send_unless_withdrawn(question,
                               [&] {
                                 deliver();
                                 return ok();
                               })
      .has_value();
}

namespace {
// The answer as the journal knows it: by the id it is stored under.
Message answer_key(const std::string& answer_id) {
  Message key;
  key.record_id = answer_id;
  return key;
}
}  // namespace

bool deliver_answer_unless_withdrawn(PendingMessages* journal, const Message& question, const std::string& answer_id,
                                     const std::function<void()>& deliver) {
  if (journal == nullptr || answer_id.empty()) return deliver_unless_withdrawn(journal, question, deliver);
  bool delivered = false;
  const bool asked = deliver_unless_withdrawn(journal, question, [&] {
    delivered = deliver_unless_withdrawn(journal, answer_key(answer_id), deliver);
  });
  return asked && delivered;
}

bool answer_withdrawn(const PendingMessages* journal, const std::string& answer_id) {
  return journal != nullptr && !answer_id.empty() && journal->withdrawn(answer_key(answer_id));
}

void log_store_failure(Logger& log, const PendingMessages* journal, const Message& question, std::string_view what,
                       std::initializer_list<LogField> fields) {
  // Once withdrawn, every store is refused: a failure seen after it is the refusal, or moot.
  const bool deleted = journal != nullptr && journal->withdrawn(question);
  log.log(deleted ? LogLevel::kInfo : LogLevel::kError, deleted ? kNotStoredDeleted : what, fields);
}

}  // namespace zuvo::agent
