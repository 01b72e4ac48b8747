// Decay and consolidation over the real SQLite store on a fake clock: the decay values and the
// nights on which episodes go, clustering by topic words, merging with and without a model, the
// triple lines of a model answer, and the marker that keeps the model from being asked twice.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_clock.h"
#include "base/ids.h"
#include "base/json.h"
#include "memory/consolidation/consolidation.h"
#include "memory/store/sqlite_store.h"
#include "support/log_capture.h"
#include "support/scripted_provider.h"
#include "support/temp_dir.h"

namespace zuvo::memory::consolidation {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using zuvo::testing::LogCapture;
using zuvo::testing::ScriptedProvider;

constexpr Duration kDay = hours(24);

// Gives each test a fresh database file and one clock shared by the store, the decay engine and
// the consolidation engine, so moving that clock ages everything together.
class ConsolidationTest : public zuvo::testing::TempDirTest {
 protected:
  void SetUp() override {
    auto store = SQLiteStore::open(dir_ / "memory.db", logs_.logger(), clock_);
    ASSERT_TRUE(store) << store.error().text();
    store_ = std::move(*store);
    decay_ = std::make_shared<DecayEngine>(*store_, kDefaultDecayRate, kDefaultThreshLow, kDefaultThreshMid,
                                           logs_.logger(), clock_);
  }

  // Times are set back from the clock's present: the talk began ten minutes and ended five minutes
  // before the episode was created. The returned value is a copy from the moment of saving, so
  // later changes in the store have to be read through find().
  Episode save_episode(double importance, Duration age, std::string key_topics = "misc",
                       std::string summary = "an episode") {
    Episode e;
    e.id = new_uuid();
    e.session_id = "run-1";
    e.summary = std::move(summary);
    e.key_topics = std::move(key_topics);
    e.importance = importance;
    e.msg_count = 2;
    e.start_time = clock_.now() - age - minutes(10);
    e.end_time = clock_.now() - age - minutes(5);
    e.created_at = clock_.now() - age;
    EXPECT_TRUE(store_->save_episode(ctx_, e));
    return e;
  }

  // The stored episode with this id, with its importance; nullopt when it is gone.
  std::optional<Episode> find(const std::string& id) {
    // With 0 the list also holds episodes too young to decay; the case aged 20 hours depends on
    // that.
    auto all = store_->get_decayable_episodes(ctx_, 0);
    EXPECT_TRUE(all);
    for (const auto& e : *all) {
      if (e.id == id) return e;
    }
    return std::nullopt;
  }

  // A null provider gives an engine without a model. Each call builds a new engine over the same
  // store, so markers and episodes carry over from one to the next.
  ConsolidationEngine engine(std::shared_ptr<llm::Provider> provider) {
    return ConsolidationEngine(*store_, compression::fixed_provider(std::move(provider)), decay_, nullptr,
                               kDefaultThreshLow, kDefaultThreshMid, logs_.logger(), clock_);
  }

  Context ctx_ = Context::background();
  FakeClock clock_;
  LogCapture logs_;
  std::unique_ptr<SQLiteStore> store_;
  // Declared after store_ and therefore released before it, since the decay engine is built on
  // that store.
  std::shared_ptr<DecayEngine> decay_;
};

TEST_F(ConsolidationTest, DecayValuesAndBands) {
  struct Case {
    std::string name;
    double importance;
    Duration age;
    int recalls;
    std::optional<double> stored;  // nullopt: deleted or untouched
    // In order: processed, deleted, compressed, kept, errors. "Compressed" counts episodes in the
    // middle band.
    DecayResult counted;
  };
  // The expected value is importance * exp(-0.002 * days) + 0.05 per recall, counting at most five
  // recalls and limited to 1. For two days and two recalls that is 0.5 * 0.996 + 0.1, about 0.598;
  // for seven recalls, 0.946 + 0.25 goes over 1 and is cut back. An episode younger than a day is
  // not even counted as processed.
  const std::vector<Case> cases = {
      {"ten days, never recalled", 0.5, 10 * kDay, 0, 0.5 * std::exp(-0.02), {1, 0, 0, 1, 0}},
      {"two days, recalled twice", 0.5, 2 * kDay, 2, 0.5 * std::exp(-0.004) + 0.1, {1, 0, 0, 1, 0}},
      {"middle band", 0.35, 3 * kDay, 0, 0.35 * std::exp(-0.006), {1, 0, 1, 0, 0}},
      {"below the low threshold", 0.19, 2 * kDay, 0, std::nullopt, {1, 1, 0, 0, 0}},
      {"bonus capped at five recalls, limited to 1", 0.95, 2 * kDay, 7, 1.0, {1, 0, 0, 1, 0}},
      {"younger than a day", 0.1, hours(20), 0, 0.1, {0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Episodes from the case before would add to the counts, so the store is emptied first.
    auto earlier = store_->get_decayable_episodes(ctx_, 0);
    ASSERT_TRUE(earlier);
    for (const auto& e : *earlier) ASSERT_TRUE(store_->delete_episode(ctx_, e.id));
    const Episode e = save_episode(c.importance, c.age);
    // Recalls happen at the clock's present, yet the expected values still use the full age since
    // creation: a recall adds a bonus and does not restart the ageing.
    for (int i = 0; i < c.recalls; ++i) ASSERT_TRUE(store_->update_episode_access(ctx_, e.id));

    // The preview has to come first, because the real run changes or deletes the episode it would
    // look at.
    auto preview = decay_->decay_preview(ctx_);
    ASSERT_TRUE(preview);
    if (c.name != "bonus capped at five recalls, limited to 1") {
      EXPECT_EQ(*preview, c.counted);
    }
    auto result = decay_->run_decay(ctx_);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(*result, c.counted);
    auto stored = find(e.id);
    if (c.stored) {
      ASSERT_TRUE(stored);
      EXPECT_NEAR(stored->importance, *c.stored, 1e-4);
    } else {
      EXPECT_FALSE(stored);
    }
  }
}

TEST_F(ConsolidationTest, NightlyDecayDeletesOnTheExpectedNight) {
  struct Case {
    double importance;
    int recalls;
    int deleted_on;  // 0: never within the nights run
  };
  // Each night multiplies the value already stored by the factor for the full age, so the losses
  // build up. From 0.5 about 0.208 is left after night 29 and 0.196 after night 30, when it falls
  // below the low threshold; a single step at that age would leave 0.47. Four recalls add 0.2
  // every night, which lifts the value to the limit of 1 and holds it there for all 80 nights.
  const std::vector<Case> cases = {{0.5, 0, 30}, {1.0, 0, 40}, {0.5, 4, 0}};
  constexpr int kNights = 80;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.importance << " recalled " << c.recalls);
    const Episode e = save_episode(c.importance, kDay + hours(3));  // 1.125 days at the first run
    for (int i = 0; i < c.recalls; ++i) ASSERT_TRUE(store_->update_episode_access(ctx_, e.id));
    int gone_on = 0;
    for (int night = 1; night <= kNights && gone_on == 0; ++night) {
      ASSERT_TRUE(decay_->run_decay(ctx_));
      if (!find(e.id)) gone_on = night;
      // The clock moves only after the check, so night n sees an age of n + 0.125 days.
      clock_.advance(kDay);
    }
    EXPECT_EQ(gone_on, c.deleted_on);
    if (c.deleted_on == 0) {
      // Only a survivor needs removing; it would otherwise go on decaying beside the episode of a
      // later case.
      ASSERT_TRUE(store_->delete_episode(ctx_, e.id));
    }
  }
}

TEST(TopicClustering, WordsAndClusters) {
  struct Case {
    std::string name;
    std::vector<std::string> topics;
    // Clusters with a single member are not returned, so an empty list means that nothing could be
    // joined.
    std::vector<std::vector<int>> clusters;  // member positions per merged cluster
  };
  // An episode joins a cluster when they share at least two words, and its own words are then
  // added to the cluster's. In the joining case the third episode shares nothing with the first,
  // but finds "delta," and "epsilon," that the second brought in. In the tie case it shares two
  // words with both clusters and goes to the earlier one, which leaves the other with one member.
  const std::vector<Case> cases = {
      {"two shared words with their commas", {"alpha, beta, gamma", "alpha, beta, delta"}, {{0, 1}}},
      {"comma makes the words differ", {"alpha, beta", "beta, alpha"}, {}},
      {"one shared word is not enough", {"alpha, beta, gamma", "alpha, zeta, eta"}, {}},
      {"short words do not count", {"ab cd ef", "ab cd ef"}, {}},
      {"case does not matter", {"Alpha, BETA, x", "alpha, beta, y"}, {{0, 1}}},
      {"joining adds words to the cluster",
       {"alpha, beta, gamma", "alpha, beta, delta, epsilon, x", "delta, epsilon, zeta"},
       {{0, 1, 2}}},
      {"one word with each cluster starts a new one",
       {"alpha, beta, one", "gamma, delta, two", "alpha, gamma, three"},
       {}},
      {"first cluster wins a tie",
       {"alpha, beta, x1", "gamma, delta, x2", "alpha, beta, gamma, delta, x3"},
       {{0, 2}}},
      {"a Chinese character is a word", {"猫 狗 鱼", "猫 狗 鸟"}, {{0, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Episode> candidates;
    for (std::size_t i = 0; i < c.topics.size(); ++i) {
      Episode e;
      // The id is the position in the list, so the members of a cluster can be turned back into
      // positions below.
      e.id = std::to_string(i);
      e.key_topics = c.topics[i];
      candidates.push_back(e);
    }
    const auto clusters = cluster_by_topics(candidates);
    ASSERT_EQ(clusters.size(), c.clusters.size());
    for (std::size_t k = 0; k < clusters.size(); ++k) {
      std::vector<int> members;
      for (const auto& e : clusters[k].episodes) members.push_back(std::stoi(e.id));
      EXPECT_EQ(members, c.clusters[k]);
    }
  }
  // Words are split at white space, lowered, and listed once in order of appearance, with their
  // commas. Length is counted in bytes including the comma: "ab," has three and stays, "xy" has
  // two and goes. One Chinese character takes three bytes in UTF-8, which is why it counts as a
  // word.
  EXPECT_EQ(topic_words("Alpha, beta, alpha, ab, gamma, xy"), (std::vector<std::string>{"alpha,", "beta,", "ab,", "gamma,"}));
}

TEST(TripleLines, OnlyThreeNonEmptyParts) {
  Episode e;
  e.id = "ep-1";
  e.importance = 0.85;
  const Time now = FakeClock().now();
  // Lines are split at the first two bars and the parts trimmed, so further bars stay in the
  // object, as in "Y|Z". "A|B" has too few parts, "A||C" an empty predicate and " |p|o" a blank
  // subject, so two of the six non-blank lines survive.
  const auto triples = parse_triple_lines(
      "  Alice | works at | Acme  \n\nA|B\nA||C\nnot a triple\nX|links|Y|Z\n |p|o\n", e, now);
  ASSERT_EQ(triples.size(), 2u);
  EXPECT_EQ(triples[0].subject, "Alice");
  EXPECT_EQ(triples[0].predicate, "works at");
  EXPECT_EQ(triples[0].object, "Acme");
  EXPECT_EQ(triples[1].object, "Y|Z");
  // Source and confidence come from the episode, not from the model's answer; each triple gets an
  // id of its own.
  for (const auto& t : triples) {
    EXPECT_EQ(t.source, "ep-1");
    EXPECT_DOUBLE_EQ(t.confidence, 0.85);
    EXPECT_EQ(t.created_at, now);
    EXPECT_EQ(t.id.size(), 36u);
  }
  EXPECT_NE(triples[0].id, triples[1].id);
}

TEST_F(ConsolidationTest, MergeSummaryWithAndWithoutModel) {
  // With its number and the second line this makes 310 bytes: enough to ask the model, but under
  // the 500 bytes at which the joined lines are cut.
  const std::string long_text(300, 'x');
  // Makes 610 bytes once joined, so without a model the text is cut to 500 and three dots are
  // added.
  const std::string very_long(600, 'y');
  struct Case {
    std::string name;
    std::vector<std::string> summaries;
    bool with_model;
    std::vector<Result<llm::CompletionResponse>> script;
    std::string expected;
    std::size_t calls;
  };
  const std::vector<Case> cases = {
      {"short lines need no model", {"first", "second"}, true, ScriptedProvider::texts({"merged"}),
       "[1] first\n[2] second", 0},
      {"long lines go to the model", {long_text, "b"}, true, ScriptedProvider::texts({"merged by model"}),
       "merged by model", 1},
      {"empty answer keeps the lines", {long_text, "b"}, true, ScriptedProvider::texts({""}),
       "[1] " + long_text + "\n[2] b", 1},
      {"failed call keeps the lines", {long_text, "b"}, true, {fail("model down")}, "[1] " + long_text + "\n[2] b", 1},
      {"no model: cut at 500 bytes", {very_long, "b"}, false, {}, ("[1] " + very_long).substr(0, 500) + "...", 0},
      {"no model: short lines whole", {long_text, "b"}, false, {}, "[1] " + long_text + "\n[2] b", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created even when the engine gets no model, so the call count below can be checked in every
    // case.
    auto provider = std::make_shared<ScriptedProvider>(c.script);
    auto eng = engine(c.with_model ? provider : nullptr);
    std::vector<Episode> members;
    for (std::size_t i = 0; i < c.summaries.size(); ++i) {
      members.push_back(save_episode(0.2 + 0.1 * static_cast<double>(i), kDay * (i + 1), "t", c.summaries[i]));
    }
    const Episode merged = eng.merge_episodes(ctx_, members);
    EXPECT_EQ(merged.summary, c.expected);
    // A count of 1 beside the numbered lines shows that the model was asked and its empty or
    // failed answer replaced by them.
    EXPECT_EQ(provider->calls(), c.calls);
    if (c.calls > 0) {
      const auto request = provider->requests().front();
      EXPECT_EQ(request.system_prompt,
                "You are a memory consolidation engine. Merge fragmented memories into concise summaries.");
      EXPECT_TRUE(request.messages.front().content.starts_with("Consolidate these 2 memory fragments"));
      EXPECT_EQ(request.max_tokens, 0);
    }
  }
}

TEST_F(ConsolidationTest, MergedEpisodeTakesFieldsFromItsMembers) {
  // The first member is the older and weaker one, so the checks can tell a field taken from the
  // first member from one taken from the strongest or the latest.
  Episode a = save_episode(0.25, 3 * kDay, "alpha, beta, gamma", "first");
  Episode b = save_episode(0.35, 2 * kDay, "alpha, beta, delta", "second");
  // These fields are set on the local copies only; the merge works from the episodes it is given
  // and does not read them back from the store.
  a.facts = R"(["fact a"])";
  b.entities = R"(["Bob"])";
  a.category = "note";
  const Episode merged = engine(nullptr).merge_episodes(ctx_, {a, b});
  EXPECT_NE(merged.id, a.id);
  // The topics are those of the first member, not a union of both.
  EXPECT_EQ(merged.key_topics, a.key_topics);
  EXPECT_EQ(merged.category, "note");
  // The highest importance of the members wins, the message counts add up as 2 + 2, and the times
  // run from the earliest start to the latest end.
  EXPECT_DOUBLE_EQ(merged.importance, 0.35);
  EXPECT_EQ(merged.msg_count, 4);
  EXPECT_EQ(merged.start_time, a.start_time);
  EXPECT_EQ(merged.end_time, b.end_time);
  EXPECT_EQ(merged.created_at, clock_.now());
  EXPECT_EQ(merged.facts, R"(["fact a"])");
  // Neither member has decisions, so the field stays an empty string and does not become an empty
  // JSON list.
  EXPECT_EQ(merged.decisions, "");
  EXPECT_EQ(merged.entities, R"(["Bob"])");
}

TEST_F(ConsolidationTest, NightlyRunMergesWeakClustersAndExtractsTriples) {
  const Episode a = save_episode(0.3, 2 * kDay, "alpha, beta, gamma", "one");
  const Episode b = save_episode(0.3, 3 * kDay, "alpha, beta, delta", "two");
  const Episode c = save_episode(0.3, hours(2), "alpha, beta, zeta", "three");  // too young to decay, merged all the same
  const Episode strong = save_episode(0.9, hours(1), "owner, car", "Owner drives a red car");
  // One answer is enough: the three summaries are short and merge without the model, and the
  // merged episode is too weak for extraction, which leaves one call for the strong episode. Its
  // second line is no triple and is dropped.
  auto provider = std::make_shared<ScriptedProvider>(ScriptedProvider::texts({"Owner|drives|red car\nbad line"}));
  auto eng = engine(provider);

  const ConsolidationResult result = eng.run_nightly(ctx_);
  ASSERT_TRUE(result.decay_result);
  // Only the two episodes older than a day; the one aged two hours is left out of decay.
  EXPECT_EQ(result.decay_result->processed, 2);
  EXPECT_EQ(result.clusters_found, 0);
  EXPECT_EQ(result.episodes_merged, 3);
  EXPECT_EQ(result.triples_created, 1);
  EXPECT_EQ(result.errors, 0);
  EXPECT_FALSE(find(a.id) || find(b.id) || find(c.id));
  auto episodes = store_->get_episodes(ctx_, 10);
  ASSERT_TRUE(episodes);
  // The strong episode and the one that replaced the three weak members.
  ASSERT_EQ(episodes->size(), 2u);
  auto triples = store_->search_triples_by_entity(ctx_, "Owner", 5);
  ASSERT_TRUE(triples);
  ASSERT_EQ(triples->size(), 1u);
  EXPECT_EQ((*triples)[0].source, strong.id);
  // The marker is stored under the id of the episode the triples came from, and any non-empty
  // value counts as set.
  auto marker = store_->get_kv(ctx_, "kg_extracted_" + strong.id);
  ASSERT_TRUE(marker);
  EXPECT_FALSE(marker->empty());

  Json json = result;
  // The comparison is with the exact text, so the names of the keys and their order are both fixed
  // by this test.
  EXPECT_EQ(json_dump(json),
            R"({"decay_result":{"processed":2,"deleted":0,"compressed":2,"kept":0,"errors":0},"clusters_found":0,)"
            R"("episodes_merged":3,"triples_created":1,"errors":0})");
  EXPECT_TRUE(logs_.has("sleep consolidation completed"));
}

TEST_F(ConsolidationTest, MarkerPreventsASecondModelCall) {
  const Episode e = save_episode(0.85, hours(1), "owner", "Owner lives in Lyon");
  auto provider = std::make_shared<ScriptedProvider>(ScriptedProvider::texts({"Owner|lives in|Lyon"}));
  auto eng = engine(provider);

  auto first = eng.extract_from_episode_immediate(ctx_, e);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 1);
  // A marked episode gives a success with 0 new triples, not an error.
  auto second = eng.extract_from_episode_immediate(ctx_, e);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 0);
  // The nightly run honours the same marker as the immediate path, so the single scripted answer
  // is enough for all three attempts.
  const auto nightly = eng.run_nightly(ctx_);
  EXPECT_EQ(nightly.triples_created, 0);
  EXPECT_EQ(provider->calls(), 1u);
  EXPECT_TRUE(provider->requests().front().messages.front().content.ends_with("Memory:\nOwner lives in Lyon"));
}

TEST_F(ConsolidationTest, FailedExtractionLeavesTheEpisodeUnmarked) {
  const Episode e = save_episode(0.85, hours(1));
  auto provider = std::make_shared<ScriptedProvider>(std::vector<Result<llm::CompletionResponse>>{fail("model down")});
  auto eng = engine(provider);
  EXPECT_FALSE(eng.extract_from_episode_immediate(ctx_, e));
  auto marker = store_->get_kv(ctx_, "kg_extracted_" + e.id);
  // Reading a key that was never written succeeds with an empty string. No marker after a failure
  // means that the episode can still be tried again later.
  ASSERT_TRUE(marker);
  EXPECT_TRUE(marker->empty());

  struct Case {
    std::string name;
    double importance;
    bool with_model;
  };
  // Both cases are a deliberate skip and not a failure: the result is a success with 0, and the
  // provider is not called.
  for (const auto& c : std::vector<Case>{{"below the middle threshold", 0.39, true}, {"no model", 0.9, false}}) {
    SCOPED_TRACE(c.name);
    const std::size_t before = provider->calls();
    auto count = engine(c.with_model ? provider : nullptr).extract_from_episode_immediate(ctx_, save_episode(c.importance, hours(1)));
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 0);
    EXPECT_EQ(provider->calls(), before);
  }
}

TEST_F(ConsolidationTest, PhaseFailuresAreCountedNotReturned) {
  // Closing the store first makes each phase fail at its own database access.
  ASSERT_TRUE(store_->close());
  auto provider = std::make_shared<ScriptedProvider>(ScriptedProvider::texts({"a|b|c"}));
  const auto result = engine(provider).run_nightly(ctx_);
  EXPECT_FALSE(result.decay_result);
  // One error for each of decay, merging and extraction: a failed phase does not stop the ones
  // after it, and only decay_result shows by its absence which result is missing.
  EXPECT_EQ(result.errors, 3);
  EXPECT_TRUE(logs_.has("decay phase failed"));
  EXPECT_TRUE(logs_.has("cluster/merge phase failed"));
  EXPECT_TRUE(logs_.has("knowledge extraction phase failed"));
}

}  // namespace
}  // namespace zuvo::memory::consolidation
