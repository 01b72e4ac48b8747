/*
 * Forwards the agent's memory calls to one shared manager and translates the records whose form
 * differs between the two sides. Recalled memories are copied both ways, because the agent
 * receives them from a recall and later hands them back to be formatted. Chat windows and
 * consolidation counts are translated one way only, and statuses and errors pass through as the
 * manager gave them. No state is kept here besides the manager pointer, so any locking is left to
 * the manager.
 */
#include "agent/ports/memory_adapter.h"

#include "memory/memory_manager.h"

namespace zuvo::agent {

namespace {

// Copies field by field between two separate types of the same name. A field added to both structs
// must also be added here and in to_memory, or it silently arrives with its default value.
RecalledMemory to_agent(const memory::RecalledMemory& m) {
  return RecalledMemory{
      .type = m.type, .content = m.content, .score = m.score, .source = m.source, .metadata = m.metadata};
}

// The way back, used for formatting only: to_memory(to_agent(m)) gives the same five fields, so
// the prompt block is built from what the recall returned.
memory::RecalledMemory to_memory(const RecalledMemory& m) {
  return memory::RecalledMemory{
      .type = m.type, .content = m.content, .score = m.score, .source = m.source, .metadata = m.metadata};
}

std::vector<RecalledMemory> to_agent(const std::vector<memory::RecalledMemory>& found) {
  std::vector<RecalledMemory> out;
  out.reserve(found.size());
  for (const auto& m : found) out.push_back(to_agent(m));
  return out;
}

class ManagerMemoryService final : public MemoryService {
 public:
  explicit ManagerMemoryService(std::shared_ptr<memory::MemoryManager> manager) : manager_(std::move(manager)) {}

  Status record_message(const Context& ctx, const memory::MessageToRecord& message) override {
    return manager_->record_message(ctx, message);
  }
  Result<std::vector<memory::StoredMessage>> get_messages_by_chat_id(const Context& ctx, const std::string& chat_id,
                                                                     int limit) override {
    return manager_->get_messages_by_chat_id(ctx, chat_id, limit);
  }
  Result<bool> has_message(const Context& ctx, const std::string& chat_id, const std::string& id) override {
    return manager_->has_message(ctx, chat_id, id);
  }
  std::vector<RecalledMemory> active_recall(const Context& ctx, const std::string& query, const std::string& chat_id,
                                            int top_k) override {
    return to_agent(manager_->active_recall(ctx, query, chat_id, top_k));
  }
  std::vector<RecalledMemory> active_recall_for_system_task(const Context& ctx, const std::string& query,
                                                            int top_k) override {
    return to_agent(manager_->active_recall_for_system_task(ctx, query, top_k));
  }
  Result<std::vector<memory::Episode>> retrieve_relevant(const Context& ctx, const std::string& query,
                                                         int n) override {
    return manager_->retrieve_relevant(ctx, query, n);
  }
  // The formatter belongs to the memory area and takes that area's records, so the whole list is
  // converted first. Order is kept, and an empty list is passed on as an empty list.
  std::string format_recalled_memories(const std::vector<RecalledMemory>& memories) override {
    std::vector<memory::RecalledMemory> list;
    list.reserve(memories.size());
    for (const auto& m : memories) list.push_back(to_memory(m));
    return memory::format_recalled_memories(list);
  }
  std::vector<HistoryMessage> context_for_chat(const std::string& chat_id, const std::string& up_to_id) override {
    std::vector<HistoryMessage> out;
    // The strings are moved out of the window's elements, which relies on the manager returning a
    // list of its own. Were it to return a reference to its working memory, these moves would
    // empty the stored messages.
    for (auto& m : manager_->get_window_for_chat(chat_id, up_to_id)) {
      out.push_back(HistoryMessage{.id = std::move(m.id),
                                   .message = llm::ChatMessage{.role = std::move(m.role), .content = std::move(m.content)}});
    }
    return out;
  }
  std::string history_digest_for_chat(const std::string& chat_id) override {
    return manager_->get_history_digest(chat_id);
  }
  memory::MemoryStats stats(const Context& ctx) override { return manager_->stats(ctx); }
  Result<std::string> get_kv(const Context& ctx, const std::string& key) override {
    return manager_->get_kv(ctx, key);
  }
  Status set_kv(const Context& ctx, const std::string& key, const std::string& value) override {
    return manager_->set_kv(ctx, key, value);
  }
  Status run_maintenance(const Context& ctx) override { return manager_->run_maintenance(ctx); }
  Result<ConsolidationResult> run_consolidation(const Context& ctx) override {
    auto result = manager_->run_consolidation(ctx);
    // The counts may be read only after this test, since a failed result holds no value. Errors
    // counted within a successful run are different: they travel in the `errors` field.
    if (!result) return fail(result.error());
    return ConsolidationResult{.episodes_merged = result->episodes_merged,
                               .triples_created = result->triples_created,
                               .errors = result->errors};
  }
  Status close() override { return manager_->close(); }

 private:
  const std::shared_ptr<memory::MemoryManager> manager_;
};

}  // namespace

std::shared_ptr<MemoryService> make_memory_service(std::shared_ptr<memory::MemoryManager> manager) {
  // The service calls the manager without checking it, so a null one must stop here.
  if (!manager) return nullptr;
  return std::make_shared<ManagerMemoryService>(std::move(manager));
}

}  // namespace zuvo::agent
