// EpisodeSources: which messages and chats each episode was made from, so that a delete of a
// message or a clear of a chat finds the episodes that hold their words. Kept in the store's
// key-value records (the tables keep their shape; a file of an older version simply has none):
//   "episode_of_message:<message id>"  the episode made from the message
//   "episodes_of_chat:<chat id>"       a JSON list of the episodes made from the chat's messages
//   "episode_merged_into:<episode id>" the episode consolidation merged it into
// A lookup follows the merges, so a merged episode is found through its members' sources. Episodes
// made before their sources were recorded are not found. A forgotten record keeps its key with an
// empty value (the store has no key delete).
//
// Thread-safe: one mutex serialises the read-modify-write of the chat lists; the store guards
// itself.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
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

  // The episodes made from any of the messages, or from the chat's messages, with every episode
  // they were merged into.
  Result<FoundEpisodes> episodes_of_messages(const Context& ctx, const std::vector<std::string>& message_ids);
  Result<FoundEpisodes> episodes_of_chat(const Context& ctx, std::string_view chat_id);
  // Forgets the records of the messages, or of the chat (once their episodes are deleted).
  Status forget_messages(const Context& ctx, const std::vector<std::string>& message_ids);
  Status forget_chat(const Context& ctx, std::string_view chat_id);

 private:
  // `episode_id` and every episode it was merged into, added to `out` (without repeats).
  Status add_with_merges(const Context& ctx, std::string episode_id, FoundEpisodes& out);

  CognitiveStore& store_;
  std::mutex chats_mu_;  // held for each read-modify-write of a chat's list
};

}  // namespace zuvo::memory::layers
