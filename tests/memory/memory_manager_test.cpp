// The memory manager over the real SQLite store and a vector store whose embedding function is a
// local bag of words: recall merging, order and cut; the prompt text; a refused store write;
// close() with background work pending; deletes that reach the vector store and working memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/fake_clock.h"
#include "base/ids.h"
#include "llm/router.h"
#include "llm/stepping_clock.h"
#include "memory/memory_manager.h"
#include "memory/store/postgres_fixture.h"
#include "memory/store/sqlite_store.h"
#include "support/fake_embedding_server.h"
#include "support/fake_openai_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_env.h"
#include "support/waits.h"

namespace zuvo::memory {
namespace {

using std::chrono::hours;
using zuvo::testing::LogCapture;

// Calls that pass at once, or wait while held until released (or their context ends); counted.
class HeldCalls {
 public:
  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  // True once `n` calls came (bounded).
  bool wait_for_calls(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, zuvo::testing::kWait, [&] { return calls_ >= n; });
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 protected:
  // Counts a call, runs `note` under the lock, then waits while held.
  Status pass(const Context& ctx, const std::function<void()>& note = {}) {
    std::unique_lock lock(mu_);
    ++calls_;
    if (note) note();
    cv_.notify_all();
    cv_.wait(lock, ctx.stop_token(), [&] { return !held_; });
    return ctx.check();
  }
  std::mutex mu_;

 private:
  std::condition_variable_any cv_;
  bool held_ = false;  // guarded by mu_
  int calls_ = 0;      // guarded by mu_
};

// An embedding function that answers at once, or holds every call until released or cancelled.
class LocalEmbedding : public HeldCalls {
 public:
  EmbeddingFunc func() {
    return [this](const Context& ctx, std::string_view text) -> Result<std::vector<float>> {
      if (auto st = pass(ctx); !st) return std::unexpected(st.error());
      return zuvo::testing::bag_of_words_embedding(text, 256);
    };
  }
};

// A model that summarises by repeating the transcript it was given (so an episode holds every word
// of its messages), and asked for knowledge triples gives one whose object repeats the memory;
// recording each request; with hold(), calls wait until release().
class EchoModel final : public llm::Provider, public HeldCalls {
 public:
  Result<llm::CompletionResponse> complete(const Context& ctx, const llm::CompletionRequest& request) override {
    std::string transcript;
    for (const auto& m : request.messages) transcript += m.content + " ";
    std::replace(transcript.begin(), transcript.end(), '\n', ' ');
    if (auto st = pass(ctx, [&] { transcripts_.push_back(transcript); }); !st) return std::unexpected(st.error());
    if (request.system_prompt.starts_with("You extract knowledge graph triples")) {
      const auto memory = transcript.find("Memory: ");
      return llm::CompletionResponse{.content = "owner|said|" + transcript.substr(memory + 8)};
    }
    return llm::CompletionResponse{.content = "SUMMARY: " + transcript + "\nTOPICS: talk, lake plans"};
  }
  Status health_check(const Context&) override { return {}; }
  std::vector<std::string> models() override { return {}; }
  std::string name() override { return "echo"; }

  std::vector<std::string> transcripts() {
    std::lock_guard lock(mu_);
    return transcripts_;
  }

 private:
  std::vector<std::string> transcripts_;  // guarded by mu_
};

// Releases a held model when it goes: a failed check never leaves a compression waiting.
struct ReleasedAtEnd {
  EchoModel& model;
  ~ReleasedAtEnd() { model.release(); }
};

class MemoryManagerTest : public zuvo::testing::TempDirTest {
 protected:
  std::unique_ptr<MemoryManager> open_manager(bool with_vector, std::shared_ptr<llm::Provider> model = nullptr) {
    if (with_vector && !vector_) {
      auto vector =
          VectorStore::open(dir_ / "vectors", embedding_.func(), zuvo::testing::test_env(clock_, logs_.logger()));
      EXPECT_TRUE(vector);
      vector_ = *vector;
    }
    MemoryManagerOptions options{.db_path = dir_ / "memory.db", .max_working = 20};
    if (pg_) {
      options.store_type = "postgres";
      options.postgres_url = pg_->url();
    }
    auto manager = MemoryManager::open(options, compression::fixed_provider(std::move(model)),
                                       with_vector ? vector_ : nullptr, logs_.logger(), clock_);
    EXPECT_TRUE(manager) << manager.error().text();
    return std::move(*manager);
  }

  // The owner's delete of a message as the console carries it out: the memory lets go of it, the
  // store deletes it, then its copies go (the vector documents first). A message only an episode held counts as deleted;
  // kNotFound when nothing held it.
  Status forget_message(MemoryManager& m, const std::string& id) {
    const std::vector<std::string> ids{id};
    (void)m.let_go(ids, {});
    Status st = m.delete_message(ctx_, id);
    if (auto vectors = m.delete_vector_copies(ctx_, ids, {}); !vectors) return vectors;
    auto episodes = m.delete_copies(ctx_, ids, {});
    if (!episodes) return fail(episodes.error());
    if (!st && st.error().code() == Errc::kNotFound && *episodes > 0) return ok();
    return st;
  }
  // The same for a clear of a chat: how many messages and episodes went.
  Result<int64_t> clear_chat(MemoryManager& m, const std::string& chat_id) {
    std::vector<std::string> ids;
    if (auto listed = m.get_messages_by_chat_id(ctx_, chat_id, -1)) {
      for (const StoredMessage& message : *listed) ids.push_back(message.id);
    }
    (void)m.let_go(ids, chat_id);
    auto count = m.delete_messages_by_chat_id(ctx_, chat_id);
    if (auto vectors = m.delete_vector_copies(ctx_, ids, chat_id); !vectors) return fail(vectors.error());
    auto episodes = m.delete_copies(ctx_, ids, chat_id);
    if (!count) return count;
    if (!episodes) return fail(episodes.error());
    return *count + *episodes;
  }

  void save_episode(MemoryManager& m, const std::string& summary) {
    Episode e;
    e.id = new_uuid();
    e.session_id = "s";
    e.summary = summary;
    e.key_topics = "kayak";
    e.importance = 0.5;
    e.msg_count = 2;
    e.created_at = clock_.now() - hours(2);
    ASSERT_TRUE(m.store().save_episode(ctx_, e));
  }

  // The access counts of every stored episode, added up.
  int64_t stored_accesses(CognitiveStore& store) {
    auto episodes = store.get_decayable_episodes(ctx_, 0);
    EXPECT_TRUE(episodes);
    int64_t sum = 0;
    for (const auto& e : episodes.value_or(std::vector<Episode>{})) sum += e.access_count;
    return sum;
  }

  // Records a message of `chat` two days old (so the next compression takes it); gives its id.
  std::string record_old(MemoryManager& m, const std::string& chat, const std::string& role, const std::string& text) {
    const std::string id = new_uuid();
    EXPECT_TRUE(m.record_message(ctx_, {.role = role, .content = text, .source = "webui", .chat_id = chat, .id = id,
                                        .created_at = clock_.now() - hours(48) + std::chrono::seconds(++recorded_)}));
    return id;
  }
  // Two chats of old talk (heron, kestrel), each compressed into an episode, both weak and sharing
  // topics (the next consolidation merges them) an hour later; gives the id of the heron question.
  std::string two_weak_episodes(MemoryManager& m) {
    const std::string heron = record_old(m, "c-a", "user", "heron plan for the lake, with the long route around the reeds");
    record_old(m, "c-a", "assistant", "noted the heron plan and the long route around the reeds");
    record_old(m, "c-b", "user", "kestrel visits the lake daily, mostly in the early morning hours");
    record_old(m, "c-b", "assistant", "noted the kestrel and its early morning visits");
    EXPECT_TRUE(m.run_maintenance(ctx_));
    auto made = m.store().get_episodes(ctx_, -1);
    EXPECT_EQ(made.value_or(std::vector<Episode>{}).size(), 2u);
    for (const Episode& e : made.value_or(std::vector<Episode>{})) {
      EXPECT_TRUE(m.store().update_episode_importance(ctx_, e.id, 0.3));
    }
    clock_.advance(hours(1));
    return heron;
  }
  // Three chats of old talk (heron, osprey, kestrel), each compressed into an episode; gives the id
  // of the osprey question.
  std::string compress_three_chats(MemoryManager& m) {
    record_old(m, "c-a", "user", "heron plan for the lake");
    record_old(m, "c-a", "assistant", "noted the heron plan");
    const std::string osprey = record_old(m, "c-b", "user", "osprey nest address");
    record_old(m, "c-b", "assistant", "noted the osprey nest");
    record_old(m, "c-c", "user", "kestrel visits daily");
    record_old(m, "c-c", "assistant", "noted the kestrel");
    EXPECT_TRUE(m.run_maintenance(ctx_));
    return osprey;
  }
  // Every stored episode's summary, joined.
  std::string episode_texts(MemoryManager& m) {
    std::string out;
    auto episodes = m.store().get_episodes(ctx_, -1);
    EXPECT_TRUE(episodes);
    for (const auto& e : episodes.value_or(std::vector<Episode>{})) out += e.summary + "\n";
    return out;
  }
  // The recalled memories about `query`, as the prompt shows them.
  std::string recalled(MemoryManager& m, const std::string& query) {
    return format_recalled_memories(m.active_recall(ctx_, query, "", 8));
  }

  // Waits until the vector store holds `n` message documents.
  bool wait_vector_messages(int n) {
    const auto until = std::chrono::steady_clock::now() + zuvo::testing::kWait;
    while (vector_->stats().messages != n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  Context ctx_ = Context::background();
  FakeClock clock_;
  LogCapture logs_;
  LocalEmbedding embedding_;
  std::shared_ptr<VectorStore> vector_;
  std::unique_ptr<testing::PostgresDatabase> pg_;  // set: the managers open PostgreSQL stores
  int recorded_ = 0;
};

TEST(FormatRecalledMemories, ExactText) {
  EXPECT_EQ(format_recalled_memories({}), "");
  const auto item = [](std::string type, std::string content) {
    RecalledMemory m;
    m.type = std::move(type);
    m.content = std::move(content);
    return m;
  };
  const std::vector<RecalledMemory> list = {
      item("triple", "Owner → likes → tea"),
      item("triple", "Owner → lives in → Lyon"),
      item("episode", "Talked about kayaks"),
      item("procedure", "Action: paddle (success: 30%, context: kayak)"),
      item("other", "loose note"),
      item("episode", "Booked a lesson"),
  };
  EXPECT_EQ(format_recalled_memories(list),
            "## Recalled Memories\n"
            "Relevant context from long-term memory (use naturally, don't mention \"recalled memories\"):\n\n"
            "- [Knowledge] Owner → likes → tea\n"
            "- [Knowledge] Owner → lives in → Lyon\n"
            "- [Memory 3] Talked about kayaks\n"
            "- [Experience] Action: paddle (success: 30%, context: kayak)\n"
            "- loose note\n"
            "- [Memory 6] Booked a lesson\n");
}

TEST_F(MemoryManagerTest, RecallMergesSortsAndCutsWithDefaults) {
  auto m = open_manager(false);
  for (int i = 0; i < 12; ++i) save_episode(*m, "kayak trip number " + std::to_string(i));
  ASSERT_TRUE(m->save_knowledge_triple(ctx_, "kayak club", "meets on", "Saturday", 0.75, "ep"));
  ASSERT_TRUE(m->save_knowledge_triple(ctx_, "Owner", "owns", "a red kayak", 0.5, "ep"));
  const Time now = clock_.now();
  const std::vector<std::pair<std::string, double>> procedures = {{"paddle", 1.0}, {"carry", 0.3}, {"rent", 0.29}};
  for (const auto& [action, rate] : procedures) {
    ASSERT_TRUE(m->store().save_procedure(ctx_, Procedure{.id = new_uuid(), .action = action,
                                                          .context_pattern = "kayak trips", .success_count = 1,
                                                          .success_rate = rate, .last_used = now,
                                                          .created_at = now, .metadata = {}}));
  }

  const auto found = m->active_recall(ctx_, "kayak", "c-any", 0);
  ASSERT_EQ(found.size(), 8u);
  // Equal scores (0.8 x 0.75 and 0.6 x 1.0) keep the order of addition: triples before procedures.
  EXPECT_EQ(found[0].type, "triple");
  EXPECT_EQ(found[0].content, "kayak club → meets on → Saturday");
  EXPECT_EQ(found[0].source, "knowledge_graph");
  EXPECT_EQ(found[0].metadata.at("object"), "Saturday");
  EXPECT_DOUBLE_EQ(found[0].score, 0.6);
  EXPECT_EQ(found[1].type, "procedure");
  EXPECT_EQ(found[1].content, "Action: paddle (success: 100%, context: kayak trips)");
  EXPECT_EQ(found[1].metadata.at("success_rate"), "1.00");
  EXPECT_EQ(found[2].type, "triple");
  EXPECT_DOUBLE_EQ(found[2].score, 0.4);
  EXPECT_EQ(found[3].content, "Action: carry (success: 30%, context: kayak trips)");
  EXPECT_DOUBLE_EQ(found[3].score, 0.18);
  for (std::size_t i = 4; i < found.size(); ++i) {
    EXPECT_EQ(found[i].type, "episode");
    EXPECT_EQ(found[i].source, "bm25");
    EXPECT_GT(found[i - 1].score, found[i].score - 1e-12);
  }
  for (const auto& item : found) EXPECT_EQ(item.content.find("rent"), std::string::npos);

  const auto for_system = m->active_recall_for_system_task(ctx_, "kayak", 0);
  EXPECT_EQ(for_system.size(), 10u);
  EXPECT_DOUBLE_EQ(for_system[0].score, 0.75);  // the confidence itself
  EXPECT_TRUE(for_system[0].metadata.contains("subject"));

  // Every episode hit counts an access, the ones the cut dropped too; the system recall counts none.
  ASSERT_TRUE(m->flush_episode_access(ctx_));
  EXPECT_EQ(stored_accesses(m->store()), 8);
}

TEST_F(MemoryManagerTest, RecalledEpisodeAccessesWaitAndReachTheStoreOnTimerFlushAndClose) {
  auto m = open_manager(false);
  for (int i = 0; i < 3; ++i) save_episode(*m, "kayak trip number " + std::to_string(i));
  const Time recalled = clock_.now();
  ASSERT_EQ(m->active_recall(ctx_, "kayak", "c-1", 0).size(), 3u);
  ASSERT_EQ(m->active_recall(ctx_, "kayak", "c-1", 0).size(), 3u);
  EXPECT_EQ(stored_accesses(m->store()), 0) << "recall itself writes nothing";

  // The timer writes them the flush delay after the first one waited, with the recall's time.
  ASSERT_TRUE(clock_.wait_for_sleepers(1, zuvo::testing::kWait));
  clock_.advance(kAccessFlushDelay - std::chrono::milliseconds(1));
  ASSERT_TRUE(clock_.wait_for_settled(1, zuvo::testing::kWait));
  EXPECT_EQ(stored_accesses(m->store()), 0);
  clock_.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(zuvo::testing::eventually([&] { return stored_accesses(m->store()) == 6; }));
  auto episodes = m->store().get_decayable_episodes(ctx_, 0);
  ASSERT_TRUE(episodes);
  for (const auto& e : *episodes) EXPECT_TRUE(e.last_accessed == recalled) << "the recall's time, not the flush's";

  // An explicit flush writes what waits, once.
  ASSERT_EQ(m->active_recall(ctx_, "kayak", "c-1", 0).size(), 3u);
  ASSERT_TRUE(m->flush_episode_access(ctx_));
  EXPECT_EQ(stored_accesses(m->store()), 9);
  ASSERT_TRUE(m->flush_episode_access(ctx_));
  EXPECT_EQ(stored_accesses(m->store()), 9);

  // An orderly close writes what still waits.
  ASSERT_EQ(m->active_recall(ctx_, "kayak", "c-1", 0).size(), 3u);
  ASSERT_TRUE(m->close());
  m.reset();
  auto reopened = SQLiteStore::open(dir_ / "memory.db", logs_.logger(), clock_);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(stored_accesses(**reopened), 12);
}

TEST_F(MemoryManagerTest, ManyWaitingEpisodesAreWrittenWithoutWaitingForTheTimer) {
  auto m = open_manager(false);
  for (std::size_t i = 0; i < kAccessFlushBatch; ++i) save_episode(*m, "kayak trip number " + std::to_string(i));
  ASSERT_EQ(m->active_recall(ctx_, "kayak", "c-1", static_cast<int>(kAccessFlushBatch)).size(), kAccessFlushBatch);
  EXPECT_TRUE(zuvo::testing::eventually(
      [&] { return stored_accesses(m->store()) == static_cast<int64_t>(kAccessFlushBatch); }));
}

TEST_F(MemoryManagerTest, RefusedStoreWriteKeepsTheWindowAndAddsNoVector) {
  auto m = open_manager(true);
  ASSERT_TRUE(m->store().close());
  auto st = m->record_message(
      ctx_, {.role = "user", .content = "remember the kayak", .source = "webui", .chat_id = "c-1", .user_id = "owner"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("record message: ")) << st.error().text();
  const auto window = m->get_context_for_chat("c-1");
  ASSERT_EQ(window.size(), 1u);
  EXPECT_EQ(window[0].content, "remember the kayak");
  ASSERT_TRUE(m->close());
  EXPECT_EQ(vector_->stats().messages, 0);
}

// A search the store cannot make is an error for both searches the memory tool calls; an empty
// answer comes only from a store that searched and found nothing. Recall goes on without episodes.
TEST_F(MemoryManagerTest, ASearchTheStoreCannotMakeIsAnErrorNotAnEmptyAnswer) {
  auto m = open_manager(false);
  auto messages = m->search_memory(ctx_, "kayak", 5);
  auto episodes = m->search_memory_episodes(ctx_, "kayak", 5);
  ASSERT_TRUE(messages && episodes);
  EXPECT_TRUE(messages->empty());
  EXPECT_TRUE(episodes->empty());

  ASSERT_TRUE(m->store().close());
  messages = m->search_memory(ctx_, "kayak", 5);
  episodes = m->search_memory_episodes(ctx_, "kayak", 5);
  ASSERT_FALSE(messages);
  ASSERT_FALSE(episodes);
  EXPECT_TRUE(messages.error().is(Errc::kClosed)) << messages.error().text();
  EXPECT_TRUE(episodes.error().is(Errc::kClosed)) << episodes.error().text();
  EXPECT_TRUE(m->active_recall(ctx_, "kayak", "c-1", 5).empty());
  EXPECT_TRUE(logs_.has("episode FTS search failed"));
}

TEST_F(MemoryManagerTest, CloseWithBackgroundWorkPendingReturns) {
  embedding_.hold();
  auto m = open_manager(true);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(m->record_message(
      ctx_, {.role = "user", .content = "hello " + std::to_string(i), .source = "webui", .chat_id = "c-1"}));
  ASSERT_TRUE(embedding_.wait_for_calls(kBackgroundThreads));  // the pool is busy, the third add waits
  EXPECT_TRUE(m->close());
  EXPECT_TRUE(m->close());  // idempotent
  EXPECT_FALSE(m->record_message(
      ctx_, {.role = "user", .content = "after close", .source = "webui", .chat_id = "c-1"}));
  EXPECT_FALSE(m->get_kv(ctx_, "agent_status"));
  EXPECT_EQ(m->stats(ctx_).message_count, std::nullopt);  // unknown once closed, never 0
  m.reset();
  EXPECT_EQ(vector_->stats().messages, 0);
}

TEST_F(MemoryManagerTest, DeletedMessagesNeverComeBack) {
  auto m = open_manager(true);
  ASSERT_TRUE(m->record_message(
      ctx_, {.role = "user", .content = "secret kayak plan", .source = "webui", .chat_id = "c-a"}));
  ASSERT_TRUE(m->record_message(
      ctx_, {.role = "user", .content = "public kayak plan", .source = "webui", .chat_id = "c-a"}));
  ASSERT_TRUE(m->record_message(
      ctx_, {.role = "user", .content = "other chat kayak", .source = "webui", .chat_id = "c-b"}));
  ASSERT_TRUE(wait_vector_messages(3));
  auto stored = m->get_messages_by_chat_id(ctx_, "c-a", 10);
  ASSERT_TRUE(stored);
  std::string secret_id;
  for (const auto& msg : *stored) {
    if (msg.content == "secret kayak plan") secret_id = msg.id;
  }
  ASSERT_FALSE(secret_id.empty());

  ASSERT_TRUE(forget_message(*m, secret_id));
  auto hits = m->search_memory(ctx_, "secret kayak plan", 10);
  ASSERT_TRUE(hits);
  for (const auto& hit : *hits) EXPECT_NE(hit.content, "secret kayak plan");
  EXPECT_EQ(m->get_context_for_chat("c-a").size(), 1u);

  auto deleted = clear_chat(*m, "c-a");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, 1);
  EXPECT_TRUE(m->get_context_for_chat("c-a").empty());
  EXPECT_EQ(vector_->stats().messages, 1);
  hits = m->search_memory(ctx_, "kayak", 10);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].content, "other chat kayak");

  // A vector add still in flight when its chat is deleted does not leave the document behind.
  embedding_.hold();
  ASSERT_TRUE(m->record_message(
      ctx_, {.role = "user", .content = "late kayak words", .source = "webui", .chat_id = "c-late"}));
  ASSERT_TRUE(embedding_.wait_for_calls(4));
  ASSERT_TRUE(clear_chat(*m, "c-late"));
  embedding_.release();
  ASSERT_TRUE(m->close());
  EXPECT_EQ(vector_->stats().messages, 1);
}

// A delete or clear the store fails still takes the messages out of working memory: its window and
// the digest of what left the window, so no later prompt carries them.
TEST_F(MemoryManagerTest, AFailedStoreDeleteStillLeavesWorkingMemory) {
  auto m = open_manager(false);
  const auto record = [&](std::string id, std::string chat, std::string content) {
    ASSERT_TRUE(m->record_message(ctx_, {.role = "user", .content = std::move(content), .source = "webui", .chat_id = std::move(chat), .id = std::move(id)}));
  };
  record("q-digested", "c-a", "secret heron digested");
  for (int i = 0; i < 20; ++i) record(fmt::format("q-{}", i), "c-a", fmt::format("filler {}", i));
  record("q-window", "c-a", "secret heron in the window");
  record("q-other", "c-b", "the other chat's words");
  ASSERT_NE(m->get_history_digest("c-a").find("secret heron digested"), std::string::npos) << "it left the window";
  const auto in_window = [&](std::string_view chat, std::string_view text) {
    return std::ranges::any_of(m->get_context_for_chat(chat), [&](const llm::ChatMessage& msg) { return msg.content == text; });
  };
  ASSERT_TRUE(in_window("c-a", "secret heron in the window") && in_window("c-b", "the other chat's words"));

  ASSERT_TRUE(m->close());  // every store call fails from now on
  EXPECT_FALSE(forget_message(*m, "q-digested"));
  EXPECT_FALSE(forget_message(*m, "q-window"));
  EXPECT_FALSE(clear_chat(*m, "c-b"));
  EXPECT_EQ(m->get_history_digest("c-a").find("secret heron"), std::string::npos) << m->get_history_digest("c-a");
  EXPECT_FALSE(in_window("c-a", "secret heron in the window"));
  EXPECT_TRUE(in_window("c-a", "filler 19"));
  EXPECT_TRUE(m->get_context_for_chat("c-b").empty());
}

// The owner deletes messages whose vector copies wait or are being made: the embedding request
// under way is cut and those waiting are never sent, from the moment of the delete (before the
// store is reached); another chat's go on. The window of a chat gives the messages with their ids.
TEST_F(MemoryManagerTest, NoEmbeddingRequestIsSentForADeletedMessage) {
  auto m = open_manager(true);
  embedding_.hold();
  const auto record = [&](std::string id, std::string chat) {
    ASSERT_TRUE(m->record_message(ctx_, {.role = "user", .content = "words of " + id, .source = "webui", .chat_id = chat, .id = id}));
  };
  record("a1", "c-a");
  record("a2", "c-a");
  ASSERT_TRUE(embedding_.wait_for_calls(kBackgroundThreads));  // both tasks of the pool held
  record("a3", "c-a");
  record("b1", "c-b");
  record("b2", "c-b");
  const auto window = m->get_window_for_chat("c-a", "a2");
  ASSERT_EQ(window.size(), 2u);
  EXPECT_EQ(window[1].id, "a2");
  EXPECT_EQ(window[1].content, "words of a2");

  EXPECT_EQ(m->let_go({"a2"}, "c-a"), 3u);
  EXPECT_EQ(m->let_go({"a2"}, "c-a"), 0u) << "dropped once";
  embedding_.release();
  ASSERT_TRUE(wait_vector_messages(2));
  ASSERT_TRUE(m->close());  // every task of the pool has ended
  EXPECT_EQ(embedding_.calls(), 4) << "the two held (cut), then b1 and b2: a3 never asked";
  EXPECT_EQ(vector_->stats().messages, 2);
}

TEST_F(MemoryManagerTest, HistoryStatsProceduresAndRecords) {
  {
    auto m = open_manager(false);
    EXPECT_FALSE(logs_.has("history loaded"));
    ASSERT_TRUE(m->record_message(ctx_, {.role = "user", .content = "first", .source = "webui", .chat_id = "c-1"}));
    clock_.advance(std::chrono::seconds(1));
    ASSERT_TRUE(m->record_message(
        ctx_, {.role = "assistant", .content = "second", .source = "webui", .chat_id = "c-1"}));
    ASSERT_TRUE(m->set_kv(ctx_, "agent_status", "busy"));
    ASSERT_TRUE(m->record_procedure(ctx_, "paddle", "kayak", true, 100));
    ASSERT_TRUE(m->record_procedure(ctx_, "paddle", "kayak", false, 300));
    ASSERT_TRUE(m->record_procedure(ctx_, "swim", "lake", false, 50));
  }
  auto m = open_manager(false);
  EXPECT_TRUE(logs_.has({"history loaded into working memory", "messages=2"}));
  const auto window = m->get_context_for_chat("c-1");
  ASSERT_EQ(window.size(), 2u);
  EXPECT_EQ(window[0].content, "first");
  EXPECT_EQ(window[1].content, "second");
  auto value = m->get_kv(ctx_, "agent_status");
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, "busy");
  auto absent = m->get_kv(ctx_, "missing");
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, "");

  auto paddle = m->store().get_best_procedure(ctx_, "paddle", 5);
  ASSERT_TRUE(paddle);
  ASSERT_EQ(paddle->size(), 1u);
  EXPECT_EQ((*paddle)[0].success_count, 1);
  EXPECT_EQ((*paddle)[0].fail_count, 1);
  auto swim = m->store().get_best_procedure(ctx_, "swim", 5);
  ASSERT_TRUE(swim);
  ASSERT_EQ(swim->size(), 1u);
  EXPECT_DOUBLE_EQ((*swim)[0].success_rate, 0);

  const MemoryStats s = m->stats(ctx_);
  EXPECT_EQ(s.message_count, 2);
  EXPECT_EQ(s.working_len, 2);
  EXPECT_EQ(s.procedure_count, 2);
  EXPECT_FALSE(s.vector_enabled);
  EXPECT_EQ(s.vector_msg_count, 0);
  EXPECT_EQ(s.vector_ep_count, 0);
  EXPECT_NE(m->session_id(), "");
}

TEST(MemoryManagerOpen, StoreErrors) {
  zuvo::testing::TempDir dir;
  struct Case {
    std::string type;
    std::string url;
    std::string error_start;
  };
  for (const auto& c : std::vector<Case>{{"postgres", "", "postgres_url required when store_type is postgres"},
                                         {"postgres", "postgres://db", "create postgres store: "},
                                         {"sqlite", "", "create sqlite store: "}}) {
    SCOPED_TRACE(c.type + " " + c.url);
    MemoryManagerOptions options{.db_path = dir / "file" / "memory.db", .store_type = c.type, .postgres_url = c.url};
    if (c.type == "sqlite") std::ofstream(dir / "file") << "not a folder";
    auto m = MemoryManager::open(options, nullptr, nullptr, discard_logger(), zuvo::real_clock());
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().text().starts_with(c.error_start)) << m.error().text();
  }
}

}  // namespace
}  // namespace zuvo::memory

namespace zuvo::memory {
namespace {

bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Two model services on 127.0.0.1: `first`, whose answers a test sets, and `second`, an
// OpenAI-style stand-in giving `backup_answer`; client() reaches the first through the real client
// or, with `router`, through the router with the second as its backup. Retry waits pass at once.
struct TwoServices {
  explicit TwoServices(std::string backup_answer) {
    second.set_default(zuvo::testing::FakeModelReply::text({std::move(backup_answer)}));
  }
  std::shared_ptr<llm::Provider> client(bool router, Logger& log) {
    const std::vector<llm::RouterConfig> configs{
        {.id = "first", .api_type = "openai", .base_url = first.url("/v1"), .api_key = "sk-1", .model = "gpt-test",
         .enabled = true},
        {.id = "second", .api_type = "openai", .base_url = second.base_url(), .api_key = "sk-2", .model = "gpt-test",
         .enabled = true},
    };
    if (!router) return llm::build_provider_client(configs[0], nullptr, log, clock);
    return std::make_shared<llm::Router>(configs, llm::RouteTable{{"default", "first"}, {"backup", "second"}}, nullptr,
                                         zuvo::testing::test_env(clock, log));
  }

  zuvo::testing::FakeServer first;
  zuvo::testing::FakeOpenAIServer second;
  zuvo::llm::testing::SteppingClock clock;
};

// A compression reads its messages, then asks the model: a message the owner deletes meanwhile is
// neither sent to the model (a group asked later leaves it out) nor kept in an episode (the group
// whose call was under way stores none; its other messages wait for the next run, which leaves it out).
TEST_F(MemoryManagerTest, ACompressionUnderWayLeavesADeletedMessageOut) {
  auto model = std::make_shared<EchoModel>();
  const ReleasedAtEnd release{*model};
  auto m = open_manager(false, model);
  const std::string held_question = record_old(*m, "c-a", "user", "heron plan for the lake");
  record_old(*m, "c-a", "assistant", "noted the lake");
  record_old(*m, "c-a", "user", "and the boat");
  record_old(*m, "c-a", "assistant", "noted the boat");
  record_old(*m, "c-b", "user", "osprey nest address");
  const std::string later_question = record_old(*m, "c-b", "user", "kestrel secret code");
  record_old(*m, "c-b", "assistant", "understood");

  model->hold();
  auto run = std::async(std::launch::async, [&] { return m->run_maintenance(ctx_); });
  ASSERT_TRUE(model->wait_for_calls(1));  // chat c-a's group is being summarised
  ASSERT_TRUE(has(model->transcripts()[0], "heron plan"));
  ASSERT_TRUE(forget_message(*m, held_question));
  ASSERT_TRUE(forget_message(*m, later_question));
  model->release();
  ASSERT_EQ(run.wait_for(zuvo::testing::kWait), std::future_status::ready);
  ASSERT_TRUE(run.get());

  ASSERT_EQ(model->transcripts().size(), 2u);
  EXPECT_FALSE(has(model->transcripts()[1], "kestrel")) << model->transcripts()[1];
  EXPECT_TRUE(has(model->transcripts()[1], "osprey nest")) << model->transcripts()[1];
  std::string episodes = episode_texts(*m);
  EXPECT_FALSE(has(episodes, "heron")) << episodes;
  EXPECT_FALSE(has(episodes, "kestrel")) << episodes;
  EXPECT_TRUE(has(episodes, "osprey nest")) << episodes;
  // The rest of chat c-a waits for the next run, which leaves the deleted question out.
  auto waiting = m->get_messages_by_chat_id(ctx_, "c-a", -1);
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->size(), 3u);
  ASSERT_TRUE(m->run_maintenance(ctx_));
  ASSERT_EQ(model->transcripts().size(), 3u);
  EXPECT_FALSE(has(model->transcripts()[2], "heron")) << model->transcripts()[2];
  episodes = episode_texts(*m);
  EXPECT_TRUE(has(episodes, "and the boat")) << episodes;
  EXPECT_FALSE(has(episodes, "heron")) << episodes;
}

// A compression's model call goes through the real client (and the router over two services) to
// stand-ins on 127.0.0.1. The owner deletes a message of the group while the request is out and the
// service then fails it (503): neither the client's retry nor the router's failover sends the
// deleted words again; the call ends at once, and no episode keeps them.
TEST_F(MemoryManagerTest, ACompressionsRetryAndFailoverSendNothingDeleted) {
  using zuvo::testing::FakeOpenAIServer;
  struct Case {
    const char* name;
    bool distiller;
    bool router;
    int delete_at;  // the request to the first service during which the owner deletes
  };
  const Case cases[] = {
      {"summary, the client's retry", false, false, 1},
      {"distillation, the client's retry", true, false, 1},
      {"summary, the router's failover after the client's last attempt", false, true, 4},
  };
  constexpr std::string_view kDeleted = "heron nest code 4471";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    TwoServices services("SUMMARY: a quiet talk\nTOPICS: talk");
    std::shared_ptr<llm::Provider> model = services.client(c.router, logs_.logger());
    MemoryManagerOptions options{.db_path = dir_ / fmt::format("memory-{}.db", i), .max_working = 20,
                                 .use_distiller = c.distiller};
    auto opened = MemoryManager::open(options, compression::fixed_provider(model), nullptr, logs_.logger(), clock_);
    ASSERT_TRUE(opened) << opened.error().text();
    std::unique_ptr<MemoryManager> m = std::move(*opened);
    const std::string question = record_old(*m, "c-a", "user", std::string(kDeleted));
    record_old(*m, "c-a", "assistant", "noted the nest");
    record_old(*m, "c-a", "user", "and the boat");

    // The owner's delete runs while the request is out; the answer then is the service's 503.
    int received = 0;
    Status deleted = fail("not deleted");
    services.first.on("POST", "/v1/chat/completions", [&](net::Request&) {
      if (++received == c.delete_at) deleted = forget_message(*m, question);
      return net::Response::json_text(FakeOpenAIServer::unavailable().error_body, 503);
    });
    ASSERT_TRUE(m->run_maintenance(ctx_));
    ASSERT_TRUE(deleted) << deleted.error().text();

    const auto to_first = services.first.requests_to("/v1/chat/completions");
    ASSERT_GE(to_first.size(), static_cast<std::size_t>(c.delete_at));
    EXPECT_TRUE(has(to_first[c.delete_at - 1].body, kDeleted)) << "the request out at the delete";
    for (std::size_t n = c.delete_at; n < to_first.size(); ++n) {
      EXPECT_FALSE(has(to_first[n].body, kDeleted)) << "sent again to the first service, request " << n + 1;
    }
    for (const std::string& body : services.second.request_bodies()) EXPECT_FALSE(has(body, kDeleted)) << "failed over";
    EXPECT_EQ(to_first.size(), static_cast<std::size_t>(c.delete_at)) << "the call ended at the delete";
    EXPECT_TRUE(services.second.request_bodies().empty());
    EXPECT_FALSE(has(episode_texts(*m), "heron")) << episode_texts(*m);
    EXPECT_EQ(logs_.count("group not compressed: the owner deleted one of its messages meanwhile"),
              static_cast<int>(i + 1));
    ASSERT_TRUE(m->close());
  }
}

// A merge's model call goes through the real client (and the router over two services) to
// stand-ins on 127.0.0.1. The owner deletes a member's message while the request is out and the
// service then fails it (503): neither the client's retry nor the router's failover sends the merge
// again; the call ends at once, and no merged episode is stored.
TEST_F(MemoryManagerTest, AMergesRetryAndFailoverSendNothingAfterADelete) {
  using zuvo::testing::FakeOpenAIServer;
  struct Case {
    const char* name;
    bool router;
    int delete_at;  // the request to the first service during which the owner deletes
  };
  const Case cases[] = {
      {"the client's retry", false, 1},
      {"the router's failover after the client's last attempt", true, 4},
  };
  constexpr std::string_view kMerge = "Consolidate these 2 memory fragments";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    TwoServices services("merged");
    const std::shared_ptr<llm::Provider> client = services.client(c.router, logs_.logger());
    // The episodes are made with a model that repeats their messages; the merge asks the client.
    std::shared_ptr<llm::Provider> model = std::make_shared<EchoModel>();
    MemoryManagerOptions options{.db_path = dir_ / fmt::format("merge-{}.db", i), .max_working = 20};
    auto opened = MemoryManager::open(options, [&model] { return model; }, nullptr, logs_.logger(), clock_);
    ASSERT_TRUE(opened) << opened.error().text();
    std::unique_ptr<MemoryManager> m = std::move(*opened);
    const std::string heron = two_weak_episodes(*m);
    ASSERT_FALSE(HasFailure());
    model = client;

    // The owner's delete runs while the request is out; the answer then is the service's 503. The
    // delete may end the call before it returns.
    int received = 0;
    std::promise<Status> deleting;
    std::future<Status> deleted = deleting.get_future();
    services.first.on("POST", "/v1/chat/completions", [&](net::Request&) {
      if (++received == c.delete_at) deleting.set_value(forget_message(*m, heron));
      return net::Response::json_text(FakeOpenAIServer::unavailable().error_body, 503);
    });
    auto result = m->run_consolidation(ctx_);
    ASSERT_TRUE(result);
    ASSERT_EQ(deleted.wait_for(zuvo::testing::kWait), std::future_status::ready) << "no delete while a request was out";
    const Status gone = deleted.get();
    ASSERT_TRUE(gone) << gone.error().text();

    const auto to_first = services.first.requests_to("/v1/chat/completions");
    ASSERT_GE(to_first.size(), static_cast<std::size_t>(c.delete_at));
    EXPECT_TRUE(has(to_first[c.delete_at - 1].body, kMerge)) << "the request out at the delete";
    EXPECT_EQ(to_first.size(), static_cast<std::size_t>(c.delete_at)) << "sent again after the delete";
    EXPECT_TRUE(services.second.request_bodies().empty()) << "failed over after the delete";
    EXPECT_EQ(result->episodes_merged, 0);
    const std::string episodes = episode_texts(*m);
    EXPECT_FALSE(has(episodes, "heron")) << episodes;
    EXPECT_TRUE(has(episodes, "kestrel visits")) << episodes;
    ASSERT_TRUE(m->close());
  }
}

// Compressed messages live on in their episodes: a clear of the chat takes its episodes (and
// counts them), a delete of a compressed message takes the episode made from it; other chats'
// episodes stay, and nothing of the deleted words is recalled.
TEST_F(MemoryManagerTest, AClearOrADeleteTakesTheEpisodesMadeFromTheMessages) {
  auto model = std::make_shared<EchoModel>();
  auto m = open_manager(true, model);
  const std::string osprey = compress_three_chats(*m);
  auto left = m->get_messages_by_chat_id(ctx_, "c-a", -1);
  ASSERT_TRUE(left && left->empty()) << "compressed into an episode";
  ASSERT_TRUE(has(recalled(*m, "heron"), "heron plan"));
  ASSERT_TRUE(has(recalled(*m, "osprey"), "osprey nest"));

  auto cleared = clear_chat(*m, "c-a");
  ASSERT_TRUE(cleared) << cleared.error().text();
  EXPECT_EQ(*cleared, 1) << "the chat's one episode (its messages were compressed into it)";
  EXPECT_FALSE(has(recalled(*m, "heron"), "heron")) << recalled(*m, "heron");
  EXPECT_FALSE(has(episode_texts(*m), "heron"));

  ASSERT_TRUE(forget_message(*m, osprey));
  EXPECT_FALSE(has(episode_texts(*m), "osprey"));
  EXPECT_TRUE(has(episode_texts(*m), "kestrel visits daily")) << "another chat's episode stays";
  EXPECT_EQ(vector_->stats().episodes, 1);
  // Once taken, nothing more is found for them.
  EXPECT_EQ(forget_message(*m, osprey).error().code(), Errc::kNotFound);
  auto again = clear_chat(*m, "c-a");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);
}

enum class StoreKind { kSQLite, kPostgres };

// The manager over each store.
class MemoryManagerOnBothStores : public MemoryManagerTest, public ::testing::WithParamInterface<StoreKind> {
 protected:
  void SetUp() override {
    if (GetParam() == StoreKind::kPostgres) {
      pg_ = std::make_unique<testing::PostgresDatabase>();
      ASSERT_FALSE(pg_->url().empty());
    }
  }
  int64_t triples(MemoryManager& m) { return m.store().get_triple_count(ctx_).value_or(-1); }
  // The triples recalled about `query`, as the prompt shows them.
  std::string recalled_triples(MemoryManager& m, const std::string& query) {
    std::vector<RecalledMemory> found = m.active_recall(ctx_, query, "", 8);
    std::erase_if(found, [](const RecalledMemory& r) { return r.type != "triple"; });
    return format_recalled_memories(found);
  }
};

// Triples are made from episodes: a clear of the chat takes those of its episodes, a delete of a
// compressed message those of the episode made from it; other chats' triples stay. The clear
// counts messages and episodes, not triples.
TEST_P(MemoryManagerOnBothStores, TriplesGoWithTheEpisodesOfAClearedChatOrADeletedMessage) {
  auto model = std::make_shared<EchoModel>();
  auto m = open_manager(false, model);
  const std::string osprey = compress_three_chats(*m);
  auto consolidated = m->run_consolidation(ctx_);
  ASSERT_TRUE(consolidated);
  ASSERT_EQ(consolidated->triples_created, 3);
  ASSERT_TRUE(has(recalled_triples(*m, "heron"), "heron plan")) << recalled_triples(*m, "heron");

  auto cleared = clear_chat(*m, "c-a");
  ASSERT_TRUE(cleared) << cleared.error().text();
  EXPECT_EQ(*cleared, 1) << "the chat's one episode; its triple is not counted";
  EXPECT_EQ(recalled(*m, "heron"), "");
  EXPECT_EQ(triples(*m), 2);

  ASSERT_TRUE(forget_message(*m, osprey));
  EXPECT_EQ(recalled(*m, "osprey"), "");
  EXPECT_EQ(triples(*m), 1);
  EXPECT_TRUE(has(recalled_triples(*m, "kestrel"), "kestrel visits daily")) << "another chat's triple stays";
}

// An extraction asks the model, then stores: a clear during the model call ends the call, and no
// triple of the cleared chat is stored, now or by a later run.
TEST_P(MemoryManagerOnBothStores, AnExtractionUnderWayAtAClearStoresNothing) {
  auto model = std::make_shared<EchoModel>();
  auto m = open_manager(false, model);
  record_old(*m, "c-a", "user", "heron plan for the lake");
  record_old(*m, "c-a", "assistant", "noted the heron plan");
  record_old(*m, "c-a", "user", "and the boat");
  ASSERT_TRUE(m->run_maintenance(ctx_));
  ASSERT_EQ(m->store().get_episodes(ctx_, -1).value().size(), 1u);
  const int before = model->calls();

  std::future<Result<consolidation::ConsolidationResult>> run;
  const ReleasedAtEnd release{*model};  // gone before `run`: a failed wait leaves no run held
  model->hold();
  run = std::async(std::launch::async, [&] { return m->run_consolidation(ctx_); });
  ASSERT_TRUE(model->wait_for_calls(before + 1));
  ASSERT_TRUE(has(model->transcripts().back(), "Extract knowledge triples")) << model->transcripts().back();
  ASSERT_TRUE(clear_chat(*m, "c-a"));
  // The model stays held: the run ends because the clear ended its call.
  ASSERT_EQ(run.wait_for(zuvo::testing::kWait), std::future_status::ready);
  ASSERT_TRUE(run.get());
  model->release();
  EXPECT_EQ(triples(*m), 0);
  EXPECT_EQ(recalled(*m, "heron"), "");
  auto again = m->run_consolidation(ctx_);
  ASSERT_TRUE(again);
  EXPECT_EQ(triples(*m), 0);
}

// A merge asks the model, then stores: a delete of one member's message during the model call
// ends it and no merged episode is stored; the other member stays as it was.
TEST_P(MemoryManagerOnBothStores, AMergeUnderWayAtADeleteStoresNothing) {
  auto model = std::make_shared<EchoModel>();
  auto m = open_manager(false, model);
  const std::string heron = two_weak_episodes(*m);
  ASSERT_FALSE(HasFailure());
  const int before = model->calls();

  std::future<Result<consolidation::ConsolidationResult>> run;
  const ReleasedAtEnd release{*model};  // gone before `run`: a failed wait leaves no run held
  model->hold();
  run = std::async(std::launch::async, [&] { return m->run_consolidation(ctx_); });
  ASSERT_TRUE(model->wait_for_calls(before + 1));
  ASSERT_TRUE(has(model->transcripts().back(), "Consolidate these 2 memory fragments")) << model->transcripts().back();
  ASSERT_TRUE(forget_message(*m, heron));
  ASSERT_EQ(run.wait_for(zuvo::testing::kWait), std::future_status::ready);
  auto result = run.get();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->episodes_merged, 0);
  model->release();
  const std::string episodes = episode_texts(*m);
  EXPECT_FALSE(has(episodes, "heron")) << episodes;
  EXPECT_TRUE(has(episodes, "kestrel visits")) << episodes;
  EXPECT_EQ(m->store().get_episodes(ctx_, -1).value().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(BothStores, MemoryManagerOnBothStores,
                         ::testing::Values(StoreKind::kSQLite, StoreKind::kPostgres),
                         [](const ::testing::TestParamInfo<StoreKind>& info) {
                           return info.param == StoreKind::kSQLite ? std::string("SQLite") : std::string("Postgres");
                         });

}  // namespace
}  // namespace zuvo::memory
