#include "agent/pipeline/question_memory.h"

namespace zuvo::agent {

QuestionMemory::QuestionMemory(std::shared_ptr<MemoryService> memory, std::shared_ptr<PendingMessages> journal,
                               Message question)
    : memory_(std::move(memory)), journal_(std::move(journal)), question_(std::move(question)) {}

Status QuestionMemory::record_message(const Context& ctx, const memory::MessageToRecord& message) {
  if (!journal_) return memory_->record_message(ctx, message);
  std::optional<Status> stored =
      journal_->store_unless_withdrawn(question_, [&] { return memory_->record_message(ctx, message); });
  if (!stored) return fail("record message: the owner deleted the question", Errc::kCanceled);
  return *stored;
}

}  // namespace zuvo::agent
