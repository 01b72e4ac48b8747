// Messages recorded in the real SQLite store and the vector store (against the fake embedding
// service) are compressed into episodes by the distiller and found again by hybrid search, through
// a word and through meaning.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_clock.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/text.h"
#include "memory/compression/distiller.h"
#include "memory/layers/episodic_memory.h"
#include "memory/retrieval/hybrid_retriever.h"
#include "memory/store/sqlite_store.h"
#include "memory/vectorstore/vector_store.h"
#include "support/fake_embedding_server.h"
#include "support/log_capture.h"
#include "support/scripted_provider.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace zuvo::memory {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using zuvo::testing::FakeEmbeddingServer;
using zuvo::testing::LogCapture;
using zuvo::testing::ScriptedProvider;

// One scripted conversation and the summary the model will give for it. The loader stores its
// lines as messages, and the test builds the distiller's answer from the same entry.
struct Topic {
  std::string chat;
  std::vector<std::string> said;
  std::string summary;
};

// The order here is the order of recording, and so of the scripted answers: moving an entry moves
// both together. Adding or removing one changes the episode counts of 10 that the test expects.
const std::vector<Topic>& topics() {
  static const std::vector<Topic> all = {
      {"c-kayak", {"I want kayak lessons at the lake", "Saturday morning works", "Booked"}, "Owner booked kayak lessons at the lake on Saturday"},
      {"c-printer", {"The printer driver crashed again", "Reinstall it", "Fixed"}, "Printer driver reinstalled after a crash"},
      {"c-tax", {"Tax forms are due in April", "Remind me", "Reminder set"}, "Tax forms due in April with a reminder"},
      {"c-garden", {"Tomatoes need watering daily", "Use the hose", "Ok"}, "Garden tomatoes watered daily with the hose"},
      {"c-router", {"Router firmware is outdated", "Upgrade tonight", "Done"}, "Router firmware upgraded overnight"},
      {"c-recipe", {"Find a lentil soup recipe", "With cumin", "Here it is"}, "Lentil soup recipe with cumin"},
      {"c-car", {"Car tyres need rotation", "Book the garage", "Booked"}, "Car tyre rotation booked at the garage"},
      {"c-books", {"Recommend science fiction novels", "Something classic", "Listed"}, "Classic science fiction novels recommended"},
      {"c-piano", {"Practise piano scales", "Thirty minutes", "Planned"}, "Piano scales practice of thirty minutes"},
      {"c-backup", {"Backup the photo archive", "To the external disk", "Copied"}, "Photo archive backed up to the external disk"},
  };
  return all;
}

class MemoryLayersIntegrationTest : public zuvo::testing::TempDirTest {
 protected:
  // An ASSERT that fails here keeps the test body from running, so the tests may use store_ and
  // vector_ without a null check.
  void SetUp() override {
    // Set before anything is embedded, so messages, episodes and queries all get vectors of one
    // length.
    service_.set_dimension(512);
    auto store = SQLiteStore::open(dir_ / "memory.db", logs_.logger(), clock_);
    ASSERT_TRUE(store) << store.error().text();
    store_ = std::move(*store);
    auto vector = VectorStore::open(dir_ / "vectors",
                                    ollama_embedding_func("nomic-embed-text", service_.ollama_url() + "/api"),
                                    zuvo::testing::test_env(clock_, logs_.logger()));
    ASSERT_TRUE(vector) << vector.error().text();
    vector_ = *vector;
  }

  // Records every message of every topic two days ago, in the database and in vector memory.
  void record_messages() {
    // Runs on across the topics, so each message has its own second: kayak takes 0 to 2, printer 3
    // to 5, and the last of the 30 takes 29. This fixes which chat is oldest.
    int n = 0;
    for (const auto& topic : topics()) {
      for (std::size_t i = 0; i < topic.said.size(); ++i) {
        StoredMessage m;
        m.id = new_uuid();
        m.session_id = "run-1";
        m.role = i % 2 == 0 ? "user" : "assistant";
        m.content = topic.said[i];
        m.source = "webui";
        m.chat_id = topic.chat;
        // The newest message is still 47 h 59 min 31 s old, well past the 24-hour limit the
        // compression is given.
        m.created_at = clock_.now() - hours(48) + seconds(n++);
        ASSERT_TRUE(store_->save_message(ctx_, m));
        // The vector copy carries the same id, text, chat and role as the database row.
        ASSERT_TRUE(vector_->add_message(ctx_, m.id, m.content, m.chat_id, m.role));
      }
    }
  }

  // Members are destroyed in reverse order, so both stores go before the clock, log and embedding
  // service they were opened with.
  FakeEmbeddingServer service_;
  LogCapture logs_;
  FakeClock clock_;
  Context ctx_ = Context::background();
  std::unique_ptr<SQLiteStore> store_;
  std::shared_ptr<VectorStore> vector_;
};

TEST_F(MemoryLayersIntegrationTest, MessagesBecomeEpisodesFoundByWordAndByMeaning) {
  record_messages();
  // Built once and used before and after the compression, so it must see what changes in the
  // stores under it.
  retrieval::HybridRetriever retriever(*store_, vector_, retrieval::RecencyScorer(clock_), logs_.logger());

  // Before compression a message is found by a word on both sides.
  auto messages = retriever.search(ctx_, "printer", 3);
  ASSERT_TRUE(messages) << messages.error().text();
  ASSERT_FALSE(messages->empty());
  EXPECT_EQ(messages->front().content, "The printer driver crashed again");
  EXPECT_EQ(messages->front().source, "hybrid");
  EXPECT_EQ(messages->front().metadata.at("chat_id"), "c-printer");

  // The distiller answers once per chat, in the order the chats' oldest messages come.
  std::vector<std::string> answers;
  for (const auto& topic : topics()) {
    // Cutting the "c-" prefix leaves the topic word: "c-kayak" gives "kayak", the value expected
    // later in the episode's metadata.
    Json reply = {{"summary", topic.summary}, {"facts", Json::array({topic.said.front()})},
                  {"key_topics", Json::array({topic.chat.substr(2)})}, {"importance", 0.6},
                  {"category", "factual"}};
    // The answer comes inside a Markdown fence, so the distiller has to take the JSON out before
    // it can read it.
    answers.push_back("```json\n" + json_dump(reply) + "\n```");
  }
  auto provider = std::make_shared<ScriptedProvider>(ScriptedProvider::texts(answers));
  auto distiller = std::make_shared<compression::Distiller>(compression::fixed_provider(provider), logs_.logger());
  layers::EpisodicMemory episodic(*store_, distiller, vector_, logs_.logger(), clock_);
  ASSERT_TRUE(episodic.compress_old_messages(ctx_, hours(24)));

  auto stats = store_->stats(ctx_);
  ASSERT_TRUE(stats);
  // Compression moves messages rather than copying them: 30 messages leave the database and 10
  // episodes, one per chat, take their place.
  EXPECT_EQ(stats->message_count, 0);
  EXPECT_EQ(stats->episode_count, 10);
  EXPECT_EQ(vector_->stats().episodes, 10);
  EXPECT_FALSE(logs_.has("failed to sync episode to vector store"));

  // Through a word: both sides find the kayak episode.
  auto by_word = retriever.search_episodes(ctx_, "kayak", 3);
  ASSERT_TRUE(by_word && !by_word->empty());
  // A hit found on both sides shows the summary alone, unlike the vector-only hit below, whose
  // text also holds the facts.
  EXPECT_EQ(by_word->front().content, "Owner booked kayak lessons at the lake on Saturday");
  EXPECT_EQ(by_word->front().source, "hybrid");
  EXPECT_EQ(by_word->front().metadata.at("key_topics"), "kayak");

  // Through meaning: no episode holds both words, so full text finds nothing; the vector side
  // still ranks the kayak episode first.
  auto by_meaning = retriever.search_episodes(ctx_, "kayak mountains", 3);
  ASSERT_TRUE(by_meaning && !by_meaning->empty());
  EXPECT_EQ(by_meaning->front().source, "vector");
  // The episode's vector document is the summary, a blank line, then a label meaning "key facts"
  // and the fact from the scripted answer.
  EXPECT_EQ(by_meaning->front().content,
            "Owner booked kayak lessons at the lake on Saturday\n\n关键事实: I want kayak lessons at the lake");
  EXPECT_EQ(by_meaning->front().metadata.at("category"), "factual");
  EXPECT_FALSE(logs_.has("episode vector search failed"));
}

}  // namespace
}  // namespace zuvo::memory
