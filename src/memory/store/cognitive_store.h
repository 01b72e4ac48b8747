// CognitiveStore: the contract of the long-term memory database. Messages, episodes, knowledge
// triples, procedures and key-value records live behind it; the memory logic reaches the database
// only through this interface (the SQLite store is the one the agent builds; a PostgreSQL twin
// implements the same contract).
//
// Every operation except Close runs under the caller's Context: a cancelled or expired context ends
// the call with the context's error (behind the operation's prefix); the statistics, which report
// no error but a closed store, leave a count they cannot read unknown (never 0). Lists come back
// in the order each operation documents; an empty result is an empty list, not an error.
// "Contains" means a substring match in which "%" and "_" of the caller's text keep their wildcard
// meaning. A negative limit means no limit.
//
// Thread-safety: implementations must be safe to call from many threads at once (message workers,
// timer jobs and background tasks all share one store). After Close every other call returns an
// error with Errc::kClosed; Close itself is idempotent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "memory/store/memory_records.h"

namespace zuvo::memory {

// The tables every store keeps its records in (the SQLite store adds its full-text tables).
inline constexpr std::string_view kMemoryTables[] = {"messages", "episodes", "knowledge_triples", "procedures", "kv"};

// Their names as a list for people: "messages, episodes, knowledge_triples, procedures, kv".
inline std::string memory_tables_list() {
  std::string out;
  for (std::string_view name : kMemoryTables) (out += out.empty() ? "" : ", ") += name;
  return out;
}

class CognitiveStore {
 public:
  virtual ~CognitiveStore() = default;

  // Closes the database. Idempotent: a second Close does nothing; every other call fails after it.
  virtual Status close() = 0;
  // Counts of the four tables and the database size; a count that cannot be read is unknown.
  virtual Result<CognitiveStoreStats> cognitive_stats(const Context& ctx) = 0;
  // Deletes the episode; an unknown id is no error.
  virtual Status delete_episode(const Context& ctx, std::string_view id) = 0;
  // Deletes the message; kNotFound when no message has the id.
  virtual Status delete_message(const Context& ctx, std::string_view id) = 0;
  // Deletes one by one in list order (an id no message has is passed over); stops at the first
  // failure (earlier deletes stay done).
  virtual Status delete_messages(const Context& ctx, const std::vector<std::string>& ids) = 0;
  // Deletes every message of the chat; returns how many rows went.
  virtual Result<int64_t> delete_messages_by_chat_id(const Context& ctx, std::string_view chat_id) = 0;
  virtual Status delete_triple(const Context& ctx, std::string_view id) = 0;
  // Deletes every triple made from one of the sources (episode ids); returns how many rows went.
  virtual Result<int64_t> delete_triples_by_source(const Context& ctx, const std::vector<std::string>& sources) = 0;
  // Procedures whose action contains the text; highest success rate first, then most recently used.
  virtual Result<std::vector<Procedure>> get_best_procedure(const Context& ctx, std::string_view action,
                                                          int limit) = 0;
  // Episodes made more than `days` calendar days ago with importance above 0, least important
  // first, no limit; all fields filled (decay_at, last_accessed, access_count included).
  virtual Result<std::vector<Episode>> get_decayable_episodes(const Context& ctx, int days) = 0;
  // Newest episodes first.
  virtual Result<std::vector<Episode>> get_episodes(const Context& ctx, int limit) = 0;
  // The value; empty (and no error) when the key is absent.
  virtual Result<std::string> get_kv(const Context& ctx, std::string_view key) = 0;
  // Newest messages of the chat first.
  virtual Result<std::vector<StoredMessage>> get_messages_by_chat_id(const Context& ctx, std::string_view chat_id,
                                                                 int limit) = 0;
  // Whether the chat holds a message under `id` (a message under that id in another chat is not
  // one of its messages).
  virtual Result<bool> has_message(const Context& ctx, std::string_view chat_id, std::string_view id) = 0;
  // The text of the message stored under `id`; empty when none is.
  virtual Result<std::string> message_text(const Context& ctx, std::string_view id) = 0;
  // Messages recorded before now minus `age`, oldest first.
  virtual Result<std::vector<StoredMessage>> get_old_messages(const Context& ctx, Duration age, int limit) = 0;
  virtual Result<int64_t> get_procedure_count(const Context& ctx) = 0;
  // Newest messages of all chats first.
  virtual Result<std::vector<StoredMessage>> get_recent_messages(const Context& ctx, int limit) = 0;
  virtual Result<int64_t> get_triple_count(const Context& ctx) = 0;
  // Inserts; an existing id is an error.
  virtual Status save_episode(const Context& ctx, const Episode& episode) = 0;
  // Inserts; an existing id is an error.
  virtual Status save_message(const Context& ctx, const StoredMessage& message) = 0;
  // Inserts, or for an existing id overwrites counts, rate, average duration, last use and
  // metadata (action, context pattern and creation time stay).
  virtual Status save_procedure(const Context& ctx, const Procedure& procedure) = 0;
  // Inserts, or for an existing id overwrites confidence and update time only.
  virtual Status save_triple(const Context& ctx, const Triple& triple) = 0;
  // Episodes whose summary contains the text, most important first.
  virtual Result<std::vector<Episode>> search_episodes(const Context& ctx, std::string_view text, int limit) = 0;
  // Full-text search over summary, topics, facts, decisions and entities, best match first; an
  // empty text gives GetEpisodes, a failed search gives SearchEpisodes.
  virtual Result<std::vector<Episode>> search_episodes_fts(const Context& ctx, std::string_view text,
                                                         int limit) = 0;
  // Full-text search over message texts, best match first; an empty text gives GetRecentMessages,
  // a failed search falls back to a substring search.
  virtual Result<std::vector<StoredMessage>> search_messages(const Context& ctx, std::string_view text,
                                                            int limit) = 0;
  // Procedures whose context pattern contains the text, highest success rate first.
  virtual Result<std::vector<Procedure>> search_procedures(const Context& ctx, std::string_view text,
                                                          int limit) = 0;
  // Triples whose subject and predicate contain the texts (an empty text is no condition), most
  // confident first; both empty: newest first.
  virtual Result<std::vector<Triple>> search_triples(const Context& ctx, std::string_view subject,
                                                    std::string_view predicate, int limit) = 0;
  // Triples whose subject or object contains the text, most confident first.
  virtual Result<std::vector<Triple>> search_triples_by_entity(const Context& ctx, std::string_view entity,
                                                            int limit) = 0;
  // Stores the value, replacing an earlier one.
  virtual Status set_kv(const Context& ctx, std::string_view key, std::string_view value) = 0;
  // Message count, episode count and database size; a count or size that cannot be read is unknown.
  virtual Result<StoreStats> stats(const Context& ctx) = 0;
  // Access count plus one, last access now.
  virtual Status update_episode_access(const Context& ctx, std::string_view id) = 0;
  // For each entry: access count plus its count, last access its time; in one transaction (all or
  // none). Unknown ids change nothing; an id listed twice gets both counts.
  virtual Status add_episode_accesses(const Context& ctx, const std::vector<EpisodeAccess>& accesses) = 0;
  virtual Status update_episode_importance(const Context& ctx, std::string_view id, double importance) = 0;
  // One more success or failure; updates rate, average duration and last use. An unknown id
  // changes nothing and is no error.
  virtual Status update_procedure_outcome(const Context& ctx, std::string_view id, bool success,
                                        int64_t duration_ms) = 0;
};

// The operations above as overrides: a store's class body names them with this one line, so the
// list is written here only (each store's header adds what is its own).
#define ZUVO_COGNITIVE_STORE_OVERRIDES \
  Status close() override; \
  Result<CognitiveStoreStats> cognitive_stats(const Context& ctx) override; \
  Status delete_episode(const Context& ctx, std::string_view id) override; \
  Status delete_message(const Context& ctx, std::string_view id) override; \
  Status delete_messages(const Context& ctx, const std::vector<std::string>& ids) override; \
  Result<int64_t> delete_messages_by_chat_id(const Context& ctx, std::string_view chat_id) override; \
  Status delete_triple(const Context& ctx, std::string_view id) override; \
  Result<int64_t> delete_triples_by_source(const Context& ctx, const std::vector<std::string>& sources) override; \
  Result<std::vector<Procedure>> get_best_procedure(const Context& ctx, std::string_view action, int limit) override; \
  Result<std::vector<Episode>> get_decayable_episodes(const Context& ctx, int days) override; \
  Result<std::vector<Episode>> get_episodes(const Context& ctx, int limit) override; \
  Result<std::string> get_kv(const Context& ctx, std::string_view key) override; \
  Result<std::vector<StoredMessage>> get_messages_by_chat_id(const Context& ctx, std::string_view chat_id, \
                                                             int limit) override; \
  Result<bool> has_message(const Context& ctx, std::string_view chat_id, std::string_view id) override; \
  Result<std::string> message_text(const Context& ctx, std::string_view id) override; \
  Result<std::vector<StoredMessage>> get_old_messages(const Context& ctx, Duration age, int limit) override; \
  Result<int64_t> get_procedure_count(const Context& ctx) override; \
  Result<std::vector<StoredMessage>> get_recent_messages(const Context& ctx, int limit) override; \
  Result<int64_t> get_triple_count(const Context& ctx) override; \
  Status save_episode(const Context& ctx, const Episode& episode) override; \
  Status save_message(const Context& ctx, const StoredMessage& message) override; \
  Status save_procedure(const Context& ctx, const Procedure& procedure) override; \
  Status save_triple(const Context& ctx, const Triple& triple) override; \
  Result<std::vector<Episode>> search_episodes(const Context& ctx, std::string_view text, int limit) override; \
  Result<std::vector<Episode>> search_episodes_fts(const Context& ctx, std::string_view text, int limit) override; \
  Result<std::vector<StoredMessage>> search_messages(const Context& ctx, std::string_view text, int limit) override; \
  Result<std::vector<Procedure>> search_procedures(const Context& ctx, std::string_view text, int limit) override; \
  Result<std::vector<Triple>> search_triples(const Context& ctx, std::string_view subject, std::string_view predicate, \
                                            int limit) override; \
  Result<std::vector<Triple>> search_triples_by_entity(const Context& ctx, std::string_view entity, int limit) override; \
  Status set_kv(const Context& ctx, std::string_view key, std::string_view value) override; \
  Result<StoreStats> stats(const Context& ctx) override; \
  Status update_episode_access(const Context& ctx, std::string_view id) override; \
  Status add_episode_accesses(const Context& ctx, const std::vector<EpisodeAccess>& accesses) override; \
  Status update_episode_importance(const Context& ctx, std::string_view id, double importance) override; \
  Status update_procedure_outcome(const Context& ctx, std::string_view id, bool success, int64_t duration_ms) override;

}  // namespace zuvo::memory
