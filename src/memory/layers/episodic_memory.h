// EpisodicMemory: turns old raw messages into episodes, short summaries with topics, facts,
// decisions and entities that outlive the messages. A compression run reads the oldest messages
// past an age, groups them by chat (by session when the chat id is empty), condenses each group of
// two or more with the summarizer and replaces the group's messages by one episode. With the
// distiller, noise groups are deleted without an episode and important episodes (importance 0.8
// or more) are handed to the on-created callback on a background task of their own.
//
// A message the owner deletes while a run holds it (note_deleted) is left out: a group drops it
// before its model call; a group one of whose messages was deleted during its model call sends that
// call no more (no retry, no failover) and stores no episode (its other messages wait for the next
// run). With sources set, every stored episode
// records which messages and chat it was made from (EpisodeSources), in the same step as the
// check, so a delete either keeps the episode from being stored or finds it afterwards.
//
// Runs are single-flight: a run that starts while another is busy is skipped. When the oldest page
// holds no group of two, the run reads further pages (boundedly) so that lone messages of many
// chats cannot stall compression for good.
//
// Thread-safe. The store, the summarizer and the vector store guard themselves; the replaceable
// collaborators are guarded by mu_. Destroying the object waits for its callback tasks.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/logger.h"
#include "base/task_group.h"
#include "memory/compression/summarizer.h"
#include "memory/layers/episode_sources.h"
#include "memory/store/cognitive_store.h"
#include "memory/vectorstore/vector_store.h"

namespace zuvo::memory::layers {

// Messages read per page by a compression run; pages read at most while no group of two is found.
inline constexpr int kCompressPageSize = 50;
inline constexpr int kCompressMaxPages = 10;
// Default result count of retrieve().
inline constexpr int kEpisodeMaxRetrieve = 5;
// Importance from which a distilled episode is handed to the on-created callback.
inline constexpr double kImmediateExtractionImportance = 0.8;
// Importance of an episode made by a plain summary.
inline constexpr double kSimpleEpisodeImportance = 0.5;

// Called (on a task of its own) after an important distilled episode was stored. Its context ends
// with the caller's or at close_callbacks().
using OnEpisodeCreated = std::function<void(const Context& ctx, const Episode& episode)>;

class EpisodicMemory {
 public:
  // REQUIRES: `summarizer` is not null. `vector` may be null. `store`, `log` and `clock` must
  // outlive the object.
  EpisodicMemory(CognitiveStore& store, std::shared_ptr<compression::Summarizer> summarizer,
                 std::shared_ptr<VectorStore> vector, Logger& log, Clock& clock);
  ~EpisodicMemory();
  EpisodicMemory(const EpisodicMemory&) = delete;
  EpisodicMemory& operator=(const EpisodicMemory&) = delete;

  void set_vector_store(std::shared_ptr<VectorStore> vector);
  void set_on_episode_created(OnEpisodeCreated callback);
  // Where stored episodes record their messages; null: nowhere.
  void set_sources(std::shared_ptr<EpisodeSources> sources);
  // The owner deleted the messages with these ids and, with a `chat_id`, every message of that
  // chat: a compression run under way leaves them out.
  void note_deleted(const std::vector<std::string>& ids, std::string_view chat_id = {});
  // Ends the on-created calls: no new ones start, running ones see their context end, and they are
  // waited for up to `bound`. True when none is left. The owner calls it before closing the store
  // they write to.
  bool close_callbacks(std::chrono::nanoseconds bound);

  // Condenses `messages` (in time order) into a stored episode; nullopt when the distiller judged
  // them to be noise. Errors: "no messages to compress", "save distilled episode: ...",
  // "summarize: ...", "save episode: ...".
  Result<std::optional<Episode>> compress(const Context& ctx, const std::vector<StoredMessage>& messages);
  // One compression run over the messages older than `age`. A group that fails keeps its messages
  // for the next run. Errors only "get old messages: ...".
  Status compress_old_messages(const Context& ctx, Duration age);
  // Episodes whose summary contains `query`, most important first; n <= 0 means 5.
  Result<std::vector<Episode>> retrieve(const Context& ctx, std::string_view query, int n);

 private:
  Result<std::optional<Episode>> compress_distilled(const Context& ctx, const std::vector<StoredMessage>& messages);
  Result<std::optional<Episode>> compress_simple(const Context& ctx, const std::vector<StoredMessage>& messages);
  Status run_compression(const Context& ctx, Duration age);
  Episode new_episode(const std::vector<StoredMessage>& messages) const;
  // Whether the owner deleted one of the messages during this run. REQUIRES: deleted_mu_ is held.
  bool deleted_locked(const std::vector<StoredMessage>& messages) const;
  bool deleted_any(const std::vector<StoredMessage>& messages) const;
  // The messages the owner did not delete during this run.
  std::vector<StoredMessage> without_deleted(const std::vector<StoredMessage>& messages) const;
  // `ctx` for the model call that condenses `messages`: it sends nothing more once the owner
  // deleted one of them. The result must not outlive `messages`.
  Context made_of(const Context& ctx, const std::vector<StoredMessage>& messages) const;
  // Stores the episode of `messages` and records its sources, unless one of them was deleted
  // meanwhile (Errc::kCanceled).
  Status store_episode(const Context& ctx, const Episode& episode, const std::vector<StoredMessage>& messages);
  void sync_to_vector(const Context& ctx, const Episode& episode, const std::vector<std::string>& facts);
  std::shared_ptr<VectorStore> vector() const;
  OnEpisodeCreated on_created() const;

  CognitiveStore& store_;
  const std::shared_ptr<compression::Summarizer> summarizer_;
  Logger& log_;
  Clock& clock_;
  mutable std::mutex mu_;
  std::shared_ptr<VectorStore> vector_;  // guarded by mu_
  OnEpisodeCreated on_created_;          // guarded by mu_
  std::shared_ptr<EpisodeSources> sources_;  // guarded by mu_
  std::atomic<bool> compressing_{false};  // set while a compression run is busy
  // Messages deleted during the current run, by id and by chat; emptied as a run starts. Held
  // across the check and the store of an episode.
  mutable std::mutex deleted_mu_;
  std::set<std::string, std::less<>> deleted_ids_;    // guarded by deleted_mu_
  std::set<std::string, std::less<>> deleted_chats_;  // guarded by deleted_mu_
  TaskGroup callbacks_;                   // the on-created calls; joined on destruction
};

}  // namespace zuvo::memory::layers
