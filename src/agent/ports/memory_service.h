// What the agent runtime needs of the long-term memory manager. The memory area's manager is
// reached through an adapter that implements this interface; tests supply fakes.
//
// Implementations must be safe for concurrent calls: message workers, timer jobs and background
// tasks share one memory. After close() every other call fails cleanly (no crash); close() is
// idempotent.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "llm/provider.h"
#include "memory/message_to_record.h"
#include "memory/store/memory_records.h"

namespace zuvo::agent {

// One memory recalled for a request.
struct RecalledMemory {
  std::string type;  // "episode", "triple" or "procedure"
  std::string content;
  double score = 0;
  std::string source;
  std::map<std::string, std::string> metadata;

  bool operator==(const RecalledMemory&) const = default;
};

// One message of a chat's recent history, with the id it is stored under.
struct HistoryMessage {
  std::string id;
  llm::ChatMessage message;

  bool operator==(const HistoryMessage&) const = default;
};

// The outcome of one consolidation run.
struct ConsolidationResult {
  int64_t episodes_merged = 0;
  int64_t triples_created = 0;
  int64_t errors = 0;

  bool operator==(const ConsolidationResult&) const = default;
};

class MemoryService {
 public:
  virtual ~MemoryService() = default;

  // Stores one chat message (working memory first, then the database); "record message: ..." when
  // the database refused it.
  virtual Status record_message(const Context& ctx, const memory::MessageToRecord& message) = 0;
  // The latest stored messages of the chat, newest first, at most `limit`.
  virtual Result<std::vector<memory::StoredMessage>> get_messages_by_chat_id(const Context& ctx,
                                                                             const std::string& chat_id,
                                                                             int limit) = 0;
  // Whether a message of the chat is stored under `id`.
  virtual Result<bool> has_message(const Context& ctx, const std::string& chat_id, const std::string& id) = 0;
  // Memories about `query` for a user chat, best first, at most `top_k` (below 1 means 8).
  virtual std::vector<RecalledMemory> active_recall(const Context& ctx, const std::string& query,
                                                    const std::string& chat_id, int top_k) = 0;
  // Memories about `query` for a system chat, best first, at most `top_k` (below 1 means 10).
  virtual std::vector<RecalledMemory> active_recall_for_system_task(const Context& ctx, const std::string& query,
                                                                    int top_k) = 0;
  // Up to `n` episodes about `query`.
  virtual Result<std::vector<memory::Episode>> retrieve_relevant(const Context& ctx, const std::string& query,
                                                                 int n) = 0;
  // The prompt block for recalled memories ("" for none).
  virtual std::string format_recalled_memories(const std::vector<RecalledMemory>& memories) = 0;
  // The chat's working-memory messages in order (role, content and stored id), up to and including
  // the one recorded with the id `up_to_id`; none when that one is no longer there.
  virtual std::vector<HistoryMessage> context_for_chat(const std::string& chat_id, const std::string& up_to_id) = 0;
  // The digest kept for the chat's evicted messages, or "".
  virtual std::string history_digest_for_chat(const std::string& chat_id) = 0;
  // The memory counts; never fails.
  virtual memory::MemoryStats stats(const Context& ctx) = 0;
  // The value under `key`; an absent key gives "" and no error.
  virtual Result<std::string> get_kv(const Context& ctx, const std::string& key) = 0;
  virtual Status set_kv(const Context& ctx, const std::string& key, const std::string& value) = 0;
  // Turns messages older than the manager's compression age into episodes.
  virtual Status run_maintenance(const Context& ctx) = 0;
  // Merges episodes and extracts knowledge.
  virtual Result<ConsolidationResult> run_consolidation(const Context& ctx) = 0;
  virtual Status close() = 0;
};

}  // namespace zuvo::agent
