// The SQLite store's ranking of a passage with CJK words (SQLiteStore::Impl::search_passage).
//
// Ranking every row holding any of a passage's words costs a look at each of them, which for the
// common words of a language is most of the table. The rows ranked are those the indexes reach
// cheaply: for each CJK word the rows of the character index holding it are listed newest first up
// to a bound, so the rarest words are known with every row holding them, and as many of the rarest
// as keep the rows within kRareRows bring all their rows; the newest kRecentRows rows holding one
// of the other, common words come beside them, with the full-text index's best rows for the words
// as tokens. Nothing reads a common word's rows whole. Each row ranked is then read once and its
// words counted here, each as the search reaches it: a word with CJK characters as a substring (the
// character index finds every one), any other as the full-text index's tokens (a term glued to a
// Chinese sentence, or inside a longer word, is no token of its own, and no search reaches a row
// by it: it is not counted, so a row left out never holds more than the bound says).
#include <algorithm>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "memory/store/internal/sqlite_parts.h"

namespace zuvo::memory {
namespace {

// How many rows the rarest CJK words bring to the ranking together, and how many of the newest
// rows holding a common one: the ranking then reads a few hundred texts.
constexpr int64_t kRareRows = 128;
constexpr int64_t kRecentRows = 48;

std::vector<int64_t> rowids(Connection& c, const std::string& sql, const std::string& match) {
  auto q = c.statement(sql);
  sqlite_rows::bind_text(*q, 1, match);
  std::vector<int64_t> out;
  while (q->executeStep()) out.push_back(q->getColumn(0).getInt64());
  return out;
}

// ASCII letters in lower case, the rest as it is (a CJK word has no case).
std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

// The tokens of texts as the full-text indexes make them: their tokenizer (unicode61, as the
// tables are made), taken from the connection's FTS5.
class IndexTokens {
 public:
  explicit IndexTokens(sqlite3* db) {
    fts5_api* api = nullptr;
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &q, nullptr) == SQLITE_OK) {
      sqlite3_bind_pointer(q, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
      (void)sqlite3_step(q);
    }
    sqlite3_finalize(q);
    void* user = nullptr;
    if (api == nullptr || api->xFindTokenizer(api, "unicode61", &user, &kind_) != SQLITE_OK ||
        kind_.xCreate(user, nullptr, 0, &tokenizer_) != SQLITE_OK) {
      throw std::runtime_error("the full-text tokenizer is not available");
    }
  }
  ~IndexTokens() { kind_.xDelete(tokenizer_); }
  IndexTokens(const IndexTokens&) = delete;
  IndexTokens& operator=(const IndexTokens&) = delete;

  // A stored text's tokens, or a search word's (`query`).
  std::vector<std::string> of(std::string_view text, bool query) {
    std::vector<std::string> out;
    (void)kind_.xTokenize(tokenizer_, &out, query ? FTS5_TOKENIZE_QUERY : FTS5_TOKENIZE_DOCUMENT, text.data(),
                          static_cast<int>(text.size()), &IndexTokens::take);
    return out;
  }

 private:
  static int take(void* out, int /*flags*/, const char* token, int size, int /*start*/, int /*end*/) {
    static_cast<std::vector<std::string>*>(out)->emplace_back(token, static_cast<std::size_t>(size));
    return SQLITE_OK;
  }
  fts5_tokenizer kind_{};
  Fts5Tokenizer* tokenizer_ = nullptr;
};

void sort_unique(std::vector<int64_t>& rows) {
  std::ranges::sort(rows);
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
}

struct Candidates {
  std::vector<int64_t> rows;        // sorted: the character index's
  std::vector<int64_t> token_rows;  // sorted: the full-text index's
  // How many of the passage's words a row left out may hold at most: the common CJK words and the
  // others, unless every row holding them was reached.
  int64_t left_out_words = 0;
  // When that bound is the common CJK words alone: the oldest row of their newest reached (a row
  // left out holding as many is older, so it ranks after a row at least that new).
  std::optional<int64_t> oldest_walked;
};

Candidates candidates(Connection& c, std::string_view table, std::string_view fts_table, const SearchWords& search,
                      const std::string& expression, int64_t limit, Logger& log) {
  Candidates out;
  const auto others = static_cast<int64_t>(std::ranges::count_if(search.words, [](const std::string& w) { return !has_cjk(w); }));
  // The full-text index's best rows for the words as tokens: the only rows reached for the words
  // without CJK characters (a row holding a CJK word as a token holds it as a substring, which the
  // character index finds). A query the index refuses leaves them to the character index.
  bool every_token_row = others == 0;
  if (others > 0) try {
    out.token_rows = rowids(c, fmt::format("SELECT rowid FROM {0} WHERE {0} MATCH ?1 ORDER BY rank LIMIT {1}", fts_table,
                                           limit),
                            expression);
    every_token_row = limit < 0 || out.token_rows.size() < static_cast<std::size_t>(limit);
  } catch (const std::exception& e) {
    const Error error = sqlite_error(e);
    if (sqlite_rows::database_unavailable(error)) throw;
    log.debug("passage full-text search failed, ranking by the character index", {{"error", error}});
  }
  sort_unique(out.token_rows);

  // Each CJK word's rows, newest first, up to one more than kRareRows: a word with no more is rare
  // and all its rows are known; of the others the newest are known, and the newest kRecentRows
  // rows holding any of them are among those (such a row is among the newest holding the word it
  // holds).
  struct Word {
    std::size_t rows_known = 0;
    std::vector<int64_t> rows;  // newest first; complete when at most kRareRows
  };
  std::vector<Word> cjk;
  const std::string listed =
      fmt::format("SELECT rowid FROM {0}_cjk WHERE {0}_cjk MATCH ?1 ORDER BY rowid DESC LIMIT {1}", table, kRareRows + 1);
  for (const std::string& w : search.words) {
    if (!has_cjk(w)) continue;
    auto rows = rowids(c, listed, cjk_match_expression({w}));
    cjk.push_back(Word{.rows_known = rows.size(), .rows = std::move(rows)});
  }
  std::ranges::stable_sort(cjk, [](const Word& a, const Word& b) { return a.rows_known < b.rows_known; });
  std::vector<int64_t> common_rows;
  int64_t common = 0;
  bool every_common_row = true;
  for (Word& w : cjk) {
    if (w.rows.empty()) continue;  // no row holds it
    if (common == 0 && static_cast<int64_t>(out.rows.size() + w.rows.size()) <= kRareRows) {
      out.rows.insert(out.rows.end(), w.rows.begin(), w.rows.end());
      continue;
    }
    ++common;
    every_common_row = every_common_row && static_cast<int64_t>(w.rows.size()) <= kRareRows;
    common_rows.insert(common_rows.end(), w.rows.begin(), w.rows.end());
  }
  std::ranges::sort(common_rows, std::greater<>());
  common_rows.erase(std::unique(common_rows.begin(), common_rows.end()), common_rows.end());
  if (static_cast<int64_t>(common_rows.size()) > kRecentRows) {
    every_common_row = false;
    common_rows.resize(static_cast<std::size_t>(kRecentRows));
  }
  if (!every_common_row && (every_token_row || others == 0)) out.oldest_walked = common_rows.back();
  out.rows.insert(out.rows.end(), common_rows.begin(), common_rows.end());
  sort_unique(out.rows);
  out.left_out_words = (every_common_row ? 0 : common) + (every_token_row ? 0 : others);
  return out;
}

}  // namespace

std::string SQLiteStore::Impl::rowid_list(const std::vector<int64_t>& rows) {
  std::string out = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += std::to_string(rows[i]);
  }
  out.push_back(']');
  return out;
}

SQLiteStore::Impl::PassageRanking SQLiteStore::Impl::rank_passage(Connection& c, std::string_view table,
                                                                  std::string_view fts_table,
                                                                  const std::vector<std::string_view>& columns,
                                                                  const SearchWords& search,
                                                                  const std::string& expression, int64_t limit) {
  const Candidates found = candidates(c, table, fts_table, search, expression, limit, log);
  std::vector<int64_t> all = found.rows;
  all.insert(all.end(), found.token_rows.begin(), found.token_rows.end());
  sort_unique(all);

  // A word with CJK characters, by its first character: each row's text is walked once, each place
  // of it compared with the words beginning with its character only. Any other word, as its tokens:
  // by its first token, compared with the row's tokens where that token stands.
  IndexTokens tokens(c.db().getHandle());
  std::vector<std::string> words;
  std::vector<std::vector<std::string>> word_tokens;
  std::unordered_map<char32_t, std::vector<std::size_t>> starting;
  std::unordered_map<std::string, std::vector<std::size_t>> first_token;
  for (const std::string& w : search.words) {
    words.push_back(lowered(w));
    word_tokens.push_back(has_cjk(w) ? std::vector<std::string>() : tokens.of(w, true));
    const std::size_t at = words.size() - 1;
    if (has_cjk(w)) {
      starting[decode_rune(words.back(), 0).value].push_back(at);
    } else if (!word_tokens.back().empty()) {
      first_token[word_tokens.back().front()].push_back(at);
    }
  }
  std::vector<char> seen(words.size());
  int64_t held = 0;
  auto hold = [&](std::size_t w) {
    if (seen[w] == 0) {
      seen[w] = 1;
      ++held;
    }
  };
  std::string text;
  for (std::string_view column : columns) text += fmt::format(", COALESCE({}, '')", column);
  auto q = c.statement(fmt::format("SELECT rowid{} FROM {} WHERE rowid IN (SELECT value FROM json_each(?))", text, table));
  sqlite_rows::bind_text(*q, 1, rowid_list(all));
  PassageRanking out;
  while (q->executeStep()) {
    const int64_t rowid = q->getColumn(0).getInt64();
    std::ranges::fill(seen, 0);
    held = 0;
    for (int column = 1; column <= static_cast<int>(columns.size()); ++column) {
      const std::string column_text = q->getColumn(column).getString();
      const std::string row_text = lowered(column_text);
      for (std::size_t i = 0; !starting.empty() && i < row_text.size();) {
        const Rune r = decode_rune(row_text, i);
        if (const auto it = starting.find(r.value); it != starting.end()) {
          for (std::size_t w : it->second) {
            if (row_text.compare(i, words[w].size(), words[w]) == 0) hold(w);
          }
        }
        i += std::max<std::size_t>(r.size, 1);
      }
      if (first_token.empty()) continue;
      const std::vector<std::string> row_tokens = tokens.of(column_text, false);
      for (std::size_t i = 0; i < row_tokens.size(); ++i) {
        const auto it = first_token.find(row_tokens[i]);
        if (it == first_token.end()) continue;
        for (std::size_t w : it->second) {
          const std::vector<std::string>& phrase = word_tokens[w];
          if (i + phrase.size() <= row_tokens.size() &&
              std::equal(phrase.begin(), phrase.end(), row_tokens.begin() + static_cast<std::ptrdiff_t>(i))) {
            hold(w);
          }
        }
      }
    }
    // A row the character index gave for a word it holds only in part (a word with other
    // characters too) holds none.
    if (held > 0 || std::ranges::binary_search(found.token_rows, rowid)) out.rows.emplace_back(rowid, held);
  }
  std::ranges::sort(out.rows, [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first > b.first;
  });
  if (limit >= 0 && out.rows.size() > static_cast<std::size_t>(limit)) out.rows.resize(static_cast<std::size_t>(limit));
  const bool full = limit >= 0 && out.rows.size() == static_cast<std::size_t>(limit);
  if (found.left_out_words > 0) {
    const auto [last_rowid, last_held] = full ? out.rows.back() : std::pair<int64_t, int64_t>{0, 0};
    out.whole = full && (last_held > found.left_out_words ||
                         (last_held == found.left_out_words && found.oldest_walked && last_rowid >= *found.oldest_walked));
  }
  return out;
}

}  // namespace zuvo::memory
