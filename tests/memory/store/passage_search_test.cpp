// A long question (a passage: more distinct words than are searched literally) over a store where
// thousands of newer rows hold some of its words and one older row holds the most of them: both
// stores rank the whole store and find the older row, in English and in Chinese (words inside
// Chinese sentences, found through the CJK index), for messages and episodes. A PostgreSQL search
// that could rank only part of the store answers with the best of it and says so.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/unicode_text.h"
#include "memory/store/match_expression.h"
#include "memory/store/postgres_fixture.h"
#include "memory/store/postgres_store.h"
#include "memory/store/search_cut.h"
#include "memory/store/sqlite_store.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace zuvo::memory {
namespace {

using namespace std::chrono_literals;

enum class Kind { kSQLite, kPostgres };

// How the question's words are written and joined into a stored text.
struct Language {
  std::string_view name;
  std::string (*word)(int i);
  std::string_view joiner;  // between words of a stored text
  std::string_view filler;  // the rest of a stored text: none of the question's words
};

std::string english_word(int i) { return fmt::format("lexeme{:02}", i); }

// Two characters of their own per word, so a word is never a substring of two others joined.
std::string chinese_word(int i) {
  std::string out;
  append_rune(out, static_cast<char32_t>(0x4E00 + 2 * i));
  append_rune(out, static_cast<char32_t>(0x4E00 + 2 * i + 1));
  return out;
}

const Language kEnglish{"English", english_word, " ", " and then some chatter"};
const Language kChinese{"Chinese", chinese_word, "", "好的谢谢"};

// The question: 70 distinct words, a passage.
constexpr int kQuestionWords = 70;
// Newer rows holding the first 12 of its words; the older best row holds the first 15.
constexpr int kNewerMessages = 2500;
constexpr int kNewerEpisodes = 2100;
constexpr int kPartialWords = 12;
constexpr int kBestWords = 15;

std::string question(const Language& lang) {
  std::string out;
  for (int i = 0; i < kQuestionWords; ++i) out += (i == 0 ? "" : " ") + lang.word(i);
  return out;
}

std::string holding(const Language& lang, int words) {
  std::string out;
  for (int i = 0; i < words; ++i) out += (i == 0 ? "" : std::string(lang.joiner)) + lang.word(i);
  return out + std::string(lang.filler);
}

struct Case {
  Kind kind;
  const Language* lang;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << (c.kind == Kind::kSQLite ? "SQLite " : "PostgreSQL ") << c.lang->name;
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  return std::string(info.param.kind == Kind::kSQLite ? "SQLite" : "Postgres") + std::string(info.param.lang->name);
}

class PassageSearch : public ::testing::TestWithParam<Case> {
 protected:
  void open(const PostgresLimits& limits = {}) {
    if (GetParam().kind == Kind::kSQLite) {
      auto s = SQLiteStore::open(dir_.path() / "memory.db", log_.logger(), clock_);
      ASSERT_TRUE(s) << s.error().text();
      store_ = std::move(*s);
      return;
    }
    pg_ = std::make_unique<testing::PostgresDatabase>();
    ASSERT_FALSE(pg_->url().empty());
    auto s = PostgresStore::open(pg_->url(), log_.logger(), clock_, limits);
    ASSERT_TRUE(s) << s.error().text();
    store_ = std::move(*s);
    ASSERT_TRUE(testing::indexes_built(log_));
  }
  void TearDown() override {
    if (store_) (void)store_->close();
    store_.reset();
    pg_.reset();
  }

  // The best row a week old; every newer row an hour or less old.
  void fill(int messages, int episodes) {
    const Language& lang = *GetParam().lang;
    const Time now = clock_.now();
    auto message = [&](std::string id, std::string content, Time at) {
      return StoredMessage{.id = std::move(id), .session_id = "s", .role = "user", .content = std::move(content),
                           .source = "webui", .chat_id = "c", .user_id = "", .created_at = at, .metadata = ""};
    };
    auto episode = [&](std::string id, std::string summary, Time at) {
      Episode e;
      e.id = std::move(id);
      e.session_id = "s";
      e.summary = std::move(summary);
      e.importance = 0.5;
      e.start_time = at - 1h;
      e.end_time = at;
      e.created_at = at;
      return e;
    };
    ASSERT_TRUE(store_->save_message(ctx_, message("best", holding(lang, kBestWords), now - 7 * 24h)));
    ASSERT_TRUE(store_->save_episode(ctx_, episode("best", holding(lang, kBestWords), now - 7 * 24h)));
    for (int i = 0; i < messages; ++i) {
      ASSERT_TRUE(store_->save_message(ctx_, message(fmt::format("newer{}", i), holding(lang, kPartialWords),
                                                     now - 1h + std::chrono::seconds(i))));
    }
    for (int i = 0; i < episodes; ++i) {
      ASSERT_TRUE(store_->save_episode(ctx_, episode(fmt::format("newer{}", i), holding(lang, kPartialWords),
                                                     now - 1h + std::chrono::seconds(i))));
    }
  }

  const Context ctx_ = Context::background();
  zuvo::testing::TempDir dir_;
  FakeClock clock_;
  zuvo::testing::LogCapture log_;
  std::unique_ptr<testing::PostgresDatabase> pg_;
  std::unique_ptr<CognitiveStore> store_;
};

TEST_P(PassageSearch, TheOlderRowHoldingMostOfTheQuestionIsFoundAmongManyNewerPartialMatches) {
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(fill(kNewerMessages, kNewerEpisodes));
  const std::string q = question(*GetParam().lang);
  ASSERT_TRUE(search_words(q).any);

  const auto cut = std::make_shared<SearchCut>();
  const Context asked = with_search_cut(ctx_, cut);
  auto messages = store_->search_messages(asked, q, 10);
  ASSERT_TRUE(messages) << messages.error().text();
  ASSERT_EQ(messages->size(), 10u);
  EXPECT_EQ(messages->front().id, "best");
  auto episodes = store_->search_episodes_fts(asked, q, 10);
  ASSERT_TRUE(episodes) << episodes.error().text();
  ASSERT_EQ(episodes->size(), 10u);
  EXPECT_EQ(episodes->front().id, "best");
  EXPECT_FALSE(cut->marked()) << "the whole store was ranked";
}

const Case kCases[] = {{Kind::kSQLite, &kEnglish}, {Kind::kSQLite, &kChinese},
                       {Kind::kPostgres, &kEnglish}, {Kind::kPostgres, &kChinese}};
INSTANTIATE_TEST_SUITE_P(BothStores, PassageSearch, ::testing::ValuesIn(kCases), case_name);

// On SQLite, stored clauses that are exactly one word of a blank-separated Chinese question
// ("然后，…") are tokens of the full-text index, the question's words too: rows of them must not
// crowd out the older row that holds most of the question's words inside one sentence.
class ChineseClauses : public PassageSearch {};

TEST_P(ChineseClauses, DoNotCrowdOutTheOlderRowHoldingMostOfTheQuestion) {
  ASSERT_NO_FATAL_FAILURE(open());
  const Language& lang = *GetParam().lang;
  const Time now = clock_.now();
  ASSERT_TRUE(store_->save_message(ctx_, StoredMessage{.id = "best", .session_id = "s", .role = "user",
                                                       .content = holding(lang, kBestWords), .source = "webui",
                                                       .chat_id = "c", .user_id = "", .created_at = now - 7 * 24h,
                                                       .metadata = ""}));
  Episode best;
  best.id = "best";
  best.summary = holding(lang, kBestWords);
  best.created_at = now - 7 * 24h;
  ASSERT_TRUE(store_->save_episode(ctx_, best));
  for (int i = 0; i < 60; ++i) {
    const std::string clause = lang.word(i % kQuestionWords) + "，" + std::string(lang.filler);
    ASSERT_TRUE(store_->save_message(ctx_, StoredMessage{.id = fmt::format("clause{}", i), .session_id = "s",
                                                         .role = "user", .content = clause, .source = "webui",
                                                         .chat_id = "c", .user_id = "", .created_at = now - 1h + i * 1s,
                                                         .metadata = ""}));
    Episode e;
    e.id = fmt::format("clause{}", i);
    e.summary = clause;
    e.created_at = now - 1h + i * 1s;
    ASSERT_TRUE(store_->save_episode(ctx_, e));
  }
  const std::string q = question(lang);
  ASSERT_TRUE(search_words(q).any);
  auto messages = store_->search_messages(ctx_, q, 10);
  ASSERT_TRUE(messages) << messages.error().text();
  ASSERT_EQ(messages->size(), 10u);
  EXPECT_EQ(messages->front().id, "best");
  auto episodes = store_->search_episodes_fts(ctx_, q, 10);
  ASSERT_TRUE(episodes) << episodes.error().text();
  ASSERT_EQ(episodes->size(), 10u);
  EXPECT_EQ(episodes->front().id, "best");
}

// On SQLite, a Chinese passage whose common words fill more rows than it ranks answers with the
// best of the rows ranked (the rare words' rows among them) and says it stopped early when the
// answer reaches past them; the same passage asked for a few rows is answered whole.
TEST_P(ChineseClauses, ARankingOfPartOfTheStoreSaysSo) {
  if (GetParam().kind != Kind::kSQLite) GTEST_SKIP() << "the PostgreSQL store's cut is PassageSearchCut's";
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(fill(400, 0));
  const std::string q = question(*GetParam().lang);
  const auto cut = std::make_shared<SearchCut>();
  auto many = store_->search_messages(with_search_cut(ctx_, cut), q, 200);
  ASSERT_TRUE(many) << many.error().text();
  ASSERT_FALSE(many->empty());
  EXPECT_EQ(many->front().id, "best");
  EXPECT_LT(many->size(), 200u) << "rows holding only common words were left out";
  EXPECT_TRUE(cut->marked());

  const auto few = std::make_shared<SearchCut>();
  auto best = store_->search_messages(with_search_cut(ctx_, few), q, 10);
  ASSERT_TRUE(best) << best.error().text();
  ASSERT_EQ(best->size(), 10u);
  EXPECT_EQ(best->front().id, "best");
  EXPECT_FALSE(few->marked()) << "a row left out holds no more words than the answer's last, and is older";
}

const Case kChineseClauseCases[] = {{Kind::kSQLite, &kChinese}, {Kind::kPostgres, &kChinese}};
INSTANTIATE_TEST_SUITE_P(BothStores, ChineseClauses, ::testing::ValuesIn(kChineseClauseCases), case_name);

// On SQLite, how a passage's words are counted in the rows ranked, and when the answer is whole.
class PassageCounting : public PassageSearch {
 protected:
  void save(std::string id, std::string content, Time at) {
    ASSERT_TRUE(store_->save_message(ctx_, StoredMessage{.id = std::move(id), .session_id = "s", .role = "user",
                                                         .content = std::move(content), .source = "webui",
                                                         .chat_id = "c", .user_id = "", .created_at = at,
                                                         .metadata = ""}));
  }
  // A passage: the `extra` words, then 70 Chinese words.
  static std::string passage(const std::vector<std::string>& extra) {
    std::string out;
    for (const std::string& w : extra) out += w + " ";
    for (int i = 0; i < kQuestionWords; ++i) out += chinese_word(i) + " ";
    return out;
  }
  // The answer's ids and whether it said it stopped early.
  std::pair<std::vector<std::string>, bool> ask(const std::string& q, int limit) {
    const auto cut = std::make_shared<SearchCut>();
    auto found = store_->search_messages(with_search_cut(ctx_, cut), q, limit);
    EXPECT_TRUE(found) << found.error().text();
    std::vector<std::string> ids;
    if (found) {
      for (const StoredMessage& m : *found) ids.push_back(m.id);
    }
    return {ids, cut->marked()};
  }
};

// English terms glued to a Chinese sentence are no tokens of the full-text index, so no search
// reaches a row by them: a newer row holding them so (reached by its one Chinese word) counts that
// word only, and ranks after an older row holding five of the terms as words.
TEST_P(PassageCounting, TermsGluedToChineseTextCountOnlyWhereTheSearchReachesThem) {
  ASSERT_NO_FATAL_FAILURE(open());
  const std::vector<std::string> terms = {"kubernetes", "postgresql", "terraform", "prometheus",
                                          "grafana",    "ansible",    "jenkins",   "zookeeper"};
  const std::string q = passage(terms);
  ASSERT_TRUE(search_words(q).any);
  const Time now = clock_.now();
  save("tokens", "kubernetes postgresql terraform prometheus grafana 好的谢谢", now - 48h);
  std::string glued = "用";
  for (const std::string& t : terms) glued += t + "和";
  save("glued", glued + chinese_word(5) + "做的", now - 1h);
  const auto [ids, stopped] = ask(q, 10);
  EXPECT_EQ(ids, (std::vector<std::string>{"tokens", "glued"}));
  EXPECT_FALSE(stopped);
}

// A row the character index gives for a word it holds only in part (the Chinese half of a word
// with letters too) holds none of the passage, and is no match.
TEST_P(PassageCounting, ARowHoldingAWordOnlyInPiecesIsNoMatch) {
  ASSERT_NO_FATAL_FAILURE(open());
  const std::string q = passage({"k8s集群"});
  ASSERT_TRUE(search_words(q).any);
  const Time now = clock_.now();
  save("whole", "我们用k8s集群部署", now - 2h);
  save("pieces", "我们的集群很好", now - 1h);
  EXPECT_EQ(ask(q, 10).first, std::vector<std::string>{"whole"});
}

// The answer's last row holds as many words as a row left out can (the common word alone): it is
// whole only when every such row left out is older than it, so ranks after it.
TEST_P(PassageCounting, ATieWithANewerRowLeftOutIsNoWholeAnswer) {
  ASSERT_NO_FATAL_FAILURE(open());
  const std::string q = passage({});
  const Time now = clock_.now();
  save("rare", chinese_word(1) + "好的谢谢", now - 48h);
  for (int i = 0; i < 200; ++i) save(fmt::format("common{}", i), chinese_word(0) + "好的谢谢", now - 1h + i * 1s);
  const auto [reaching_back, cut] = ask(q, 49);
  ASSERT_EQ(reaching_back.size(), 49u);
  EXPECT_EQ(reaching_back.back(), "rare");
  EXPECT_TRUE(cut) << "rows holding the common word, newer than the last, were left out";
  const auto [newest, whole_cut] = ask(q, 10);
  ASSERT_EQ(newest.size(), 10u);
  EXPECT_EQ(newest.front(), "common199");
  EXPECT_FALSE(whole_cut) << "every row left out is older than the answer's last";
}

const Case kCountingCases[] = {{Kind::kSQLite, &kChinese}};
INSTANTIATE_TEST_SUITE_P(SQLite, PassageCounting, ::testing::ValuesIn(kCountingCases), case_name);

// A PostgreSQL store that may rank fewer rows than hold the question's common words: the answer is
// the best of the rows it ranked (the rare words' rows among them) and the search says it stopped
// early; a question whose words are all rare is ranked whole and says nothing.
class PassageSearchCut : public PassageSearch {};

TEST_P(PassageSearchCut, ASearchThatRankedPartOfTheStoreSaysSo) {
  ASSERT_NO_FATAL_FAILURE(open({.passage_rows = 100}));
  ASSERT_NO_FATAL_FAILURE(fill(300, 0));
  const auto cut = std::make_shared<SearchCut>();
  auto found = store_->search_messages(with_search_cut(ctx_, cut), question(*GetParam().lang), 10);
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_EQ(found->size(), 10u);
  EXPECT_EQ(found->front().id, "best") << "found through its rare words";
  EXPECT_TRUE(cut->marked()) << "rows holding only common words were left out";

  // Only the best row holds the words past the partial rows' twelve; no row holds those past the
  // question's.
  std::string rare;
  for (int i = kPartialWords; i < kQuestionWords + 10; ++i) rare += " " + GetParam().lang->word(i);
  ASSERT_TRUE(search_words(rare).any);
  const auto whole = std::make_shared<SearchCut>();
  auto best = store_->search_messages(with_search_cut(ctx_, whole), rare, 10);
  ASSERT_TRUE(best) << best.error().text();
  ASSERT_EQ(best->size(), 1u);
  EXPECT_EQ(best->front().id, "best");
  EXPECT_FALSE(whole->marked());
}

const Case kPostgresCases[] = {{Kind::kPostgres, &kEnglish}, {Kind::kPostgres, &kChinese}};
INSTANTIATE_TEST_SUITE_P(Postgres, PassageSearchCut, ::testing::ValuesIn(kPostgresCases), case_name);

}  // namespace
}  // namespace zuvo::memory
