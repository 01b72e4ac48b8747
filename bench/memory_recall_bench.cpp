// Recall benchmark: MemoryManager::active_recall over large histories (messages and episodes),
// against the same full-text episode query run raw on the SQLite C API in the same run. The
// ratio recall/raw is the figure: what the hybrid fusion, the triple and procedure lookups and the
// access-count updates add. No vector store: the embedding call is left out.
//
//   memory_recall_bench            10^5 messages
//   memory_recall_bench --large    also 10^6 messages
//
// Each database is built once into the temp folder (zuvo-bench/recall-<n>.db) and reused by later
// runs; delete the folder to rebuild it.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "word_corpus.h"
#include "base/ids.h"
#include "base/logger.h"
#include "memory/memory_manager.h"
#include "memory/retrieval/hybrid_retriever.h"
#include "memory/store/db_time.h"
#include "memory/store/match_expression.h"
#include "memory/store/sqlite_store.h"

namespace {

using zuvo::bench::check_sqlite;
using zuvo::bench::percentile;
using zuvo::bench::queries;
using zuvo::bench::TextGen;
using zuvo::bench::word;

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// build() adds an episode when the message index divides by this, so 100,000 messages give 10,000
// episodes.
constexpr int kMessagesPerEpisode = 10;
// Written as the last step of build(), with the message count as its value. A file without it, or
// with another count, is taken as unfinished and built anew.
constexpr const char* kBuiltKey = "bench_built";

// The inner query takes only row ids and ranks from the full-text index, and the join then fetches
// the episodes. A lower FTS5 rank is a better match, so ascending order puts the best first. The
// parameters are the match expression and the row limit.
constexpr const char* kRawEpisodeSearch =
    "SELECT id, session_id, summary, key_topics, emotion, importance, msg_count, start_time, end_time, created_at,"
    " facts, decisions, entities, category"
    " FROM (SELECT rowid AS fts_rowid, rank AS fts_rank FROM episodes_fts WHERE episodes_fts MATCH ?) AS f"
    " JOIN episodes ON episodes.rowid = f.fts_rowid ORDER BY f.fts_rank LIMIT ?";

// Opens without the create flag, so a missing file is an error: the schema must have been made
// through SQLiteStore first. WAL mode stays with the file, but the other three settings belong to
// the connection and are set on each open. A negative cache size is in KiB, so this is about 2 MB.
sqlite3* open_raw(const fs::path& path) {
  sqlite3* db = nullptr;
  check_sqlite(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), db, "open");
  for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL", "PRAGMA busy_timeout = 5000",
                             "PRAGMA cache_size = -2000"}) {
    check_sqlite(sqlite3_exec(db, pragma, nullptr, nullptr, nullptr), db, pragma);
  }
  return db;
}

// SQLite numbers parameters from 1, hence f + 1. SQLITE_TRANSIENT makes it take its own copy,
// which is needed here: callers pass a temporary list that is gone before sqlite3_step() reads the
// values.
void bind_all(sqlite3_stmt* s, const std::vector<std::string>& fields) {
  for (std::size_t f = 0; f < fields.size(); ++f) {
    sqlite3_bind_text(s, static_cast<int>(f + 1), fields[f].data(), static_cast<int>(fields[f].size()),
                      SQLITE_TRANSIENT);
  }
}

// Messages, one episode per ten messages, a few triples and procedures, in large transactions.
void build(const fs::path& path, int n) {
  {
    // Opened only so that the tables exist before the raw statements below are prepared. The block
    // ends its life before the raw connection starts writing.
    auto schema = zuvo::memory::SQLiteStore::open(path, zuvo::discard_logger(), zuvo::real_clock());
    if (!schema) throw std::runtime_error(schema.error().text());
  }
  sqlite3* raw = open_raw(path);
  sqlite3_stmt* message = nullptr;
  sqlite3_stmt* episode = nullptr;
  check_sqlite(sqlite3_prepare_v2(raw,
                           "INSERT INTO messages (id, session_id, role, content, source, chat_id, user_id, "
                           "created_at, metadata) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                           -1, &message, nullptr),
        raw, "prepare message");
  check_sqlite(sqlite3_prepare_v2(raw,
                           "INSERT INTO episodes (id, session_id, summary, key_topics, emotion, importance, "
                           "msg_count, start_time, end_time, created_at, facts, decisions, entities, category) "
                           "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                           -1, &episode, nullptr),
        raw, "prepare episode");
  // The fixed seed repeats the same texts on a rebuild; the ids are new each time.
  TextGen gen(42);
  // Messages are a second apart from one year back. Even 1,000,000 of them span under 12 days, so
  // none gets a time in the future.
  const auto start = std::chrono::system_clock::now() - std::chrono::hours(24 * 365);
  check_sqlite(sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr), raw, "begin");
  for (int i = 0; i < n; ++i) {
    const std::string at = zuvo::memory::format_db_time(start + std::chrono::seconds(i));
    bind_all(message, {zuvo::new_uuid(), "bench-session", i % 2 ? "assistant" : "user", gen.words(14), "webui",
                       "c-" + std::to_string(i % 50), "owner", at, ""});
    check_sqlite(sqlite3_step(message), raw, "insert message");
    // A statement that has been stepped must be reset before it can take new values; without this
    // the next bind would fail.
    sqlite3_reset(message);
    if (i % kMessagesPerEpisode == 0) {
      // Importance varies with i % 7 and stays between 0.20 and 0.71. For i = 10 the remainder is
      // 3, so 0.2 + 0.6 * 3 / 7 is stored as "0.46".
      bind_all(episode, {zuvo::new_uuid(), "bench-session", gen.words(25), gen.words(4, ", "), "neutral",
                         fmt::format("{:.2f}", 0.2 + 0.6 * (i % 7) / 7.0), "10", at, at, at,
                         fmt::format(R"(["{}"])", gen.words(6)), "[]", "[]", "unknown"});
      check_sqlite(sqlite3_step(episode), raw, "insert episode");
      sqlite3_reset(episode);
    }
    // Commits after each 50,000 messages and opens the next transaction at once, which keeps the
    // log from holding the whole build. With n = 100,000 the last message triggers this too, and
    // the final COMMIT closes an empty transaction.
    if (i % 50000 == 49999) check_sqlite(sqlite3_exec(raw, "COMMIT; BEGIN", nullptr, nullptr, nullptr), raw, "commit");
  }
  check_sqlite(sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr), raw, "commit");
  sqlite3_finalize(message);
  sqlite3_finalize(episode);
  sqlite3_close_v2(raw);

  // The rest goes through the store itself, after the raw connection has closed. The built mark
  // comes last, so a build that stopped earlier does not pass for a complete one.
  auto store = zuvo::memory::SQLiteStore::open(path, zuvo::discard_logger(), zuvo::real_clock());
  if (!store) throw std::runtime_error(store.error().text());
  const zuvo::Context ctx = zuvo::Context::background();
  const auto now = std::chrono::system_clock::now();
  for (int i = 0; i < 200; ++i) {
    (void)(*store)->save_triple(ctx, zuvo::memory::Triple{.id = zuvo::new_uuid(), .subject = word(100 + i),
                                                          .predicate = "relates to", .object = word(900 + i),
                                                          .confidence = 0.5, .source = "bench",
                                                          .created_at = now, .updated_at = now});
  }
  (void)(*store)->set_kv(ctx, kBuiltKey, std::to_string(n));
}

// Holds two ways into one database file: the manager whose recall is measured, and a raw
// connection with the reference query already prepared, so that preparing it is not part of the
// raw time.
struct DataSet {
  std::unique_ptr<zuvo::memory::MemoryManager> manager;
  sqlite3* raw = nullptr;
  sqlite3_stmt* search = nullptr;

  explicit DataSet(int n) {
    const fs::path dir = fs::temp_directory_path() / "zuvo-bench";
    fs::create_directories(dir);
    const fs::path path = dir / fmt::format("recall-{}.db", n);
    bool built = false;
    if (fs::exists(path)) {
      auto store = zuvo::memory::SQLiteStore::open(path, zuvo::discard_logger(), zuvo::real_clock());
      // A file that does not open, lacks the mark or holds another count leaves `built` false and
      // is replaced.
      built = store && (*store)->get_kv(zuvo::Context::background(), kBuiltKey).value_or("") == std::to_string(n);
    }
    if (!built) {
      // The log and shared-memory files go with the database, since a log left behind could be
      // taken for part of the new file. The store opened for the check is out of scope by now.
      for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix);
      fmt::print(stderr, "building {} ({} messages)...\n", path.string(), n);
      build(path, n);
    }
    zuvo::memory::MemoryManagerOptions options{.db_path = path, .max_working = 50};
    auto opened = zuvo::memory::MemoryManager::open(options, nullptr, nullptr, zuvo::discard_logger(), zuvo::real_clock());
    if (!opened) throw std::runtime_error(opened.error().text());
    manager = std::move(*opened);
    raw = open_raw(path);
    check_sqlite(sqlite3_prepare_v2(raw, kRawEpisodeSearch, -1, &search, nullptr), raw, "prepare search");
  }
  ~DataSet() {
    // The statement goes first: sqlite3_close_v2() keeps a connection alive for as long as it has
    // unfinalized statements.
    sqlite3_finalize(search);
    sqlite3_close_v2(raw);
  }

  // Runs the prepared query again with new values and returns the number of rows. The reset comes
  // first because the last run left the statement stepped.
  size_t raw_search(const std::string& expression, int limit) {
    sqlite3_reset(search);
    sqlite3_bind_text(search, 1, expression.data(), static_cast<int>(expression.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(search, 2, limit);
    size_t rows = 0;
    while (sqlite3_step(search) == SQLITE_ROW) {
      // Column 2 is the summary. Reading it makes the query deliver text from the episodes table
      // rather than only count matches.
      benchmark::DoNotOptimize(sqlite3_column_text(search, 2));
      ++rows;
    }
    return rows;
  }
};

// Builds or opens the data on first use and keeps it until the process ends, so that cost falls
// outside the timed loop. The unique_ptr keeps a returned reference valid when another size is
// added.
DataSet& data_set(int n) {
  static std::map<int, std::unique_ptr<DataSet>> sets;
  auto& slot = sets[n];
  if (!slot) slot = std::make_unique<DataSet>(n);
  return *slot;
}

// Times the two searches back to back on the same question, so both see the same words and much
// the same state of the machine. The figures come from these own samples, not from the library's
// iteration time, which covers both.
void BM_ActiveRecall(benchmark::State& state) {
  DataSet& ds = data_set(static_cast<int>(state.range(0)));
  const std::vector<std::string> qs = queries(256);
  const zuvo::Context ctx = zuvo::Context::background();
  // The raw query's row limit comes from the retriever's own candidate_pool() for the default top
  // K, so it follows any change made there.
  const int pool = zuvo::memory::retrieval::candidate_pool(zuvo::memory::kDefaultRecallTopK);
  std::vector<double> recall_us;
  std::vector<double> raw_us;
  size_t i = 0;
  for (auto _ : state) {
    // The 256 questions are taken in turn: over 2,000 iterations the first 208 run eight times and
    // the others seven.
    const std::string& q = qs[i++ % qs.size()];
    auto t0 = SteadyClock::now();
    auto found = ds.manager->active_recall(ctx, q, "c-1", 0);
    auto t1 = SteadyClock::now();
    // Building the match expression falls between t1 and t2, so it counts as part of the raw time.
    size_t rows = ds.raw_search(zuvo::memory::build_match_expression(q), pool);
    auto t2 = SteadyClock::now();
    benchmark::DoNotOptimize(found);
    benchmark::DoNotOptimize(rows);
    recall_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    raw_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  const double p50 = percentile(recall_us, 0.50), p99 = percentile(recall_us, 0.99);
  const double rp50 = percentile(raw_us, 0.50), rp99 = percentile(raw_us, 0.99);
  state.counters["recall_p50_us"] = p50;
  state.counters["recall_p99_us"] = p99;
  state.counters["raw_p50_us"] = rp50;
  state.counters["raw_p99_us"] = rp99;
  // A ratio of the two medians, not the median of per-query ratios: 900 µs against 300 µs gives 3.
  // A raw figure of zero gives 0 instead of a division by zero.
  state.counters["ratio_p50"] = rp50 > 0 ? p50 / rp50 : 0;
  state.counters["ratio_p99"] = rp99 > 0 ? p99 / rp99 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool large = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    // Our own flag is kept out of the list passed on, so the library sees only the program name
    // and the remaining arguments.
    if (std::strcmp(argv[i], "--large") == 0) {
      large = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  // Initialize() takes the count by pointer because it removes the flags it recognizes.
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  // Registered here and not with the BENCHMARK macro, which would run before main() and so before
  // --large is known. Each Arg() adds a size to run.
  auto* b = benchmark::RegisterBenchmark("BM_ActiveRecall", BM_ActiveRecall)->Arg(100000);
  if (large) b->Arg(1000000);
  // The fixed count gives each size 2,000 samples, so about 20 lie above the p99.
  b->Iterations(2000)->Unit(benchmark::kMicrosecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
