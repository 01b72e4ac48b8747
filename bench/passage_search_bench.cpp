// A long question (a passage of 70 distinct words, blank-separated in both languages) and a short
// one (3 of its words in a row, written as the language writes them) over a filled store, both
// stores, English and Chinese: the time of the message search and where it ranks the best match.
// The rows are skewed chat text (word_corpus.h); the newest 3,000 hold 12 of the long question's
// words (yesterday's talk about it), and one row at a twentieth of the store's age holds 15 (the
// best match, long ago). SQLite in a temporary folder; PostgreSQL on a throw-away cluster this
// program starts (tests/postgres_cluster.sh, as the tests start theirs) or the server
// ZUVO_TEST_POSTGRES_URL names (its messages and episodes are emptied first: give it a database of
// its own).
//
// On both stores the same rows are also stored as episodes, and the episode search a question's
// recall makes (its candidate pool: 24 rows) is timed: the figure the recall's first text is held
// to. On SQLite beside it the statements the store ran for it before passages were ranked whole
// (run raw on the same file: the full-text query, then the newest rows of the character index
// holding any word). With `clauses`, the newest 200 rows are clauses of one question word each
// ("W，好的"): tokens of the full-text index that filled the earlier statements' answer. Each figure
// is of 5 runs of the search: the fastest, the median and the slowest.
//
//   passage_search_bench [rows] [sqlite|postgres] [en|zh] [clauses]
//                                                   default 200000, both stores, both languages
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_stats.h"
#include "word_corpus.h"
#include "base/context.h"
#include "base/logger.h"
#include "base/time_text.h"
#include "base/unicode_text.h"
#include "memory/store/cjk_index.h"
#include "memory/store/db_time.h"
#include "memory/store/match_expression.h"
#include "memory/store/internal/postgres_pool.h"
#include "memory/store/postgres_store.h"
#include "memory/store/sqlite_store.h"
#include "support/temp_dir.h"
#if __has_include("memory/store/search_cut.h")
#include "memory/store/search_cut.h"
#define ZUVO_BENCH_SEARCH_CUT 1
#endif

namespace {

namespace fs = std::filesystem;
using zuvo::Context;
using zuvo::Time;
using zuvo::memory::CognitiveStore;
using Steady = std::chrono::steady_clock;

constexpr int kRecentPartial = 3000;
constexpr int kClauses = 200;
constexpr int kRuns = 5;
// The rows a question's recall asks the episode search for: the hybrid search's candidate pool.
constexpr int kRecallPool = 24;
bool g_clauses = false;

struct Language {
  const char* name;
  std::string (*word)(int rank);
  const char* joiner;
};

std::string english(int rank) { return zuvo::bench::word(rank); }
// Two CJK characters per word, one of each word (a first character from 200, a second from 800 others):
// a word is never written inside two others joined without blanks, as real Chinese words seldom are.
std::string chinese(int rank) {
  std::string out;
  zuvo::append_rune(out, static_cast<char32_t>(0x4E00 + rank % 200));
  zuvo::append_rune(out, static_cast<char32_t>(0x4E00 + 200 + rank / 200 % 800));
  return out;
}
const Language kLanguages[] = {{"en", english, " "}, {"zh", chinese, ""}};

// The long question's words: 12 the recent rows hold (middling frequency), 3 only the best row
// holds (ranks past the vocabulary), 55 of the corpus.
std::vector<int> question_ranks() {
  std::vector<int> ranks;
  for (int i = 0; i < 12; ++i) ranks.push_back(300 + 37 * i);
  for (int i = 0; i < 3; ++i) ranks.push_back(zuvo::bench::kVocabulary + 11 + i);
  for (int i = 0; i < 55; ++i) ranks.push_back(20 + (i * 211) % 15000);
  return ranks;
}

// The short question's: three of the long one's in a row, two the recent rows hold and one only the
// best row holds (which holds the three in this order).
std::vector<int> short_question(const std::vector<int>& q) { return {q[10], q[11], q[12]}; }

std::string text_of(const Language& lang, const std::vector<int>& ranks) {
  std::string out;
  for (std::size_t i = 0; i < ranks.size(); ++i) out += (i == 0 ? "" : lang.joiner) + lang.word(ranks[i]);
  return out;
}

// Row i's text: 14 corpus words; the newest rows add the question's first 12, the best row its 15.
std::string row_text(const Language& lang, zuvo::bench::TextGen& gen, int i, int rows, const std::vector<int>& q) {
  if (g_clauses && i >= rows - kClauses) return lang.word(q[static_cast<std::size_t>(i) % q.size()]) + "，好的";
  std::vector<int> ranks;
  for (int k = 0; k < 14; ++k) ranks.push_back(gen.rank());
  if (i == rows / 20) ranks.insert(ranks.end(), q.begin(), q.begin() + 15);
  if (i >= rows - kRecentPartial) ranks.insert(ranks.end(), q.begin(), q.begin() + 12);
  return text_of(lang, ranks);
}

std::string row_id(int i) { return fmt::format("m{}", i); }

// Row i was written 30 s after row i - 1; the newest a moment ago.
Time row_time(int i) {
  static const Time base = zuvo::real_clock().now() - std::chrono::hours(24 * 365);
  return base + std::chrono::seconds(i) * 30;
}

void fill_sqlite(const fs::path& file, const Language& lang, int rows, const std::vector<int>& q) {
  sqlite3* db = nullptr;
  zuvo::bench::check_sqlite(sqlite3_open(file.c_str(), &db), db, "open");
  zuvo::bench::check_sqlite(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* pieces = nullptr;
  sqlite3_stmt* episode = nullptr;
  sqlite3_stmt* episode_pieces = nullptr;
  zuvo::bench::check_sqlite(
      sqlite3_prepare_v2(db,
                         "INSERT INTO episodes (id, session_id, summary, key_topics, emotion, importance, msg_count, "
                         "start_time, end_time, created_at) VALUES (?, 'b', ?, '', '', 0.5, 2, ?, ?, ?)",
                         -1, &episode, nullptr),
      db, "prepare");
  zuvo::bench::check_sqlite(sqlite3_prepare_v2(db, "INSERT INTO episodes_cjk_text (id, summary, key_topics) VALUES (?, ?, '')",
                                               -1, &episode_pieces, nullptr),
                            db, "prepare");
  zuvo::bench::check_sqlite(
      sqlite3_prepare_v2(db,
                         "INSERT INTO messages (id, session_id, role, content, source, chat_id, user_id, created_at, "
                         "metadata) VALUES (?, 'b', 'user', ?, 'webui', 'c', '', ?, '')",
                         -1, &insert, nullptr),
      db, "prepare");
  zuvo::bench::check_sqlite(
      sqlite3_prepare_v2(db, "INSERT INTO messages_cjk_text (id, text) VALUES (?, ?)", -1, &pieces, nullptr), db,
      "prepare");
  zuvo::bench::TextGen gen(42);
  for (int i = 0; i < rows; ++i) {
    const std::string id = row_id(i);
    const std::string text = row_text(lang, gen, i, rows, q);
    const std::string at = zuvo::memory::format_db_time(row_time(i));
    sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 3, at.c_str(), -1, SQLITE_TRANSIENT);
    zuvo::bench::check_sqlite(sqlite3_step(insert), db, "insert");
    sqlite3_reset(insert);
    const std::string cjk = zuvo::memory::cjk_index_text(text);
    if (!cjk.empty()) {
      sqlite3_bind_int64(pieces, 1, sqlite3_last_insert_rowid(db));
      sqlite3_bind_text(pieces, 2, cjk.c_str(), -1, SQLITE_TRANSIENT);
      zuvo::bench::check_sqlite(sqlite3_step(pieces), db, "insert pieces");
      sqlite3_reset(pieces);
    }
    sqlite3_bind_text(episode, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(episode, 2, text.c_str(), -1, SQLITE_TRANSIENT);
    for (int k = 3; k <= 5; ++k) sqlite3_bind_text(episode, k, at.c_str(), -1, SQLITE_TRANSIENT);
    zuvo::bench::check_sqlite(sqlite3_step(episode), db, "insert episode");
    sqlite3_reset(episode);
    if (!cjk.empty()) {
      sqlite3_bind_int64(episode_pieces, 1, sqlite3_last_insert_rowid(db));
      sqlite3_bind_text(episode_pieces, 2, cjk.c_str(), -1, SQLITE_TRANSIENT);
      zuvo::bench::check_sqlite(sqlite3_step(episode_pieces), db, "insert episode pieces");
      sqlite3_reset(episode_pieces);
    }
  }
  sqlite3_finalize(insert);
  sqlite3_finalize(pieces);
  sqlite3_finalize(episode);
  sqlite3_finalize(episode_pieces);
  zuvo::bench::check_sqlite(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  sqlite3_close(db);
}

bool fill_postgres(const std::string& url, const Language& lang, int rows, const std::vector<int>& q) {
  zuvo::Logger quiet(zuvo::LogLevel::kError);
  zuvo::memory::pg::Pool raw(url, {.statement_timeout = std::chrono::minutes(30)}, quiet);
  const Context ctx = Context::background();
  zuvo::bench::TextGen gen(42);
  if (auto r = raw.exec_batch(ctx, "TRUNCATE messages, episodes"); !r)
    return fmt::print(stderr, "{}\n", r.error().text()), false;
  constexpr int kBatch = 500;
  for (int start = 0; start < rows; start += kBatch) {
    std::string messages = "INSERT INTO messages (id, session_id, role, content, source, chat_id, user_id, created_at, metadata) VALUES ";
    std::string episodes = "INSERT INTO episodes (id, session_id, summary, key_topics, emotion, importance, msg_count, "
                           "start_time, end_time, created_at) VALUES ";
    zuvo::memory::pg::Params params;
    for (int i = start; i < std::min(rows, start + kBatch); ++i) {
      const std::size_t at = params.size();
      messages += fmt::format("{}(${}, 'b', 'user', ${}, 'webui', 'c', '', ${}, '')", i == start ? "" : ", ", at + 1,
                              at + 2, at + 3);
      episodes += fmt::format("{}(${}, 'b', ${}, '', '', 0.5, 2, ${}, ${}, ${})", i == start ? "" : ", ", at + 1, at + 2,
                              at + 3, at + 3, at + 3);
      params.emplace_back(row_id(i));
      params.emplace_back(row_text(lang, gen, i, rows, q));
      params.emplace_back(zuvo::format_time(row_time(i), "2006-01-02 15:04:05", true));
    }
    for (const std::string* sql : {&messages, &episodes}) {
      if (auto r = raw.exec(ctx, *sql, params); !r) return fmt::print(stderr, "fill: {}\n", r.error().text()), false;
    }
  }
  for (const char* table : {"messages", "episodes"}) {
    if (auto r = raw.exec_batch(ctx, fmt::format("VACUUM ANALYZE {}", table)); !r)
      return fmt::print(stderr, "{}\n", r.error().text()), false;
  }
  return true;
}

using Search = std::function<zuvo::Result<std::vector<std::string>>(const Context& ctx, const std::string& question)>;

// Times `search` of the question; the best match's place in its answer (ids).
void measure(const char* store_name, const char* what, const Language& lang, const Search& search, int rows,
             const std::vector<int>& q) {
  const Context ctx = Context::background();
  std::string question;
  // A passage blank-separated, a short question written as the language writes it (Chinese without
  // blanks).
  const bool passage = q.size() > 3;
  const std::string between = passage ? " " : lang.joiner;
  for (std::size_t i = 0; i < q.size(); ++i) question += (i == 0 ? "" : between) + lang.word(q[i]);
  std::vector<double> times;
  int rank = -1;
  bool cut = false;
  std::string error;
  for (int run = 0; run < kRuns; ++run) {
    Context asked = ctx;
#ifdef ZUVO_BENCH_SEARCH_CUT
    const auto flag = std::make_shared<zuvo::memory::SearchCut>();
    asked = zuvo::memory::with_search_cut(ctx, flag);
#endif
    const auto start = Steady::now();
    auto found = search(asked, question);
    times.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
    if (!found) {
      error = found.error().text();
      continue;
    }
    rank = -1;
    for (std::size_t i = 0; i < found->size(); ++i) {
      if ((*found)[i] == row_id(rows / 20)) rank = static_cast<int>(i) + 1;
    }
#ifdef ZUVO_BENCH_SEARCH_CUT
    cut = flag->marked();
#endif
  }
  fmt::print("{:<9} {} {:>8} rows: {:<24} {:<5} q  min {:8.1f} ms  p50 {:8.1f} ms  max {:8.1f} ms | best match {} {}{}\n",
             store_name, lang.name, rows, what, passage ? "long" : "short", zuvo::bench::percentile(times, 0.0),
             zuvo::bench::percentile(times, 0.5), zuvo::bench::percentile(times, 1.0),
             rank > 0 ? fmt::format("ranked {}", rank) : std::string("missing"), cut ? "(said it stopped early)" : "",
             error.empty() ? "" : " error: " + error);
}

template <typename T>
zuvo::Result<std::vector<std::string>> ids_of(const zuvo::Result<std::vector<T>>& found) {
  if (!found) return std::unexpected(found.error());
  std::vector<std::string> out;
  for (const T& row : *found) out.push_back(row.id);
  return out;
}

// The message search of a long question (10 rows).
Search message_search(CognitiveStore& store) {
  return [&store](const Context& ctx, const std::string& question) { return ids_of(store.search_messages(ctx, question, 10)); };
}

// The episode search a question's recall makes: its candidate pool of rows.
Search recall_search(CognitiveStore& store) {
  return [&store](const Context& ctx, const std::string& question) {
    return ids_of(store.search_episodes_fts(ctx, question, kRecallPool));
  };
}

// The statements the store ran for the same episode search before a passage with CJK words was
// ranked whole: the full-text query by bm25, then, when it found fewer rows than asked, the newest
// rows the character index holds with any CJK word (checked as substrings), run raw on the file and
// prepared once, as the store keeps its statements.
class EarlierStatements {
 public:
  explicit EarlierStatements(const fs::path& file) { zuvo::bench::check_sqlite(sqlite3_open(file.c_str(), &db_), db_, "open"); }
  ~EarlierStatements() {
    sqlite3_finalize(fts_);
    sqlite3_finalize(walk_);
    sqlite3_close(db_);
  }
  EarlierStatements(const EarlierStatements&) = delete;
  EarlierStatements& operator=(const EarlierStatements&) = delete;

  zuvo::Result<std::vector<std::string>> search(const std::string& question) {
    const zuvo::memory::SearchWords words = zuvo::memory::search_words(question);
    std::vector<std::string> cjk;
    for (const std::string& w : words.words) {
      if (zuvo::has_cjk(w)) cjk.push_back(w);
    }
    prepare(cjk.size());
    std::vector<std::string> ids;
    const std::string expression = zuvo::memory::build_match_expression(words);
    sqlite3_bind_text(fts_, 1, expression.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(fts_, 2, kRecallPool);
    while (sqlite3_step(fts_) == SQLITE_ROW) ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(fts_, 0)));
    sqlite3_reset(fts_);
    if (ids.size() >= static_cast<std::size_t>(kRecallPool) || cjk.empty()) return ids;
    const std::string any = zuvo::memory::cjk_match_expression(cjk, true);
    int index = 1;
    sqlite3_bind_text(walk_, index++, any.c_str(), -1, SQLITE_TRANSIENT);
    for (const std::string& w : cjk) {
      const std::string pattern = "%" + w + "%";
      for (int k = 0; k < 2; ++k) sqlite3_bind_text(walk_, index++, pattern.c_str(), -1, SQLITE_TRANSIENT);
    }
    sqlite3_bind_int(walk_, index, kRecallPool + static_cast<int>(ids.size()));
    while (sqlite3_step(walk_) == SQLITE_ROW) {
      std::string id = reinterpret_cast<const char*>(sqlite3_column_text(walk_, 0));
      if (ids.size() < static_cast<std::size_t>(kRecallPool) && std::ranges::find(ids, id) == ids.end()) {
        ids.push_back(std::move(id));
      }
    }
    sqlite3_reset(walk_);
    return ids;
  }

 private:
  void prepare(std::size_t cjk_words) {
    if (fts_ != nullptr) return;
    zuvo::bench::check_sqlite(
        sqlite3_prepare_v2(db_,
                           "SELECT episodes.id FROM (SELECT rowid AS fts_rowid, rank AS fts_rank FROM episodes_fts WHERE "
                           "episodes_fts MATCH ?) AS f JOIN episodes ON episodes.rowid = f.fts_rowid ORDER BY f.fts_rank "
                           "LIMIT ?",
                           -1, &fts_, nullptr),
        db_, "prepare");
    std::string condition;
    for (std::size_t i = 0; i < cjk_words; ++i) {
      condition += fmt::format("{}(summary LIKE ? ESCAPE '\\' OR key_topics LIKE ? ESCAPE '\\')", i == 0 ? "" : " OR ");
    }
    const std::string walk = fmt::format(
        "SELECT * FROM (SELECT episodes.id, importance FROM (SELECT rowid AS cjk_rowid FROM episodes_cjk WHERE "
        "episodes_cjk MATCH ? ORDER BY rowid DESC) AS c CROSS JOIN episodes ON episodes.rowid = c.cjk_rowid WHERE {} "
        "ORDER BY c.cjk_rowid DESC LIMIT ?) ORDER BY importance DESC",
        condition.empty() ? "0" : condition);
    zuvo::bench::check_sqlite(sqlite3_prepare_v2(db_, walk.c_str(), -1, &walk_, nullptr), db_, "prepare");
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* fts_ = nullptr;
  sqlite3_stmt* walk_ = nullptr;
};

std::string cluster_script() {
  for (fs::path dir = fs::current_path(); !dir.empty(); dir = dir.parent_path()) {
    if (fs::exists(dir / "tests/postgres_cluster.sh")) return (dir / "tests/postgres_cluster.sh").string();
    if (dir == dir.parent_path()) break;
  }
  return "tests/postgres_cluster.sh";
}

// The store's open with its index builds waited for.
std::unique_ptr<zuvo::memory::PostgresStore> open_postgres(const std::string& url, zuvo::RealClock& clock) {
  auto built = std::make_shared<std::atomic<bool>>(false);
  static std::vector<std::unique_ptr<zuvo::Logger>> logs;  // outlive the stores
  logs.push_back(std::make_unique<zuvo::Logger>(zuvo::LogLevel::kInfo, zuvo::Logger::Shape::kStructured,
                                                [built](std::string_view line) {
                                                  if (line.find("postgres index builds done") != std::string_view::npos)
                                                    *built = true;
                                                }));
  auto pg = zuvo::memory::PostgresStore::open(url, *logs.back(), clock);
  if (!pg) return fmt::print(stderr, "{}\n", pg.error().text()), nullptr;
  for (int i = 0; i < 36000 && !*built; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return std::move(*pg);
}

}  // namespace

int main(int argc, char** argv) {
  int rows = 200000;
  std::string only_store;
  std::string only_lang;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (std::atoi(a.c_str()) > 0) rows = std::atoi(a.c_str());
    if (a == "sqlite" || a == "postgres") only_store = a;
    if (a == "en" || a == "zh") only_lang = a;
    if (a == "clauses") g_clauses = true;
  }
  zuvo::Logger log(zuvo::LogLevel::kError);
  zuvo::RealClock clock;
  const std::vector<int> q = question_ranks();
  const std::vector<int> short_q = short_question(q);
  const std::vector<int>* questions[] = {&q, &short_q};
  for (const Language& lang : kLanguages) {
    if (!only_lang.empty() && only_lang != lang.name) continue;
    if (only_store.empty() || only_store == "sqlite") {
      zuvo::testing::TempDir dir;
      {
        auto made = zuvo::memory::SQLiteStore::open(dir.path() / "memory.db", log, clock);
        if (!made) return fmt::print(stderr, "{}\n", made.error().text()), 1;
        (void)(*made)->close();
      }
      fill_sqlite(dir.path() / "memory.db", lang, rows, q);
      auto sqlite = zuvo::memory::SQLiteStore::open(dir.path() / "memory.db", log, clock);
      if (!sqlite) return fmt::print(stderr, "{}\n", sqlite.error().text()), 1;
      EarlierStatements earlier(dir.path() / "memory.db");
      for (const std::vector<int>* words : questions) {
        measure("sqlite", "passage search", lang, message_search(**sqlite), rows, *words);
        measure("sqlite", "recall's episode search", lang, recall_search(**sqlite), rows, *words);
        measure("sqlite", "earlier statements", lang,
                [&](const Context&, const std::string& question) { return earlier.search(question); }, rows, *words);
      }
      (void)(*sqlite)->close();
    }
    if (only_store.empty() || only_store == "postgres") {
      std::string url;
      std::string cluster;
      if (const char* v = std::getenv("ZUVO_TEST_POSTGRES_URL"); v != nullptr && *v != '\0') {
        url = v;
      } else {
        cluster = fmt::format("/tmp/zuvo-pg-passage-bench-{}", ::getpid());
        if (std::system(fmt::format("bash {} start {} >/dev/null", cluster_script(), cluster).c_str()) != 0)
          return fmt::print(stderr, "could not start a PostgreSQL cluster\n"), 1;
        url = fmt::format("host={} port=5433 user=postgres dbname=postgres", cluster);
      }
      if (auto made = open_postgres(url, clock)) {
        (void)made->close();
        if (fill_postgres(url, lang, rows, q)) {
          if (auto pg = open_postgres(url, clock)) {
            for (const std::vector<int>* words : questions) {
              measure("postgres", "passage search", lang, message_search(*pg), rows, *words);
              measure("postgres", "recall's episode search", lang, recall_search(*pg), rows, *words);
            }
            (void)pg->close();
          }
        }
      }
      if (!cluster.empty()) (void)std::system(fmt::format("bash {} stop {} >/dev/null", cluster_script(), cluster).c_str());
    }
  }
  return 0;
}
