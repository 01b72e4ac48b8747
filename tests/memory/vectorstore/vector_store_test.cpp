/*
 * Checks how messages and episodes are stored, searched and deleted by meaning, with embeddings
 * coming from a fake HTTP service and files going to a temporary folder. An added text travels
 * through an embedding request into one of two separate collections, and a search embeds its query
 * the same way before ranking what is stored. The tests share one fixture holding the service, the
 * captured log, the clock and the context, so a test can change the service's answers between two
 * calls on the same store. Opening the same folder twice stands for a restart.
 */
#include "support/fake_clock.h"
#include "memory/vectorstore/vector_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "support/fake_embedding_server.h"
#include "support/log_capture.h"
#include "support/secret_pieces.h"
#include "support/temp_dir.h"
#include "support/test_env.h"
#include "support/time_zone.h"

namespace zuvo::memory {
namespace {

namespace fs = std::filesystem;
using zuvo::testing::FakeEmbeddingServer;
using zuvo::testing::LogCapture;

std::vector<std::string> result_ids(const std::vector<VectorResult>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) out.push_back(r.id);
  return out;
}

class VectorStoreTest : public zuvo::testing::TempDirTest {
 protected:
  fs::path vectors() const { return dir_ / "data" / "vectors"; }

  // Every call builds a new store over the same folder, which is what lets a test reopen its data.
  // A failed open is recorded without stopping the test and gives a null pointer, so a caller that
  // wants to stop there has to assert on the result.
  std::shared_ptr<VectorStore> open() {
    auto store = VectorStore::open(vectors(), ollama_embedding_func("nomic-embed-text", service_.ollama_url() + "/api"),
                                   zuvo::testing::test_env(clock_, logs_.logger()));
    EXPECT_TRUE(store) << (store ? "" : store.error().text());
    return store ? *store : nullptr;
  }
  // The assertion stops just this helper, not the calling test: after a failed add the test runs
  // on with the failure already recorded.
  void add_message(VectorStore& store, const std::string& id, const std::string& text, const std::string& chat = "c1",
                   const std::string& role = "user") {
    auto st = store.add_message(ctx_, id, text, chat, role);
    ASSERT_TRUE(st) << st.error().text();
  }
  // The last embedding request's text ("prompt").
  std::string last_embedded_text() {
    // Reads the request as the service received it, so it shows the text after any cutting or
    // replacing. No request, a body that is not JSON, or a missing field all give an empty string.
    auto requests = service_.server().requests();
    if (requests.empty()) return "";
    auto body = json_parse(requests.back().body);
    return body ? (*body).value("prompt", "") : "";
  }

  FakeEmbeddingServer service_;
  LogCapture logs_;
  FakeClock clock_;  // 2026-01-15T10:00:00Z
  Context ctx_ = Context::background();
};

TEST_F(VectorStoreTest, WithoutAnEmbeddingFunctionTheStoreIsDisabledAndQuiet) {
  // An empty function still opens a store. The calls below must then succeed with nothing stored
  // or found, so callers need no special case for a missing provider.
  auto store = VectorStore::open(vectors(), EmbeddingFunc{}, zuvo::testing::test_env(clock_, logs_.logger()));
  ASSERT_TRUE(store);
  VectorStore& s = **store;
  EXPECT_FALSE(s.enabled());
  EXPECT_TRUE(logs_.has({"level=INFO", "vector store disabled (no embedding provider)"}));
  EXPECT_TRUE(s.add_message(ctx_, "m1", "hello", "c1", "user"));
  EXPECT_TRUE(s.add_episode(ctx_, "e1", "summary", {"a"}, "general"));
  auto m = s.search_messages(ctx_, "hello", 5, "");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->empty());
  auto e = s.search_episodes(ctx_, "summary", 5);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->empty());
  EXPECT_TRUE(s.delete_ids({"m1"}));
  EXPECT_EQ(s.stats().messages, 0);
  EXPECT_EQ(s.stats().episodes, 0);
  // Checked last, so it covers the adds, searches and delete above as well as the opening: none of
  // them may create the folder.
  EXPECT_FALSE(fs::exists(vectors()));
}

TEST_F(VectorStoreTest, OpensBothCollectionsAndLogsTheFolder) {
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->enabled());
  EXPECT_TRUE(logs_.has({"level=INFO", "vector store initialized", "dir=" + vectors().string()}));
  // Both collection folders exist before any document is added. Their names are fixed here, so a
  // change in how they are named fails this test.
  EXPECT_TRUE(fs::is_directory(vectors() / "f5cccfb7"));
  EXPECT_TRUE(fs::is_directory(vectors() / "a8ace1a7"));
  // Opening must not contact the embedding service; the first request belongs to the first add or
  // search.
  EXPECT_EQ(service_.embed_count(), 0u);
}

TEST_F(VectorStoreTest, OpenFailureIsWrapped) {
  ASSERT_TRUE(make_dirs(dir_ / "data"));
  // A regular file in the folder's place makes it impossible to create the folder, which forces
  // the open to fail.
  ASSERT_TRUE(write_file(vectors(), "a file, not a folder"));
  auto store = VectorStore::open(vectors(), ollama_embedding_func("m", service_.ollama_url() + "/api"),
                                 zuvo::testing::test_env(clock_, logs_.logger()));
  ASSERT_FALSE(store);
  EXPECT_TRUE(store.error().text().starts_with("create persistent vector db: ")) << store.error().text();
}

TEST_F(VectorStoreTest, EmptyTextsStoreNothingAndAreNoError) {
  auto store = open();
  EXPECT_TRUE(store->add_message(ctx_, "m1", "", "c1", "user"));
  // Facts alone do not make a document: with an empty summary the episode is skipped even though
  // it has a fact.
  EXPECT_TRUE(store->add_episode(ctx_, "e1", "", {"a fact"}, "general"));
  // The empty text is caught before embedding, so no request goes out.
  EXPECT_EQ(service_.embed_count(), 0u);
  EXPECT_EQ(store->stats().messages, 0);
  EXPECT_EQ(store->stats().episodes, 0);
}

TEST_F(VectorStoreTest, MessagesAreCutToTheirFirst2000Bytes) {
  // In this POSIX notation the sign is reversed: CST-8 lies eight hours ahead of UTC. The clock's
  // 10:00Z is therefore expected as 18:00+08:00 in the metadata.
  zuvo::testing::ScopedTimeZone tz("CST-8");
  auto store = open();
  // 1999 ASCII bytes and then two-byte characters: byte 2000 cuts the first one in half.
  std::string text(1999, 'x');
  while (text.size() < 3000) text += "é";
  add_message(*store, "m1", text, "c1", "assistant");
  EXPECT_EQ(last_embedded_text().size(), 2000u - 1 + 3);  // the embedding request carries U+FFFD for the cut byte

  auto found = store->search_messages(ctx_, "x", 1, "");
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_EQ(found->size(), 1u);
  // The stored text is cut by bytes and keeps the lone first half of the character, 2000 bytes in
  // all. The replacement character appears just in the request, which makes that one 1999 + 3 =
  // 2002 bytes long.
  EXPECT_EQ((*found)[0].content, text.substr(0, 2000));
  EXPECT_EQ((*found)[0].metadata,
            (DocumentMetadata{{"chat_id", "c1"}, {"created_at", "2026-01-15T18:00:00+08:00"}, {"role", "assistant"}}));
}

// A message's document shows a held secret by its name, named before the cut: a key across byte
// 2000 leaves no piece of itself in what is kept and later recalled, nor in what is embedded.
TEST_F(VectorStoreTest, AMessageNamesHeldSecretsBeforeTheCut) {
  const std::string key = "sk-vec-Lm28.Tr64-Gd05.Yw91-Ja47P";
  const SecretsSource secrets = zuvo::testing::holding_secret("llm.api_key", key);
  auto store = VectorStore::open(vectors(), ollama_embedding_func("nomic-embed-text", service_.ollama_url() + "/api"),
                                 zuvo::testing::test_env(clock_, logs_.logger()), secrets);
  ASSERT_TRUE(store) << store.error().text();
  // How many bytes of the key lie before byte 2000. With a key of 32 bytes the values are 1, 9 and
  // 31, so the cut falls after its first byte, inside it, and before its last byte.
  const std::size_t befores[] = {1, 9, key.size() - 1};
  for (const std::size_t before : befores) {
    const std::string id = "m" + std::to_string(before);
    // The filler shrinks as the part before the cut grows: for 9 it is 1991 bytes, and the key
    // would fill bytes 1991 to 2022. The id carries the number, giving m1, m9 and m31.
    add_message(**store, id, std::string(2000 - before, 'x') + key + " end");
    EXPECT_EQ(zuvo::testing::secret_piece_in(last_embedded_text(), key), "");
  }
  // Asks for as many results as were added, so the loop below inspects every stored message and
  // not just the best match.
  auto found = (*store)->search_messages(ctx_, "x", static_cast<int>(std::size(befores)), "");
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_EQ(found->size(), std::size(befores));
  for (const auto& r : *found) EXPECT_EQ(zuvo::testing::secret_piece_in(r.content, key), "") << r.content.substr(1900);
}

TEST_F(VectorStoreTest, EpisodesCarryTheirFacts) {
  zuvo::testing::ScopedTimeZone tz("CST-8");
  auto store = open();
  ASSERT_TRUE(store->add_episode(ctx_, "e1", "the summary", {"a", "b"}, "directive"));
  // Without facts the document is the bare summary, with no heading or blank line after it.
  ASSERT_TRUE(store->add_episode(ctx_, "e2", "plain summary", {}, "general"));
  auto found = store->search_episodes(ctx_, "the summary", 2);
  ASSERT_TRUE(found) << found.error().text();
  // The query is the summary of e1, so e1 has to rank first; the index checks below rely on this
  // order and on both being found.
  ASSERT_EQ(result_ids(*found), (std::vector<std::string>{"e1", "e2"}));
  EXPECT_EQ((*found)[0].content, "the summary\n\n关键事实: a; b");
  EXPECT_EQ((*found)[0].metadata,
            (DocumentMetadata{{"category", "directive"}, {"created_at", "2026-01-15T18:00:00+08:00"}}));
  EXPECT_EQ((*found)[1].content, "plain summary");

  // The limit applies to the joined text, not to the summary alone. Summary, blank line, heading
  // and facts would come to 1990 + 2 + 14 + 18 = 2024 bytes, so the last 24 are dropped.
  EXPECT_EQ(episode_document_text(std::string(1990, 's'), {"fact one", "fact two"}).size(), 2000u);
}

TEST_F(VectorStoreTest, SearchCountsAndTheChatFilter) {
  auto store = open();
  for (int i = 0; i < 3; ++i) add_message(*store, "m" + std::to_string(i), "message number " + std::to_string(i));
  // A count above what the collection holds gives what it holds.
  auto more = store->search_messages(ctx_, "message", 5, "");
  ASSERT_TRUE(more) << more.error().text();
  EXPECT_EQ(more->size(), 3u);
  auto three = store->search_messages(ctx_, "message", 3, "");
  ASSERT_TRUE(three);
  EXPECT_EQ(three->size(), 3u);

  // Six more messages bring the default chat to nine, and the one in the other chat makes ten.
  for (int i = 3; i < 9; ++i) add_message(*store, "m" + std::to_string(i), "message number " + std::to_string(i));
  add_message(*store, "mine", "a message in my chat", "c-mine");
  EXPECT_EQ(store->stats().messages, 10);
  // The count limits the matches of the chat, not the candidates before filtering. Picking the
  // best five first could lose this message whenever five from the other chat scored higher.
  auto mine = store->search_messages(ctx_, "message", 5, "c-mine");
  ASSERT_TRUE(mine) << mine.error().text();
  EXPECT_EQ(result_ids(*mine), std::vector<std::string>{"mine"});
  // Eleven is more than the ten stored, so the lowered count and the filter are exercised
  // together.
  auto beyond = store->search_messages(ctx_, "message", 11, "c-mine");
  ASSERT_TRUE(beyond) << beyond.error().text();
  EXPECT_EQ(result_ids(*beyond), std::vector<std::string>{"mine"});

  // No episode yet: nothing found, and no failure.
  auto episodes = store->search_episodes(ctx_, "anything", 1);
  ASSERT_TRUE(episodes) << episodes.error().text();
  EXPECT_TRUE(episodes->empty());
  // A count that is too high is lowered, but a count of zero is an error, reported with the prefix
  // of the message search.
  auto bad = store->search_messages(ctx_, "message", 0, "");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("vector search messages: ")) << bad.error().text();
}

TEST_F(VectorStoreTest, TheClosestMessageComesFirst) {
  auto store = open();
  add_message(*store, "cats", "my cat sleeps on the sofa all day");
  add_message(*store, "code", "the build failed with a linker error");
  add_message(*store, "food", "we cooked noodles with garlic tonight");
  // The query shares "the", "linker" and "build" with the second message and just "the" with the
  // first, so the expected order follows from the texts.
  auto found = store->search_messages(ctx_, "why did the linker fail in the build", 3, "");
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ((*found)[0].id, "code");
  EXPECT_GT((*found)[0].similarity, (*found)[1].similarity);
  auto exact = store->search_messages(ctx_, "we cooked noodles with garlic tonight", 1, "");
  ASSERT_TRUE(exact);
  EXPECT_EQ((*exact)[0].id, "food");
  // The query equals a stored text, so the two vectors match and the similarity is 1; the
  // tolerance allows for floating-point rounding.
  EXPECT_NEAR((*exact)[0].similarity, 1.0, 1e-5);
}

TEST_F(VectorStoreTest, ANewEmbeddingLengthFailsSearchesWhileAddsGoOn) {
  auto store = open();
  add_message(*store, "old", "written with the old model");
  ASSERT_TRUE(store->add_episode(ctx_, "e-old", "old episode", {}, "general"));
  // From here the service returns vectors of another length, as after a change of model. Each
  // collection then holds one document of the old length and one of the new.
  service_.set_dimension(32);
  add_message(*store, "new", "written with the new model");
  ASSERT_TRUE(store->add_episode(ctx_, "e-new", "new episode", {}, "general"));
  // The query gets the new length and cannot be compared with the old document. The search fails
  // as a whole instead of returning the documents that would fit.
  EXPECT_FALSE(store->search_messages(ctx_, "model", 1, ""));
  EXPECT_FALSE(store->search_episodes(ctx_, "episode", 1));
  EXPECT_EQ(store->stats().messages, 2);
}

TEST_F(VectorStoreTest, ServiceFailuresAreLoggedAndReturned) {
  auto store = open();
  add_message(*store, "m1", "hello");
  // Set after the first add, so one good message is present when the failures begin.
  service_.set_embed_status(500);
  auto st = store->add_message(ctx_, "m2", "world", "c1", "user");
  ASSERT_FALSE(st);
  EXPECT_TRUE(logs_.has({"level=WARN", "vector add message failed", "id=m2", "500 Internal Server Error"}));
  EXPECT_FALSE(store->add_episode(ctx_, "e1", "summary", {}, "general"));
  EXPECT_TRUE(logs_.has({"level=WARN", "vector add episode failed", "id=e1"}));
  // A search needs the service too, since the query must be embedded before anything is compared.
  EXPECT_FALSE(store->search_messages(ctx_, "hello", 1, ""));
  // The failed add left nothing behind: m1 is still the one message.
  EXPECT_EQ(store->stats().messages, 1);
}

TEST_F(VectorStoreTest, DocumentsSurviveARestartAndDeletesReachBothCollections) {
  {
    // The inner scope releases this store before the folder is opened again, so the counts below
    // come from disk and not from memory.
    auto store = open();
    add_message(*store, "m1", "remember the blue door");
    add_message(*store, "m2", "the red door was locked");
    ASSERT_TRUE(store->add_episode(ctx_, "e1", "we talked about doors", {"blue door"}, "general"));
    // Uses the id of a message on purpose: the collections keep their ids apart, so neither
    // document replaces the other.
    ASSERT_TRUE(store->add_episode(ctx_, "m2", "an episode sharing an id", {}, "general"));
  }
  auto store = open();
  EXPECT_EQ(store->stats().messages, 2);
  EXPECT_EQ(store->stats().episodes, 2);
  // Filtering by chat after the reopening shows that the metadata was saved along with the text.
  auto found = store->search_messages(ctx_, "remember the blue door", 1, "c1");
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(result_ids(*found), std::vector<std::string>{"m1"});

  // One id removes the message and the episode that share it, taking both counts from 2 to 1. An
  // id found in neither collection is no error.
  ASSERT_TRUE(store->delete_ids({"m2", "unknown"}));
  EXPECT_EQ(store->stats().messages, 1);
  EXPECT_EQ(store->stats().episodes, 1);
  // Released first because the assignment alone would open the new store while the old one was
  // still alive.
  store.reset();
  store = open();
  EXPECT_EQ(store->stats().messages, 1);
  EXPECT_EQ(store->stats().episodes, 1);
}

TEST_F(VectorStoreTest, DetectedOpenAIServiceServesTheStore) {
  service_.require_key("k-1");
  EmbeddingOptions options;
  // Leaves the kind of service to detection, which has to recognise it from the address and key;
  // the label below confirms the choice before the store uses the function.
  options.provider = "auto";
  options.base_url = service_.openai_url();
  options.api_key = "k-1";
  DetectedEmbedding detected = detect_embedding_func(ctx_, options, logs_.logger());
  ASSERT_EQ(detected.label, "openai-compat");
  auto store = VectorStore::open(vectors(), detected.func, zuvo::testing::test_env(clock_, logs_.logger()));
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->add_message(ctx_, "m1", "hello from the other service", "c1", "user"));
  auto found = (*store)->search_messages(ctx_, "hello service", 1, "");
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(result_ids(*found), std::vector<std::string>{"m1"});
}

}  // namespace
}  // namespace zuvo::memory
