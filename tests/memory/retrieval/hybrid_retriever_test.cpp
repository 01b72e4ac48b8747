/*
 * Checks how HybridRetriever merges the ranked hits of a full-text store and a vector store, and
 * what it gives when a side is missing, empty or failing. Both sides are staged: ScriptedStore
 * returns fixed lists whose order is the rank, and vector documents get their rank from their
 * angle to a constant query vector. A test fills store_, builds a store with vectors(), wraps it
 * with retriever() and compares ids, sources and scores. Expected scores add 0.35 / (60 + rank)
 * for full text and 0.65 / (60 + rank) for vectors, then halve for each week of age. The fixture's
 * clock_ dates the documents and also drives the scorer.
 */
#include "support/fake_clock.h"
#include "memory/retrieval/hybrid_retriever.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "memory/retrieval/scripted_store.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_env.h"
#include "support/waits.h"

namespace zuvo::memory::retrieval {
namespace {

using std::chrono::hours;
using zuvo::testing::LogCapture;
using zuvo::testing::ScriptedStore;

// The half-life of the recency score, so an item exactly this old keeps half of its fused score.
constexpr Duration kWeek = hours(24 * 7);
constexpr const char* kFailingQuery = "unembeddable";

// A vector document placed at a chosen position for any query.
struct Doc {
  // An id that also occurs in the scripted full-text list makes the two hits one fused result.
  std::string id;
  // Comes back as the content of a hit that the vector side alone found; a hit from both sides
  // shows the full-text content instead.
  std::string text;
  int position;  // 1 = most similar
  // An optional "created_at" in RFC 3339 text gives the age for the recency score; without it the
  // hit is not decayed.
  DocumentMetadata metadata;
};

// The vector of rank `position`: similarity to the query (1, 0) falls as the position grows.
std::vector<float> vector_at(int position) {
  // Both vectors have length 1, so the similarity is the cosine of the angle: about 0.995 at
  // position 1 and -0.505 at position 21. The cosine falls only up to pi, so the strict order
  // holds through position 31 (3.1 radians); from 32 on it rises again, yet position 40 (-0.654)
  // is still below position 20 (-0.416).
  const double angle = 0.1 * position;
  return {static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle))};
}

// The fixed role and the chat id are what a full-text message hit is expected to carry as its
// metadata.
StoredMessage message(std::string id, std::string content, Time at, std::string chat = "c1") {
  StoredMessage m;
  m.id = std::move(id);
  m.content = std::move(content);
  m.role = "user";
  m.chat_id = std::move(chat);
  m.created_at = at;
  return m;
}

// The summary becomes the content of a full-text episode hit, while the fixed topics and category
// become its whole metadata map.
Episode episode(std::string id, std::string summary, Time at) {
  Episode e;
  e.id = std::move(id);
  e.summary = std::move(summary);
  e.key_topics = "topic";
  e.category = "factual";
  e.created_at = at;
  return e;
}

// The pointer points into the given vector, so it is valid only while that vector lives unchanged.
// A missing id gives nullptr, which tests assert against before reading the score.
const RankedResult* find(const std::vector<RankedResult>& results, const std::string& id) {
  for (const auto& r : results) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

// Keeps the result order, so comparing the list checks the ranking as well as the membership.
std::vector<std::string> ids_of(const std::vector<RankedResult>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) out.push_back(r.id);
  return out;
}

class HybridRetrieverTest : public zuvo::testing::TempDirTest {
 protected:
  // A vector store over its own folder whose documents sit where the test puts them. Queries embed
  // as (1, 0); kFailingQuery cannot be embedded.
  std::shared_ptr<VectorStore> vectors(const std::vector<Doc>& message_docs, const std::vector<Doc>& episode_docs) {
    // The lambda holds the fixture pointer and reads on_embed at each call, so a hook set after
    // the store was built still takes effect. The hook runs before the failure check and thus also
    // for a query that cannot be embedded.
    EmbeddingFunc embed = [this](const Context&, std::string_view text) -> Result<std::vector<float>> {
      if (on_embed) on_embed();
      if (text == kFailingQuery) return fail("embedding service down");
      return std::vector<float>{1, 0};
    };
    // The counter gives each call a folder of its own, so a test that builds several stores in a
    // loop does not find the documents of an earlier round.
    auto db = VectorDB::open(dir_ / ("vectors-" + std::to_string(opened_++)),
                             zuvo::testing::test_env(clock_, logs_.logger()));
    EXPECT_TRUE(db);
    auto messages = (*db)->get_or_create_collection("messages", {}, embed);
    auto episodes = (*db)->get_or_create_collection("episodes", {}, embed);
    // The vector is handed over ready-made, because the embedding stub gives the same (1, 0) for
    // all texts it accepts and could not place documents apart.
    for (const auto& d : message_docs) EXPECT_TRUE((*messages)->add_embedded(d.id, d.metadata, vector_at(d.position), d.text));
    for (const auto& d : episode_docs) EXPECT_TRUE((*episodes)->add_embedded(d.id, d.metadata, vector_at(d.position), d.text));
    // The collections are fetched before this line because the database is moved into the store
    // here and db must not be used afterwards.
    return std::make_shared<VectorStore>(std::move(*db), *messages, *episodes, logs_.logger(), clock_);
  }
  // Filler documents at positions 21 and on, a year old, so that a pool of `count` fits in any
  // collection without the fillers outranking anything the test looks at.
  std::vector<Doc> with_fillers(std::vector<Doc> docs, int count = 10) const {
    // 365 days are about 52 half-lives, which shrinks a filler's score by a factor of roughly
    // 2^52, so with recency on it lands behind any fresh or undated hit.
    const std::string year_ago = format_rfc3339(clock_.now() - hours(24 * 365));
    for (int i = 0; i < count; ++i) {
      // The first filler sits at position 21, so test documents at positions 1 to 20 are more
      // similar to the query than every filler.
      docs.push_back(Doc{"filler-" + std::to_string(i), "filler", 21 + i, {{"created_at", year_ago}}});
    }
    return docs;
  }
  std::string now_text() const { return format_rfc3339(clock_.now()); }

  // A null vector store stands for a setup without a vector side. With recency off the scorer is
  // nullopt and results keep the plain fused score.
  HybridRetriever retriever(std::shared_ptr<VectorStore> vector, bool recency = true) {
    return HybridRetriever(store_, std::move(vector), recency ? std::optional(RecencyScorer(clock_)) : std::nullopt,
                           logs_.logger());
  }

  // Called on whichever thread embeds the text; empty unless a test sets it.
  std::function<void()> on_embed;
  int opened_ = 0;
  ScriptedStore store_;
  LogCapture logs_;
  FakeClock clock_;
  Context ctx_ = Context::background();
};

TEST(CandidatePoolTest, ThreeTimesNAtLeastTen) {
  struct Case {
    int n;
    int pool;
  } cases[] = {{1, 10}, {3, 10}, {4, 12}, {5, 15}, {10, 30}};
  // The minimum decides up to n = 3, where 3 * 3 = 9 is raised to 10; from n = 4 on the product 12
  // is larger and counts.
  for (const auto& c : cases) EXPECT_EQ(candidate_pool(c.n), c.pool) << c.n;
}

TEST(RecencyScorerTest, HalvesEveryWeek) {
  FakeClock clock;
  RecencyScorer scorer(clock);
  // At age zero the decay factor is 1, so the score must come back unchanged.
  EXPECT_DOUBLE_EQ(scorer.score(0.8, clock.now()), 0.8);
  EXPECT_NEAR(scorer.score(0.8, clock.now() - kWeek), 0.4, 1e-12);
  EXPECT_NEAR(scorer.score(0.8, clock.now() - 2 * kWeek), 0.2, 1e-12);
  // The decay rate is per second: a week has 7 * 24 * 3600 = 604800 seconds, and exp(-ln 2) is one
  // half.
  EXPECT_NEAR(kRecencyLambda, std::log(2.0) / 604800.0, 1e-20);
}

TEST_F(HybridRetrieverTest, FusesTheWorkedExample) {
  // An episode first for full text and third for meaning, a week old; another found only by
  // meaning, first, made now.
  store_.episodes = std::vector<Episode>{episode("both", "weekly sync notes", clock_.now() - kWeek)};
  // The document "both" is dated now here but a week ago in the full-text script, and its text is
  // longer than the summary. This shows which side's time and content the merged result takes.
  // Together with 15 fillers the collection holds 18 documents, enough for the pool.
  auto vector = vectors({}, with_fillers({
                                {"vector-only", "deploy checklist", 1, {{"category", "howto"}, {"created_at", now_text()}}},
                                {"second", "other", 2, {{"created_at", now_text()}}},
                                {"both", "weekly sync notes\n\n关键事实: x", 3, {{"created_at", now_text()}}},
                            }, 15));
  // Five results take a pool of 15 candidates per side.
  auto found = retriever(vector).search_episodes(ctx_, "weekly", 5);
  ASSERT_TRUE(found) << found.error().text();
  const std::vector<RankedResult>& results = *found;
  // The full-text side is asked for the pool size, 3 * 5, and not for the 5 results the caller
  // wants.
  EXPECT_EQ(store_.limits(), std::vector<int>{15});
  ASSERT_EQ(results.size(), 5U);

  const RankedResult* both = find(results, "both");
  ASSERT_NE(both, nullptr);
  // Rank 1 in full text gives 0.35 / 61 and rank 3 by vector gives 0.65 / 63, together 0.016055.
  // The halving proves that the age came from the week-old episode, as the vector document's time
  // would have left the sum whole.
  EXPECT_NEAR(both->score, (0.35 / 61 + 0.65 / 63) / 2, 1e-12);
  EXPECT_NEAR(both->score, 0.008028, 1e-6);
  EXPECT_EQ(both->source, "hybrid");
  EXPECT_EQ(both->content, "weekly sync notes");
  // An exact match: the time goes into created_at of the result and does not appear in the
  // metadata.
  EXPECT_EQ(both->metadata, (std::map<std::string, std::string>{{"key_topics", "topic"}, {"category", "factual"}}));

  const RankedResult* only = find(results, "vector-only");
  ASSERT_NE(only, nullptr);
  EXPECT_NEAR(only->score, 0.65 / 61, 1e-12);
  EXPECT_EQ(only->source, "vector");
  EXPECT_EQ(only->content, "deploy checklist");
  EXPECT_EQ(only->metadata.at("category"), "howto");
  EXPECT_EQ(only->created_at, clock_.now());
  // Undecayed, 0.65 / 61 = 0.010656 beats the halved 0.008028 of "both", although "both" was found
  // by two sides.
  EXPECT_EQ(results.front().id, "vector-only");

  // Without a recency scorer the fused score stands.
  auto plain = retriever(vector, false).search_episodes(ctx_, "weekly", 5);
  ASSERT_TRUE(plain);
  ASSERT_NE(find(*plain, "both"), nullptr);
  // Without the halving "both" reaches 0.016055, more than the 0.010656 of "vector-only".
  EXPECT_NEAR(find(*plain, "both")->score, 0.35 / 61 + 0.65 / 63, 1e-12);
  EXPECT_NEAR(find(*plain, "both")->score, 0.016055, 1e-6);
}

TEST_F(HybridRetrieverTest, AHitWithoutAUsableTimeKeepsItsFusedScore) {
  auto vector = vectors(with_fillers({
                            {"week-old", "a", 1, {{"created_at", format_rfc3339(clock_.now() - kWeek)}}},
                            {"no-time", "b", 2, {}},
                            {"bad-time", "c", 3, {{"created_at", "yesterday"}}},
                        }),
                        {});
  auto results = retriever(vector).search(ctx_, "query", 3);
  ASSERT_TRUE(results) << results.error().text();
  // The week-old hit is the most similar but falls to 0.65 / 61 / 2 = 0.005328, behind the
  // undecayed 0.010484 and 0.010317. A missing time and an unparsable one are treated alike: no
  // decay and no error.
  EXPECT_EQ(ids_of(*results), (std::vector<std::string>{"no-time", "bad-time", "week-old"}));
  EXPECT_NEAR((*results)[0].score, 0.65 / 62, 1e-12);
  EXPECT_NEAR((*results)[1].score, 0.65 / 63, 1e-12);
  EXPECT_NEAR((*results)[2].score, 0.65 / 61 / 2, 1e-9);
  // A hit without a time reports the zero time, not the current one.
  EXPECT_TRUE(is_zero((*results)[0].created_at));
  EXPECT_TRUE((*results)[0].metadata.empty());
}

TEST_F(HybridRetrieverTest, AMessageFoundByBothSidesKeepsTheFullTextFields) {
  const Time at = clock_.now() - hours(1);
  store_.messages = std::vector<StoredMessage>{message("m1", "the full message text", at, "chat-9")};
  // The vector copy differs on purpose in text, time and an extra metadata key, so any field taken
  // from it would show in the checks below.
  auto vector = vectors(with_fillers({{"m1", "the full mess", 1, {{"chat_id", "chat-9"}, {"role", "user"},
                                                                   {"created_at", now_text()}, {"extra", "x"}}}}),
                        {});
  auto results = retriever(vector, false).search(ctx_, "message", 1);
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 1U);
  const RankedResult& r = results->front();
  EXPECT_EQ(r.source, "hybrid");
  EXPECT_EQ(r.content, "the full message text");
  EXPECT_EQ(r.metadata, (std::map<std::string, std::string>{{"chat_id", "chat-9"}, {"role", "user"}}));
  EXPECT_EQ(r.created_at, at);
  // Rank 1 on both sides gives the highest possible fused score, (0.35 + 0.65) / 61 = 1 / 61.
  EXPECT_NEAR(r.score, 0.35 / 61 + 0.65 / 61, 1e-12);
  // The vector side delivers the pool of 10 out of 11 documents, yet fused is 1: it counts the
  // results after the cut to n.
  EXPECT_TRUE(logs_.has({"hybrid search complete", "query_len=7", "bm25_hits=1", "vector_hits=10", "fused=1"}));
}

TEST_F(HybridRetrieverTest, FailureMatrix) {
  // kAbsent is a null store pointer, kDisabled a store opened without an embedding function, and
  // kFails a store that cannot embed the query.
  enum class Vec { kAbsent, kDisabled, kWorks, kFails };
  struct Case {
    const char* name;
    bool full_text_works;
    Vec vector;
    bool error;        // both searches report the full-text error
    // Three results are asked for, so a working vector side fills all 3, while full text alone has
    // a single hit.
    std::size_t hits;  // of either search when it gives results
  } cases[] = {
      {"full text only", true, Vec::kAbsent, false, 1},
      {"full text fails, no vector store", false, Vec::kAbsent, true, 0},
      {"full text fails, vector disabled", false, Vec::kDisabled, true, 0},
      {"both fail", false, Vec::kFails, true, 0},
      {"full text fails, vector answers", false, Vec::kWorks, false, 3},
      {"vector fails, full text answers", true, Vec::kFails, false, 1},
      {"both answer", true, Vec::kWorks, false, 3},
  };
  // Opened once and shared by the cases. Like an absent store it adds no hits, and the log checks
  // below require that it is not reported as a failed search.
  const auto disabled = [&] {
    auto store = VectorStore::open(dir_ / "disabled", EmbeddingFunc{}, zuvo::testing::test_env(clock_, logs_.logger()));
    return *store;
  }();
  for (const auto& c : cases) {
    // Each case checks for log lines that must be absent, so the lines of the case before have to
    // go first.
    logs_.clear();
    const Error full_text_error("search messages: disk I/O error");
    if (c.full_text_works) {
      store_.messages = std::vector<StoredMessage>{message("fts", "text", clock_.now())};
      store_.episodes = std::vector<Episode>{episode("fts", "text", clock_.now())};
    } else {
      store_.messages = std::unexpected(full_text_error);
      store_.episodes = std::unexpected(full_text_error);
    }
    std::shared_ptr<VectorStore> vector;
    if (c.vector == Vec::kDisabled) vector = disabled;
    // The failing side cannot embed the query; the working one answers with the pool's first n.
    if (c.vector == Vec::kFails) vector = vectors({{"v", "v", 1, {}}}, {{"v", "v", 1, {}}});
    if (c.vector == Vec::kWorks) vector = vectors(with_fillers({}), with_fillers({}));
    auto r = retriever(vector);
    const std::string query = c.vector == Vec::kFails ? kFailingQuery : "text";

    // A search that could not be made is an error, never an empty list.
    const auto expect_outcome = [&](const Result<std::vector<RankedResult>>& found) {
      if (c.error) {
        ASSERT_FALSE(found) << c.name;
        // When neither side can answer, the caller gets the full-text error, even in the case
        // where the vector side failed too.
        EXPECT_EQ(found.error().text(), full_text_error.text()) << c.name;
      } else {
        ASSERT_TRUE(found) << c.name;
        EXPECT_EQ(found->size(), c.hits) << c.name;
      }
    };
    expect_outcome(r.search(ctx_, query, 3));
    // A failed side is logged even when the other side answers and the caller sees a success.
    EXPECT_EQ(logs_.has("bm25 search failed"), !c.full_text_works) << c.name;
    EXPECT_EQ(logs_.has("vector search failed"), c.vector == Vec::kFails) << c.name;

    expect_outcome(r.search_episodes(ctx_, query, 3));
    EXPECT_EQ(logs_.has("episode FTS search failed"), !c.full_text_works) << c.name;
    EXPECT_EQ(logs_.has("episode vector search failed"), c.vector == Vec::kFails) << c.name;
  }
}

// Recall by meaning works from the first document: a store smaller than the candidate pool gives
// what it holds, and a young or empty store is no failure.
TEST_F(HybridRetrieverTest, AYoungVectorStoreIsSearchedWhole) {
  for (int size : {0, 1, 5, 30}) {
    logs_.clear();
    std::vector<Doc> docs;
    for (int i = 0; i < size; ++i) {
      docs.push_back(Doc{(i == 0 ? "cat" : "other-" + std::to_string(i)), "doc", i + 1, {{"created_at", now_text()}}});
    }
    auto r = retriever(vectors(docs, docs));  // the full-text side finds nothing
    // For the sizes 0, 1, 5 and 30 this gives 0, 1, 3 and 3.
    const std::size_t expected = std::min(size, 3);
    // Both searches run while the list is built, before the first check. The outcome must be the
    // same for messages and episodes.
    for (const auto& found : {r.search(ctx_, "what my cat is called", 3), r.search_episodes(ctx_, "my cat", 3)}) {
      ASSERT_TRUE(found) << size;
      ASSERT_EQ(found->size(), expected) << size;
      if (size > 0) {
        EXPECT_EQ(found->front().id, "cat") << size;
      }
    }
    EXPECT_FALSE(logs_.has("vector search failed")) << size;
  }
}

TEST_F(HybridRetrieverTest, NeverMoreThanNResultsAndNoIdTwice) {
  // Both sides find overlapping ids in different orders.
  std::vector<StoredMessage> text_hits;
  std::vector<Doc> docs;
  for (int i = 0; i < 20; ++i) {
    text_hits.push_back(message("m" + std::to_string(i), "t", clock_.now() - hours(i)));
    // The remainder is taken before the subtraction: i = 0, 1 and 9 give m19, m17 and m1, and i =
    // 10 starts again at m19. Each odd id is thus added twice, and the even ids are found by full
    // text alone.
    docs.push_back(Doc{"m" + std::to_string(19 - i * 2 % 20), "t", i + 1, {{"created_at", now_text()}}});
    docs.push_back(Doc{"v" + std::to_string(i), "t", i + 21, {}});
  }
  store_.messages = text_hits;
  auto r = retriever(vectors(docs, {}));
  // The largest n asks for a pool of 120, more than either side holds, so the limit must hold for
  // short lists as well.
  for (int n : {1, 2, 5, 9, 13, 40}) {
    auto results = r.search(ctx_, "t", n);
    ASSERT_TRUE(results);
    EXPECT_LE(results->size(), static_cast<std::size_t>(n));
    auto ids = ids_of(*results);
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size()) << n;
    // Equal scores are allowed; the list must only never rise.
    for (std::size_t i = 1; i < results->size(); ++i) EXPECT_GE((*results)[i - 1].score, (*results)[i].score);
  }
  // Zero or a negative n is a successful search with no results, not an error.
  for (int n : {0, -4}) {
    auto results = r.search(ctx_, "t", n);
    ASSERT_TRUE(results);
    EXPECT_TRUE(results->empty());
    auto episodes = r.search_episodes(ctx_, "t", n);
    ASSERT_TRUE(episodes);
    EXPECT_TRUE(episodes->empty());
  }
}

TEST_F(HybridRetrieverTest, AnEmptyQueryRestsOnTheNewestItemsOfTheFullTextSide) {
  store_.messages = std::vector<StoredMessage>{message("newest", "a", clock_.now() - hours(1)),
                                               message("older", "b", clock_.now() - hours(30 * 24)),
                                               message("middle", "c", clock_.now() - hours(2))};
  auto r = retriever(vectors(with_fillers({}), {}));
  auto results = r.search(ctx_, "", 5);
  ASSERT_TRUE(results);
  // By rank alone "older" would be second. Thirty days cut its 0.35 / 62 to about 0.0003, while
  // "middle" keeps nearly all of its 0.35 / 63. Five results were allowed, so exactly three also
  // shows that no filler came in.
  EXPECT_EQ(ids_of(*results), (std::vector<std::string>{"newest", "middle", "older"}));
  for (const auto& hit : *results) EXPECT_EQ(hit.source, "bm25");
  // The embedding stub fails just for kFailingQuery, so this failure does not come from it; an
  // empty query is turned down elsewhere on the vector side.
  EXPECT_TRUE(logs_.has("vector search failed"));
}

TEST_F(HybridRetrieverTest, TheChatFilterAppliesToTheVectorSideOnly) {
  store_.messages = std::vector<StoredMessage>{message("fts-other-chat", "x", clock_.now(), "other")};
  std::vector<Doc> docs = with_fillers({{"mine", "m", 1, {{"chat_id", "mine"}}}, {"theirs", "t", 2, {{"chat_id", "other"}}}});
  auto results = retriever(vectors(docs, {})).search_for_chat(ctx_, "x", "mine", 2);
  ASSERT_TRUE(results);
  // Unfiltered, "theirs" would score 0.65 / 62 = 0.010484 and push out the full-text hit with 0.35
  // / 61 = 0.005738. The full-text hit stays although it belongs to another chat.
  EXPECT_EQ(ids_of(*results), (std::vector<std::string>{"mine", "fts-other-chat"}));
}

TEST_F(HybridRetrieverTest, BothSidesRunAtTheSameTime) {
  // The full-text side waits until the vector side has started embedding its query: run one
  // after the other on the caller's thread, the search could not end before the wait runs out.
  std::promise<void> embedding_started;
  std::shared_future<void> started = embedding_started.get_future().share();
  std::once_flag once;
  // A promise can be set only once and a second set_value throws, so call_once covers the case of
  // more than one embedding.
  on_embed = [&] { std::call_once(once, [&] { embedding_started.set_value(); }); };
  bool overlapped = false;
  // The wait is bounded, so a search that does not overlap ends with a failed check instead of
  // hanging.
  store_.on_search = [&] { overlapped = started.wait_for(zuvo::testing::kWait) == std::future_status::ready; };
  store_.messages = std::vector<StoredMessage>{message("fts", "x", clock_.now())};
  auto results = retriever(vectors(with_fillers({}), {})).search(ctx_, "x", 3);
  ASSERT_TRUE(results);
  EXPECT_TRUE(overlapped);
}

// Recall runs on every message: without a vector side the full-text search runs on the caller's
// thread, no thread is started for it.
TEST_F(HybridRetrieverTest, WithoutVectorsTheSearchRunsOnTheCallersThread) {
  std::vector<std::thread::id> searched_on;
  // The store runs this hook on the thread that searches, which makes the thread id the one to
  // compare with the test's own.
  store_.on_search = [&] { searched_on.push_back(std::this_thread::get_id()); };
  store_.messages = std::vector<StoredMessage>{message("fts", "x", clock_.now())};
  store_.episodes = std::vector<Episode>{};
  ASSERT_TRUE(retriever(nullptr).search(ctx_, "x", 3));
  (void)retriever(nullptr).search_episodes(ctx_, "x", 3);
  // One entry per search; without this check the loop below would pass on an empty list.
  ASSERT_EQ(searched_on.size(), 2u);
  for (const std::thread::id& id : searched_on) EXPECT_EQ(id, std::this_thread::get_id());
}

}  // namespace
}  // namespace zuvo::memory::retrieval
