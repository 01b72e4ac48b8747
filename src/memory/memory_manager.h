// MemoryManager: the one object through which the rest of the system reaches long-term memory. It
// owns the memory database, the working-memory window, episodic compression, full-text and hybrid
// retrieval, the optional vector store and the decay and consolidation engines, and wires them
// together: recorded messages go to the window, the database and (in the background) the vector
// store; recall merges episodes, knowledge triples and procedures for a prompt; the periodic jobs
// compress old messages and consolidate episodes.
//
// Deleting messages or a chat removes them from the database, the vector store, working memory
// (its window, pins and digests), the episodes made from them and the knowledge triples made from
// those episodes; a compression, merge or triple extraction under way stores nothing of them, so
// deleted text does not come back in recall or in a prompt.
//
// Background work (one vector add per recorded message) runs on a task group the manager owns.
// Recalled episodes' access counts are gathered here and written in one transaction
// (kAccessFlushDelay after the first one waits, at once when kAccessFlushBatch episodes wait,
// before decay and consolidation, and at close), so recall does not write on every call. close()
// cancels and joins the background work (bounded), writes the waiting access counts, then closes
// the database. After close() every database-backed call returns the store's closed error;
// close() is idempotent.
//
// Thread-safe: the manager's own locks guard only the vector adds still in flight and the waiting
// access counts; the store, working memory and vector store guard themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/delay_timer.h"
#include "base/logger.h"
#include "llm/provider.h"
#include "memory/compression/summarizer.h"
#include "memory/consolidation/consolidation.h"
#include "memory/layers/carried_messages.h"
#include "memory/layers/episodic_memory.h"
#include "memory/layers/working_memory.h"
#include "memory/message_to_record.h"
#include "memory/retrieval/hybrid_retriever.h"
#include "memory/store/cognitive_store.h"
#include "memory/vectorstore/vector_store.h"
#include "net/worker_pool.h"

namespace zuvo::memory {

inline constexpr int kDefaultRecallTopK = 8;
inline constexpr int kDefaultSystemRecallTopK = 10;
inline constexpr int kRecallTriples = 5;
inline constexpr int kSystemRecallTriples = 8;
inline constexpr int kRecallProcedures = 3;
inline constexpr int kDirectiveRecallCount = 5;
inline constexpr double kMinProcedureSuccessRate = 0.3;
inline constexpr double kTripleRecallWeight = 0.8;
inline constexpr double kProcedureRecallWeight = 0.6;
inline constexpr double kDirectiveRecallWeight = 0.9;
// The fixed query that finds the owner's standing directives for system tasks.
inline constexpr std::string_view kDirectiveQuery = "API 配置 token 博客 指令 主人";
// How long close() waits for background work.
inline constexpr Duration kCloseWait = std::chrono::seconds(5);
// The pool of the background jobs: two threads at most, ended after a minute without work.
inline constexpr int kBackgroundThreads = 2;
inline constexpr std::chrono::milliseconds kBackgroundIdle{60000};
// Recalled episodes' access counts wait at most this long, or until this many episodes wait.
inline constexpr Duration kAccessFlushDelay = std::chrono::seconds(30);
inline constexpr std::size_t kAccessFlushBatch = 256;

// One item of a recall list.
struct RecalledMemory {
  std::string type;  // "episode", "triple" or "procedure"
  std::string content;
  double score = 0;
  std::string source;  // "bm25", "vector", "hybrid", "knowledge_graph" or "procedural"
  std::map<std::string, std::string> metadata;

  bool operator==(const RecalledMemory&) const = default;
};

// The prompt section for recalled memories; "" for none.
std::string format_recalled_memories(const std::vector<RecalledMemory>& memories);

struct MemoryManagerOptions {
  std::filesystem::path db_path{};
  std::string store_type = "sqlite";  // "postgres" needs postgres_url
  std::string postgres_url{};
  int max_working = 0;                                    // working-memory bound
  Duration compression_age = std::chrono::hours(24);     // messages older than this are compressed
  double decay_rate = consolidation::kDefaultDecayRate;  // not above 0: the default
  double thresh_low = consolidation::kDefaultThreshLow;
  double thresh_mid = consolidation::kDefaultThreshMid;
  bool use_distiller = false;  // the model-based distiller instead of the plain summarizer
  // Gathers the program's secrets, shown by their names in the texts the working memory's digest
  // and the distiller cut; empty: cut as they are.
  SecretsSource secrets{};
};

class MemoryManager {
 public:
  // Opens the store the options name and builds the manager. Errors: "postgres_url required when
  // store_type is postgres", "create postgres store: ...", "create sqlite store: ...". `vector` may
  // be null; `provider` is asked on every model use. `log` and `clock` must outlive the manager.
  static Result<std::unique_ptr<MemoryManager>> open(const MemoryManagerOptions& options,
                                                     compression::ProviderGetter provider,
                                                     std::shared_ptr<VectorStore> vector, Logger& log,
                                                     Clock& clock);
  // Builds the manager over an open store (tests hand in stores of their own).
  MemoryManager(std::unique_ptr<CognitiveStore> store, const MemoryManagerOptions& options,
                compression::ProviderGetter provider, std::shared_ptr<VectorStore> vector, Logger& log,
                Clock& clock);
  ~MemoryManager();
  MemoryManager(const MemoryManager&) = delete;
  MemoryManager& operator=(const MemoryManager&) = delete;

  const std::string& session_id() const { return session_id_; }

  // Window first, then the database ("record message: ..."; the message stays in the window), then
  // a background vector add. A message that carries another on is noted as such first ("record
  // message: ..." and nothing stored when that fails: a delete of the other would miss it).
  Status record_message(const Context& ctx, MessageToRecord message);
  // The messages stored as carrying `id` on (MessageToRecord::carries_on): they go with it.
  Result<std::vector<std::string>> messages_carrying_on(const Context& ctx, std::string_view id);
  // The messages of other chats stored as carrying a message of chat `chat_id` on: they go with its
  // clear. Once they are deleted, forget_carrying_chat drops them from that chat's record.
  Result<std::vector<std::string>> messages_carrying_chat(const Context& ctx, std::string_view chat_id);
  Status forget_carrying_chat(const Context& ctx, std::string_view chat_id, const std::vector<std::string>& carriers);
  // Fills working memory from the n newest stored messages, oldest first ("load history: ...").
  Status load_history(const Context& ctx, int n);
  Result<std::vector<StoredMessage>> get_recent_stored_messages(const Context& ctx, int n);
  Result<std::vector<StoredMessage>> get_messages_by_chat_id(const Context& ctx, std::string_view chat_id, int n);
  // Whether the store holds a message of the chat under `id`.
  Result<bool> has_message(const Context& ctx, std::string_view chat_id, std::string_view id);
  // The text of the message stored under `id`; empty when none is.
  Result<std::string> message_text(const Context& ctx, std::string_view id);
  // The owner's delete, in three steps around the one list of copies (which calls the first and
  // the last): let_go as the delete begins, then the stored messages go (delete_message,
  // delete_messages_by_chat_id), then delete_vector_copies and delete_copies.
  //
  // The owner is deleting the messages `ids` (with a `chat_id`, every message of that chat):
  // working memory and its digest forget them, a compression under way leaves them out, their
  // embedding requests that wait are dropped and those under way cut. Never fails, whatever the
  // store can do. Gives how many embedding requests went.
  std::size_t let_go(const std::vector<std::string>& ids, std::string_view chat_id);
  // Deletes the stored message; kNotFound when the store does not hold it.
  Status delete_message(const Context& ctx, std::string_view id);
  // Whether an episode was made from the message (it lives on there once compressed).
  Result<bool> in_episode(const Context& ctx, std::string_view id);
  // Deletes every stored message of the chat; how many.
  Result<int64_t> delete_messages_by_chat_id(const Context& ctx, std::string_view chat_id);
  // Once the stored messages went (or the store failed to delete them), first their vector
  // documents: those of the messages `ids` (with a `chat_id`, of every message of that chat) and
  // of the episodes made from them. The error when a document could not be removed (its file
  // stays): the retry of the delete removes it.
  Status delete_vector_copies(const Context& ctx, const std::vector<std::string>& ids, std::string_view chat_id);
  // Then the rest: let_go again (what came in meanwhile), the episodes made from them with those
  // episodes' triples (once taken, a merge or extraction of them stores nothing), the records of
  // where the episodes came from (kept while a vector document of theirs is left, so that the
  // retry finds it) and, for a delete by id, of the messages carrying them on. Gives how many
  // episodes held the words: a clear counts them with its messages, and a message compressed into
  // an episode was deleted when that episode went.
  Result<int64_t> delete_copies(const Context& ctx, const std::vector<std::string>& ids, std::string_view chat_id);

  std::vector<llm::ChatMessage> context() const;
  // The chat's working-memory messages (up to and including `up_to_id`, as WorkingMemory says).
  std::vector<llm::ChatMessage> get_context_for_chat(std::string_view chat_id, std::string_view up_to_id = {}) const;
  // The same messages whole: the ids they are stored under included.
  std::vector<StoredMessage> get_window_for_chat(std::string_view chat_id, std::string_view up_to_id = {}) const;
  std::string get_history_digest(std::string_view chat_id) const;
  void pin_message(std::string_view id);

  // Episodes, triples and procedures about the query, best first, at most k (below 1: 8). Every
  // episode hit counts one access, written later (flush_episode_access). Never fails.
  std::vector<RecalledMemory> active_recall(const Context& ctx, std::string_view query, std::string_view chat_id,
                                            int k);
  // Recall for system chats, with the owner's directive episodes (k below 1: 10). Never fails.
  std::vector<RecalledMemory> active_recall_for_system_task(const Context& ctx, std::string_view query, int k);
  // Full-text episode search, falling back to the episodic summary search.
  Result<std::vector<Episode>> retrieve_relevant(const Context& ctx, std::string_view query, int n);
  // The hybrid searches of messages and of episodes: an error when the search could not be made,
  // so an empty list means that nothing was found. The message search leaves out the message
  // being handled (handled_message of `ctx`).
  Result<std::vector<retrieval::RankedResult>> search_memory(const Context& ctx, std::string_view query, int n);
  Result<std::vector<retrieval::RankedResult>> search_memory_episodes(const Context& ctx, std::string_view query,
                                                                      int n);

  // Writes the access counts of recalled episodes that wait, in one transaction. After a failure
  // they wait on for the next flush.
  Status flush_episode_access(const Context& ctx);

  Status run_maintenance(const Context& ctx);
  Result<consolidation::DecayResult> run_decay(const Context& ctx);
  Result<consolidation::ConsolidationResult> run_consolidation(const Context& ctx);

  Status record_procedure(const Context& ctx, std::string_view action, std::string_view context_pattern, bool success,
                          int64_t duration_ms);
  Status save_knowledge_triple(const Context& ctx, std::string_view subject, std::string_view predicate,
                               std::string_view object, double confidence, std::string_view source);
  // Counts; one that cannot be read is unknown (empty), never 0.
  MemoryStats stats(const Context& ctx);
  Result<std::string> get_kv(const Context& ctx, std::string_view key);
  Status set_kv(const Context& ctx, std::string_view key, std::string_view value);

  // Cancels and joins the background work (bounded), then closes the store. Idempotent.
  Status close();

  CognitiveStore& store() { return *store_; }

  // Whether searches find memories by meaning too (an enabled vector store), not by words alone.
  bool vector_enabled() const { return vector_ != nullptr && vector_->enabled(); }

 private:
  void add_to_vector(const StoredMessage& message);
  // Drops the vector adds of the messages `ids` (with a `chat_id`, of every message of that chat)
  // that wait and cuts those under way, so no embedding request is sent for them from now on.
  // Gives how many went.
  std::size_t drop_pending_vectors(const std::vector<std::string>& ids, std::string_view chat_id);
  void on_episode_created(const Context& ctx, const Episode& episode);
  // Deletes the episodes, their vector documents and the triples made from them; how many
  // episodes held the words (merged-away ones are not counted).
  Result<int64_t> forget_episodes(const Context& ctx, const layers::FoundEpisodes& episodes);
  void add_procedures(const Context& ctx, std::string_view query, bool with_metadata,
                      std::vector<RecalledMemory>& out);

  Logger& log_;
  Clock& clock_;
  const std::unique_ptr<CognitiveStore> store_;
  layers::WorkingMemory working_;
  std::unique_ptr<layers::EpisodicMemory> episodic_;
  std::shared_ptr<layers::EpisodeSources> sources_;  // which messages and chats each episode came from
  std::unique_ptr<layers::CarriedMessages> carried_;  // which messages carry another on
  std::unique_ptr<retrieval::HybridRetriever> hybrid_;
  const std::shared_ptr<VectorStore> vector_;
  std::shared_ptr<consolidation::DecayEngine> decay_;
  std::unique_ptr<consolidation::ConsolidationEngine> consolidation_;
  const std::string session_id_;
  const Duration compression_age_;
  std::mutex vector_mu_;
  // Message ids whose vector add waits or is in flight, with their chat and the add's context;
  // guarded by vector_mu_. A delete takes its ids out and ends their adds: one that waits sends
  // nothing, and an add that finds its id gone removes the document it just wrote.
  struct PendingVector {
    std::string chat_id;
    Context ctx;
  };
  std::map<std::string, PendingVector, std::less<>> pending_vector_;
  std::once_flag closed_;
  Status close_status_;
  // Counts one access of each recalled episode, to be written by the next flush: armed on the
  // timer, or posted to the pool when kAccessFlushBatch episodes wait (at most one such job waits).
  void note_episode_access(const std::vector<std::string>& ids);
  std::mutex flush_mu_;   // one flush at a time; taken before access_mu_
  std::mutex access_mu_;
  std::map<std::string, EpisodeAccess, std::less<>> pending_access_;  // guarded by access_mu_
  bool access_job_queued_ = false;                                    // guarded by access_mu_
  DelayTimer access_timer_;  // flushes kAccessFlushDelay after the first access waits
  // The background jobs (vector copies of messages, access counts of recalled episodes) run on a
  // small pool, not a thread each; close() ends work_ctx_ and waits for them.
  Context work_ctx_;
  net::WorkerPool work_;  // last member: stopped first on destruction
};

}  // namespace zuvo::memory
