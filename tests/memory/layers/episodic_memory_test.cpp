/*
 * Tests how old chat messages are turned into episodes: grouped by chat or session, summarised by
 * a scripted model, stored in SQLite and then removed. Each test saves messages dated against a
 * fake clock, builds an EpisodicMemory with either a plain summarizer or a distiller, and runs
 * compress on chosen messages or compress_old_messages on the whole store. Results are read back
 * from the store and the captured log. Further tests cover overlapping runs, failing models,
 * callbacks on important episodes, the copy in vector memory and retrieval.
 */
#include "support/fake_clock.h"
#include "memory/layers/episodic_memory.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/ids.h"
#include "base/text.h"
#include "memory/compression/distiller.h"
#include "memory/compression/llm_summarizer.h"
#include "memory/store/sqlite_store.h"
#include "support/log_capture.h"
#include "support/scripted_provider.h"
#include "support/temp_dir.h"
#include "support/test_env.h"
#include "support/waits.h"

namespace zuvo::memory::layers {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using zuvo::testing::LogCapture;
using zuvo::testing::ScriptedProvider;
using Answers = std::vector<Result<llm::CompletionResponse>>;

// The age from which messages may be compressed. The save helper dates messages 48 hours back by
// default, well past this limit.
constexpr Duration kAge = hours(24);

// A provider whose first call waits until the test lets it go.
class GatedProvider final : public llm::Provider {
 public:
  // fetch_add returns the count before the call, so exactly one caller sees 0 and blocks, even
  // with several threads. That also keeps set_value to a single call; a second one would throw.
  // Later calls answer at once.
  Result<llm::CompletionResponse> complete(const Context&, const llm::CompletionRequest&) override {
    if (calls_.fetch_add(1) == 0) {
      entered_.set_value();
      release_.wait();
    }
    return llm::CompletionResponse{.content = "SUMMARY: gated\nTOPICS: g"};
  }
  Status health_check(const Context&) override { return {}; }
  std::vector<std::string> models() override { return {}; }
  std::string name() override { return "gated"; }

  // Fulfilled once the first call is inside the provider, which tells the test that a run is truly
  // in progress.
  std::promise<void> entered_;
  std::promise<void> release_promise_;
  // Initialised from release_promise_, so it has to be declared after it. The test sets that
  // promise to let the held call go on.
  std::shared_future<void> release_ = release_promise_.get_future().share();
  std::atomic<int> calls_{0};
};

class EpisodicMemoryTest : public zuvo::testing::TempDirTest {
 protected:
  void SetUp() override { open_store("memory.db"); }

  // Replaces the store, destroying the former one, so a memory built on that must be gone already.
  // A failed ASSERT leaves only this helper, not the test that called it.
  void open_store(const std::string& name) {
    auto s = SQLiteStore::open(dir_ / name, logs_.logger(), clock_);
    ASSERT_TRUE(s) << s.error().text();
    store_ = std::move(*s);
  }

  // A message saved `hours_old` hours ago (plus `n` seconds, to keep the order).
  StoredMessage save(std::string chat, int n, int hours_old = 48, std::string session = "run-1",
                     std::string content = "") {
    // Even numbers become user messages, odd ones assistant messages. The default text is built
    // from chat before chat is moved into the message, so these assignments cannot be reordered
    // freely. With n = 2 and the default age, the message is 47 hours, 59 minutes and 58 seconds
    // old.
    StoredMessage m;
    m.id = new_uuid();
    m.session_id = std::move(session);
    m.role = n % 2 == 0 ? "user" : "assistant";
    m.content = content.empty() ? "message " + std::to_string(n) + " of " + chat : std::move(content);
    m.source = "webui";
    m.chat_id = std::move(chat);
    m.created_at = clock_.now() - hours(hours_old) + seconds(n);
    EXPECT_TRUE(store_->save_message(ctx_, m));
    return m;
  }

  // A memory without distillation: its episodes get a summary and topics from the model's text
  // reply, a fixed importance of 0.5 and no facts.
  std::unique_ptr<EpisodicMemory> simple(std::shared_ptr<llm::Provider> provider) {
    provider_ = provider;
    auto summarizer =
        std::make_shared<compression::LLMSummarizer>(compression::fixed_provider(provider), logs_.logger());
    return std::make_unique<EpisodicMemory>(*store_, summarizer, nullptr, logs_.logger(), clock_);
  }
  // A memory that asks the model for a JSON record. The answers are used in order, one per model
  // call, so a failure followed by a reply can be scripted.
  std::unique_ptr<EpisodicMemory> distilled(Answers answers) {
    provider_ = std::make_shared<ScriptedProvider>(std::move(answers));
    auto distiller = std::make_shared<compression::Distiller>(compression::fixed_provider(provider_), logs_.logger());
    return std::make_unique<EpisodicMemory>(*store_, distiller, nullptr, logs_.logger(), clock_);
  }

  int64_t messages() { return store_->stats(ctx_)->message_count.value(); }
  // Reads at most 100 episodes, far more than a test here creates.
  std::vector<Episode> episodes() { return *store_->get_episodes(ctx_, 100); }

  LogCapture logs_;
  FakeClock clock_;
  Context ctx_ = Context::background();
  std::unique_ptr<SQLiteStore> store_;
  std::shared_ptr<llm::Provider> provider_;
};

TEST_F(EpisodicMemoryTest, GroupsOldMessagesByChatOrSessionAndCompressesGroupsOfTwoOrMore) {
  struct Message {
    std::string chat;
    std::string session;
    int hours_old;
  };
  // The cases separate two limits: a run needs three old messages in all, and a group needs two.
  // Two old messages of one chat therefore stay, as do three spread over three chats. In the
  // session case the four old ones pass the first limit, but only the run-1 pair without a chat id
  // forms a group: the c1 message shares the session yet belongs to its chat, so two are left.
  struct Case {
    const char* name;
    std::vector<Message> saved;
    std::vector<int64_t> episode_sizes;  // sorted
    int64_t left;
  } cases[] = {
      {"two old messages: nothing", {{"c1", "s", 48}, {"c1", "s", 48}}, {}, 2},
      {"three of one chat: one episode", {{"c1", "s", 48}, {"c1", "s", 48}, {"c1", "s", 48}}, {3}, 0},
      {"three chats: nothing", {{"c1", "s", 48}, {"c2", "s", 48}, {"c3", "s", 48}}, {}, 3},
      {"without chat id by session",
       {{"", "run-1", 48}, {"", "run-1", 48}, {"", "run-2", 48}, {"c1", "run-1", 48}},
       {2},
       2},
      {"young messages stay out", {{"c1", "s", 48}, {"c1", "s", 48}, {"c1", "s", 1}, {"c1", "s", 1}}, {}, 4},
      {"two groups", {{"a", "s", 48}, {"b", "s", 48}, {"a", "s", 48}, {"b", "s", 48}, {"b", "s", 48}}, {2, 3}, 0},
  };
  int case_number = 0;
  for (const auto& c : cases) {
    // Each case gets its own database file, so messages left over from one case do not count in
    // the next.
    open_store("case-" + std::to_string(case_number++) + ".db");
    // In the case with two groups, both episodes are summarised from this one scripted answer.
    auto memory = simple(std::make_shared<ScriptedProvider>(ScriptedProvider::texts({"SUMMARY: s\nTOPICS: t1, t2"})));
    int n = 0;
    for (const auto& m : c.saved) save(m.chat, n++, m.hours_old, m.session);
    ASSERT_TRUE(memory->compress_old_messages(ctx_, kAge)) << c.name;
    std::vector<int64_t> sizes;
    for (const auto& e : episodes()) {
      sizes.push_back(e.msg_count);
      EXPECT_EQ(e.key_topics, "t1, t2");
      EXPECT_DOUBLE_EQ(e.importance, 0.5);
      EXPECT_EQ(e.facts, "");
    }
    // The order in which groups become episodes is not part of the check, so the sizes are sorted
    // before comparing.
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, c.episode_sizes) << c.name;
    EXPECT_EQ(messages(), c.left) << c.name;
  }
}

TEST_F(EpisodicMemoryTest, AnEpisodeRecordsItsGroup) {
  auto memory = simple(std::make_shared<ScriptedProvider>(ScriptedProvider::texts({"SUMMARY: trip plans"})));
  auto a = save("c1", 1, 48, "run-7");
  save("c1", 2);
  auto c = save("c1", 3);
  // The middle message is left out on purpose: the count is 2, not 3, though the time span covers
  // it. The two also differ in session, run-7 and run-1, which shows that the episode takes the
  // session of its first message.
  auto episode = memory->compress(ctx_, {a, c});
  ASSERT_TRUE(episode && episode->has_value());
  const Episode& e = **episode;
  EXPECT_EQ(e.session_id, "run-7");
  EXPECT_EQ(e.summary, "trip plans");
  EXPECT_EQ(e.msg_count, 2);
  EXPECT_EQ(e.start_time, a.created_at);
  EXPECT_EQ(e.end_time, c.created_at);
  EXPECT_EQ(e.created_at, clock_.now());
  EXPECT_EQ(e.id.size(), 36U);
  EXPECT_TRUE(logs_.has({"compressed episode", "messages=2"}));

  // An empty group is an error, not a success without an episode.
  auto none = memory->compress(ctx_, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no messages to compress");
}

TEST_F(EpisodicMemoryTest, LoneMessagesOfManyChatsDoNotStallCompression) {
  auto memory = simple(std::make_shared<ScriptedProvider>(ScriptedProvider::texts({"SUMMARY: s"})));
  int n = 0;
  // The lone messages are saved with the lowest numbers and so are the oldest. A run that looked
  // only at a small batch of the oldest would find nothing but groups of one and never reach the
  // busy chat.
  for (int i = 0; i < 50; ++i) save("lone-" + std::to_string(i), n++);
  for (int i = 0; i < 3; ++i) save("busy", n++);
  ASSERT_TRUE(memory->compress_old_messages(ctx_, kAge));
  auto made = episodes();
  ASSERT_EQ(made.size(), 1U);
  EXPECT_EQ(made[0].msg_count, 3);
  EXPECT_EQ(messages(), 50);
  // Only lone messages left: a run does nothing and reports nothing.
  ASSERT_TRUE(memory->compress_old_messages(ctx_, kAge));
  EXPECT_EQ(episodes().size(), 1U);
  EXPECT_EQ(messages(), 50);
}

TEST_F(EpisodicMemoryTest, AnOverlappingRunIsSkipped) {
  auto gated = std::make_shared<GatedProvider>();
  auto memory = simple(gated);
  for (int i = 0; i < 3; ++i) save("c1", i);
  // The first run needs its own thread, because it stays blocked in the provider until the test
  // releases it.
  std::thread first([&] { EXPECT_TRUE(memory->compress_old_messages(ctx_, kAge)); });
  // Without this wait the second run could start first and become the one that blocks.
  ASSERT_EQ(gated->entered_.get_future().wait_for(zuvo::testing::kWait), std::future_status::ready);

  // A skipped run counts as success; only the log tells it apart. The call count staying at 1
  // shows that it never got to the model.
  ASSERT_TRUE(memory->compress_old_messages(ctx_, kAge));
  EXPECT_TRUE(logs_.has("compression already running, run skipped"));
  EXPECT_EQ(gated->calls_.load(), 1);

  // Must come before the join, which would otherwise wait for a run that cannot end.
  gated->release_promise_.set_value();
  first.join();
  EXPECT_EQ(episodes().size(), 1U);
  EXPECT_EQ(messages(), 0);
  // The next run starts normally.
  for (int i = 0; i < 3; ++i) save("c2", i);
  // Shows that the running mark is cleared when a run ends. The provider no longer blocks, since
  // this is not its first call.
  ASSERT_TRUE(memory->compress_old_messages(ctx_, kAge));
  EXPECT_EQ(episodes().size(), 2U);
}

TEST_F(EpisodicMemoryTest, AFailedGroupKeepsItsMessages) {
  auto memory = simple(std::make_shared<ScriptedProvider>(Answers{}));  // every call fails
  for (int i = 0; i < 3; ++i) save("c1", i);
  // The run succeeds although its only group failed: a model error is logged per group, and
  // messages are deleted only once they have been dealt with.
  ASSERT_TRUE(memory->compress_old_messages(ctx_, kAge));
  EXPECT_EQ(messages(), 3);
  EXPECT_TRUE(episodes().empty());
  EXPECT_TRUE(logs_.has({"failed to compress group, messages preserved", "key=c1", "summarize: "}));
}

TEST_F(EpisodicMemoryTest, DistilledEpisodesCarryTheRecord) {
  auto memory = distilled(ScriptedProvider::texts({R"({"summary":"Owner set the API port","facts":["port 8443"],
      "decisions":["use SQLite"],"directives":["keep port 8443"],"key_topics":["api","port"],
      "entities":["api.example.com"],"emotion":"calm","importance":0.6,"category":"directive"})"}));
  for (int i = 0; i < 3; ++i) save("c1", i);
  ASSERT_TRUE(memory->compress_old_messages(ctx_, kAge));
  auto made = episodes();
  ASSERT_EQ(made.size(), 1U);
  const Episode& e = made[0];
  EXPECT_EQ(e.summary, "Owner set the API port");
  EXPECT_EQ(e.key_topics, "api, port");
  EXPECT_EQ(e.emotion, "calm");
  // The reply says 0.6, but an owner's directive lifts the importance to 0.9.
  EXPECT_DOUBLE_EQ(e.importance, 0.9);
  // The directive is added to the facts with a tag in front, which is why the log below counts two
  // facts for a reply that lists one.
  EXPECT_EQ(e.facts, R"(["port 8443","[主人指令] keep port 8443"])");
  EXPECT_EQ(e.decisions, R"(["use SQLite"])");
  EXPECT_EQ(e.entities, R"(["api.example.com"])");
  EXPECT_EQ(e.category, "directive");
  EXPECT_EQ(e.msg_count, 3);
  EXPECT_EQ(messages(), 0);
  EXPECT_TRUE(logs_.has({"distilled episode", "messages=3", "facts=2", "entities=1", "category=directive"}));
  EXPECT_TRUE(logs_.has({"episode created from messages", "group=c1", "messages=3"}));
}

TEST_F(EpisodicMemoryTest, EmptyDistilledListsAreStoredAsEmptyJsonLists) {
  // The reply holds nothing but a summary, so the values below are the defaults for absent keys.
  // Distilled lists become "[]", while an episode made without distillation keeps empty strings.
  auto memory = distilled(ScriptedProvider::texts({R"({"summary":"chat"})"}));
  auto a = save("c1", 1);
  auto b = save("c1", 2);
  auto e = memory->compress(ctx_, {a, b});
  ASSERT_TRUE(e && e->has_value());
  EXPECT_EQ((*e)->facts, "[]");
  EXPECT_EQ((*e)->decisions, "[]");
  EXPECT_EQ((*e)->entities, "[]");
  EXPECT_EQ((*e)->category, "unknown");
  EXPECT_EQ((*e)->emotion, "neutral");
}

TEST_F(EpisodicMemoryTest, NoiseIsDeletedWithoutAnEpisode) {
  auto memory = distilled(ScriptedProvider::texts({R"({"summary":"hello and thanks","is_noise":true})"}));
  for (int i = 0; i < 3; ++i) save("c1", i);
  ASSERT_TRUE(memory->compress_old_messages(ctx_, kAge));
  // Noise is the one outcome here where messages go without an episode taking their place, so both
  // sides are checked along with the log.
  EXPECT_TRUE(episodes().empty());
  EXPECT_EQ(messages(), 0);
  EXPECT_TRUE(logs_.has({"messages identified as noise, skipping episode creation", "messages=3"}));
  EXPECT_TRUE(logs_.has({"noise messages deleted", "group=c1", "count=3"}));
}

TEST_F(EpisodicMemoryTest, AFailedDistillationFallsBackToASecondDistillationsSummary) {
  // The first answer fails the distillation, the second serves the fallback. Of that second record
  // only the summary and topics are used: its facts, its category and the importance of 0.95 are
  // dropped, and the episode looks like one from the plain summarizer, with 0.5 and empty strings.
  Answers answers = {std::unexpected(Error("timeout")),
                     llm::CompletionResponse{.content = R"({"summary":"second try","key_topics":["a","b"],
                         "facts":["dropped"],"importance":0.95,"category":"directive"})"}};
  auto memory = distilled(std::move(answers));
  auto a = save("c1", 1);
  auto b = save("c1", 2);
  auto e = memory->compress(ctx_, {a, b});
  ASSERT_TRUE(e && e->has_value()) << (e ? "" : e.error().text());
  EXPECT_EQ((*e)->summary, "second try");
  EXPECT_EQ((*e)->key_topics, "a, b");
  EXPECT_DOUBLE_EQ((*e)->importance, 0.5);
  EXPECT_EQ((*e)->facts, "");
  EXPECT_EQ((*e)->decisions, "");
  EXPECT_EQ((*e)->entities, "");
  EXPECT_EQ((*e)->category, "");
  EXPECT_TRUE(logs_.has({"distillation failed, falling back to simple compression", "timeout"}));
}

TEST_F(EpisodicMemoryTest, ImportantDistilledEpisodesStartTheCallback) {
  // The limit for the callback is 0.8, and 0.79 just misses it. The third reply gives no
  // importance, but its directive raises it past the limit. The last has no distiller and so stays
  // at 0.5.
  struct Case {
    const char* reply;
    bool distiller;
    bool called;
  } cases[] = {
      {R"({"summary":"s","importance":0.8})", true, true},
      {R"({"summary":"s","importance":0.79})", true, false},
      {R"({"summary":"s","directives":["d"]})", true, true},
      {"SUMMARY: s", false, false},
  };
  for (const auto& c : cases) {
    // These three are declared outside the inner block because callback tasks use them by
    // reference and may run until the memory is destroyed at its end.
    std::mutex mu;
    std::vector<Episode> seen;
    std::promise<void> called;
    {
      auto memory = c.distiller
                        ? distilled(ScriptedProvider::texts({c.reply}))
                        : simple(std::make_shared<ScriptedProvider>(ScriptedProvider::texts({c.reply})));
      // Has to be set before compress, which starts the callback. The promise can be fulfilled
      // once only, which suits one compress per case.
      memory->set_on_episode_created([&](const Context&, const Episode& e) {
        std::lock_guard lock(mu);
        seen.push_back(e);
        called.set_value();
      });
      auto a = save("c1", 1);
      auto b = save("c1", 2);
      auto e = memory->compress(ctx_, {a, b});
      ASSERT_TRUE(e && e->has_value());
      if (c.called) {
        // The callback runs in a task of its own, so its effect must be waited for and not
        // expected as soon as compress returns.
        ASSERT_EQ(called.get_future().wait_for(zuvo::testing::kWait), std::future_status::ready) << c.reply;
        std::lock_guard lock(mu);
        EXPECT_EQ(seen.front().id, (*e)->id);
      }
    }  // destroying the memory waits for its callback tasks
    // All tasks have ended by now, so an empty list proves that no callback ran, without any
    // waiting time in the cases that expect none.
    std::lock_guard lock(mu);
    EXPECT_EQ(seen.size(), c.called ? 1U : 0U) << c.reply;
  }
}

TEST_F(EpisodicMemoryTest, ClosingTheCallbacksEndsAndJoinsARunningOne) {
  auto memory = distilled(ScriptedProvider::texts({R"({"summary":"s","importance":0.9})"}));
  std::promise<void> started;
  std::atomic<bool> ended_by_close{false};
  memory->set_on_episode_created([&](const Context& ctx, const Episode&) {
    started.set_value();
    // As a slow extraction would: it runs until its context ends.
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate is always false, so notifications and spurious wakeups cannot end the wait;
    // only a stop request on the context does. Reaching the line after it therefore means that
    // closing ended the callback.
    cv.wait(lock, ctx.stop_token(), [] { return false; });
    ended_by_close = true;
  });
  auto e = memory->compress(ctx_, {save("c1", 1), save("c1", 2)});
  ASSERT_TRUE(e && e->has_value());
  // Makes sure that the close below meets a running callback and not one that has yet to start.
  ASSERT_EQ(started.get_future().wait_for(testing::kWait), std::future_status::ready);
  EXPECT_TRUE(memory->close_callbacks(testing::kWait));
  EXPECT_TRUE(ended_by_close);  // finished before close_callbacks returned: the store may close now
}

TEST_F(EpisodicMemoryTest, EpisodesGoToVectorMemoryAndItsFailuresOnlyWarn) {
  // Captured by reference in the embedding function, so each case can switch the service on or off
  // for the same vector store.
  bool embedding_works = true;
  EmbeddingFunc embed = [&](const Context&, std::string_view) -> Result<std::vector<float>> {
    if (!embedding_works) return fail("embedding service down");
    return std::vector<float>{1, 0, 0};
  };
  auto vector = VectorStore::open(dir_ / "vectors", embed, zuvo::testing::test_env(clock_, logs_.logger()));
  ASSERT_TRUE(vector);
  struct Case {
    bool distiller;
    bool embedding_works;
  } cases[] = {{true, true}, {false, true}, {true, false}, {false, false}};
  // The vector store is shared by the cases, so the count adds up: 1, 2, 2, 2.
  int expected_documents = 0;
  for (const auto& c : cases) {
    // Removes warnings of earlier cases, which would otherwise satisfy the check at the end of
    // this one.
    logs_.clear();
    embedding_works = c.embedding_works;
    auto memory = c.distiller ? distilled(ScriptedProvider::texts({R"({"summary":"s","facts":["f"]})"}))
                              : simple(std::make_shared<ScriptedProvider>(ScriptedProvider::texts({"SUMMARY: s"})));
    memory->set_vector_store(*vector);
    auto a = save("c1", 1);
    auto b = save("c1", 2);
    auto e = memory->compress(ctx_, {a, b});
    // Compression succeeds with or without embedding: the episode in the main store does not
    // depend on the vector copy.
    ASSERT_TRUE(e && e->has_value()) << (e ? "" : e.error().text());
    if (c.embedding_works) ++expected_documents;
    EXPECT_EQ((*vector)->stats().episodes, expected_documents);
    EXPECT_EQ(logs_.has("failed to sync episode to vector store"), !c.embedding_works);
  }
}

TEST_F(EpisodicMemoryTest, RetrieveDefaultsToFiveEpisodes) {
  // Eight matching episodes, more than the default of five, with importance rising from 0.0 to 0.7
  // and one shared creation time.
  for (int i = 0; i < 8; ++i) {
    Episode e;
    e.id = new_uuid();
    e.summary = "weekly report " + std::to_string(i);
    e.importance = 0.1 * i;
    e.created_at = clock_.now();
    ASSERT_TRUE(store_->save_episode(ctx_, e));
  }
  auto memory = simple(std::make_shared<ScriptedProvider>(Answers{}));
  // Zero and negative limits both mean the default, not an empty or unlimited result.
  for (int n : {0, -1}) {
    auto found = memory->retrieve(ctx_, "weekly", n);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size(), 5U);
  }
  auto two = memory->retrieve(ctx_, "report", 2);
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2U);
  // Since all were created at the same time, the most important one, number 7 with 0.7, is
  // expected first.
  EXPECT_EQ((*two)[0].summary, "weekly report 7");
}

}  // namespace
}  // namespace zuvo::memory::layers
