// Private to the memory area: the PostgreSQL store's search for a passage (a text of many words,
// memory/store/match_expression.h), ranked over the whole table within the statement limit.
//
// Rows holding more of the passage's words come first. Testing every word against every row costs
// one substring test per word and row, far past the statement limit on a large table, so the rows
// ranked are those the indexes reach cheaply: every row holding one of the passage's rarest words
// (found through the trigram index, or for a word with CJK characters through the character
// index, then checked as a substring), as many of the rarest as keep the rows ranked within
// `ranked_rows`, plus the newest rows holding one of the other, common words. How common each word
// is comes from a sample of the table's pages. A row left out holds none of the rare words, so at
// most as many words as are common: when the last row of the answer holds more, nothing left out
// could take its place and the answer is the whole table's best. Otherwise it is the best of the
// rows ranked, and says so (`whole` false).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "memory/store/internal/postgres_pool.h"

namespace zuvo::memory::pg {

struct PassageTable {
  std::string_view table;    // "messages"
  std::string_view column;   // the searched text column
  std::string_view columns;  // the select list of the records read from each row
  std::string_view then;     // the order among rows holding as many words
};

struct PassageRows {
  std::vector<Row> rows;  // the records' columns, best first
  bool whole = true;      // false: the best of part of the table; a better row may be missing
};

// Runs one statement of the search (on the store's pool, under the search's limit).
using PassageRun = std::function<Result<QueryResult>(std::string_view sql, const Params& params)>;

// The rows of `table` holding any of `words` (as substrings, letter case aside), those holding
// more of them first, at most `limit` (negative: all rows ranked).
Result<PassageRows> search_passage(const PassageRun& run, const PassageTable& table,
                                   const std::vector<std::string>& words, int limit, int64_t ranked_rows);

}  // namespace zuvo::memory::pg
