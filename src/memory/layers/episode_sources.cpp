/*
 * Links messages, chats and episodes through key-value records, written as an episode is stored or
 * merged and read back when messages or chats are deleted. A lookup turns a message's record or a
 * chat's list into episode ids, then walks the merge records from each. The take variants run the
 * same lookups under work_mu_ and keep the ids found in taken_, which an EpisodeWork checks under
 * that mutex before it writes. A delete has to take its episodes before it forgets the records,
 * because the lookup reads those very records.
 */
#include "memory/layers/episode_sources.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/json.h"
#include "memory/layers/internal/id_list.h"

namespace zuvo::memory::layers {

namespace {

// The prefixes are part of the stored data: with one changed, records already written are no
// longer found. The message and merge records hold a bare episode id, the other two a JSON list.
constexpr std::string_view kMessageKeyFormat = "episode_of_message:{}";
constexpr std::string_view kChatKeyFormat = "episodes_of_chat:{}";
constexpr std::string_view kMergedKeyFormat = "episode_merged_into:{}";
constexpr std::string_view kEpisodeMessagesKeyFormat = "messages_of_episode:{}";

using internal::add_once;
using internal::id_list;

}  // namespace

// Replaces the whole list without reading the old one, so unlike the chat list it needs no mutex.
Status EpisodeSources::record_messages(const Context& ctx, std::string_view episode_id,
                                      const std::vector<StoredRef>& messages) {
  Json list = Json::array();
  for (const StoredRef& m : messages) list.push_back(Json{{"id", m.id}, {"chat_id", m.chat_id}});
  return store_.set_kv(ctx, fmt::format(kEpisodeMessagesKeyFormat, episode_id), json_dump(list));
}

// Only a failed read is an error. An empty value, text that is not JSON and JSON that is not a
// list all give an empty result, and list items that are not objects are passed over.
Result<std::vector<StoredRef>> EpisodeSources::messages_of_episode(const Context& ctx, std::string_view episode_id) {
  auto stored = store_.get_kv(ctx, fmt::format(kEpisodeMessagesKeyFormat, episode_id));
  if (!stored) return wrap("find messages of episode", stored.error());
  std::vector<StoredRef> out;
  auto list = stored->empty() ? Result<Json>(Json::array()) : json_parse(*stored);
  if (!list || !list->is_array()) return out;
  for (const Json& item : *list) {
    if (item.is_object()) out.push_back({.id = item.value("id", ""), .chat_id = item.value("chat_id", "")});
  }
  return out;
}

// Writes the episode's own message list, then one record per message, then the chat's list. A
// failure returns at once and leaves the records written so far. A message's record holds a single
// episode, so recording the message again for another episode replaces the first.
Status EpisodeSources::record(const Context& ctx, std::string_view episode_id, std::string_view chat_id,
                              const std::vector<std::string>& message_ids) {
  std::vector<StoredRef> messages;
  for (const std::string& id : message_ids) messages.push_back({.id = id, .chat_id = std::string(chat_id)});
  if (auto st = record_messages(ctx, episode_id, messages); !st) return wrap("record episode sources", st.error());
  for (const std::string& id : message_ids) {
    if (auto st = store_.set_kv(ctx, fmt::format(kMessageKeyFormat, id), episode_id); !st) {
      return wrap("record episode sources", st.error());
    }
  }
  if (chat_id.empty()) return ok();
  // Two episodes of one chat recorded at the same time would otherwise both read the old list, and
  // the later write would drop the other's id.
  std::lock_guard lock(chats_mu_);
  const std::string key = fmt::format(kChatKeyFormat, chat_id);
  auto stored = store_.get_kv(ctx, key);
  if (!stored) return wrap("record episode sources", stored.error());
  std::vector<std::string> episodes = id_list(*stored);
  add_once(episodes, std::string(episode_id));
  if (auto st = store_.set_kv(ctx, key, json_dump(Json(episodes))); !st) {
    return wrap("record episode sources", st.error());
  }
  return ok();
}

// The merged episode gets the union of its members' messages: members with {m1, m2} and {m2, m3}
// give m1, m2, m3. The messages' own records keep naming the member, and lookups reach the merged
// episode through the member's merge record written below.
Status EpisodeSources::record_merge(const Context& ctx, std::string_view merged_id,
                                    const std::vector<std::string>& member_ids) {
  std::vector<StoredRef> messages;
  for (const std::string& id : member_ids) {
    auto of_member = messages_of_episode(ctx, id);
    if (!of_member) return wrap("record episode merge", of_member.error());
    for (StoredRef& m : *of_member) {
      if (std::ranges::find(messages, m) == messages.end()) messages.push_back(std::move(m));
    }
  }
  if (auto st = record_messages(ctx, merged_id, messages); !st) return wrap("record episode merge", st.error());
  for (const std::string& id : member_ids) {
    if (auto st = store_.set_kv(ctx, fmt::format(kMergedKeyFormat, id), merged_id); !st) {
      return wrap("record episode merge", st.error());
    }
  }
  return ok();
}

// Walks from one episode along its merge records. With A merged into B, A goes to merged_away and
// B, whose merge record is empty, to holding. An empty starting id adds nothing.
Status EpisodeSources::add_with_merges(const Context& ctx, std::string episode_id, FoundEpisodes& out) {
  for (int hop = 0; hop <= kMaxMergeHops && !episode_id.empty(); ++hop) {
    const auto seen = [&](const std::vector<std::string>& list) { return std::ranges::find(list, episode_id) != list.end(); };
    // An id already listed was walked from before, so the rest of its chain needs no second walk.
    // This also ends a loop of records.
    if (seen(out.holding) || seen(out.merged_away)) return ok();
    auto merged = store_.get_kv(ctx, fmt::format(kMergedKeyFormat, episode_id));
    if (!merged) return fail(merged.error());
    (merged->empty() ? out.holding : out.merged_away).push_back(std::move(episode_id));
    // An empty value, left by an episode that was not merged, ends the loop.
    episode_id = std::move(*merged);
  }
  return ok();
}

Result<FoundEpisodes> EpisodeSources::episodes_of_messages(const Context& ctx,
                                                           const std::vector<std::string>& message_ids) {
  FoundEpisodes out;
  for (const std::string& id : message_ids) {
    auto episode = store_.get_kv(ctx, fmt::format(kMessageKeyFormat, id));
    if (!episode) return wrap("find episodes of messages", episode.error());
    if (auto st = add_with_merges(ctx, std::move(*episode), out); !st) {
      return wrap("find episodes of messages", st.error());
    }
  }
  return out;
}

Result<FoundEpisodes> EpisodeSources::episodes_of_chat(const Context& ctx, std::string_view chat_id) {
  auto stored = store_.get_kv(ctx, fmt::format(kChatKeyFormat, chat_id));
  if (!stored) return wrap("find episodes of chat", stored.error());
  FoundEpisodes out;
  for (std::string& id : id_list(*stored)) {
    if (auto st = add_with_merges(ctx, std::move(id), out); !st) return wrap("find episodes of chat", st.error());
  }
  return out;
}

// Clears only the message-to-episode records; the episodes' message lists and merge records stay.
Status EpisodeSources::forget_messages(const Context& ctx, const std::vector<std::string>& message_ids) {
  for (const std::string& id : message_ids) {
    const std::string key = fmt::format(kMessageKeyFormat, id);
    auto stored = store_.get_kv(ctx, key);
    if (!stored) return wrap("forget episode sources", stored.error());
    // Skipping these keeps the call from writing an empty record for a message that has nothing to
    // forget.
    if (stored->empty()) continue;
    if (auto st = store_.set_kv(ctx, key, ""); !st) return wrap("forget episode sources", st.error());
  }
  return ok();
}

Status EpisodeSources::forget_chat(const Context& ctx, std::string_view chat_id) {
  // Shares the mutex with record(), whose write could otherwise put back a list it read before
  // this one was emptied.
  std::lock_guard lock(chats_mu_);
  const std::string key = fmt::format(kChatKeyFormat, chat_id);
  auto stored = store_.get_kv(ctx, key);
  if (!stored) return wrap("forget episode sources", stored.error());
  if (stored->empty()) return ok();
  if (auto st = store_.set_kv(ctx, key, ""); !st) return wrap("forget episode sources", st.error());
  return ok();
}

// ---- work made of episodes ----------------------------------------------------------------------

bool EpisodeSources::taken_locked(const std::vector<std::string>& episode_ids) const {
  return std::ranges::any_of(episode_ids, [&](const std::string& id) { return taken_.contains(id); });
}

// Merged-away ids are taken too, since work may have begun with a member's id before the merge.
// Contexts are copied out instead of work pointers, because a work can be destroyed as soon as the
// caller releases the lock.
std::vector<Context> EpisodeSources::take_locked(const FoundEpisodes& found) {
  taken_.insert(found.holding.begin(), found.holding.end());
  taken_.insert(found.merged_away.begin(), found.merged_away.end());
  std::vector<Context> ended;
  for (EpisodeWork* work : works_) {
    if (taken_locked(work->episode_ids_)) ended.push_back(work->ctx_);
  }
  return ended;
}

// Looking up and marking under one lock leaves no gap in which a work could store something the
// lookup missed. A failed lookup takes nothing and ends no work. `lookup` must not lock work_mu_
// itself, as the mutex is not recursive.
Result<FoundEpisodes> EpisodeSources::take(const std::function<Result<FoundEpisodes>()>& lookup) {
  std::vector<Context> ended;
  Result<FoundEpisodes> found;
  {
    std::lock_guard lock(work_mu_);
    found = lookup();
    if (!found) return found;
    ended = take_locked(*found);
  }
  // Outside the lock: a cancel runs what waits on the context (a model call being cut) here.
  for (const Context& ctx : ended) ctx.cancel();
  return found;
}

Result<FoundEpisodes> EpisodeSources::take_episodes_of_messages(const Context& ctx,
                                                                const std::vector<std::string>& message_ids) {
  return take([&] { return episodes_of_messages(ctx, message_ids); });
}

Result<FoundEpisodes> EpisodeSources::take_episodes_of_chat(const Context& ctx, std::string_view chat_id) {
  return take([&] { return episodes_of_chat(ctx, chat_id); });
}

// Registering and checking under one lock means a concurrent delete either finds the work in
// works_ or has already left its ids in taken_. Work on taken episodes is still returned, with its
// context ended. Plain new is used because the constructor is private and make_unique cannot reach
// it.
std::unique_ptr<EpisodeWork> EpisodeSources::begin_work(const Context& ctx, std::vector<std::string> episode_ids) {
  std::unique_ptr<EpisodeWork> work(new EpisodeWork(*this, ctx, std::move(episode_ids)));
  bool taken = false;
  {
    std::lock_guard lock(work_mu_);
    works_.insert(work.get());
    taken = taken_locked(work->episode_ids_);
  }
  if (taken) work->ctx_.cancel();
  return work;
}

EpisodeWork::~EpisodeWork() {
  std::lock_guard lock(sources_.work_mu_);
  sources_.works_.erase(this);
}

// The answer can be outdated once the lock is released, so it serves to stop early; only store()
// decides whether a write may happen.
bool EpisodeWork::taken() const {
  std::lock_guard lock(sources_.work_mu_);
  return sources_.taken_locked(episode_ids_);
}

// `write` runs with work_mu_ held: calling taken(), a take lookup or begin_work() from it, or
// destroying a work there, would deadlock. The works of one EpisodeSources store one at a time.
Status EpisodeWork::store(const std::function<Status()>& write) {
  std::lock_guard lock(sources_.work_mu_);
  if (sources_.taken_locked(episode_ids_)) {
    return fail("the owner deleted what it was made of while it was under way", Errc::kCanceled);
  }
  return write();
}

}  // namespace zuvo::memory::layers
