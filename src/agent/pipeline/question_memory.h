// QuestionMemory: the memory as the handling of one message sees it. Whatever the handling stores
// (the question, its answers, the text shown live) is stored only while the owner has not deleted
// the question: a delete waits for a store under way, and every store after it is refused
// (Errc::kCanceled) without reaching the memory. Everything else goes to the memory as it is.
// Thread-safe as the memory and the journal are.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "agent/message.h"
#include "agent/pending_messages.h"
#include "agent/ports/memory_service.h"
#include "base/logger.h"

namespace zuvo::agent {

class QuestionMemory final : public MemoryService {
 public:
  // `journal` may be null: then nothing is refused.
  QuestionMemory(std::shared_ptr<MemoryService> memory, std::shared_ptr<PendingMessages> journal, Message question);

  Status record_message(const Context& ctx, const memory::MessageToRecord& message) override;
  Result<std::vector<memory::StoredMessage>> get_messages_by_chat_id(const Context& ctx, const std::string& chat_id,
                                                                     int limit) override {
    return memory_->get_messages_by_chat_id(ctx, chat_id, limit);
  }
  Result<bool> has_message(const Context& ctx, const std::string& chat_id, const std::string& id) override {
    return memory_->has_message(ctx, chat_id, id);
  }
  std::vector<RecalledMemory> active_recall(const Context& ctx, const std::string& query, const std::string& chat_id,
                                            int top_k) override {
    return memory_->active_recall(ctx, query, chat_id, top_k);
  }
  std::vector<RecalledMemory> active_recall_for_system_task(const Context& ctx, const std::string& query,
                                                            int top_k) override {
    return memory_->active_recall_for_system_task(ctx, query, top_k);
  }
  Result<std::vector<memory::Episode>> retrieve_relevant(const Context& ctx, const std::string& query, int n) override {
    return memory_->retrieve_relevant(ctx, query, n);
  }
  std::string format_recalled_memories(const std::vector<RecalledMemory>& memories) override {
    return memory_->format_recalled_memories(memories);
  }
  std::vector<HistoryMessage> context_for_chat(const std::string& chat_id, const std::string& up_to_id) override {
    return memory_->context_for_chat(chat_id, up_to_id);
  }
  std::string history_digest_for_chat(const std::string& chat_id) override {
    return memory_->history_digest_for_chat(chat_id);
  }
  memory::MemoryStats stats(const Context& ctx) override { return memory_->stats(ctx); }
  Result<std::string> get_kv(const Context& ctx, const std::string& key) override { return memory_->get_kv(ctx, key); }
  Status set_kv(const Context& ctx, const std::string& key, const std::string& value) override {
    return memory_->set_kv(ctx, key, value);
  }
  Status run_maintenance(const Context& ctx) override { return memory_->run_maintenance(ctx); }
  Result<ConsolidationResult> run_consolidation(const Context& ctx) override { return memory_->run_consolidation(ctx); }
  Status close() override { return memory_->close(); }

 private:
  std::shared_ptr<MemoryService> memory_;
  std::shared_ptr<PendingMessages> journal_;
  Message question_;
};

// The memory as the handling of `question` stores in it: a QuestionMemory over `memory` (null when
// `memory` is). Every store of a handling goes through one.
std::shared_ptr<MemoryService> question_memory(std::shared_ptr<MemoryService> memory,
                                               std::shared_ptr<PendingMessages> journal, const Message& question);

// Runs `deliver` (something of the question's answer going to its chat or a page) unless the owner
// deleted the question; false, and nothing run, when they did. A delete waits for a delivery under
// way, so nothing of the answer reaches a page or a page's records once the delete returned.
// `journal` may be null: then it always runs.
bool deliver_unless_withdrawn(PendingMessages* journal, const Message& question, const std::function<void()>& deliver);
// The same for the answer stored under `answer_id` going to its chat: nothing is run once the owner
// deleted the question or that answer, and a delete of either waits for a delivery under way.
bool deliver_answer_unless_withdrawn(PendingMessages* journal, const Message& question, const std::string& answer_id,
                                     const std::function<void()>& deliver);
// Whether the owner deleted the answer stored under `answer_id` (`journal` may be null: no).
bool answer_withdrawn(const PendingMessages* journal, const std::string& answer_id);

// Logs a store of the question's handling that failed: when the owner deleted the question (the
// store was refused) as what it is, at info level, since nothing is wrong; else as `what`, an error.
void log_store_failure(Logger& log, const PendingMessages* journal, const Message& question, std::string_view what,
                       std::initializer_list<LogField> fields);

}  // namespace zuvo::agent
