// One table of cases run against both cognitive stores: SQLite in a temporary folder and
// PostgreSQL on the test server. The answers are the same but for the differences the PostgreSQL
// store documents (times kept to the microsecond, single-precision reals, substring searches).
#include <fmt/format.h>
#include <libpq-fe.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "memory/store/internal/postgres_passage.h"
#include "memory/store/internal/postgres_pool.h"
#include "memory/store/match_expression.h"
#include "memory/store/postgres_fixture.h"
#include "memory/store/postgres_store.h"
#include "memory/store/sqlite_store.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace zuvo::memory {
namespace {

using namespace std::chrono_literals;

enum class Kind { kSQLite, kPostgres };

// Gives the last part of a test's name, as in
// BothStores/CognitiveStoreContract.KeyValuesStatisticsAndClose/SQLite. gtest accepts just
// letters, digits and underscores here.
std::string kind_name(const ::testing::TestParamInfo<Kind>& info) {
  return info.param == Kind::kSQLite ? "SQLite" : "Postgres";
}

// Times as both stores keep them: to the microsecond.
Time micros(Time t) { return std::chrono::floor<std::chrono::microseconds>(t); }

// Opens the store named by the test's parameter and hands it to the test as a plain
// CognitiveStore, so a test body cannot depend on which one it got unless it asks GetParam(). The
// store is declared after the database, clock and log it was opened with, and so is destroyed
// before them.
class CognitiveStoreContract : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    // An ASSERT that fails here returns from SetUp and gtest skips the test body, so the bodies
    // may use store_ without checking it for null.
    if (GetParam() == Kind::kSQLite) {
      auto s = SQLiteStore::open(dir_.path() / "memory.db", log_.logger(), clock_);
      ASSERT_TRUE(s) << s.error().text();
      store_ = std::move(*s);
    } else {
      pg_ = std::make_unique<testing::PostgresDatabase>();
      ASSERT_FALSE(pg_->url().empty());
      auto s = PostgresStore::open(pg_->url(), log_.logger(), clock_);
      ASSERT_TRUE(s) << s.error().text();
      store_ = std::move(*s);
      // The captured log is what tells that the indexes were built; the test body starts after
      // that.
      ASSERT_TRUE(testing::indexes_built(log_));
    }
  }
  void TearDown() override {
    // gtest runs TearDown even when SetUp failed, and then store_ may still be null. A test that
    // closed the store itself is no problem, since a second close succeeds. The store goes before
    // the database so that the database is not taken away under an open store.
    if (store_) (void)store_->close();
    store_.reset();
    pg_.reset();
  }

  // Builds a user message of session s1; the tests vary what the searches, chat filters and
  // orderings look at. Fields not set here keep the defaults of StoredMessage.
  StoredMessage message(std::string id, std::string content, std::string chat, Time at) {
    StoredMessage m;
    m.id = std::move(id);
    m.session_id = "s1";
    m.role = "user";
    m.content = std::move(content);
    m.source = "webui";
    m.chat_id = std::move(chat);
    m.created_at = at;
    return m;
  }
  // Builds an episode that lasted one hour and ended at the given time, which is also its creation
  // time. Importance and creation time are parameters because the listings are ordered by one or
  // the other.
  Episode episode(std::string id, std::string summary, double importance, Time at) {
    Episode e;
    e.id = std::move(id);
    e.session_id = "s1";
    e.summary = std::move(summary);
    e.key_topics = "topics";
    e.importance = importance;
    e.msg_count = 3;
    e.start_time = at - 1h;
    e.end_time = at;
    e.created_at = at;
    e.category = "chat";
    return e;
  }
  // Keeps the order of the records, so comparing the result with a list checks the ranking as well
  // as the selection. Where a test leaves the order open, it sorts the ids first.
  static std::vector<std::string> ids_of(const auto& records) {
    std::vector<std::string> ids;
    for (const auto& r : records) ids.push_back(r.id);
    return ids;
  }

  const Context ctx_ = Context::background();
  zuvo::testing::TempDir dir_;
  FakeClock clock_;
  zuvo::testing::LogCapture log_;
  std::unique_ptr<testing::PostgresDatabase> pg_;
  std::unique_ptr<CognitiveStore> store_;
};

TEST_P(CognitiveStoreContract, MessagesKeepTheirFieldsOrderAndChats) {
  // The odd nanoseconds give the time digits below a microsecond: .123456789 s is kept as .123456
  // s by the PostgreSQL store. That is why times are compared through micros() further down.
  const Time t0 = clock_.now() - 10min + 123456789ns;
  ASSERT_TRUE(store_->save_message(ctx_, message("m1", "Hello there", "c1", t0)));
  ASSERT_TRUE(store_->save_message(ctx_, message("m2", "今天天气很好", "c1", t0 + 1min)));
  ASSERT_TRUE(store_->save_message(ctx_, message("m3", "100% sure_thing", "c2", t0 + 2min)));
  EXPECT_FALSE(store_->save_message(ctx_, message("m1", "again", "c1", t0))) << "an existing id is an error";

  auto recent = store_->get_recent_messages(ctx_, 10);
  ASSERT_TRUE(recent);
  EXPECT_EQ(ids_of(*recent), (std::vector<std::string>{"m3", "m2", "m1"}));
  // Still the first text: the refused second save of m1 did not overwrite the row.
  EXPECT_EQ((*recent)[2].content, "Hello there");
  EXPECT_EQ((*recent)[2].source, "webui");
  EXPECT_EQ(micros((*recent)[2].created_at), micros(t0)) << "times round-trip as times";

  // A limit of -1 means no limit.
  EXPECT_EQ(ids_of(store_->get_messages_by_chat_id(ctx_, "c1", -1).value()), (std::vector<std::string>{"m2", "m1"}));
  // The fake clock stands still, so the ages are exact: m1 is about 0.12 s short of ten minutes
  // old and counts as older than nine, while m2 is the same 0.12 s short of nine minutes and does
  // not.
  EXPECT_EQ(ids_of(store_->get_old_messages(ctx_, 9min, 10).value()), (std::vector<std::string>{"m1"}));
  EXPECT_EQ(store_->get_recent_messages(ctx_, 2).value().size(), 2u);

  struct Search {
    std::string text;
    std::vector<std::string> want;
  };
  // The empty search is not a search for nothing: it lists the messages newest first, up to the
  // limit.
  const Search searches[] = {
      {"hello", {"m1"}},  // another letter case
      {"天气", {"m2"}},    // a Chinese word inside a sentence
      {"", {"m3", "m2", "m1"}},
  };
  for (const Search& s : searches) {
    auto found = store_->search_messages(ctx_, s.text, 10);
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(ids_of(*found), s.want) << s.text;
  }

  auto removed = store_->delete_messages_by_chat_id(ctx_, "c1");
  ASSERT_TRUE(removed);
  // The count is of messages really removed, here m1 and m2; m3 belongs to chat c2 and stays for
  // the next step.
  EXPECT_EQ(*removed, 2);
  // A list delete tolerates ids that are not stored, whereas the single delete below reports a
  // missing id as kNotFound.
  ASSERT_TRUE(store_->delete_messages(ctx_, {"m3", "unknown"}));
  EXPECT_TRUE(store_->get_recent_messages(ctx_, 10).value().empty());
  // One delete that removed nothing says so.
  const Status gone = store_->delete_message(ctx_, "m3");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code(), Errc::kNotFound);
}

// A message is found by its id and chat alone, however many messages the chat took after it.
TEST_P(CognitiveStoreContract, AMessageIsFoundByItsIdInItsChat) {
  const Time t0 = clock_.now() - 1h;
  ASSERT_TRUE(store_->save_message(ctx_, message("old", "the first one", "c1", t0)));
  ASSERT_TRUE(store_->save_message(ctx_, message("gone", "deleted later", "c1", t0 + 1s)));
  // The times run from t0 + 60 s to t0 + 309 s, so "old" lies behind the whole batch and new-249
  // is the newest. A lookup that read just a page of recent messages would miss "old".
  for (int i = 0; i < 250; ++i) {
    ASSERT_TRUE(store_->save_message(ctx_, message("new-" + std::to_string(i), "later", "c1", t0 + 1min + i * 1s)));
  }
  ASSERT_TRUE(store_->delete_message(ctx_, "gone"));

  struct Case {
    const char* what;
    std::string chat;
    std::string id;
    bool found;
  };
  const Case cases[] = {
      {"stored, 250 messages ago", "c1", "old", true},
      {"the newest", "c1", "new-249", true},
      {"unknown id", "c1", "never-stored", false},
      {"deleted", "c1", "gone", false},
      {"stored in another chat", "c2", "old", false},
      {"an id that is a pattern", "c1", "%", false},
  };
  for (const Case& c : cases) {
    auto found = store_->has_message(ctx_, c.chat, c.id);
    // Not finding a message is a successful answer of false; the error side is kept for a lookup
    // that could not be made. Callers have to test both levels.
    ASSERT_TRUE(found) << c.what << ": " << found.error().text();
    EXPECT_EQ(*found, c.found) << c.what;
  }

  ASSERT_TRUE(store_->close());
  // "old" is still stored, so answering false here would be a wrong answer rather than a harmless
  // one; a closed store must give an error instead.
  auto closed = store_->has_message(ctx_, "c1", "old");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().code(), Errc::kClosed);
}

TEST_P(CognitiveStoreContract, EpisodesSearchDecayAndAccess) {
  const Time now = clock_.now();
  ASSERT_TRUE(store_->save_episode(ctx_, episode("e1", "talked about Rust", 0.9, now - 72h)));
  ASSERT_TRUE(store_->save_episode(ctx_, episode("e2", "planned a trip to 杭州", 0.2, now - 48h)));
  ASSERT_TRUE(store_->save_episode(ctx_, episode("e3", "yesterday's rust notes", 0.5, now - 1h)));

  // Listing goes by creation time, newest first, whereas the search below goes by importance: e1
  // with 0.9 comes before e3 with 0.5 although e3 is newer.
  EXPECT_EQ(ids_of(store_->get_episodes(ctx_, 10).value()), (std::vector<std::string>{"e3", "e2", "e1"}));
  EXPECT_EQ(ids_of(store_->search_episodes(ctx_, "rust", 10).value()), (std::vector<std::string>{"e1", "e3"}))
      << "a substring search in either letter case, most important first";
  EXPECT_EQ(ids_of(store_->search_episodes_fts(ctx_, "杭州", 10).value()), (std::vector<std::string>{"e2"}));

  // With the argument 1, the episodes of 72 and 48 hours ago are returned and the one of an hour
  // ago is left out.
  auto decayable = store_->get_decayable_episodes(ctx_, 1);
  ASSERT_TRUE(decayable);
  EXPECT_EQ(ids_of(*decayable), (std::vector<std::string>{"e2", "e1"})) << "least important first";
  EXPECT_EQ((*decayable)[0].access_count, 0);
  EXPECT_TRUE(is_zero((*decayable)[0].last_accessed)) << "never accessed reads as the zero time";

  // Moves the clock so that the access time can be told from the times the episodes were saved
  // with: last_accessed must be the store's clock at the moment of the update.
  clock_.advance(5min);
  ASSERT_TRUE(store_->update_episode_access(ctx_, "e1"));
  ASSERT_TRUE(store_->update_episode_importance(ctx_, "e1", 0.123456789));
  decayable = store_->get_decayable_episodes(ctx_, 1);
  ASSERT_TRUE(decayable);
  ASSERT_EQ(decayable->size(), 2u);
  // Lowering e1 from 0.9 to about 0.12 puts it below e2 with 0.2, so it has moved from second
  // place to first. The reference points into decayable, which must not be assigned again while it
  // is in use.
  const Episode& e1 = (*decayable)[0];
  EXPECT_EQ(e1.id, "e1");
  EXPECT_EQ(e1.access_count, 1);
  EXPECT_EQ(micros(e1.last_accessed), micros(clock_.now()));
  // Compared as floats because the PostgreSQL store keeps importance in single precision; the
  // double 0.123456789 would not come back exactly.
  EXPECT_FLOAT_EQ(static_cast<float>(e1.importance), 0.123456789f) << "at least single precision";
  ASSERT_TRUE(store_->delete_episode(ctx_, "e1"));
  ASSERT_TRUE(store_->delete_episode(ctx_, "e1")) << "an unknown id is no error";
  EXPECT_EQ(store_->get_episodes(ctx_, -1).value().size(), 2u);
}

// A question of 600 KB (110,000 words) handed to recall: the search goes by a bounded number of
// its words and still finds what shares a rare one of them, in English or inside a Chinese sentence.
TEST_P(CognitiveStoreContract, APassageIsSearchedByItsRarestWords) {
  const Time now = clock_.now();
  ASSERT_TRUE(store_->save_message(ctx_, message("rare", "the quokkafishery opens at dawn", "c1", now - 3min)));
  ASSERT_TRUE(store_->save_message(ctx_, message("chinese", "我们下周去袋鼠岛旅行", "c1", now - 2min)));
  ASSERT_TRUE(store_->save_message(ctx_, message("other", "nothing of the question here", "c1", now - 1min)));
  ASSERT_TRUE(store_->save_episode(ctx_, episode("e-rare", "talked about the quokkafishery", 0.5, now)));
  ASSERT_TRUE(store_->save_episode(ctx_, episode("e-other", "talked about the weather", 0.9, now)));

  std::string question;
  // 7919 shares no factor with 20000, so any 20000 consecutive values of i give the words v0 to
  // v19999 once each. Over 110000 rounds a filler word occurs five or six times, while the two
  // telling words occur once. The product stays below 872 million and fits an int.
  for (int i = 0; i < 110000; ++i) {
    question += fmt::format("v{} ", i * 7919 % 20000);  // words of up to six letters
    // Placed near the middle, so that a search reading just the beginning or the end of the
    // question would not find them.
    if (i == 50000) question += "quokkafishery 袋鼠岛 ";
  }
  ASSERT_GT(question.size(), 600u * 1024);

  const SearchWords words = search_words(question);
  EXPECT_TRUE(words.any);
  EXPECT_EQ(words.words.size(), kMaxSearchWords);
  EXPECT_EQ(words.words[0], "quokkafishery") << "the longest word is the most telling";
  // Three characters, but nine bytes in UTF-8, and it ranks ahead of filler words of up to six
  // letters. Without that the Chinese word could drop out of the bounded list, and the message
  // that holds it would not be found.
  EXPECT_EQ(words.words[1], "袋鼠岛");

  auto found = store_->search_messages(ctx_, question, 5);
  ASSERT_TRUE(found) << found.error().text();
  std::vector<std::string> ids = ids_of(*found);
  // Which of the two matches ranks first is left open here, so the ids are sorted before the
  // comparison.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"chinese", "rare"}));
  auto episodes = store_->search_episodes_fts(ctx_, question, 5);
  ASSERT_TRUE(episodes) << episodes.error().text();
  // e-other has the higher importance, 0.9 against 0.5, but shares none of the chosen words:
  // importance does not bring in an episode that does not match.
  EXPECT_EQ(ids_of(*episodes), (std::vector<std::string>{"e-rare"}));

  // A passage none of whose words can be searched (each longer than a word is kept) finds nothing,
  // and is no error.
  std::string links;
  // The letter repeats after 26 rounds, so the number at the end is what keeps the 70 words
  // distinct: rounds 0 and 26 both use "a" but end in 0 and 26.
  for (int i = 0; i < 70; ++i) links += "https://example.org/" + std::string(60, static_cast<char>('a' + i % 26)) + std::to_string(i) + " ";
  auto none = store_->search_messages(ctx_, links, 5);
  ASSERT_TRUE(none) << none.error().text();
  // An empty result matters here: with no usable word left, a search that fell back to the empty
  // text would return every message, as the empty search does.
  EXPECT_TRUE(none->empty());
  auto no_episodes = store_->search_episodes(ctx_, links, 5);
  ASSERT_TRUE(no_episodes) << no_episodes.error().text();
  EXPECT_TRUE(no_episodes->empty());
}

TEST_P(CognitiveStoreContract, EpisodeAccessesAddUpInOneBatch) {
  const Time now = clock_.now();
  ASSERT_TRUE(store_->save_episode(ctx_, episode("e1", "talked about Rust", 0.9, now - 72h)));
  ASSERT_TRUE(store_->save_episode(ctx_, episode("e2", "planned a trip", 0.2, now - 48h)));
  ASSERT_TRUE(store_->update_episode_access(ctx_, "e1"));
  // The 250 microseconds check that the batch keeps times finer than a millisecond.
  const Time later = now + 3min + 250us;
  // Worked through: e1 has one access stored and gets 4, making 5; e2 has none and gets 1 + 2 = 3,
  // ending with the later of its two times. The unknown id is passed over without failing the
  // batch or holding back the entries after it.
  ASSERT_TRUE(store_->add_episode_accesses(ctx_, {{.id = "e1", .count = 4, .at = later},
                                                  {.id = "unknown", .count = 2, .at = later},
                                                  {.id = "e2", .count = 1, .at = now + 1min},
                                                  {.id = "e2", .count = 2, .at = now + 2min}}));
  ASSERT_TRUE(store_->add_episode_accesses(ctx_, {})) << "an empty batch is no error";
  auto decayable = store_->get_decayable_episodes(ctx_, 1);
  ASSERT_TRUE(decayable);
  ASSERT_EQ(ids_of(*decayable), (std::vector<std::string>{"e2", "e1"}));
  EXPECT_EQ((*decayable)[0].access_count, 3) << "an id listed twice gets both counts";
  EXPECT_EQ(micros((*decayable)[0].last_accessed), micros(now + 2min));
  EXPECT_EQ((*decayable)[1].access_count, 5) << "added to the count already stored";
  EXPECT_EQ(micros((*decayable)[1].last_accessed), micros(later));

  ASSERT_TRUE(store_->close());
  auto closed = store_->add_episode_accesses(ctx_, {{.id = "e1", .count = 1, .at = later}});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().code(), Errc::kClosed);
}

TEST_P(CognitiveStoreContract, TriplesAndProceduresUpsertAndRank) {
  const Time now = clock_.now();
  Triple t{.id = "t1", .subject = "Alice", .predicate = "likes", .object = "tea", .confidence = 0.5, .source = "e1",
           .created_at = now, .updated_at = now};
  // The second save with the same id updates the row in place: the confidence goes from 0.5 to
  // 0.8, but the object stays "tea". An update therefore does not rewrite what the triple says.
  ASSERT_TRUE(store_->save_triple(ctx_, t));
  t.confidence = 0.8;
  t.object = "ignored on update";
  ASSERT_TRUE(store_->save_triple(ctx_, t));
  ASSERT_TRUE(store_->save_triple(ctx_, {.id = "t2", .subject = "Bob", .predicate = "knows", .object = "Alice",
                                         .confidence = 0.6, .source = "", .created_at = now + 1s, .updated_at = now}));
  // An entity is matched on either side: Alice is the subject of t1 and the object of t2. The
  // updated confidence of 0.8 stands ahead of 0.6.
  auto by_entity = store_->search_triples_by_entity(ctx_, "Alice", 10);
  ASSERT_TRUE(by_entity);
  EXPECT_EQ(ids_of(*by_entity), (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ((*by_entity)[0].object, "tea");
  EXPECT_FLOAT_EQ(static_cast<float>((*by_entity)[0].confidence), 0.8f);
  // Empty subject and predicate put no condition on the search, and the result is newest first: t2
  // was created one second after t1. In the next call "kno" finds "knows", so part of a predicate
  // is enough.
  EXPECT_EQ(ids_of(store_->search_triples(ctx_, "", "", 10).value()), (std::vector<std::string>{"t2", "t1"}));
  EXPECT_EQ(ids_of(store_->search_triples(ctx_, "Bob", "kno", 10).value()), (std::vector<std::string>{"t2"}));
  EXPECT_EQ(store_->get_triple_count(ctx_).value(), 2);
  ASSERT_TRUE(store_->delete_triple(ctx_, "t2"));

  Procedure p{.id = "p1", .action = "deploy site", .context_pattern = "web project", .success_count = 1,
              .fail_count = 1, .success_rate = 0.5, .avg_duration_ms = 0, .last_used = Time{}, .created_at = now,
              .metadata = "{}"};
  ASSERT_TRUE(store_->save_procedure(ctx_, p));
  // The procedure starts with one success and one failure. After one more of each the counts are 2
  // and 2, and the rate is 2 / 4 = 0.5.
  ASSERT_TRUE(store_->update_procedure_outcome(ctx_, "p1", true, 100));
  ASSERT_TRUE(store_->update_procedure_outcome(ctx_, "p1", false, 300));
  // An outcome for an unknown procedure is no error and does not create one: the count at the end
  // of the test is still 1.
  ASSERT_TRUE(store_->update_procedure_outcome(ctx_, "unknown", true, 1));
  auto best = store_->get_best_procedure(ctx_, "deploy", 5);
  ASSERT_TRUE(best);
  ASSERT_EQ(best->size(), 1u);
  EXPECT_EQ((*best)[0].success_count, 2);
  EXPECT_EQ((*best)[0].fail_count, 2);
  EXPECT_FLOAT_EQ(static_cast<float>((*best)[0].success_rate), 0.5f);
  // The mean of the two reported durations, (100 + 300) / 2. The starting value of 0 is not
  // averaged in as a measurement; spread over all four outcomes the result would be 100.
  EXPECT_EQ((*best)[0].avg_duration_ms, 200);
  // Found through the context pattern "web project"; the action "deploy site" does not contain the
  // word.
  EXPECT_EQ(ids_of(store_->search_procedures(ctx_, "project", 5).value()), (std::vector<std::string>{"p1"}));
  EXPECT_EQ(store_->get_procedure_count(ctx_).value(), 1);
}

// Triples name the episode they were made from: deleting by sources takes every triple of those
// episodes and no other (an unknown source or an empty list takes nothing).
TEST_P(CognitiveStoreContract, TriplesGoWithTheEpisodesTheyWereMadeFrom) {
  const Time now = clock_.now();
  const auto triple = [&](std::string id, std::string source) {
    return Triple{.id = std::move(id), .subject = "heron", .predicate = "seen at", .object = "the lake",
                  .confidence = 0.5, .source = std::move(source), .created_at = now, .updated_at = now};
  };
  // The five triples differ in id and source alone, so nothing but the source can decide which
  // ones go. t5 has an empty source, which must not be taken for a match with an unknown one.
  for (const auto& t : {triple("t1", "e1"), triple("t2", "e1"), triple("t3", "e2"), triple("t4", "e3"),
                        triple("t5", "")}) {
    ASSERT_TRUE(store_->save_triple(ctx_, t));
  }
  auto gone = store_->delete_triples_by_source(ctx_, {"e1", "e2", "unknown"});
  ASSERT_TRUE(gone) << gone.error().text();
  // Two triples from e1 and one from e2; the unknown source adds nothing to the count.
  EXPECT_EQ(*gone, 3);
  std::vector<std::string> left = ids_of(store_->search_triples(ctx_, "", "", 10).value());
  // Both remaining triples have the same creation time, so their order is not fixed.
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<std::string>{"t4", "t5"}));
  EXPECT_EQ(store_->delete_triples_by_source(ctx_, {}).value(), 0);
  EXPECT_EQ(store_->delete_triples_by_source(ctx_, {"e1"}).value(), 0);
  EXPECT_EQ(store_->get_triple_count(ctx_).value(), 2);
}

TEST_P(CognitiveStoreContract, KeyValuesStatisticsAndClose) {
  // A missing key reads as an empty string and not as an error, so a caller cannot tell it from a
  // key stored with an empty value.
  EXPECT_EQ(store_->get_kv(ctx_, "absent").value(), "");
  // Setting a key twice replaces the value and is not refused as a duplicate, unlike saving a
  // message under an existing id.
  ASSERT_TRUE(store_->set_kv(ctx_, "agent_status", "one"));
  ASSERT_TRUE(store_->set_kv(ctx_, "agent_status", "two"));
  EXPECT_EQ(store_->get_kv(ctx_, "agent_status").value(), "two");

  ASSERT_TRUE(store_->save_message(ctx_, message("m1", "x", "c", clock_.now())));
  auto stats = store_->cognitive_stats(ctx_);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->message_count, 1);
  EXPECT_GT(stats->db_size_bytes, 0);

  ASSERT_TRUE(store_->close());
  ASSERT_TRUE(store_->close()) << "idempotent";
  auto after = store_->get_recent_messages(ctx_, 1);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().code(), Errc::kClosed);
  EXPECT_EQ(store_->stats(ctx_).error().code(), Errc::kClosed);
}

// A NUL inside a text never cuts it: SQLite keeps it as it is; PostgreSQL text cannot hold one, so
// there it becomes a visible stand-in and the rest of the text is kept.
TEST_P(CognitiveStoreContract, ANulCharacterNeverCutsAText) {
  using namespace std::string_literals;
  // The s suffix makes a std::string from the literal's full length. Converted from a plain char
  // pointer, the text would end at the NUL before it reached the store, and the test would prove
  // nothing.
  const std::string nul_text = "a question with a NUL \0 character inside"s;
  const std::string kept = GetParam() == Kind::kSQLite ? nul_text : "a question with a NUL \u2400 character inside";
  const Time now = clock_.now();
  // The id and the chat id carry a NUL too, because keys cut at it could fall together with other
  // keys: "m\0x" would become "m".
  ASSERT_TRUE(store_->save_message(ctx_, message("m\0x"s, nul_text, "c\0x"s, now)));
  Episode e = episode("e1", nul_text, 0.9, now);
  e.facts = nul_text;
  ASSERT_TRUE(store_->save_episode(ctx_, e));
  ASSERT_TRUE(store_->save_triple(ctx_, {.id = "t1", .subject = nul_text, .predicate = "p", .object = nul_text,
                                         .confidence = 1, .source = "", .created_at = now, .updated_at = now}));
  ASSERT_TRUE(store_->save_procedure(ctx_, {.id = "p1", .action = nul_text, .context_pattern = nul_text,
                                            .success_count = 0, .fail_count = 0, .success_rate = 0.5,
                                            .avg_duration_ms = 0, .last_used = now, .created_at = now,
                                            .metadata = nul_text}));
  ASSERT_TRUE(store_->set_kv(ctx_, "k\0x"s, nul_text));

  auto messages = store_->get_messages_by_chat_id(ctx_, "c\0x"s, -1);
  ASSERT_TRUE(messages) << messages.error().text();
  ASSERT_EQ(messages->size(), 1u) << "the chat id is whole too";
  EXPECT_EQ(messages->at(0).content, kept);
  EXPECT_TRUE(store_->has_message(ctx_, "c\0x"s, "m\0x"s).value()) << "and so is the id";
  // The searched text has to go through the same replacement as the stored text. If only the
  // stored one were changed, PostgreSQL would hold the visible sign and the search would not match
  // it.
  auto found = store_->search_messages(ctx_, "NUL \0 char"s, -1);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->size(), 1u) << "a search with the character finds the text";
  auto episodes = store_->get_episodes(ctx_, -1);
  ASSERT_TRUE(episodes);
  ASSERT_EQ(episodes->size(), 1u);
  EXPECT_EQ(episodes->at(0).summary, kept);
  EXPECT_EQ(episodes->at(0).facts, kept);
  auto triples = store_->search_triples(ctx_, "", "", -1);
  ASSERT_TRUE(triples);
  ASSERT_EQ(triples->size(), 1u);
  EXPECT_EQ(triples->at(0).subject, kept);
  EXPECT_EQ(triples->at(0).object, kept);
  auto procedures = store_->search_procedures(ctx_, "", -1);
  ASSERT_TRUE(procedures);
  ASSERT_EQ(procedures->size(), 1u);
  EXPECT_EQ(procedures->at(0).action, kept);
  EXPECT_EQ(procedures->at(0).metadata, kept);
  EXPECT_EQ(store_->get_kv(ctx_, "k\0x"s).value(), kept);
  // The value was stored under the key "k", NUL, "x". If either store cut keys at the NUL, this
  // lookup of plain "k" would return it.
  EXPECT_EQ(store_->get_kv(ctx_, "k").value(), "") << "a key is not cut to another key";
}

// Runs each TEST_P of the suite once per store. gtest pairs tests and parameters when the program
// starts, so the test defined below this line is included as well.
INSTANTIATE_TEST_SUITE_P(BothStores, CognitiveStoreContract, ::testing::Values(Kind::kSQLite, Kind::kPostgres),
                         kind_name);

// The owner's words are searched as written: "%", "_" and "\\" match only themselves, never as
// wildcards (the full-text search of SQLite skips them; neither store finds a message without them).
TEST_P(CognitiveStoreContract, SearchWordsAreTakenLiterally) {
  const Time t0 = clock_.now() - 10min;
  // Row c is the decoy for "_": taken as a wildcard, quokka_file would match quokkaXfile too.
  // Likewise a lone "%" or "_" taken as a wildcard would match all five rows.
  const std::pair<const char*, const char*> rows[] = {
      {"a", "100% SURE"}, {"b", "see quokka_file.txt"}, {"c", "see quokkaXfile.txt"}, {"d", "C:\\path"}, {"e", "axb"}};
  int i = 0;
  for (auto [id, text] : rows) ASSERT_TRUE(store_->save_message(ctx_, message(id, text, "c1", t0 + i++ * 1s)));
  struct Case {
    std::string text;
    std::vector<std::string> want;  // exactly these; for a lone sign, at most these
    bool lone_sign = false;
  };
  const Case cases[] = {
      {"100% sure", {"a"}},
      {"quokka_file", {"b"}},
      {"\\path", {"d"}},
      {"%", {"a"}, true},
      {"_", {"b"}, true},
  };
  for (const Case& c : cases) {
    auto found = store_->search_messages(ctx_, c.text, -1);
    ASSERT_TRUE(found) << found.error().text();
    if (!c.lone_sign) {
      EXPECT_EQ(ids_of(*found), c.want) << c.text;
      continue;
    }
    // For a lone sign an empty result is accepted from SQLite, whose full-text search skips such
    // characters, but an id outside the list is not. PostgreSQL searches substrings, so it is held
    // to the exact list below.
    for (const auto& id : ids_of(*found)) EXPECT_EQ(std::ranges::count(c.want, id), 1) << c.text << " found " << id;
    if (GetParam() == Kind::kPostgres) {
      EXPECT_EQ(ids_of(*found), c.want) << c.text;
    }
  }
}

// What only the PostgreSQL store does.
class PostgresOnly : public ::testing::Test {
 protected:
  // Opened, its indexes built.
  std::unique_ptr<PostgresStore> open() {
    auto s = PostgresStore::open(db_.url(), log_.logger(), clock_);
    EXPECT_TRUE(s) << (s ? "" : s.error().text());
    // ASSERT macros return without a value and cannot be used in a function that returns one. So
    // failures are recorded with EXPECT, and the null pointer lets the caller's ASSERT_TRUE stop
    // the test.
    if (!s) return nullptr;
    // The log capture lasts for the whole test and gathers the lines of every open, so the check
    // is given the number of opens so far. A test that opens a store without this helper has to
    // raise opened_ itself.
    EXPECT_TRUE(testing::indexes_built(log_, ++opened_));
    return std::move(*s);
  }
  const Context ctx_ = Context::background();
  testing::PostgresDatabase db_;
  FakeClock clock_;
  zuvo::testing::LogCapture log_;
  int opened_ = 0;
};

// A NULL time in a column with a default or none reads as the zero time here (the columns are
// nullable TIMESTAMPs); only the NOT NULL columns could refuse one.
TEST_F(PostgresOnly, NullTimesInNullableColumnsReadAsTheZeroTime) {
  auto store = open();
  ASSERT_TRUE(store);
  // A second way into the same database, for rows and settings the store's own methods do not
  // offer. Its messages are discarded, so log_ holds nothing but the store's lines.
  pg::Pool raw(db_.url(), {}, discard_logger());
  // The NULLs are written out because a column's default applies when the column is left out, not
  // when NULL is given for it.
  ASSERT_TRUE(raw.exec(ctx_, "INSERT INTO knowledge_triples (id, subject, predicate, object, created_at, updated_at) "
                             "VALUES ('t', 'cat', 'likes', 'fish', NULL, NULL)"));
  ASSERT_TRUE(raw.exec(ctx_, "INSERT INTO procedures (id, action, context_pattern, last_used, created_at) "
                             "VALUES ('p', 'deploy', 'ctx', NULL, NULL)"));
  auto triples = store->search_triples(ctx_, "", "", -1);
  ASSERT_TRUE(triples) << triples.error().text();
  ASSERT_EQ(triples->size(), 1u);
  EXPECT_TRUE(is_zero(triples->at(0).created_at));
  EXPECT_TRUE(is_zero(triples->at(0).updated_at));
  auto procedures = store->get_best_procedure(ctx_, "deploy", -1);
  ASSERT_TRUE(procedures) << procedures.error().text();
  ASSERT_EQ(procedures->size(), 1u);
  EXPECT_TRUE(is_zero(procedures->at(0).last_used));
  EXPECT_TRUE(is_zero(procedures->at(0).created_at));
}

// The substring searches are served from trigram indexes made with the schema: on a table of tens
// of thousands of rows the planner reads a rare word's rows through the index, and the answers are
// those of the plain ILIKE.
TEST_F(PostgresOnly, SubstringSearchesUseTheTrigramIndexes) {
  auto store = open();
  ASSERT_TRUE(store);
  pg::Pool raw(db_.url(), {}, discard_logger());
  const Context ctx = ctx_;
  auto indexes = raw.exec(ctx, "SELECT indexname FROM pg_indexes WHERE indexdef LIKE '%gin_trgm_ops%' ORDER BY 1");
  ASSERT_TRUE(indexes) << indexes.error().text();
  ASSERT_EQ(indexes->rows.size(), 2u);
  EXPECT_EQ(indexes->rows[0][0].value_or(""), "idx_episodes_summary_trgm");
  EXPECT_EQ(indexes->rows[1][0].value_or(""), "idx_messages_content_trgm");

  // With few rows the planner would read the whole table whatever indexes exist. 30000 rows that
  // lack the searched word make the index the cheaper way.
  ASSERT_TRUE(raw.exec(ctx, "INSERT INTO messages (id, session_id, role, content, created_at) "
                            "SELECT 'm' || i, 's', 'user', 'ordinary message number ' || i, "
                            "now() - i * interval '1 second' FROM generate_series(1, 30000) AS i"));
  StoredMessage m;
  m.session_id = "s";
  m.role = "user";
  for (auto [id, text] : {std::pair{"z1", "a Zebrafish in the pond"}, {"z2", "zebrafish again"}}) {
    m.id = id;
    m.content = text;
    // An hour apart, so that the newest-first order expected below, z2 before z1, is certain.
    m.created_at = clock_.now() + (std::string_view(id) == "z2" ? 1h : 0h);
    ASSERT_TRUE(store->save_message(ctx_, m));
  }
  ASSERT_TRUE(raw.exec(ctx, "VACUUM ANALYZE messages"));  // as autovacuum would: statistics, pending index entries merged
  // EXPLAIN plans the statement without running it. The pattern begins with "%", so an ordinary
  // ordered index could not narrow it down. The empty ESCAPE turns off the escape character, which
  // makes a backslash in a pattern stand for itself.
  auto plan = raw.exec(ctx, "EXPLAIN SELECT id FROM messages WHERE content ILIKE '%zebrafish%' ESCAPE '' "
                            "ORDER BY created_at DESC LIMIT 20");
  ASSERT_TRUE(plan) << plan.error().text();
  std::string text;
  // A plan comes back as one row per line; joined, it can be searched and is printed whole if the
  // check fails.
  for (const auto& row : plan->rows) text += row[0].value_or("") + "\n";
  EXPECT_NE(text.find("idx_messages_content_trgm"), std::string::npos) << text;

  auto found = store->search_messages(ctx_, "ZEBRAFISH", 20);
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].id, "z2");
  EXPECT_EQ((*found)[1].id, "z1");
  EXPECT_EQ(store->search_messages(ctx_, "number 29999", 20).value().size(), 1u);  // short words too
  // Two letters make no complete trigram, so the index cannot narrow this search. It must still
  // succeed, and none of the texts contains "ab".
  EXPECT_EQ(store->search_messages(ctx_, "ab", 20).value().size(), 0u);             // under three letters
}

// A passage's common words are looked for in the newest episodes, walked newest first: through
// the index of their creation time, not a scan of the table sorted afterwards. A database made
// before that index existed gets it at its next open.
TEST_F(PostgresOnly, ThePassageWalkOfTheNewestEpisodesUsesTheirTimeIndex) {
  {
    auto made = open();
    ASSERT_TRUE(made);
    pg::Pool raw(db_.url(), {}, discard_logger());
    // Episode e-i is i seconds old, so e1 is the newest. "weather" is in all 30000 summaries,
    // while "zebrafish" is in three: e10000, e20000 and e30000.
    ASSERT_TRUE(raw.exec(ctx_, "INSERT INTO episodes (id, session_id, summary, start_time, end_time, created_at) "
                               "SELECT 'e' || i, 's', 'a talk about the weather, number ' || i || CASE WHEN i % 10000 = 0 "
                               "THEN ' and a zebrafish' ELSE '' END, now(), now(), now() - i * interval '1 second' "
                               "FROM generate_series(1, 30000) AS i"));
    ASSERT_TRUE(raw.exec(ctx_, "DROP INDEX idx_episodes_created"));  // as in a database made before it
    (void)made->close();
  }
  auto store = open();
  ASSERT_TRUE(store);
  pg::Pool raw(db_.url(), {}, discard_logger());
  ASSERT_TRUE(raw.exec(ctx_, "VACUUM ANALYZE episodes"));  // as autovacuum would: statistics

  // The statement that ranks (the last one the search runs), planned with its own parameters.
  std::string ranking;
  pg::Params params;
  // Runs each statement search_passage hands over and remembers it with its parameters. A later
  // statement overwrites an earlier one, which leaves the last for EXPLAIN. Both are copied, since
  // the arguments need not outlive the call.
  const pg::PassageRun run = [&](std::string_view sql, const pg::Params& p) {
    ranking = sql;
    params = p;
    return raw.exec(ctx_, sql, p);
  };
  auto found = pg::search_passage(run, {.table = "episodes", .column = "summary", .columns = "id", .then = "id"},
                                  {"weather", "zebrafish"}, 5, 5000);
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_EQ(found->rows.size(), 5u);
  // Nearly ten thousand episodes are newer, but they hold one of the two words. Of the three that
  // hold both, this is the newest.
  EXPECT_EQ(found->rows[0].at(0), "e10000");  // holds both words
  auto plan = raw.exec(ctx_, "EXPLAIN " + ranking, params);
  ASSERT_TRUE(plan) << plan.error().text();
  std::string text;
  for (const auto& row : plan->rows) text += row.at(0).value_or("") + "\n";
  // "Backward" shows an ascending index on the creation time read from its end: rows arrive newest
  // first, and the walk can stop early without sorting the table.
  EXPECT_NE(text.find("Index Scan Backward using idx_episodes_created on episodes"), std::string::npos) << text;
}

// The store's sessions run their statements without compiling them first (jit off), its reading
// sessions too, where the database's own setting has jit on.
TEST_F(PostgresOnly, StatementsRunWithoutBeingCompiledFirst) {
  // A database setting takes effect for sessions that start afterwards, so it is made before any
  // connection below is opened.
  db_.admin("ALTER DATABASE " + db_.name() + " SET jit = on");
  // A bare libpq connection, without the pool's own settings, shows that jit really is on by
  // default here. Without this check the "off" below could come from the server and say nothing
  // about the pool.
  PGconn* plain = PQconnectdb(db_.url().c_str());
  ASSERT_EQ(PQstatus(plain), CONNECTION_OK) << PQerrorMessage(plain);
  PGresult* shown = PQexec(plain, "SHOW jit");
  // PQgetvalue points into the result, so the text is copied into a string before PQclear frees
  // it.
  const std::string server_default = PQresultStatus(shown) == PGRES_TUPLES_OK ? PQgetvalue(shown, 0, 0) : "";
  PQclear(shown);
  PQfinish(plain);
  EXPECT_EQ(server_default, "on");
  for (const bool read_only : {false, true}) {
    pg::Pool pool(db_.url(), {.read_only = read_only}, discard_logger());
    auto jit = pool.exec(ctx_, "SHOW jit");
    ASSERT_TRUE(jit) << jit.error().text();
    EXPECT_EQ(jit->rows.at(0).at(0), "off") << (read_only ? "reading session" : "session");
  }
}

// A server without pg_trgm (or a role that may not add it): the store opens with a warning and
// the searches keep their answers without the index.
TEST_F(PostgresOnly, WithoutTheTrigramExtensionTheStoreOpensAndSearches) {
  {  // a function of the extension's name already there makes CREATE EXTENSION fail
    pg::Pool raw(db_.url(), {}, discard_logger());
    ASSERT_TRUE(raw.exec(ctx_, "CREATE FUNCTION similarity(text, text) RETURNS real LANGUAGE sql AS 'SELECT 0.0::real'"));
  }
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_TRUE(log_.has("level=WARN")) << "the missing index is reported";
  EXPECT_TRUE(log_.has("the pg_trgm extension could not be added"));
  StoredMessage m;
  m.id = "a";
  m.session_id = "s";
  m.role = "user";
  m.content = "Zebrafish";
  ASSERT_TRUE(store->save_message(ctx_, m));
  // The lower-case search finds "Zebrafish", so ignoring letter case does not depend on the index.
  EXPECT_EQ(store->search_messages(ctx_, "zebra", 5).value().size(), 1u);
}

// An index a build cut short left behind (invalid: the server never reads it) is dropped and built
// again at the next start; the build leaves the table writable.
TEST_F(PostgresOnly, AnIndexABuildLeftInvalidIsBuiltAgain) {
  // The first open creates the schema and its indexes; the returned store is dropped at once, and
  // the database stays for the steps below.
  ASSERT_TRUE(open());
  pg::Pool raw(db_.url(), {}, discard_logger());
  // Sets the catalog's flag by hand to get the state an interrupted build leaves. One of the two
  // is a trigram index and the other is not, so both kinds are covered.
  ASSERT_TRUE(raw.exec(ctx_, "UPDATE pg_index SET indisvalid = false WHERE indexrelid IN "
                             "('idx_messages_chatid'::regclass, 'idx_messages_content_trgm'::regclass)"));
  auto store = open();
  ASSERT_TRUE(store);
  auto invalid = raw.exec(ctx_, "SELECT c.relname FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid "
                                "WHERE NOT i.indisvalid");
  ASSERT_TRUE(invalid) << invalid.error().text();
  EXPECT_TRUE(invalid->rows.empty()) << invalid->rows.at(0).at(0).value_or("");
  // Finding no invalid index is not enough: one that was dropped and not built again would pass
  // that check too. The count shows that both exist.
  auto made = raw.exec(ctx_, "SELECT count(*) FROM pg_indexes WHERE indexname IN "
                             "('idx_messages_chatid', 'idx_messages_content_trgm')");
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->rows.at(0).at(0), "2");
}

// A passage's words over a large store whose rows nearly all hold some of them: the search answers
// within the statement limit (counting every word in every such row takes many times the limit).
TEST_F(PostgresOnly, APassageSearchOverALargeStoreAnswersWithinTheStatementLimit) {
  // One server process per statement, as on a busy server.
  db_.admin("ALTER DATABASE " + db_.name() + " SET max_parallel_workers_per_gather = 0");
  {
    auto made = open();
    ASSERT_TRUE(made);
    // The fill gets a limit of 120 seconds of its own; the short limit under test applies to the
    // store opened afterwards.
    pg::Pool raw(db_.url(), {.statement_timeout = 120s}, discard_logger());
    // A row has 20 to 39 words. 104729 leaves 4 when divided by 25, so successive words step by 4
    // through the list of 25, and the first 20 are all different. The passage below uses 24 of the
    // 25, so each row holds at least 19 of its words.
    ASSERT_TRUE(raw.exec(ctx_,
        "INSERT INTO messages (id, session_id, role, content, created_at) "
        "SELECT 'm' || g, 's', 'user', (SELECT string_agg(w, ' ') FROM (SELECT (ARRAY['schedule', 'meeting', "
        "'program', 'deadline', 'invoice', 'project', 'kitchen', 'weather', 'garden', 'picture', 'message', "
        "'network', 'library', 'backup', 'travel', 'report', 'memory', 'answer', 'recipe', 'doctor', 'budget', "
        "'window', 'river', 'music', 'people'])[1 + ((g * 7919 + k * 104729) % 25)] AS w "
        "FROM generate_series(1, 20 + g % 20) k) t), TIMESTAMP '2025-01-01' + g * INTERVAL '1 minute' "
        "FROM generate_series(1, 60000) g"));
    ASSERT_TRUE(raw.exec(ctx_, "ANALYZE messages"));  // as autovacuum would after such a fill
  }
  auto opened = PostgresStore::open(db_.url(), log_.logger(), clock_, {.statement_timeout = 1500ms});
  ASSERT_TRUE(opened) << opened.error().text();
  // This store was opened without open(), to set the statement limit, so the number of opens is
  // counted up here.
  ASSERT_TRUE(testing::indexes_built(log_, ++opened_));
  std::string passage = "schedule meeting program deadline invoice project kitchen weather garden picture message "
                        "network library backup travel report memory answer recipe doctor budget window river music";
  // Adds unheard00 to unheard49, which occur in no row. With the 24 common words that makes 74,
  // enough for the search to treat the text as a passage, as the next line confirms.
  for (int i = 0; i < 50; ++i) passage += fmt::format(" unheard{:02}", i);
  ASSERT_TRUE(search_words(passage).any);
  auto found = (*opened)->search_messages(ctx_, passage, 10);
  ASSERT_TRUE(found) << found.error().text();
  // Nearly any row would do as a match, so the limit of 10 must be filled; a short list would mean
  // that the search gave up early.
  EXPECT_EQ(found->size(), 10u);
}

// Rows the role sees but row-level security keeps it from deleting: a delete and a clear say the
// rows were kept, never that there was nothing to delete.
TEST_F(PostgresOnly, ADeleteOrClearOfRowsTheRoleMayNotDeleteSaysTheyWereKept) {
  // Roles belong to the whole server and not to one database. Taking the name from the test
  // database keeps it from clashing with other roles, and the role has to be removed by hand at
  // the end.
  const std::string role = db_.name() + "_reader";
  db_.admin("CREATE ROLE " + role + " LOGIN");
  {
    // The owner opens the store first, so the tables exist and belong to the owner when the role
    // is granted its rights. Row-level security does not bind a table's owner, which is why the
    // role must not create them.
    ASSERT_TRUE(open());
    pg::Pool raw(db_.url(), {}, discard_logger());
    ASSERT_TRUE(raw.exec_batch(ctx_, fmt::format("GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA "
                                                 "public TO {}", role)));
  }
  auto opened = PostgresStore::open(db_.url_as(role), log_.logger(), clock_);
  ASSERT_TRUE(opened) << opened.error().text();
  ASSERT_TRUE(testing::indexes_built(log_, ++opened_));
  for (const char* id : {"m1", "m2"}) {
    const StoredMessage m{.id = id, .session_id = "s", .role = "user", .content = id, .source = "webui",
                          .chat_id = "c", .user_id = "", .created_at = clock_.now(), .metadata = ""};
    ASSERT_TRUE((*opened)->save_message(ctx_, m));
  }
  {
    // Comes after the role has saved its messages: with row-level security on and a policy for
    // SELECT alone, its inserts would be refused. A DELETE is not refused but matches no rows,
    // which by the count looks the same as an id that does not exist.
    pg::Pool raw(db_.url(), {}, discard_logger());
    ASSERT_TRUE(raw.exec_batch(ctx_, fmt::format("ALTER TABLE messages ENABLE ROW LEVEL SECURITY; "
                                                 "CREATE POLICY seen ON messages FOR SELECT TO {} USING (true)", role)));
  }
  auto deleted = (*opened)->delete_message(ctx_, "m1");
  ASSERT_FALSE(deleted);
  EXPECT_NE(deleted.error().code(), Errc::kNotFound);
  EXPECT_EQ(deleted.error().text(), "delete message m1: the database kept it (the role may not delete it)");
  auto cleared = (*opened)->delete_messages_by_chat_id(ctx_, "c");
  ASSERT_FALSE(cleared) << "cleared " << *cleared;
  EXPECT_EQ(cleared.error().text(),
            "delete messages by chat_id: the database kept 2 of 2 messages (the role may not delete them)");
  // Both messages are still there for the role to read, so the errors above told the truth about
  // them.
  EXPECT_EQ((*opened)->get_messages_by_chat_id(ctx_, "c", 10).value().size(), 2u);
  // An id the role cannot see because it does not exist still gives kNotFound, so the two cases
  // stay apart.
  EXPECT_EQ((*opened)->delete_message(ctx_, "none").error().code(), Errc::kNotFound);
  (void)(*opened)->close();
  // PostgreSQL will not drop a role that grants or policies still refer to. DROP OWNED takes those
  // away first, in this database, and then the role itself can go.
  pg::Pool raw(db_.url(), {}, discard_logger());
  (void)raw.exec_batch(ctx_, "DROP OWNED BY " + role);
  db_.admin("DROP ROLE IF EXISTS " + role);
}

TEST_F(PostgresOnly, ReopeningKeepsTheDataAndALostConnectionRecovers) {
  {
    // The inner block ends this store before the second open, so the value read afterwards comes
    // from the database and not from anything the first store held in memory.
    auto store = open();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->set_kv(ctx_, "k", "v"));
  }
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->get_kv(ctx_, "k").value(), "v");

  // The server drops every connection of the store while they sit idle, and has said so by the time
  // the next call comes: that call takes a fresh connection instead of failing on a closed one.
  db_.end_sessions();
  auto again = store->get_kv(ctx_, "k");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, "v");
}

TEST_F(PostgresOnly, CancelledCallsEndWithTheContextsError) {
  auto store = open();
  ASSERT_TRUE(store);
  // Cancelling a derived context leaves ctx_ usable. It is cancelled before the call, so the
  // result does not depend on how fast the server answers.
  const Context cancelled = ctx_.with_cancel();
  cancelled.cancel();
  auto r = store->get_recent_messages(cancelled, 1);
  ASSERT_FALSE(r);
  // The caller gets the cancellation itself and not a database error, so it can tell a call it
  // gave up from one that failed.
  EXPECT_EQ(r.error().code(), Errc::kCanceled);
}

TEST(PostgresOpen, AServerThatCannotBeReachedIsAClearError) {
  FakeClock clock;
  zuvo::testing::LogCapture log;
  // libpq takes a host that begins with a slash as the directory of a Unix socket. This one does
  // not exist, so the connection fails without any network being involved.
  auto s = PostgresStore::open("host=/nonexistent port=1 user=nobody password=hunter2 connect_timeout=2", log.logger(),
                               clock);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text().starts_with("ping postgres: ")) << s.error().text();
  EXPECT_EQ(s.error().text().find("hunter2"), std::string::npos) << "the password never shows";
}

}  // namespace
}  // namespace zuvo::memory
