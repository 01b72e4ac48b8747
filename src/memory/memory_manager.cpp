/*
 * Ties the agent's memory together: a recorded message goes to the in-process window, then to the
 * store, then to the vector index on a background pool. Recall merges episodes, triples and
 * procedures into one ranked list, and the access counts of recalled episodes are gathered in
 * memory and written in batches. Deletes must reach each of these places, including work still
 * under way, so the delete methods first mark messages as gone and then remove what was derived
 * from them. close() ends the background work before it closes the store, which that work uses.
 */
#include "memory/memory_manager.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/ids.h"
#include "memory/compression/distiller.h"
#include "memory/compression/llm_summarizer.h"
#include "memory/handled_message.h"
#include "memory/repeated_messages.h"
#include "memory/store/postgres_store.h"
#include "memory/store/sqlite_store.h"

namespace zuvo::memory {

namespace {

constexpr std::string_view kRecallHeading = "## Recalled Memories\n";
constexpr std::string_view kRecallIntro =
    "Relevant context from long-term memory (use naturally, don't mention \"recalled memories\"):\n\n";

std::shared_ptr<compression::Summarizer> make_summarizer(const MemoryManagerOptions& options,
                                                         const compression::ProviderGetter& provider, Logger& log) {
  if (options.use_distiller) return std::make_shared<compression::Distiller>(provider, log, options.secrets);
  return std::make_shared<compression::LLMSummarizer>(provider, log);
}

// Every episode found: those holding the words and those merged away.
std::vector<std::string> episode_ids(const layers::FoundEpisodes& found) {
  std::vector<std::string> ids = found.holding;
  ids.insert(ids.end(), found.merged_away.begin(), found.merged_away.end());
  return ids;
}

// The caller sets the score because the two recall paths weigh triples differently:
// active_recall() scales the confidence by a weight, while active_recall_for_system_task() takes
// it as it is.
RecalledMemory triple_memory(const Triple& t, double score) {
  return RecalledMemory{.type = "triple",
                        .content = fmt::format("{} → {} → {}", t.subject, t.predicate, t.object),
                        .score = score,
                        .source = "knowledge_graph",
                        .metadata = {{"subject", t.subject}, {"predicate", t.predicate}, {"object", t.object}}};
}

RecalledMemory episode_memory(const retrieval::RankedResult& hit, double score) {
  return RecalledMemory{
      .type = "episode", .content = hit.content, .score = score, .source = hit.source, .metadata = hit.metadata};
}

// Best first; equal scores keep their order of addition. Then the first k.
void rank_and_cut(std::vector<RecalledMemory>& items, int k) {
  std::stable_sort(items.begin(), items.end(),
                   [](const RecalledMemory& a, const RecalledMemory& b) { return a.score > b.score; });
  // Both callers replace a k below 1 with their default before this point; a negative k would turn
  // into a huge size here and nothing would be cut.
  if (items.size() > static_cast<std::size_t>(k)) items.resize(static_cast<std::size_t>(k));
}

}  // namespace

std::string format_recalled_memories(const std::vector<RecalledMemory>& memories) {
  if (memories.empty()) return "";
  std::string out(kRecallHeading);
  out += kRecallIntro;
  for (std::size_t i = 0; i < memories.size(); ++i) {
    const auto& m = memories[i];
    if (m.type == "episode") {
      // The number is the place in the whole list, not a count of episodes: a triple followed by
      // an episode gives "[Knowledge]" and then "[Memory 2]".
      out += fmt::format("- [Memory {}] {}\n", i + 1, m.content);
    } else if (m.type == "triple") {
      out += fmt::format("- [Knowledge] {}\n", m.content);
    } else if (m.type == "procedure") {
      out += fmt::format("- [Experience] {}\n", m.content);
    } else {
      out += fmt::format("- {}\n", m.content);
    }
  }
  return out;
}

// Opens the store first and builds the manager only when that worked, so a manager always starts
// with an open store. A store_type other than "postgres" opens SQLite at db_path, an unknown or
// empty one included.
Result<std::unique_ptr<MemoryManager>> MemoryManager::open(const MemoryManagerOptions& options,
                                                           compression::ProviderGetter provider,
                                                           std::shared_ptr<VectorStore> vector, Logger& log,
                                                           Clock& clock) {
  if (options.store_type == "postgres") {
    if (options.postgres_url.empty()) return fail("postgres_url required when store_type is postgres", Errc::kInvalidArgument);
    auto postgres = PostgresStore::open(options.postgres_url, log, clock);
    if (!postgres) return wrap("create postgres store", postgres.error());
    return std::make_unique<MemoryManager>(std::move(*postgres), options, std::move(provider), std::move(vector), log,
                                           clock);
  }
  auto sqlite = SQLiteStore::open(options.db_path, log, clock);
  if (!sqlite) return wrap("create sqlite store", sqlite.error());
  return std::make_unique<MemoryManager>(std::move(*sqlite), options, std::move(provider), std::move(vector), log,
                                         clock);
}

// Takes ownership of the store and hands references to it to the layers built here, so they must
// not outlive the manager's store. The decay engine is made before the consolidation engine, which
// shares it, and one EpisodeSources object is shared by the episodic memory, the consolidation
// engine and the delete methods, so that they agree on which message an episode came from.
MemoryManager::MemoryManager(std::unique_ptr<CognitiveStore> store, const MemoryManagerOptions& options,
                             compression::ProviderGetter provider, std::shared_ptr<VectorStore> vector, Logger& log,
                             Clock& clock)
    : log_(log),
      clock_(clock),
      store_(std::move(store)),
      working_(options.max_working, options.secrets),
      vector_(std::move(vector)),
      session_id_(new_uuid()),
      compression_age_(options.compression_age),
      access_timer_(
          clock, kAccessFlushDelay, [this] { (void)flush_episode_access(work_ctx_); }, "memory-access-flush", log),
      work_ctx_(Context::background().with_cancel()),
      work_({.max_threads = kBackgroundThreads, .idle_exit = kBackgroundIdle}, log) {
  episodic_ = std::make_unique<layers::EpisodicMemory>(*store_, make_summarizer(options, provider, log_),
                                                       vector_, log_, clock_);
  // A rate or threshold of 0 or less means "not set" and takes the default.
  const double rate = options.decay_rate > 0 ? options.decay_rate : consolidation::kDefaultDecayRate;
  const double low = options.thresh_low > 0 ? options.thresh_low : consolidation::kDefaultThreshLow;
  // The middle threshold counts only when it lies above the low one: with low at 0.3, a middle
  // value of 0.2 is replaced by the default.
  const double mid = options.thresh_mid > low ? options.thresh_mid : consolidation::kDefaultThreshMid;
  decay_ = std::make_shared<consolidation::DecayEngine>(*store_, rate, low, mid, log_, clock_);
  consolidation_ = std::make_unique<consolidation::ConsolidationEngine>(
      *store_, provider, decay_, vector_, options.thresh_low, options.thresh_mid, log_, clock_);
  sources_ = std::make_shared<layers::EpisodeSources>(*store_);
  carried_ = std::make_unique<layers::CarriedMessages>(*store_);
  episodic_->set_sources(sources_);
  consolidation_->set_sources(sources_);
  // The callback holds a bare `this` and uses the consolidation engine, which is why the
  // destructor ends the episodic memory before the other members go.
  episodic_->set_on_episode_created(
      [this](const Context& ctx, const Episode& episode) { on_episode_created(ctx, episode); });
  hybrid_ = std::make_unique<retrieval::HybridRetriever>(*store_, vector_, retrieval::RecencyScorer(clock_), log_);
  // A failed load is only logged: the manager then starts with an empty window, and the stored
  // messages remain reachable through the store.
  if (auto st = load_history(Context::background(), options.max_working); !st) {
    log_.warn("failed to load history into working memory", {{"error", st.error()}});
  }
}

MemoryManager::~MemoryManager() {
  (void)close();
  // The episodic memory's callbacks use the consolidation engine: join them while it exists.
  episodic_.reset();
}

// Called by the episodic memory for a new episode. A failed extraction is only logged and does not
// undo the episode, and a count of 0 is passed over in silence.
void MemoryManager::on_episode_created(const Context& ctx, const Episode& episode) {
  auto count = consolidation_->extract_from_episode_immediate(ctx, episode);
  if (!count) {
    log_.debug("immediate triple extraction failed", {{"episode_id", episode.id}, {"error", count.error()}});
  } else if (*count > 0) {
    log_.info("immediate triples extracted from high-importance episode",
              {{"episode_id", episode.id}, {"triples", *count}, {"importance", episode.importance}});
  }
}

// The work runs once, and later calls return the same status; a call made meanwhile from another
// thread waits in std::call_once until the first has finished. The order matters: cancel and drain
// the pool, stop the timer, write the last access counts, end the episode callbacks, and only then
// close the store that all of these write to.
Status MemoryManager::close() {
  std::call_once(closed_, [this] {
    work_ctx_.cancel();
    if (!work_.shutdown(kCloseWait)) {
      log_.warn("memory background work still running after close");
      // The jobs use this manager: wait them out, however long they take to see the cancellation.
      (void)work_.shutdown(std::chrono::hours(24));
    }
    // The access counts still waiting reach the store before it closes.
    access_timer_.stop();
    // Needs a context of its own, since work_ctx_ was cancelled above and a write under it could
    // be refused.
    if (auto st = flush_episode_access(Context::background().with_timeout(kCloseWait)); !st) {
      log_.warn("episode access counts not saved at close", {{"error", st.error()}});
    }
    // An immediate triple extraction writes into the store: it ends before the store closes.
    if (!episodic_->close_callbacks(kCloseWait)) log_.warn("memory episode callbacks still running after close");
    close_status_ = store_->close();
  });
  return close_status_;
}

// ---- messages --------------------------------------------------------------------------------

Status MemoryManager::record_message(const Context& ctx, MessageToRecord message) {
  // An empty id gets a new UUID, and a created_at equal to Time{} counts as not given and becomes
  // the current time. The id is settled before the loop below, which records it as the carrier of
  // earlier messages.
  StoredMessage m{.id = message.id.empty() ? new_uuid() : std::move(message.id),
                  .session_id = session_id_,
                  .role = std::move(message.role),
                  .content = std::move(message.content),
                  .source = std::move(message.source),
                  .chat_id = std::move(message.chat_id),
                  .user_id = std::move(message.user_id),
                  .created_at = message.created_at == Time{} ? clock_.now() : message.created_at,
                  .metadata = {}};
  for (const CarriedMessage& carried : message.carries_on) {
    if (carried.id.empty()) continue;
    // These records are written before the message itself, so a failure here returns while neither
    // the window nor the store holds the message.
    if (auto st = carried_->record(ctx, carried, m.id, m.chat_id); !st) return wrap("record message", st.error());
  }
  // The window comes before the store: after a failed save the message still takes part in the
  // running conversation, but the caller gets the error and no vector copy is started.
  working_.add(m);
  if (auto st = store_->save_message(ctx, m); !st) return wrap("record message", st.error());
  if (vector_enabled()) add_to_vector(m);
  return ok();
}

Result<std::vector<std::string>> MemoryManager::messages_carrying_on(const Context& ctx, std::string_view id) {
  return carried_->carrying(ctx, id);
}

Result<std::vector<std::string>> MemoryManager::messages_carrying_chat(const Context& ctx, std::string_view chat_id) {
  return carried_->carrying_chat(ctx, chat_id);
}

Status MemoryManager::forget_carrying_chat(const Context& ctx, std::string_view chat_id,
                                           const std::vector<std::string>& carriers) {
  return carried_->forget_chat(ctx, chat_id, carriers);
}

// An entry in pending_vector_ means that the message is still wanted. The job checks for it before
// sending and removes it afterwards, while a delete removes it through drop_pending_vectors();
// whichever side finds it missing knows that the other was there first.
void MemoryManager::add_to_vector(const StoredMessage& message) {
  // Each add under a context of its own: a delete of the message ends the request under way.
  const Context add_ctx = work_ctx_.with_cancel();
  {
    // The entry is made before the job is posted: a job that started first would find no entry,
    // take the message for a deleted one and send nothing.
    std::lock_guard lock(vector_mu_);
    pending_vector_.emplace(message.id, PendingVector{.chat_id = message.chat_id, .ctx = add_ctx});
  }
  // Runs on the manager's pool, not under the caller's context: a request that ends must not
  // lose the vector copy, and close() must be able to end the task.
  const bool started = work_.post([this, message, add_ctx] {
    {
      // Deleted while it waited: nothing of it is sent.
      std::lock_guard lock(vector_mu_);
      if (!pending_vector_.contains(message.id)) return;
    }
    if (auto st = vector_->add_message(add_ctx, message.id, message.content, message.chat_id, message.role); !st) {
      log_.debug("vector add message failed", {{"error", st.error()}});
    }
    bool deleted = false;
    {
      std::lock_guard lock(vector_mu_);
      // erase() returns 0 when drop_pending_vectors() took the entry between the first check and
      // here.
      deleted = pending_vector_.erase(message.id) == 0;
    }
    // Deleted while the add was in flight: take the document out again (one that stays is removed
    // by the next delete of the message).
    if (deleted) {
      if (auto st = vector_->delete_ids({message.id}); !st) {
        log_.warn("vector document of a deleted message not removed", {{"error", st.error()}});
      }
    }
  });
  // The pool took no job, so nothing else would ever remove the entry.
  if (!started) {
    std::lock_guard lock(vector_mu_);
    pending_vector_.erase(message.id);
  }
}

// Takes the matching entries out of pending_vector_ and cancels their requests, returning how many
// there were. An add that has already reached the index is not undone here: its job sees the
// missing entry and deletes the document itself.
std::size_t MemoryManager::drop_pending_vectors(const std::vector<std::string>& ids, std::string_view chat_id) {
  std::vector<Context> ended;
  {
    std::lock_guard lock(vector_mu_);
    // An empty chat_id matches no chat, so that a delete by ids does not also drop the pending
    // messages that have no chat id.
    std::erase_if(pending_vector_, [&](const auto& entry) {
      const bool gone = (!chat_id.empty() && entry.second.chat_id == chat_id) || std::ranges::find(ids, entry.first) != ids.end();
      if (gone) ended.push_back(entry.second.ctx);
      return gone;
    });
  }
  // Outside the lock: a cancel runs what waits on the context (the request being cut) here.
  for (const Context& ctx : ended) ctx.cancel();
  return ended.size();
}

// Removes the vector documents of the messages and then those of the episodes made from them.
// Pending adds are dropped first, or one of them could put a document back after the delete. The
// episodes are found through their recorded sources, which delete_copies() may erase, so this
// belongs before it.
Status MemoryManager::delete_vector_copies(const Context& ctx, const std::vector<std::string>& ids,
                                          std::string_view chat_id) {
  if (!vector_enabled()) return ok();
  (void)drop_pending_vectors(ids, chat_id);
  Status messages = vector_->delete_ids(ids, chat_id);
  auto episodes = chat_id.empty() ? sources_->episodes_of_messages(ctx, ids) : sources_->episodes_of_chat(ctx, chat_id);
  // Without the episode list their documents cannot be named. An error from the message delete is
  // reported in preference to the lookup's error.
  if (!episodes) return messages ? Status(fail(episodes.error())) : messages;
  Status of_episodes = vector_->delete_ids(episode_ids(*episodes));
  // The episode documents are tried even when the message delete failed; the earlier error is the
  // one returned.
  return messages ? of_episodes : messages;
}

Status MemoryManager::load_history(const Context& ctx, int n) {
  auto messages = store_->get_recent_messages(ctx, n);
  if (!messages) return wrap("load history", messages.error());
  // The store's list is read as newest first and walked backwards, so the newest message is added
  // last. add() evicts from the front, and a forward walk would leave the window in reverse order.
  for (auto it = messages->rbegin(); it != messages->rend(); ++it) working_.add(*it);
  if (!messages->empty()) log_.info("history loaded into working memory", {{"messages", messages->size()}});
  return ok();
}

Result<std::vector<StoredMessage>> MemoryManager::get_recent_stored_messages(const Context& ctx, int n) {
  return store_->get_recent_messages(ctx, n);
}

Result<std::vector<StoredMessage>> MemoryManager::get_messages_by_chat_id(const Context& ctx,
                                                                          std::string_view chat_id, int n) {
  return store_->get_messages_by_chat_id(ctx, chat_id, n);
}

Result<bool> MemoryManager::has_message(const Context& ctx, std::string_view chat_id, std::string_view id) {
  return store_->has_message(ctx, chat_id, id);
}

// Makes the parts held in memory let go of the messages without touching the store. The return
// value counts only the vector adds that were cut, not the messages dropped from the window.
std::size_t MemoryManager::let_go(const std::vector<std::string>& ids, std::string_view chat_id) {
  episodic_->note_deleted(ids, chat_id);
  working_.forget(ids);
  // Guarded because an empty chat id would match the window messages that belong to no chat.
  if (!chat_id.empty()) working_.forget_chat(chat_id);
  return drop_pending_vectors(ids, chat_id);
}

// Goes to the store alone; the window, pending vector adds and episodes are the business of
// let_go(), delete_vector_copies() and delete_copies().
Status MemoryManager::delete_message(const Context& ctx, std::string_view id) { return store_->delete_message(ctx, id); }

Result<std::string> MemoryManager::message_text(const Context& ctx, std::string_view id) { return store_->message_text(ctx, id); }

// An episode that was merged into another counts too, so the answer stays true after its text has
// moved on into the merged one.
Result<bool> MemoryManager::in_episode(const Context& ctx, std::string_view id) {
  auto found = sources_->episodes_of_messages(ctx, {std::string(id)});
  if (!found) return fail(found.error());
  return !found->holding.empty() || !found->merged_away.empty();
}

Result<int64_t> MemoryManager::delete_messages_by_chat_id(const Context& ctx, std::string_view chat_id) {
  return store_->delete_messages_by_chat_id(ctx, chat_id);
}

// Removes what was derived from the messages: window copies, pending vector adds, episodes,
// triples and, last, the records of where the episodes came from. The count returned is that of
// forget_episodes(). An early error return leaves the source records in place, because they are
// dropped only after the episodes are gone.
Result<int64_t> MemoryManager::delete_copies(const Context& ctx, const std::vector<std::string>& ids,
                                             std::string_view chat_id) {
  // A compression that read the store before the messages went leaves them out; what was recorded
  // in the window meanwhile goes.
  (void)let_go(ids, chat_id);
  // The episodes made from them go too, with the triples made from them (after the note: an
  // episode stored from now on is refused; once taken, a merge or extraction of them stores nothing).
  auto episodes = chat_id.empty() ? sources_->take_episodes_of_messages(ctx, ids)
                                  : sources_->take_episodes_of_chat(ctx, chat_id);
  if (!episodes) return fail(episodes.error());
  auto removed = forget_episodes(ctx, *episodes);
  if (!removed) return removed;
  // Where they came from is kept while a vector document of theirs is left: the retry of the delete
  // that could not remove it finds it through them.
  const bool vectors_left = vector_enabled() && vector_->holds_any(episode_ids(*episodes));
  // Three cases: with a document left the source records stay untouched, without a chat id they
  // are dropped by message id, and with one they are dropped for the whole chat.
  if (auto forgot = vectors_left          ? ok()
                    : chat_id.empty() ? sources_->forget_messages(ctx, ids)
                                      : sources_->forget_chat(ctx, chat_id);
      !forgot) {
    return fail(forgot.error());
  }
  // A deleted question's record of what carried it on (those went with it); a clear leaves the
  // records of its questions, which hold ids only, rather than reading one per message.
  if (chat_id.empty()) {
    for (const std::string& id : ids) {
      if (auto forgot = carried_->forget(ctx, id); !forgot) return fail(forgot.error());
    }
  }
  return removed;
}

// Deletes the episodes, their vector documents and the triples whose source is one of them. The
// steps are separate calls: when one fails, the earlier deletions stand and the later steps are
// not run.
Result<int64_t> MemoryManager::forget_episodes(const Context& ctx, const layers::FoundEpisodes& episodes) {
  const std::vector<std::string> ids = episode_ids(episodes);
  for (const std::string& id : ids) {
    if (auto st = store_->delete_episode(ctx, id); !st) return wrap("delete episode", st.error());
  }
  // Their documents went with the vector copies; one stored meanwhile (a merge that ended just
  // then) goes here, and one that stays keeps the episodes' sources for the retry.
  if (vector_enabled() && !ids.empty()) {
    // Only a warning, since delete_copies() asks the index afterwards whether a document is left
    // and then keeps the source records.
    if (auto st = vector_->delete_ids(ids); !st) log_.warn("vector documents of deleted episodes not removed", {{"error", st.error()}});
  }
  if (auto triples = store_->delete_triples_by_source(ctx, ids); !triples) {
    return wrap("delete triples", triples.error());
  }
  // Merged-away episodes are deleted but not counted: 2 holding and 3 merged away make five
  // deletions and a result of 2.
  return static_cast<int64_t>(episodes.holding.size());
}

std::vector<llm::ChatMessage> MemoryManager::context() const { return working_.context(); }

std::vector<llm::ChatMessage> MemoryManager::get_context_for_chat(std::string_view chat_id,
                                                                  std::string_view up_to_id) const {
  return working_.context_for_chat(chat_id, up_to_id);
}

std::vector<StoredMessage> MemoryManager::get_window_for_chat(std::string_view chat_id, std::string_view up_to_id) const {
  return working_.messages_for_chat(chat_id, up_to_id);
}

std::string MemoryManager::get_history_digest(std::string_view chat_id) const {
  return working_.history_digest_for_chat(chat_id);
}

void MemoryManager::pin_message(std::string_view id) { working_.pin(id); }

// ---- recall ----------------------------------------------------------------------------------

void MemoryManager::add_procedures(const Context& ctx, std::string_view query, bool with_metadata,
                                   std::vector<RecalledMemory>& out) {
  // Procedures are an extra to recall, so a failed search adds nothing and reports no error.
  auto procedures = store_->search_procedures(ctx, query, kRecallProcedures);
  if (!procedures) return;
  for (const auto& p : *procedures) {
    if (p.success_rate < kMinProcedureSuccessRate) continue;
    // A rate of 0.8 reads "success: 80%" in the text and "0.80" in the metadata. The score grows
    // with the rate, so the more reliable procedure ranks higher.
    RecalledMemory item{.type = "procedure",
                        .content = fmt::format("Action: {} (success: {:.0f}%, context: {})", p.action,
                                               p.success_rate * 100, p.context_pattern),
                        .score = kProcedureRecallWeight * p.success_rate,
                        .source = "procedural",
                        .metadata = {}};
    if (with_metadata) {
      item.metadata = {{"action", p.action}, {"success_rate", fmt::format("{:.2f}", p.success_rate)}};
    }
    out.push_back(std::move(item));
  }
}

// Gathers accesses in memory, so that a recall does not wait for a store write. They are written
// by a pool job once enough episodes are waiting, or by the timer before that.
void MemoryManager::note_episode_access(const std::vector<std::string>& ids) {
  const Time now = clock_.now();
  bool post = false;
  {
    std::lock_guard lock(access_mu_);
    for (const auto& id : ids) {
      // A new entry starts at 0 and the next line counts it, so new and known ids take the same
      // path: an id noted three times before a flush is one entry with count 3.
      auto [it, fresh] = pending_access_.try_emplace(id, EpisodeAccess{.id = id, .count = 0, .at = now});
      ++it->second.count;
      it->second.at = now;
    }
    if (pending_access_.size() >= kAccessFlushBatch) {
      // One queued job is enough, as it takes whatever is waiting when it runs; the flag keeps
      // further calls from posting more.
      post = !access_job_queued_;
      access_job_queued_ = true;
    } else if (!access_timer_.is_armed()) {
      // An armed timer is left alone, so the delay runs from the first waiting access and a steady
      // flow of recalls cannot keep putting the write off.
      access_timer_.reset();
    }
  }
  if (!post) return;
  const bool posted = work_.post([this] {
    {
      std::lock_guard lock(access_mu_);
      // Cleared before the flush, not after it: accesses noted while the store is being written
      // may then queue the next job.
      access_job_queued_ = false;
    }
    (void)flush_episode_access(work_ctx_);
  });
  if (!posted) {
    std::lock_guard lock(access_mu_);
    // Without this reset a refused post would block later batch jobs for good. The counts stay in
    // pending_access_ for a later flush.
    access_job_queued_ = false;
  }
}

// Takes the waiting counts out under access_mu_ and writes them after releasing it, so
// note_episode_access() is not held up by the store. flush_mu_ is held throughout, which makes a
// second flush wait: when it returns, the counts taken by the first have been written or put back.
// The lock order is flush_mu_, then access_mu_.
Status MemoryManager::flush_episode_access(const Context& ctx) {
  std::lock_guard flushing(flush_mu_);
  std::vector<EpisodeAccess> batch;
  {
    std::lock_guard lock(access_mu_);
    batch.reserve(pending_access_.size());
    for (auto& [id, access] : pending_access_) batch.push_back(std::move(access));
    pending_access_.clear();
  }
  if (batch.empty()) return ok();
  Status st = store_->add_episode_accesses(ctx, batch);
  if (!st) {
    // Nothing was written (one transaction): the counts wait on, added to those noted meanwhile.
    std::lock_guard lock(access_mu_);
    for (EpisodeAccess& access : batch) {
      // With 3 accesses in the failed batch and 2 noted for the same episode meanwhile, the entry
      // ends at 5; an episode not noted since gets its old entry back.
      auto [it, fresh] = pending_access_.try_emplace(access.id, access);
      if (!fresh) it->second.count += access.count;  // the newer time stays
    }
    log_.debug("episode access counts not written", {{"episodes", batch.size()}, {"error", st.error()}});
  }
  return st;
}

// Collects candidates of three kinds and ranks them together, so a strong triple or procedure can
// push an episode out of the first k. The chat id is not used: the search is not narrowed to one
// chat.
std::vector<RecalledMemory> MemoryManager::active_recall(const Context& ctx, std::string_view query,
                                                         std::string_view /*chat_id*/, int k) {
  if (k <= 0) k = kDefaultRecallTopK;
  std::vector<RecalledMemory> out;
  std::vector<std::string> hit_ids;
  const std::vector<retrieval::RankedResult> none;  // a failed search (the retriever logs it) adds nothing
  for (const auto& hit : hybrid_->search_episodes(ctx, query, k).value_or(none)) {
    out.push_back(episode_memory(hit, hit.score));
    hit_ids.push_back(hit.id);
  }
  // Counted before the ranking, so an episode that the final cut drops has still been accessed.
  if (!hit_ids.empty()) note_episode_access(hit_ids);
  if (auto triples = store_->search_triples_by_entity(ctx, query, kRecallTriples)) {
    for (const auto& t : *triples) out.push_back(triple_memory(t, kTripleRecallWeight * t.confidence));
  }
  add_procedures(ctx, query, true, out);
  rank_and_cut(out, k);
  return out;
}

// Differs from active_recall() in that triples keep their full confidence as score, a second
// search with a fixed query adds directives, and no episode access is noted, so these tasks do not
// raise the counts that decay and consolidation read.
std::vector<RecalledMemory> MemoryManager::active_recall_for_system_task(const Context& ctx, std::string_view query,
                                                                         int k) {
  std::vector<RecalledMemory> out;
  if (auto triples = store_->search_triples_by_entity(ctx, query, kSystemRecallTriples)) {
    for (const auto& t : *triples) out.push_back(triple_memory(t, t.confidence));
  }
  if (k < 1) k = kDefaultSystemRecallTopK;
  const std::vector<retrieval::RankedResult> none;  // a failed search (the retriever logs it) adds nothing
  for (const auto& hit : hybrid_->search_episodes(ctx, query, k).value_or(none)) {
    out.push_back(episode_memory(hit, hit.score));
  }
  for (const auto& hit : hybrid_->search_episodes(ctx, kDirectiveQuery, kDirectiveRecallCount).value_or(none)) {
    // RecalledMemory carries no id, so source and content together tell whether the first search
    // already found the episode. The earlier item stays, with its unweighted score.
    const bool seen = std::any_of(out.begin(), out.end(), [&](const RecalledMemory& m) {
      return m.source == hit.source && m.content == hit.content;
    });
    if (!seen) out.push_back(episode_memory(hit, kDirectiveRecallWeight * hit.score));
  }
  add_procedures(ctx, query, false, out);
  rank_and_cut(out, k);
  return out;
}

// Only a failed search falls back to the episodic memory; one that succeeds with no hits is
// returned as it is.
Result<std::vector<Episode>> MemoryManager::retrieve_relevant(const Context& ctx, std::string_view query, int n) {
  auto found = store_->search_episodes_fts(ctx, query, n);
  if (found) return found;
  log_.debug("FTS5 episode search failed, falling back to episodic.Retrieve", {{"error", found.error()}});
  return episodic_->retrieve(ctx, query, n);
}

Result<std::vector<retrieval::RankedResult>> MemoryManager::search_memory(const Context& ctx, std::string_view query,
                                                                          int n) {
  // The message being handled is the question itself: it is asked for one more and left out.
  const std::string handled = handled_message(ctx);
  if (handled.empty() || n < 1) return hybrid_->search(ctx, query, n);
  // With n = 5 six results are asked for. If the handled message is among them, five others
  // remain; if it is not, the cut below drops the sixth. Without the extra one the caller could
  // get four.
  auto found = hybrid_->search(ctx, query, n + 1);
  if (!found) return found;
  std::erase_if(*found, [&](const retrieval::RankedResult& r) { return r.id == handled; });
  if (found->size() > static_cast<std::size_t>(n)) found->resize(static_cast<std::size_t>(n));
  return found;
}

Result<std::vector<retrieval::RankedResult>> MemoryManager::search_memory_episodes(const Context& ctx,
                                                                                   std::string_view query, int n) {
  auto found = hybrid_->search_episodes(ctx, query, n);
  // Tracing costs a lookup per episode, so it is done only when the context collects the messages
  // that an answer repeats.
  if (!found || !sources_ || !collects_repeated_messages(ctx)) return found;
  // What quotes an episode repeats the messages it was made from: it goes with their delete. An
  // episode that cannot be traced is not given.
  for (const retrieval::RankedResult& r : *found) {
    auto messages = sources_->messages_of_episode(ctx, r.id);
    if (!messages) return fail(messages.error());
    for (StoredRef& m : *messages) note_repeated_message(ctx, std::move(m));
  }
  return found;
}

// ---- jobs ------------------------------------------------------------------------------------

Status MemoryManager::run_maintenance(const Context& ctx) {
  return episodic_->compress_old_messages(ctx, compression_age_);
}

// Decay and consolidation read the access counts: the waiting ones are written first.

Result<consolidation::DecayResult> MemoryManager::run_decay(const Context& ctx) {
  (void)flush_episode_access(ctx);
  // The outcome of the flush is ignored: if it failed, decay works from the counts already stored
  // and the rest stay pending.
  return decay_->run_decay(ctx);
}

Result<consolidation::ConsolidationResult> MemoryManager::run_consolidation(const Context& ctx) {
  (void)flush_episode_access(ctx);
  return consolidation_->run_nightly(ctx);
}

// ---- procedures, triples, records ------------------------------------------------------------

Status MemoryManager::record_procedure(const Context& ctx, std::string_view action, std::string_view context_pattern,
                                       bool success, int64_t duration_ms) {
  // A known procedure for the action only has its outcome updated, and the given context_pattern
  // is then not used. A failed lookup is treated like an empty one and leads to a new procedure.
  if (auto best = store_->get_best_procedure(ctx, action, 1); best && !best->empty()) {
    return store_->update_procedure_outcome(ctx, best->front().id, success, duration_ms);
  }
  const Time now = clock_.now();
  // The first outcome sets the whole statistic: a success gives counts 1 and 0 with a rate of 1.0,
  // a failure 0 and 1 with a rate of 0.0.
  Procedure p{.id = new_uuid(),
              .action = std::string(action),
              .context_pattern = std::string(context_pattern),
              .success_count = success ? 1 : 0,
              .fail_count = success ? 0 : 1,
              .success_rate = success ? 1.0 : 0.0,
              .avg_duration_ms = duration_ms,
              .last_used = now,
              .created_at = now,
              .metadata = {}};
  return store_->save_procedure(ctx, p);
}

Status MemoryManager::save_knowledge_triple(const Context& ctx, std::string_view subject, std::string_view predicate,
                                            std::string_view object, double confidence, std::string_view source) {
  const Time now = clock_.now();
  // forget_episodes() deletes triples by their source, so a triple saved with an episode's id as
  // `source` goes together with that episode.
  return store_->save_triple(ctx, Triple{.id = new_uuid(),
                                        .subject = std::string(subject),
                                        .predicate = std::string(predicate),
                                        .object = std::string(object),
                                        .confidence = confidence,
                                        .source = std::string(source),
                                        .created_at = now,
                                        .updated_at = now});
}

// Gathers the figures from separate queries, so they need not describe the same instant when
// messages are being recorded meanwhile.
MemoryStats MemoryManager::stats(const Context& ctx) {
  MemoryStats s;
  if (auto st = store_->stats(ctx)) {
    s.message_count = st->message_count;
    s.episode_count = st->episode_count;
    s.db_size_bytes = st->db_size_bytes;
  } else {
    // An empty optional says that the figure is unknown, where a 0 would claim an empty store.
    s.message_count = std::nullopt;
    s.episode_count = std::nullopt;
    s.db_size_bytes = std::nullopt;
  }
  // Read from the window in memory, so it is filled in even when the store query failed.
  s.working_len = working_.len();
  if (vector_enabled()) {
    const auto v = vector_->stats();
    s.vector_enabled = true;
    s.vector_msg_count = v.messages;
    s.vector_ep_count = v.episodes;
  }
  s.triple_count = row_count_of(store_->get_triple_count(ctx));
  s.procedure_count = row_count_of(store_->get_procedure_count(ctx));
  return s;
}

Result<std::string> MemoryManager::get_kv(const Context& ctx, std::string_view key) { return store_->get_kv(ctx, key); }

Status MemoryManager::set_kv(const Context& ctx, std::string_view key, std::string_view value) {
  return store_->set_kv(ctx, key, value);
}

}  // namespace zuvo::memory
