// The SQLite store's ranking of a passage with CJK words: the rows it ranks and the statement that
// ranks them (SQLiteStore::Impl::search_passage).
//
// Ranking every row holding any of a passage's words costs a look at each of them, which for the
// common words of a language is most of the table. The rows ranked are those the indexes reach
// cheaply: for each CJK word the rows of the character index holding it are listed newest first up
// to a bound, so the rarest words are known with every row holding them, and as many of the rarest
// as keep the rows within kRareRows bring all their rows; the newest kRecentRows rows holding one
// of the other, common words come beside them, with the full-text index's best rows for the words
// as tokens. Nothing reads a common word's rows whole.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "memory/store/internal/sqlite_parts.h"

namespace zuvo::memory {
namespace {

// How many rows the rarest CJK words bring to the ranking together, and how many of the newest
// rows holding a common one: the ranking's statement then tests a few thousand texts at most.
constexpr int64_t kRareRows = 1000;
constexpr int64_t kRecentRows = 300;

std::string json_array(const std::vector<int64_t>& rows) {
  std::string out = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) out += (i == 0 ? "" : ",") + std::to_string(rows[i]);
  return out + "]";
}

std::vector<int64_t> rowids(Connection& c, const std::string& sql, const std::string& match) {
  auto q = c.statement(sql);
  sqlite_rows::bind_text(*q, 1, match);
  std::vector<int64_t> out;
  while (q->executeStep()) out.push_back(q->getColumn(0).getInt64());
  return out;
}

}  // namespace

std::string SQLiteStore::Impl::passage_word(std::string_view word) {
  std::string out(word);
  // SQLite's lower() changes ASCII letters only: the word is lowered the same way.
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

std::string SQLiteStore::Impl::passage_ranking_sql(std::string_view columns_sql, std::string_view table,
                                                   const std::vector<std::string_view>& columns, std::size_t words) {
  std::string text;
  for (std::string_view column : columns) text += fmt::format("{}COALESCE({}, '')", text.empty() ? "" : " || ' ' || ", column);
  std::string held;
  for (std::size_t i = 0; i < words; ++i) held += fmt::format("{}(instr(zuvo_text, ?{}) > 0)", i == 0 ? "" : " + ", i + 2);
  if (held.empty()) held = "0";
  const std::size_t tokens = words + 2;
  const std::size_t limit = words + 3;
  // Each text is lowered once and each count made once per row (materialized, not repeated in the
  // outer query's terms).
  return fmt::format(
      "WITH c AS MATERIALIZED (SELECT {2}.rowid AS zuvo_rowid, {2}.*, lower({3}) AS zuvo_text FROM {2} WHERE "
      "{2}.rowid IN (SELECT value FROM json_each(?1) UNION ALL SELECT value FROM json_each(?{4}))), "
      "h AS MATERIALIZED (SELECT *, {1} AS zuvo_held FROM c) "
      "SELECT {0}, zuvo_rowid, zuvo_held FROM h WHERE zuvo_held > 0 OR zuvo_rowid IN (SELECT value FROM "
      "json_each(?{4})) ORDER BY zuvo_held DESC, zuvo_rowid DESC LIMIT ?{5}",
      columns_sql, held, table, text, tokens, limit);
}

SQLiteStore::Impl::PassageCandidates SQLiteStore::Impl::passage_candidates(Connection& c, std::string_view table,
                                                                           std::string_view fts_table,
                                                                           const SearchWords& search,
                                                                           const std::string& expression,
                                                                           int64_t limit) {
  PassageCandidates out;
  // The full-text index's best rows for the words as tokens: the only rows reached for the words
  // without CJK characters. A query the index refuses leaves them to the character index.
  std::vector<int64_t> token_rows;
  bool every_token_row = false;
  try {
    auto q = c.statement(fmt::format("SELECT rowid FROM {0} WHERE {0} MATCH ? ORDER BY rank LIMIT ?", fts_table));
    sqlite_rows::bind_text(*q, 1, expression);
    q->bind(2, limit);
    while (q->executeStep()) token_rows.push_back(q->getColumn(0).getInt64());
    every_token_row = limit < 0 || token_rows.size() < static_cast<std::size_t>(limit);
  } catch (const std::exception& e) {
    const Error error = sqlite_error(e);
    if (sqlite_rows::database_unavailable(error)) throw;
    log.debug("passage full-text search failed, ranking by the character index", {{"error", error}});
  }
  out.token_rows_json = json_array(token_rows);

  // Each CJK word's rows, newest first, up to one more than kRareRows: a word with no more is rare
  // and all its rows are known; of the others, the newest rows are known, and the newest
  // kRecentRows rows holding any of them are among those (a row among the newest holding any of
  // them is among the newest holding the word it holds).
  struct Word {
    std::string text;
    std::vector<int64_t> rows;  // newest first; complete when at most kRareRows
  };
  std::vector<Word> cjk;
  int64_t others = 0;
  const std::string listed = fmt::format("SELECT rowid FROM {0}_cjk WHERE {0}_cjk MATCH ? ORDER BY rowid DESC LIMIT {1}",
                                         table, kRareRows + 1);
  for (const std::string& w : search.words) {
    if (!has_cjk(w)) {
      ++others;
      continue;
    }
    cjk.push_back(Word{.text = w, .rows = rowids(c, listed, cjk_match_expression({w}))});
  }
  std::ranges::stable_sort(cjk, [](const Word& a, const Word& b) { return a.rows.size() < b.rows.size(); });
  std::vector<int64_t> rows;
  std::vector<int64_t> common_rows;
  int64_t common = 0;
  bool every_common_row = true;
  for (Word& w : cjk) {
    if (w.rows.empty()) continue;  // no row holds it
    if (common == 0 && static_cast<int64_t>(rows.size() + w.rows.size()) <= kRareRows) {
      rows.insert(rows.end(), w.rows.begin(), w.rows.end());
      continue;
    }
    ++common;
    every_common_row = every_common_row && static_cast<int64_t>(w.rows.size()) <= kRareRows;
    common_rows.insert(common_rows.end(), w.rows.begin(), w.rows.end());
  }
  // The newest kRecentRows rows holding a common word.
  std::ranges::sort(common_rows, std::greater<>());
  common_rows.erase(std::unique(common_rows.begin(), common_rows.end()), common_rows.end());
  if (static_cast<int64_t>(common_rows.size()) > kRecentRows) {
    every_common_row = false;
    common_rows.resize(static_cast<std::size_t>(kRecentRows));
  }
  if (!every_common_row && (every_token_row || others == 0)) out.oldest_walked = common_rows.back();
  rows.insert(rows.end(), common_rows.begin(), common_rows.end());
  std::ranges::sort(rows);
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  out.rows_json = json_array(rows);
  out.left_out_words = (every_common_row ? 0 : common) + (every_token_row ? 0 : others);
  return out;
}

}  // namespace zuvo::memory
