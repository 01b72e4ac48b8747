/*
 * Checks the two halves of searching CJK text: the pieces a text is indexed as, and the match
 * expression made from a search's words. Both cut a run of CJK characters into overlapping pairs;
 * the indexed form also ends with the run's last character alone, so that a one-character prefix
 * query can reach it. Two tables of cases pin the exact strings, and the last test joins the
 * halves by querying an in-memory FTS5 table with substrings of the sentence it holds.
 */
#include "memory/store/cjk_index.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/unicode_text.h"

namespace zuvo::memory {
namespace {

TEST(CjkIndex, PiecesOfEachRun) {
  struct Case {
    std::string text;
    std::string pieces;
  };
  const Case cases[] = {
      {"", ""},
      {"plain English only", ""},
      {"天", "天"},
      {"天气", "天气 气"},
      {"今天天气很好", "今天 天天 天气 气很 很好 好"},
      {"GPT模型 and 大模型训练!", "模型 型 大模 模型 型训 训练 练"},
      {"こんにちは", "こん んに にち ちは は"},
      {"第1章", "第 章"},
  };
  for (const Case& c : cases) EXPECT_EQ(cjk_index_text(c.text), c.pieces) << c.text;
}

TEST(CjkIndex, QueryOfEveryRunOfEveryWord) {
  struct Case {
    std::vector<std::string> words;
    std::string expression;
    bool any = false;  // a passage's words: any of them
  };
  const Case cases[] = {
      {{}, ""},
      {{"python"}, ""},
      {{"天"}, "\"天\" *"},
      {{"天气"}, "\"天气\""},
      {{"天气预报"}, "\"天气 气预 预报\""},
      {{"公园", "散步"}, "\"公园\" AND \"散步\""},
      {{"GPT模型", "python"}, "\"模型\""},
      {{"第1章"}, "\"第\" * AND \"章\" *"},
      {{"abc", "天气x好", "袋鼠"}, "(\"天气\" AND \"好\" *) OR (\"袋鼠\")", true},
      {{"python"}, "", true},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& w : c.words) joined += w + "|";
    EXPECT_EQ(cjk_match_expression(c.words, c.any), c.expression) << joined;
  }
}

// Every substring of an indexed text is found by its query: one character as a prefix, longer
// runs as a phrase, at the start, middle and end of a run.
TEST(CjkIndex, EverySubstringOfATextMatchesItsPieces) {
  SQLite::Database db(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  // The ascii tokenizer takes non-ASCII characters as token characters and splits at the spaces,
  // so each piece stays one token; content='' keeps the index without the text.
  db.exec("CREATE VIRTUAL TABLE idx USING fts5(text, content='', tokenize='ascii')");
  const std::string sentence = "今天天气很好，我们去公园散步吧";
  {
    SQLite::Statement insert(db, "INSERT INTO idx(rowid, text) VALUES (1, ?)");
    insert.bind(1, cjk_index_text(sentence));
    insert.exec();
  }
  std::vector<std::string> chars;
  for (std::size_t i = 0; i < sentence.size();) {
    const Rune r = decode_rune(sentence, i);
    chars.push_back(sentence.substr(i, r.size));
    i += r.size;
  }
  int checked = 0;
  for (std::size_t from = 0; from < chars.size(); ++from) {
    std::string word;
    for (std::size_t to = from; to < chars.size(); ++to) {
      word += chars[to];
      const std::string expression = cjk_match_expression({word});
      if (expression.empty()) break;  // the comma: no CJK character
      SQLite::Statement q(db, "SELECT count(*) FROM idx WHERE idx MATCH ?");
      q.bind(1, expression);
      ASSERT_TRUE(q.executeStep());
      EXPECT_EQ(q.getColumn(0).getInt(), 1) << word << " as " << expression;
      ++checked;
    }
  }
  // The sentence has 6 characters, a comma and 8 more: starts before the comma give
  // 15+14+13+12+11+10 = 75 queries and those after it 8+7+...+1 = 36, so 111 in all. The bound
  // catches a loop that broke off early.
  EXPECT_GT(checked, 50);
  SQLite::Statement none(db, "SELECT count(*) FROM idx WHERE idx MATCH ?");
  // Both characters occur in the sentence but not side by side, so the pair was not indexed.
  none.bind(1, cjk_match_expression({"天好"}));
  ASSERT_TRUE(none.executeStep());
  EXPECT_EQ(none.getColumn(0).getInt(), 0);
}

}  // namespace
}  // namespace zuvo::memory
