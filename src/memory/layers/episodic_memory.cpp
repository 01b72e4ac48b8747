/*
 * Condenses old messages into episodes and removes the messages once their group is stored or
 * judged noise. A run reads pages from the store, groups them and passes each group to compress,
 * which picks the distiller or the plain summary; both paths save through store_episode and then
 * copy the episode to the vector store. Deletes by the owner reach a busy run through deleted_ids_
 * and deleted_chats_, checked before the model call, by its context during it, and once more under
 * deleted_mu_ as the episode is saved. Messages leave the store only after their group succeeded,
 * so a failed group can be tried again.
 */
#include "memory/layers/episodic_memory.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "base/ids.h"
#include "base/json.h"
#include "base/text.h"
#include "memory/compression/distiller.h"
#include "memory/compression/sourced_call.h"

namespace zuvo::memory::layers {

namespace {

constexpr std::string_view kDeletedDuringCompression = "the owner deleted one of the messages while they were compressed";

// An empty vector becomes the text "[]", not an empty string.
std::string json_list_text(const std::vector<std::string>& items) {
  Json list = Json::array();
  for (const auto& item : items) list.push_back(item);
  return json_dump(list);
}

// Messages of one chat (or, without a chat id, of one session), oldest first.
struct MessageGroup {
  // The chat id, or the session id of messages without one; log lines name the group by it.
  std::string key;
  std::vector<StoredMessage> messages;
};

// Groups in the order their first message appears.
std::vector<MessageGroup> group_by_chat(const std::vector<StoredMessage>& messages) {
  // The map holds positions, not pointers, because `groups` moves its elements as it grows.
  // Messages with keys a, b, a give group a with the first and third and group b with the second,
  // each in input order.
  std::vector<MessageGroup> groups;
  std::map<std::string, std::size_t, std::less<>> index;
  for (const auto& m : messages) {
    const std::string& key = m.chat_id.empty() ? m.session_id : m.chat_id;
    auto [it, added] = index.try_emplace(key, groups.size());
    if (added) groups.push_back(MessageGroup{.key = key, .messages = {}});
    groups[it->second].messages.push_back(m);
  }
  return groups;
}

bool has_group_of_two(const std::vector<MessageGroup>& groups) {
  return std::any_of(groups.begin(), groups.end(), [](const MessageGroup& g) { return g.messages.size() >= 2; });
}

}  // namespace

// The callback tasks get a background context here; compress_distilled ties each one to its
// caller's context as well.
EpisodicMemory::EpisodicMemory(CognitiveStore& store, std::shared_ptr<compression::Summarizer> summarizer,
                               std::shared_ptr<VectorStore> vector, Logger& log, Clock& clock)
    : store_(store),
      summarizer_(std::move(summarizer)),
      log_(log),
      clock_(clock),
      vector_(std::move(vector)),
      callbacks_(Context::background(), log) {}

// callbacks_ is the last member declared and so the first destroyed: its tasks are joined while
// the other members still exist. A member declared after it would be gone before that join.
EpisodicMemory::~EpisodicMemory() = default;

bool EpisodicMemory::close_callbacks(std::chrono::nanoseconds bound) { return callbacks_.close(bound); }

void EpisodicMemory::set_vector_store(std::shared_ptr<VectorStore> vector) {
  std::lock_guard lock(mu_);
  vector_ = std::move(vector);
}

void EpisodicMemory::set_on_episode_created(OnEpisodeCreated callback) {
  std::lock_guard lock(mu_);
  on_created_ = std::move(callback);
}

// Hands out a shared pointer, so a store replaced by set_vector_store stays alive until calls
// already using it return, and mu_ is not held during them.
std::shared_ptr<VectorStore> EpisodicMemory::vector() const {
  std::lock_guard lock(mu_);
  return vector_;
}

void EpisodicMemory::set_sources(std::shared_ptr<EpisodeSources> sources) {
  std::lock_guard lock(mu_);
  sources_ = std::move(sources);
}

// Call it after the messages are gone from the store. Noted earlier, a run starting in between
// would ignore or clear the note and still read the messages.
void EpisodicMemory::note_deleted(const std::vector<std::string>& ids, std::string_view chat_id) {
  std::lock_guard lock(deleted_mu_);
  if (!compressing_.load()) return;  // a run starting later reads the store after the delete
  deleted_ids_.insert(ids.begin(), ids.end());
  if (!chat_id.empty()) deleted_chats_.emplace(chat_id);
}

// A message matches by its own id or by its cleared chat; one without a chat id can match by its
// own id alone.
bool EpisodicMemory::deleted_locked(const std::vector<StoredMessage>& messages) const {
  return std::ranges::any_of(messages, [&](const StoredMessage& m) {
    return deleted_ids_.contains(m.id) || (!m.chat_id.empty() && deleted_chats_.contains(m.chat_id));
  });
}

bool EpisodicMemory::deleted_any(const std::vector<StoredMessage>& messages) const {
  std::lock_guard lock(deleted_mu_);
  return deleted_locked(messages);
}

// One lock covers the whole pass, so every message is judged against the same set of deletes.
std::vector<StoredMessage> EpisodicMemory::without_deleted(const std::vector<StoredMessage>& messages) const {
  std::vector<StoredMessage> out;
  std::lock_guard lock(deleted_mu_);
  for (const auto& m : messages) {
    if (!deleted_locked({m})) out.push_back(m);
  }
  return out;
}

// The check locks deleted_mu_ whenever it runs, so the model call must not be made with that mutex
// held.
Context EpisodicMemory::made_of(const Context& ctx, const std::vector<StoredMessage>& messages) const {
  return compression::with_sources_check(
      ctx, [this, &messages]() -> Status { return deleted_any(messages) ? compression::sources_deleted() : ok(); });
}

// `messages` must not be empty and should belong to one chat, as the first message's chat id is
// recorded for all. The sources pointer is copied and mu_ released before deleted_mu_ is locked,
// so the two are never nested here.
Status EpisodicMemory::store_episode(const Context& ctx, const Episode& episode,
                                     const std::vector<StoredMessage>& messages) {
  std::shared_ptr<EpisodeSources> sources;
  {
    std::lock_guard lock(mu_);
    sources = sources_;
  }
  // Held through the save and the recording, so note_deleted waits until the episode can be found
  // by its sources or has been removed again.
  std::lock_guard lock(deleted_mu_);
  if (deleted_locked(messages)) return fail(std::string(kDeletedDuringCompression), Errc::kCanceled);
  if (auto st = store_.save_episode(ctx, episode); !st) return st;
  if (!sources) return ok();
  std::vector<std::string> ids;
  ids.reserve(messages.size());
  for (const auto& m : messages) ids.push_back(m.id);
  // Without its sources a delete would not find the episode: it goes again.
  if (auto st = sources->record(ctx, episode.id, messages.front().chat_id, ids); !st) {
    (void)store_.delete_episode(ctx, episode.id);
    return st;
  }
  return ok();
}

OnEpisodeCreated EpisodicMemory::on_created() const {
  std::lock_guard lock(mu_);
  return on_created_;
}

// Needs a non-empty list in time order, since the first and last messages set the span: messages
// at 10:00, 10:05 and 10:20 give a count of 3, a start of 10:00 and an end of 10:20.
Episode EpisodicMemory::new_episode(const std::vector<StoredMessage>& messages) const {
  Episode e;
  e.id = new_uuid();
  e.session_id = messages.front().session_id;
  e.msg_count = static_cast<int64_t>(messages.size());
  e.start_time = messages.front().created_at;
  e.end_time = messages.back().created_at;
  e.created_at = clock_.now();
  return e;
}

// Best effort: the episode is already in the main store, so a failure is logged and the caller
// still succeeds.
void EpisodicMemory::sync_to_vector(const Context& ctx, const Episode& episode, const std::vector<std::string>& facts) {
  auto vector = this->vector();
  if (!vector || !vector->enabled()) return;
  if (auto st = vector->add_episode(ctx, episode.id, episode.summary, facts, episode.category); !st) {
    log_.warn("failed to sync episode to vector store", {{"error", st.error()}});
  }
}

// The empty check protects the front() and back() calls further down, and the type test is what
// makes the static_cast in compress_distilled valid.
Result<std::optional<Episode>> EpisodicMemory::compress(const Context& ctx, const std::vector<StoredMessage>& messages) {
  if (messages.empty()) return fail("no messages to compress", Errc::kInvalidArgument);
  if (dynamic_cast<compression::Distiller*>(summarizer_.get()) != nullptr) return compress_distilled(ctx, messages);
  return compress_simple(ctx, messages);
}

Result<std::optional<Episode>> EpisodicMemory::compress_distilled(const Context& ctx,
                                                                  const std::vector<StoredMessage>& messages) {
  if (deleted_any(messages)) return fail(std::string(kDeletedDuringCompression), Errc::kCanceled);
  auto& distiller = static_cast<compression::Distiller&>(*summarizer_);
  auto distilled = distiller.distill_full(made_of(ctx, messages), messages);
  // A delete during the call can also end up here. compress_simple checks for deletes first, so it
  // then returns kCanceled instead of sending the messages to the model again.
  if (!distilled) {
    log_.warn("distillation failed, falling back to simple compression", {{"error", distilled.error()}});
    return compress_simple(ctx, messages);
  }
  // An empty optional is a success, not an error: the run goes on to delete these messages without
  // an episode.
  if (distilled->is_noise) {
    log_.info("messages identified as noise, skipping episode creation", {{"messages", messages.size()}});
    return std::optional<Episode>();
  }
  Episode e = new_episode(messages);
  e.summary = distilled->summary;
  e.key_topics = join(distilled->key_topics, ", ");
  e.emotion = distilled->emotion;
  e.importance = distilled->importance;
  e.facts = json_list_text(distilled->facts);
  e.decisions = json_list_text(distilled->decisions);
  e.entities = json_list_text(distilled->entities);
  e.category = distilled->category;
  if (auto st = store_episode(ctx, e, messages); !st) return wrap("save distilled episode", st.error());
  sync_to_vector(ctx, e, distilled->facts);
  log_.info("distilled episode", {{"messages", messages.size()},
                                  {"facts", distilled->facts.size()},
                                  {"entities", distilled->entities.size()},
                                  {"importance", e.importance},
                                  {"category", e.category}});
  // An importance of exactly 0.8 qualifies. The task captures its own copy of the episode, because
  // `e` is moved into the result below.
  if (auto callback = on_created(); callback && e.importance >= kImmediateExtractionImportance) {
    // The caller's values travel with the copy, and it also ends when the callbacks are closed;
    // nothing waits for the callback.
    callbacks_.spawn("episode-created", [callback, ctx, e](const Context& group) {
      // A derived context lets the group's stop end this callback without cancelling the caller's
      // own context. The stop callback is declared after `both` and so destroyed before it, which
      // keeps its reference valid.
      const Context both = ctx.with_cancel();
      std::stop_callback end_with_group(group.stop_token(), [&both] { both.cancel(); });
      callback(both, e);
    });
  }
  return std::optional<Episode>(std::move(e));
}

// Sets no facts, decisions, entities, emotion or category, and never judges messages to be noise.
// Its fixed importance of 0.5 is below the 0.8 threshold, and the on-created callback is not
// called from here.
Result<std::optional<Episode>> EpisodicMemory::compress_simple(const Context& ctx,
                                                               const std::vector<StoredMessage>& messages) {
  if (deleted_any(messages)) return fail(std::string(kDeletedDuringCompression), Errc::kCanceled);
  auto summary = summarizer_->summarize(made_of(ctx, messages), messages);
  if (!summary) return wrap("summarize", summary.error());
  Episode e = new_episode(messages);
  e.summary = summary->summary;
  e.key_topics = join(summary->topics, ", ");
  e.importance = kSimpleEpisodeImportance;
  if (auto st = store_episode(ctx, e, messages); !st) return wrap("save episode", st.error());
  sync_to_vector(ctx, e, {});
  log_.info("compressed episode", {{"messages", messages.size()}, {"topics", e.key_topics}});
  return std::optional<Episode>(std::move(e));
}

Status EpisodicMemory::compress_old_messages(const Context& ctx, Duration age) {
  // exchange returns the previous value, so of two runs starting together only one sees false and
  // goes on. The flag is set before run_compression clears the delete sets, so note_deleted
  // already records while the pages are read.
  if (compressing_.exchange(true)) {
    log_.info("compression already running, run skipped");
    return ok();
  }
  Status st = run_compression(ctx, age);
  compressing_.store(false);
  return st;
}

Status EpisodicMemory::run_compression(const Context& ctx, Duration age) {
  {
    // Deletes noted before this point reached the store before the pages below are read.
    std::lock_guard lock(deleted_mu_);
    deleted_ids_.clear();
    deleted_chats_.clear();
  }
  int limit = kCompressPageSize;
  auto old = store_.get_old_messages(ctx, age, limit);
  if (!old) return wrap("get old messages", old.error());
  if (old->size() <= 2) return ok();
  auto groups = group_by_chat(*old);
  // Lone messages of many chats could fill the oldest page for good: read on, page by page.
  while (!has_group_of_two(groups) && static_cast<int>(old->size()) == limit &&
         limit < kCompressPageSize * kCompressMaxPages) {
    // Each round reads again from the oldest message with a larger limit and replaces the earlier
    // result, from 50 up to 500 messages. A result shorter than the limit means nothing older is
    // left: 73 messages at a limit of 100 end the loop.
    limit += kCompressPageSize;
    old = store_.get_old_messages(ctx, age, limit);
    if (!old) return wrap("get old messages", old.error());
    groups = group_by_chat(*old);
  }

  for (const auto& read : groups) {
    // Filtered here, not once before the loop, because deletes can arrive while earlier groups are
    // with the model. A group of two that lost one message is then skipped.
    const MessageGroup group{.key = read.key, .messages = without_deleted(read.messages)};
    if (group.messages.size() < 2) continue;
    auto episode = compress(ctx, group.messages);
    // kCanceled can also come from the run's own context, so the delete sets are asked as well;
    // without a matching delete the error is logged as an ordinary failure.
    if (!episode && episode.error().is(Errc::kCanceled) && deleted_any(group.messages)) {
      log_.info("group not compressed: the owner deleted one of its messages meanwhile; the others wait for the next run",
                {{"key", group.key}});
      continue;
    }
    if (!episode) {
      log_.warn("failed to compress group, messages preserved", {{"key", group.key}, {"error", episode.error()}});
      continue;
    }
    std::vector<std::string> ids;
    ids.reserve(group.messages.size());
    for (const auto& m : group.messages) ids.push_back(m.id);
    // Reached for stored episodes and for noise alike, with the ids of the filtered group. A
    // failure is logged and the run continues with the next group.
    if (auto st = store_.delete_messages(ctx, ids); !st) {
      log_.warn("failed to delete compressed messages", {{"error", st.error()}});
    }
    if (episode->has_value()) {
      log_.info("episode created from messages",
                {{"group", group.key}, {"messages", group.messages.size()}, {"episode_id", (*episode)->id}});
    } else {
      log_.info("noise messages deleted", {{"group", group.key}, {"count", group.messages.size()}});
    }
  }
  return ok();
}

// Searches the main store only; the vector store is not consulted.
Result<std::vector<Episode>> EpisodicMemory::retrieve(const Context& ctx, std::string_view query, int n) {
  if (n <= 0) n = kEpisodeMaxRetrieve;
  return store_.search_episodes(ctx, query, n);
}

}  // namespace zuvo::memory::layers
