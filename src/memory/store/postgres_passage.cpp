#include "memory/store/internal/postgres_passage.h"

#include <algorithm>
#include <cstdlib>
#include <numeric>

#include <fmt/format.h>

#include "base/unicode_text.h"
#include "memory/store/internal/like_pattern.h"

namespace zuvo::memory::pg {
namespace {

// About how many rows the sample reads to tell the common words from the rare ones: each is one
// substring test per word, a small share of what the ranking costs.
constexpr double kSampleRows = 2000;
// Rows per page assumed for a table the server has no statistics of yet.
constexpr double kRowsPerPageGuess = 20;
// The newest rows holding a common word are ranked beside the rare words' rows: a fifth as many.
constexpr int64_t kRecentShare = 5;

// The table's rows as the server last counted them, the pages they filled then, and its pages now.
constexpr std::string_view kTableSize =
    "SELECT c.reltuples::FLOAT8, c.relpages::FLOAT8, "
    "pg_relation_size(c.oid)::FLOAT8 / current_setting('block_size')::FLOAT8 FROM pg_class c "
    "WHERE c.oid = to_regclass($1)";

double cell_number(const Row& row, std::size_t i) {
  if (i >= row.size() || !row[i]) return 0;
  return std::strtod(row[i]->c_str(), nullptr);
}

// The share of the table's pages (percent) the sample reads: all of a small table.
Result<double> sample_percent(const PassageRun& run, std::string_view table) {
  auto r = run(kTableSize, {std::string(table)});
  if (!r) return fail(r.error());
  if (r->rows.empty()) return 100.0;
  const Row& row = r->rows[0];
  const double tuples = cell_number(row, 0);
  const double counted_pages = cell_number(row, 1);
  const double pages = cell_number(row, 2);
  const double rows = tuples > 0 && counted_pages > 0 ? tuples / counted_pages * pages : pages * kRowsPerPageGuess;
  if (rows <= kSampleRows) return 100.0;
  return std::max(0.001, 100.0 * kSampleRows / rows);
}

// How many rows hold each word: counted when the sample read every page, otherwise estimated from
// it (a word the sample missed counts as half a sampled row: rare, not absent).
Result<std::vector<double>> word_rows(const PassageRun& run, const PassageTable& t,
                                      const std::vector<std::string>& words, double percent) {
  Params params;
  std::string counts;
  for (const std::string& word : words) {
    params.emplace_back(word);
    counts += fmt::format(", count(*) FILTER (WHERE strpos(t, lower(${})) > 0)", params.size());
  }
  const std::string sample =
      percent >= 100 ? std::string() : fmt::format(" TABLESAMPLE SYSTEM ({:.4f}) REPEATABLE (0)", percent);
  auto r = run(fmt::format("SELECT count(*){} FROM (SELECT lower({}) AS t FROM {}{}) AS s", counts, t.column, t.table,
                           sample),
               params);
  if (!r) return fail(r.error());
  std::vector<double> out(words.size(), 0.0);
  if (r->rows.empty()) return out;
  const double scale = percent >= 100 ? 1.0 : 100.0 / percent;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const double seen = cell_number(r->rows[0], i + 1);
    out[i] = percent >= 100 ? seen : std::max(seen, 0.5) * scale;
  }
  return out;
}

// The word's CJK characters as a PostgreSQL array literal, each once ("{}" when it has none).
std::string cjk_characters(std::string_view word) {
  std::vector<char32_t> seen;
  std::string out = "{";
  for (std::size_t i = 0; i < word.size();) {
    const Rune r = decode_rune(word, i);
    i += r.size;
    if (!is_cjk(r.value) || std::ranges::find(seen, r.value) != seen.end()) continue;
    seen.push_back(r.value);
    if (out.size() > 1) out.push_back(',');
    out.push_back('"');
    append_rune(out, r.value);
    out.push_back('"');
  }
  return out + "}";
}

struct PassageStatement {
  std::string sql;
  Params params;

  std::size_t add(std::string value) {
    params.emplace_back(std::move(value));
    return params.size();
  }
  // The row test of one word: a substring, letter case aside. A word with CJK characters is found
  // through the character index (the trigram index keeps no CJK trigrams on a server without a
  // locale), a word without them through the trigram index.
  std::string holds(const PassageTable& t, const std::string& word, bool indexed = true) {
    if (!has_cjk(word)) {
      return fmt::format("{} ILIKE ${} ESCAPE '\\'", t.column, add(internal::literal_like_pattern(word)));
    }
    // The substring test is one the trigram index cannot answer, so the server never reads that
    // index whole for a word it holds no trigram of.
    if (!indexed) return fmt::format("strpos(lower({}), lower(${})) > 0", t.column, add(word));
    return fmt::format("(string_to_array({0}, NULL::TEXT) @> ${1}::TEXT[] AND strpos(lower({0}), lower(${2})) > 0)",
                       t.column, add(cjk_characters(word)), add(word));
  }
};

// The ids of the rows holding any of the rare words: one select per word, so each is answered
// from its index (the server's cost model takes a table scan testing many words per row for
// cheaper than it is).
std::string rare_ids(PassageStatement& s, const PassageTable& t, const std::vector<std::string>& words,
                     const std::vector<std::size_t>& picked) {
  if (picked.empty()) return "SELECT NULL::TEXT AS id WHERE false";
  std::string out;
  for (std::size_t i : picked) {
    out += fmt::format("{}SELECT id FROM {} WHERE {}", out.empty() ? "" : " UNION ", t.table, s.holds(t, words[i]));
  }
  return out;
}

// The ids of the newest rows holding any of the common words, walked newest first (each row tested
// until one word is found): a common CJK word is tested without the character index, whose rows of
// it all would be read and sorted.
std::string recent_ids(PassageStatement& s, const PassageTable& t, const std::vector<std::string>& words,
                       const std::vector<std::size_t>& picked, int64_t rows) {
  if (picked.empty()) return "SELECT NULL::TEXT AS id WHERE false";
  std::string any;
  for (std::size_t i : picked) any += (any.empty() ? "" : " OR ") + s.holds(t, words[i], false);
  return fmt::format("SELECT id FROM {} WHERE {} ORDER BY created_at DESC LIMIT {}", t.table, any, rows);
}

}  // namespace

Result<PassageRows> search_passage(const PassageRun& run, const PassageTable& t,
                                   const std::vector<std::string>& words, int limit, int64_t ranked_rows) {
  if (limit == 0 || words.empty()) return PassageRows{};
  auto percent = sample_percent(run, t.table);
  if (!percent) return fail(percent.error());
  auto rows_of = word_rows(run, t, words, *percent);
  if (!rows_of) return fail(rows_of.error());

  // The rarest words whose rows together fit the rows ranked; the others are common. A word no
  // row holds (known only when every page was read) is neither.
  std::vector<std::size_t> order(words.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) { return (*rows_of)[a] < (*rows_of)[b]; });
  std::vector<std::size_t> rare;
  std::vector<std::size_t> common;
  double reached = 0;
  for (std::size_t i : order) {
    const double n = (*rows_of)[i];
    if (*percent >= 100 && n == 0) continue;
    if (common.empty() && reached + n <= static_cast<double>(ranked_rows)) {
      rare.push_back(i);
      reached += n;
    } else {
      common.push_back(i);
    }
  }
  if (rare.empty() && common.empty()) return PassageRows{};

  PassageStatement s;
  const int64_t recent_rows = std::max<int64_t>(1, ranked_rows / kRecentShare);
  const std::string rare_sql = rare_ids(s, t, words, rare);
  const std::string recent_sql = recent_ids(s, t, words, common, recent_rows);
  // Each word held counts once; the text is lowered once per row (OFFSET 0 keeps it computed once).
  std::string held;
  for (const auto* chosen : {&rare, &common}) {
    for (std::size_t i : *chosen) {
      held += fmt::format("{}(strpos(zuvo_text, lower(${}))> 0)::INTEGER", held.empty() ? "" : " + ", s.add(words[i]));
    }
  }
  const std::string row_limit = limit < 0 ? "ALL" : fmt::format("${}", s.add(std::to_string(limit)));
  s.sql = fmt::format(
      "WITH rare AS ({0}), recent AS ({1}) "
      "SELECT {2}, zuvo_held, (SELECT count(*) FROM recent) FROM (SELECT *, {3} AS zuvo_held FROM "
      "(SELECT {4}.*, lower({4}.{5}) AS zuvo_text FROM {4} WHERE id IN (SELECT id FROM rare UNION SELECT id FROM recent) "
      "OFFSET 0) AS c) AS candidates ORDER BY zuvo_held DESC, {6} LIMIT {7}",
      rare_sql, recent_sql, t.columns, held, t.table, t.column, t.then, row_limit);
  auto r = run(s.sql, s.params);
  if (!r) return fail(r.error());

  PassageRows out;
  out.rows = std::move(r->rows);
  if (out.rows.empty()) return out;
  const Row& last = out.rows.back();
  const std::size_t held_at = last.size() - 2;
  if (!common.empty()) {
    const bool every_common_row = cell_number(last, held_at + 1) < static_cast<double>(recent_rows);
    // A row left out holds none of the rare words: at most all of the common ones.
    const bool none_better_left = limit > 0 && out.rows.size() == static_cast<std::size_t>(limit) &&
                                  cell_number(last, held_at) > static_cast<double>(common.size());
    out.whole = every_common_row || none_better_left;
  }
  for (Row& row : out.rows) row.resize(held_at);
  return out;
}

}  // namespace zuvo::memory::pg
