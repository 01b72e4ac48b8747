// Memory database benchmarks: full-text message search over large histories (Chinese queries
// too, which complete the answer by a substring scan) and message insert throughput, each measured through SQLiteStore and through the same statement run directly on
// the SQLite C API in the same run. The ratio store/raw is the figure: what the store's pool,
// per-call preparation and row conversion add.
//
//   memory_store_bench            10^5 messages
//   memory_store_bench --large    also 10^6 messages (builds a few hundred MB in the temp folder)
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <chrono>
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
#include "memory/store/db_time.h"
#include "memory/store/match_expression.h"
#include "memory/store/sqlite_store.h"
#include "support/temp_dir.h"

namespace {

using zuvo::bench::check_sqlite;
using zuvo::bench::percentile;
using zuvo::bench::queries;
using zuvo::bench::TextGen;
using zuvo::bench::word;

namespace fs = std::filesystem;
using zuvo::memory::SQLiteStore;
using zuvo::memory::StoredMessage;
using Clock = std::chrono::steady_clock;

constexpr int kWordsPerMessage = 14;
constexpr int kSearchLimit = 20;

// The statement the store runs for a message search.
constexpr const char* kRawSearch =
    "SELECT id, session_id, role, content, source, chat_id, user_id, created_at, metadata"
    " FROM (SELECT rowid AS fts_rowid, rank AS fts_rank FROM messages_fts"
    " WHERE messages_fts MATCH ? ORDER BY rank LIMIT ?) AS f"
    " JOIN messages ON messages.rowid = f.fts_rowid ORDER BY f.fts_rank";
constexpr const char* kRawInsert =
    "INSERT INTO messages (id, session_id, role, content, source, chat_id, user_id, created_at, metadata)"
    " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";

sqlite3* open_raw(const fs::path& path) {
  sqlite3* db = nullptr;
  check_sqlite(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), db, "open");
  for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL", "PRAGMA temp_store = MEMORY",
                             "PRAGMA busy_timeout = 5000", "PRAGMA foreign_keys = ON", "PRAGMA cache_size = -2000",
                             "PRAGMA wal_autocheckpoint = 100"}) {
    check_sqlite(sqlite3_exec(db, pragma, nullptr, nullptr, nullptr), db, pragma);
  }
  return db;
}

// One database of `n` messages, built once per size through the store's schema.
constexpr const char* kChineseFiller[] = {
    "今天的会议讨论了项目进度，大家都很认真",
    "下一步计划是完善测试并准备发布",
    "我们很好地完成了任务，周五一起总结",
    "公司附近新开了一家咖啡店，味道不错",
    "天天加班有点累，需要好好休息",
};

struct DataSet {
  zuvo::testing::TempDir dir;
  fs::path path_;
  std::unique_ptr<SQLiteStore> store;
  sqlite3* raw = nullptr;
  sqlite3_stmt* search = nullptr;

  explicit DataSet(int n) {
    const fs::path path = dir.path() / "memory.db";
    auto opened = SQLiteStore::open(path, zuvo::discard_logger(), zuvo::real_clock());
    if (!opened) throw std::runtime_error(opened.error().text());
    store = std::move(*opened);
    raw = open_raw(path);
    // Bulk load in large transactions (the triggers fill the full-text index as usual).
    sqlite3_stmt* insert = nullptr;
    check_sqlite(sqlite3_prepare_v2(raw, kRawInsert, -1, &insert, nullptr), raw, "prepare insert");
    TextGen gen(42);
    const auto start = std::chrono::system_clock::now() - std::chrono::hours(24 * 365);
    check_sqlite(sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr), raw, "begin");
    for (int i = 0; i < n; ++i) {
      const std::string id = zuvo::new_uuid();
      // One message in four is Chinese, sharing characters and words with the queries below but
      // never all the words of one: the Chinese queries match nothing.
      const std::string content =
          i % 4 == 3 ? std::string(kChineseFiller[static_cast<std::size_t>(i / 4) % std::size(kChineseFiller)]) +
                           std::to_string(i)
                     : gen.words(kWordsPerMessage);
      const std::string chat = "c-" + std::to_string(i % 50);
      const std::string at = zuvo::memory::format_db_time(start + std::chrono::seconds(i));
      const std::string fields[] = {id, "bench-session", i % 2 ? "assistant" : "user", content, "webui", chat,
                                    "owner", at, ""};
      for (int f = 0; f < 9; ++f) {
        sqlite3_bind_text(insert, f + 1, fields[f].data(), static_cast<int>(fields[f].size()), SQLITE_TRANSIENT);
      }
      check_sqlite(sqlite3_step(insert), raw, "insert");
      sqlite3_reset(insert);
      if (i % 50000 == 49999) {
        check_sqlite(sqlite3_exec(raw, "COMMIT; BEGIN", nullptr, nullptr, nullptr), raw, "commit");
      }
    }
    check_sqlite(sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr), raw, "commit");
    sqlite3_finalize(insert);
    // Rows written past the store have no CJK index entries: the next opening back-fills them.
    store.reset();
    check_sqlite(sqlite3_exec(raw, "DROP TABLE messages_cjk; DROP TABLE messages_cjk_text", nullptr, nullptr, nullptr),
                 raw, "drop sidecar");
    path_ = path;
    auto reopened = SQLiteStore::open(path, zuvo::discard_logger(), zuvo::real_clock());
    if (!reopened) throw std::runtime_error(reopened.error().text());
    store = std::move(*reopened);
    check_sqlite(sqlite3_prepare_v2(raw, kRawSearch, -1, &search, nullptr), raw, "prepare search");
  }
  ~DataSet() {
    sqlite3_finalize(search);
    sqlite3_close_v2(raw);
  }

  // The raw statement: bind, step every row, read every column as the store does.
  size_t raw_search(const std::string& expression) {
    sqlite3_reset(search);
    sqlite3_bind_text(search, 1, expression.data(), static_cast<int>(expression.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(search, 2, kSearchLimit);
    size_t rows = 0;
    size_t bytes = 0;
    while (sqlite3_step(search) == SQLITE_ROW) {
      for (int c = 0; c < 9; ++c) bytes += static_cast<size_t>(sqlite3_column_bytes(search, c));
      benchmark::DoNotOptimize(sqlite3_column_text(search, 3));
      ++rows;
    }
    benchmark::DoNotOptimize(bytes);
    return rows;
  }
};

DataSet& data_set(int n) {
  static std::map<int, std::unique_ptr<DataSet>> sets;
  auto& slot = sets[n];
  if (!slot) slot = std::make_unique<DataSet>(n);
  return *slot;
}

void BM_SearchMessages(benchmark::State& state) {
  DataSet& ds = data_set(static_cast<int>(state.range(0)));
  const std::vector<std::string> qs = queries(256);
  const zuvo::Context ctx = zuvo::Context::background();
  std::vector<double> store_us;
  std::vector<double> raw_us;
  size_t i = 0;
  for (auto _ : state) {
    const std::string& q = qs[i++ % qs.size()];
    // Both paths on the same query back to back: the ratio is free of drift between runs.
    auto t0 = Clock::now();
    auto found = ds.store->search_messages(ctx, q, kSearchLimit);
    auto t1 = Clock::now();
    size_t raw_rows = ds.raw_search(zuvo::memory::build_match_expression(q));
    auto t2 = Clock::now();
    if (!found || found->size() != raw_rows) {
      state.SkipWithError("store and raw search disagree");
      break;
    }
    store_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    raw_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  const double sp50 = percentile(store_us, 0.50), sp99 = percentile(store_us, 0.99);
  const double rp50 = percentile(raw_us, 0.50), rp99 = percentile(raw_us, 0.99);
  state.counters["store_p50_us"] = sp50;
  state.counters["store_p99_us"] = sp99;
  state.counters["raw_p50_us"] = rp50;
  state.counters["raw_p99_us"] = rp99;
  state.counters["ratio_p50"] = rp50 > 0 ? sp50 / rp50 : 0;
  state.counters["ratio_p99"] = rp99 > 0 ? sp99 / rp99 : 0;
}

// Chinese queries: the full-text index has no token for a word inside a Chinese sentence, so a
// short answer is completed by a substring scan of every message. Queries that match nothing are
// the worst case (the scan cannot stop at the limit).
void BM_SearchMessagesChinese(benchmark::State& state) {
  DataSet& ds = data_set(static_cast<int>(state.range(0)));
  const std::vector<std::string> qs = {"公园", "公园 散步", "天气 很好", "周末 公园 散步"};
  const zuvo::Context ctx = zuvo::Context::background();
  std::vector<double> store_us;
  size_t i = 0;
  for (auto _ : state) {
    const std::string& q = qs[i++ % qs.size()];
    auto t0 = Clock::now();
    auto found = ds.store->search_messages(ctx, q, kSearchLimit);
    auto t1 = Clock::now();
    if (!found) {
      state.SkipWithError(found.error().text().c_str());
      break;
    }
    store_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  state.counters["store_p50_us"] = percentile(store_us, 0.50);
  state.counters["store_p99_us"] = percentile(store_us, 0.99);
}

// Chinese words found in many rows (each filler sentence is one message in twenty) against English
// queries through the same store, alternating query by query in one run: the figure is the ratio of
// the Chinese search to the English one.
void BM_SearchChineseManyRowsVsEnglish(benchmark::State& state) {
  DataSet& ds = data_set(static_cast<int>(state.range(0)));
  const std::vector<std::string> chinese = {"会议", "计划 发布", "咖啡店", "休息", "项目进度", "任务 总结"};
  const std::vector<std::string> english = queries(256);
  const zuvo::Context ctx = zuvo::Context::background();
  std::vector<double> chinese_us;
  std::vector<double> english_us;
  size_t i = 0;
  for (auto _ : state) {
    const std::string& cq = chinese[i % chinese.size()];
    const std::string& eq = english[i % english.size()];
    ++i;
    auto t0 = Clock::now();
    auto c = ds.store->search_messages(ctx, cq, kSearchLimit);
    auto t1 = Clock::now();
    auto e = ds.store->search_messages(ctx, eq, kSearchLimit);
    auto t2 = Clock::now();
    if (!c || !e || c->size() != static_cast<size_t>(kSearchLimit)) {
      state.SkipWithError("a Chinese query found fewer rows than the limit");
      break;
    }
    chinese_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    english_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  const double cp50 = percentile(chinese_us, 0.50), ep50 = percentile(english_us, 0.50);
  state.counters["chinese_p50_us"] = cp50;
  state.counters["chinese_p99_us"] = percentile(chinese_us, 0.99);
  state.counters["english_p50_us"] = ep50;
  state.counters["english_p99_us"] = percentile(english_us, 0.99);
  state.counters["ratio_p50"] = ep50 > 0 ? cp50 / ep50 : 0;
}

// Start to ready of the memory database: SQLiteStore::open on a file of n messages (schema,
// migrations, the episode index check and the CJK index check) against the floor of opening the
// same file on the raw API with the same PRAGMAs and reading one row.
void BM_OpenStore(benchmark::State& state) {
  DataSet& ds = data_set(static_cast<int>(state.range(0)));
  std::vector<double> store_ms;
  std::vector<double> raw_ms;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto opened = SQLiteStore::open(ds.path_, zuvo::discard_logger(), zuvo::real_clock());
    auto t1 = Clock::now();
    if (!opened) {
      state.SkipWithError(opened.error().text().c_str());
      break;
    }
    opened->reset();
    auto t2 = Clock::now();
    sqlite3* raw = open_raw(ds.path_);
    check_sqlite(sqlite3_exec(raw, "SELECT id FROM messages LIMIT 1", nullptr, nullptr, nullptr), raw, "read");
    sqlite3_close_v2(raw);
    auto t3 = Clock::now();
    store_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    raw_ms.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
  }
  state.counters["store_p50_ms"] = percentile(store_ms, 0.50);
  state.counters["raw_p50_ms"] = percentile(raw_ms, 0.50);
  state.counters["store_max_ms"] = store_ms.empty() ? 0 : *std::max_element(store_ms.begin(), store_ms.end());
}

// Insert throughput: save_message (autocommit, one pooled connection per call) against the same
// INSERT through one prepared statement on a raw connection with the same PRAGMAs, each into its
// own fresh database so neither pays for the other's index growth.
void BM_InsertMessages(benchmark::State& state) {
  zuvo::testing::TempDir dir;
  auto opened = SQLiteStore::open(dir.path() / "store.db", zuvo::discard_logger(), zuvo::real_clock());
  if (!opened) {
    state.SkipWithError(opened.error().text().c_str());
    return;
  }
  SQLiteStore& store = **opened;
  {
    auto schema = SQLiteStore::open(dir.path() / "raw.db", zuvo::discard_logger(), zuvo::real_clock());  // same schema
    if (!schema) {
      state.SkipWithError(schema.error().text().c_str());
      return;
    }
  }
  sqlite3* raw = open_raw(dir.path() / "raw.db");
  sqlite3_stmt* insert = nullptr;
  check_sqlite(sqlite3_prepare_v2(raw, kRawInsert, -1, &insert, nullptr), raw, "prepare insert");
  const zuvo::Context ctx = zuvo::Context::background();
  TextGen gen(3);
  double store_s = 0;
  double raw_s = 0;
  for (auto _ : state) {
    StoredMessage m;
    m.id = zuvo::new_uuid();
    m.session_id = "bench-session";
    m.role = "user";
    m.content = gen.words(kWordsPerMessage);
    m.source = "webui";
    m.chat_id = "c-zuvo-default";
    m.user_id = "owner";
    m.created_at = std::chrono::system_clock::now();
    auto t0 = Clock::now();
    auto saved = store.save_message(ctx, m);
    auto t1 = Clock::now();
    const std::string id = zuvo::new_uuid();
    const std::string at = zuvo::memory::format_db_time(m.created_at);
    const std::string fields[] = {id, m.session_id, m.role, m.content, m.source, m.chat_id, m.user_id, at, ""};
    for (int f = 0; f < 9; ++f) {
      sqlite3_bind_text(insert, f + 1, fields[f].data(), static_cast<int>(fields[f].size()), SQLITE_TRANSIENT);
    }
    int rc = sqlite3_step(insert);
    sqlite3_reset(insert);
    auto t2 = Clock::now();
    if (!saved || rc != SQLITE_DONE) {
      state.SkipWithError("insert failed");
      break;
    }
    store_s += std::chrono::duration<double>(t1 - t0).count();
    raw_s += std::chrono::duration<double>(t2 - t1).count();
  }
  sqlite3_finalize(insert);
  sqlite3_close_v2(raw);
  const double n = static_cast<double>(state.iterations());
  state.counters["store_inserts_per_s"] = store_s > 0 ? n / store_s : 0;
  state.counters["raw_inserts_per_s"] = raw_s > 0 ? n / raw_s : 0;
  state.counters["ratio_time"] = raw_s > 0 ? store_s / raw_s : 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool large = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--large") == 0) {
      large = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  auto* search = benchmark::RegisterBenchmark("BM_SearchMessages", BM_SearchMessages);
  search->Arg(100000)->Iterations(2000)->Unit(benchmark::kMicrosecond);
  if (large) search->Arg(1000000);
  auto* chinese = benchmark::RegisterBenchmark("BM_SearchMessagesChinese", BM_SearchMessagesChinese);
  chinese->Arg(100000)->Iterations(400)->Unit(benchmark::kMicrosecond);
  if (large) chinese->Arg(1000000);
  auto* many = benchmark::RegisterBenchmark("BM_SearchChineseManyRowsVsEnglish", BM_SearchChineseManyRowsVsEnglish);
  many->Arg(100000)->Iterations(600)->Unit(benchmark::kMicrosecond);
  if (large) many->Arg(1000000);
  auto* open = benchmark::RegisterBenchmark("BM_OpenStore", BM_OpenStore);
  open->Arg(100000)->Iterations(20)->Unit(benchmark::kMillisecond);
  if (large) open->Arg(1000000);
  benchmark::RegisterBenchmark("BM_InsertMessages", BM_InsertMessages)->Iterations(20000)->Unit(benchmark::kMicrosecond);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
