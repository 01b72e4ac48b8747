// EpisodeSources: which messages and chats each episode was made from, so that a delete of a
// message or a clear of a chat finds the episodes that hold their words. Kept in the store's
// key-value records (the tables keep their shape; a file of an older version simply has none):
//   "episode_of_message:<message id>"  the episode made from the message
//   "episodes_of_chat:<chat id>"       a JSON list of the episodes made from the chat's messages
//   "episode_merged_into:<episode id>" the episode consolidation merged it into
//   "messages_of_episode:<episode id>" the messages it was made from (a merged one: its members'),
//                                      a JSON list of {"id", "chat_id"}, so that what quotes the
//                                      episode (a memory search's result) goes with them too
// A lookup follows the merges, so a merged episode is found through its members' sources. Episodes
// made before their sources were recorded are not found. A forgotten record keeps its key with an
// empty value (the store has no key delete). Knowledge triples name the episode they were made
// from, so they are found through it too.
//
// Work that makes something of episodes and stores it later (a merge, a triple extraction) runs as
// an EpisodeWork: a delete that takes one of its episodes ends its context, and its store step is
// refused from then on. The delete's lookup and the store step exclude each other, so the delete
// either finds what the work stored (through its records) or keeps it from being stored. The ids
// of the episodes deletes took are kept for the life of the object (work may have read an episode
// before the delete and start after it).
//
// Thread-safe: one mutex serialises the read-modify-write of the chat lists, another a delete's
// lookup against the work's store steps; the store guards itself.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "memory/repeated_messages.h"
#include "memory/store/cognitive_store.h"

namespace zuvo::memory::layers {

// At most this many merges are followed from one episode (a bound against a loop of records).
inline constexpr int kMaxMergeHops = 16;

// Episodes found for messages: those that hold their words now, and those merged into one of
// them since (consolidation deletes these; they are listed so that a leftover goes too).
struct FoundEpisodes {
  std::vector<std::string> holding;
  std::vector<std::string> merged_away;
};

class EpisodeSources;

// Work made of some episodes, registered until it goes.
class EpisodeWork {
 public:
  ~EpisodeWork();
  EpisodeWork(const EpisodeWork&) = delete;
  EpisodeWork& operator=(const EpisodeWork&) = delete;

  // The work's context: ended when a delete takes one of its episodes (or with the caller's).
  const Context& ctx() const { return ctx_; }
  // Runs `write` (what the work stores) unless a delete took one of the episodes: Errc::kCanceled
  // then. A delete's lookup waits while `write` runs.
  Status store(const std::function<Status()>& write);
  // Whether a delete took one of the episodes.
  bool taken() const;

 private:
  friend class EpisodeSources;
  EpisodeWork(EpisodeSources& sources, const Context& ctx, std::vector<std::string> episode_ids)
      : sources_(sources), ctx_(ctx.with_cancel()), episode_ids_(std::move(episode_ids)) {}

  EpisodeSources& sources_;
  const Context ctx_;
  const std::vector<std::string> episode_ids_;
};

class EpisodeSources {
 public:
  // `store` must outlive the object.
  explicit EpisodeSources(CognitiveStore& store) : store_(store) {}
  EpisodeSources(const EpisodeSources&) = delete;
  EpisodeSources& operator=(const EpisodeSources&) = delete;

  // The episode was made from the messages (of the chat, when `chat_id` is not empty).
  Status record(const Context& ctx, std::string_view episode_id, std::string_view chat_id,
                const std::vector<std::string>& message_ids);
  // The members were merged into `merged_id`.
  Status record_merge(const Context& ctx, std::string_view merged_id, const std::vector<std::string>& member_ids);
  // The messages the episode was made from (none for one made before they were recorded).
  Result<std::vector<StoredRef>> messages_of_episode(const Context& ctx, std::string_view episode_id);

  // The episodes made from any of the messages, or from the chat's messages, with every episode
  // they were merged into.
  Result<FoundEpisodes> episodes_of_messages(const Context& ctx, const std::vector<std::string>& message_ids);
  Result<FoundEpisodes> episodes_of_chat(const Context& ctx, std::string_view chat_id);
  // Forgets the records of the messages, or of the chat (once their episodes are deleted).
  Status forget_messages(const Context& ctx, const std::vector<std::string>& message_ids);
  Status forget_chat(const Context& ctx, std::string_view chat_id);

  // The same lookups for a delete of the messages, or a clear of the chat: the episodes found are
  // taken, so work made of them stores nothing from now on and its context ends.
  Result<FoundEpisodes> take_episodes_of_messages(const Context& ctx, const std::vector<std::string>& message_ids);
  Result<FoundEpisodes> take_episodes_of_chat(const Context& ctx, std::string_view chat_id);

  // Registers work made of the episodes, under `ctx`. The object must outlive the work.
  std::unique_ptr<EpisodeWork> begin_work(const Context& ctx, std::vector<std::string> episode_ids);

 private:
  friend class EpisodeWork;
  // Takes the episodes `found` holds (REQUIRES: work_mu_ is held); the contexts to end.
  std::vector<Context> take_locked(const FoundEpisodes& found);
  // Whether a delete took one of the ids. REQUIRES: work_mu_ is held.
  bool taken_locked(const std::vector<std::string>& episode_ids) const;
  Result<FoundEpisodes> take(const std::function<Result<FoundEpisodes>()>& lookup);

  // Stores the messages an episode was made from.
  Status record_messages(const Context& ctx, std::string_view episode_id, const std::vector<StoredRef>& messages);
  // `episode_id` and every episode it was merged into, added to `out` (without repeats).
  Status add_with_merges(const Context& ctx, std::string episode_id, FoundEpisodes& out);

  CognitiveStore& store_;
  std::mutex chats_mu_;  // held for each read-modify-write of a chat's list
  // Held across a delete's lookup and across a work's store step.
  std::mutex work_mu_;
  std::set<std::string, std::less<>> taken_;  // episodes deletes took; guarded by work_mu_
  std::set<EpisodeWork*> works_;              // work under way; guarded by work_mu_
};

}  // namespace zuvo::memory::layers
