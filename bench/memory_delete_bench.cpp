// Memory database deletes: a message deleted by id and a chat of 500 messages cleared, in stores of
// 10^4 and 10^5 messages, through SQLiteStore. Two figures each: the call itself (what the owner's
// delete waits for) and the call until the store's task has cleared the deleted bytes from the
// files (the full-text indexes merged whole, the log cut to nothing). Then what a question asked
// right after a delete waits for, its history write, while the store's task purges the indexes:
// the first write after the delete and the slowest of the writes the purge overlaps (counters
// "first_ms" and "slowest_ms"), beside the same writes with no delete before them, at 10^5 and 10^6,
// with the delete's purge: its whole time and the bytes the process wrote meanwhile ("purge_ms",
// "purge_mb": the log's frames and the checkpoints' copies). Then writes paced as a conversation
// paces them while a purge runs, beside the same with no delete. Then a delete while another
// program holds a read transaction: how long the log grows.
//
//   memory_delete_bench            (the stores are built once per size in the temp folder; 10^6
//                                   takes some minutes)
//   ZUVO_BENCH_STORES=/some/dir memory_delete_bench
//                                  (a store filled once is kept there as memory-<size>.db and
//                                   copied for later runs; delete the folder when done)
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "word_corpus.h"
#include "base/ids.h"
#include "base/logger.h"
#include "memory/store/sqlite_store.h"
#include "support/temp_dir.h"

namespace {

using zuvo::bench::TextGen;
using zuvo::memory::SQLiteStore;
using zuvo::memory::StoredMessage;

constexpr int kWordsPerMessage = 30;
constexpr int kClearedChatSize = 500;
constexpr const char* kVictimChat = "c-victim";

struct Store {
  zuvo::testing::TempDir dir;
  std::unique_ptr<SQLiteStore> store;
  TextGen gen{7};
  zuvo::Context ctx = zuvo::Context::background();

  explicit Store(int n) {
    const char* kept_dir = std::getenv("ZUVO_BENCH_STORES");
    const std::filesystem::path kept =
        kept_dir ? std::filesystem::path(kept_dir) / fmt::format("memory-{}.db", n) : std::filesystem::path();
    if (!kept.empty() && std::filesystem::exists(kept)) {
      std::filesystem::copy_file(kept, dir.path() / "memory.db");
      open();
      return;
    }
    open();
    for (int i = 0; i < n; ++i) {
      save(fmt::format("c-{}", i % 50));
      // Writes back to back never leave the log wholly copied for the store's passive checkpoints
      // to start it again: it is cut now and then, as the pauses of a real history allow.
      if (i % 500 == 499) cut_log();
    }
    if (kept.empty()) return;
    (void)store->close();
    store.reset();
    cut_log();
    std::filesystem::create_directories(kept.parent_path());
    std::filesystem::copy_file(dir.path() / "memory.db", kept);
    open();
  }

  void open() {
    auto opened = SQLiteStore::open(dir.path() / "memory.db", zuvo::discard_logger(), zuvo::real_clock());
    if (!opened) throw std::runtime_error(opened.error().text());
    store = std::move(*opened);
  }

  void cut_log() {
    sqlite3* db = nullptr;
    const std::string path = (dir.path() / "memory.db").string();
    zuvo::bench::check_sqlite(sqlite3_open(path.c_str(), &db), db, "open");
    sqlite3_busy_timeout(db, 5000);
    zuvo::bench::check_sqlite(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), db,
                              "checkpoint");
    sqlite3_close(db);
  }

  // Whether a purge is waiting or under way.
  bool purge_pending() {
    const std::string v = store->get_kv(ctx, "index_purge_pending").value_or("");
    return v == "1" || v == "2";
  }

  StoredMessage save(std::string chat) {
    StoredMessage m;
    m.id = zuvo::new_uuid();
    m.session_id = "bench";
    m.role = "user";
    m.content = gen.words(kWordsPerMessage);
    m.source = "webui";
    m.chat_id = std::move(chat);
    m.user_id = "owner";
    m.created_at = std::chrono::system_clock::now();
    if (auto st = store->save_message(ctx, m); !st) throw std::runtime_error(st.error().text());
    return m;
  }

  // A question's history write, timed (ms).
  double timed_save() {
    const auto start = std::chrono::steady_clock::now();
    save("c-asked");
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }

  // A message to delete, saved with the store's task idle before and after; its id.
  std::string settled_victim() {
    settle();
    std::string id = save(kVictimChat).id;
    settle();
    return id;
  }

  void delete_one(benchmark::State& state, const std::string& id) {
    if (auto st = store->delete_message(ctx, id); !st) state.SkipWithError(st.error().text().c_str());
    deleted = true;
  }

  // Waits until the store's task has done what the last delete asked: the deleted bytes cleared
  // (the pending purge's record no longer '1') and the log cut to nothing.
  void settle() {
    const std::filesystem::path log = dir.path() / "memory.db-wal";
    std::error_code ec;
    // A log a reader kept from being cut waits for the next checkpoint: not waited for past 2 s.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (purge_pending() ||
           (deleted && std::filesystem::file_size(log, ec) > 0 && std::chrono::steady_clock::now() < give_up)) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    deleted = false;
  }
  bool deleted = false;  // a delete since the last settle(): its log cut is waited for
};

Store& store_of(int n) {
  static std::map<int, std::unique_ptr<Store>> stores;
  auto& s = stores[n];
  if (!s) s = std::make_unique<Store>(n);
  return *s;
}

enum class Until { kAnswered, kCleared };

void run_delete(benchmark::State& state, int batch, Until until) {
  Store& s = store_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    s.settle();
    std::string id;
    for (int i = 0; i < batch; ++i) id = s.save(kVictimChat).id;
    state.ResumeTiming();
    if (batch == 1) {
      if (auto st = s.store->delete_message(s.ctx, id); !st) state.SkipWithError(st.error().text().c_str());
    } else if (auto n = s.store->delete_messages_by_chat_id(s.ctx, kVictimChat); !n || *n != batch) {
      state.SkipWithError("clear removed another count");
    }
    s.deleted = true;
    if (until == Until::kCleared) s.settle();
  }
}

void BM_DeleteById(benchmark::State& state) { run_delete(state, 1, Until::kAnswered); }
void BM_DeleteByIdUntilCleared(benchmark::State& state) { run_delete(state, 1, Until::kCleared); }
void BM_ClearChat500(benchmark::State& state) { run_delete(state, kClearedChatSize, Until::kAnswered); }
void BM_ClearChat500UntilCleared(benchmark::State& state) { run_delete(state, kClearedChatSize, Until::kCleared); }

// The bytes this process has handed to write() so far (the log's frames and the checkpoints'
// copies alike), from /proc; 0 where it cannot be read.
int64_t bytes_written() {
  std::ifstream io("/proc/self/io");
  std::string key;
  int64_t value = 0;
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  return 0;
}

// A question's history writes after a delete (or with none before them): the first, then one
// after another until the purge is done (at most 200), each timed alone; then how long the delete's
// purge took in all and what it wrote (counters "purge_ms" and "purge_mb", the log cut included).
void run_writes_after(benchmark::State& state, bool delete_first) {
  Store& s = store_of(static_cast<int>(state.range(0)));
  double first_sum = 0;
  double slowest = 0;
  double purge_sum = 0;
  double written_sum = 0;
  int rounds = 0;
  for (auto _ : state) {
    const std::string id = s.settled_victim();
    const auto deleted_at = std::chrono::steady_clock::now();
    const int64_t written_before = bytes_written();
    if (delete_first) s.delete_one(state, id);
    for (int i = 0; i < 200; ++i) {
      const double ms = s.timed_save();
      if (i == 0) first_sum += ms;
      slowest = std::max(slowest, ms);
      if (i > 0 && !s.purge_pending()) break;
    }
    s.settle();
    purge_sum += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - deleted_at).count();
    written_sum += static_cast<double>(bytes_written() - written_before) / (1 << 20);
    ++rounds;
  }
  state.counters["first_ms"] = first_sum / rounds;
  state.counters["slowest_ms"] = slowest;
  state.counters["purge_ms"] = purge_sum / rounds;
  state.counters["purge_mb"] = written_sum / rounds;
}

// Writes as a conversation makes them, a pause of 20 to 200 ms before each (so the purge's steps
// run between them and some writes land on a step under way), after a delete until its purge is
// done (or 40 with none): the slowest and the mean.
void run_paced_writes(benchmark::State& state, bool delete_first) {
  Store& s = store_of(static_cast<int>(state.range(0)));
  std::uniform_int_distribution<int> pause_ms(20, 200);
  double slowest = 0;
  double sum = 0;
  int writes = 0;
  for (auto _ : state) {
    const std::string id = s.settled_victim();
    if (delete_first) s.delete_one(state, id);
    for (int i = 0; delete_first ? s.purge_pending() : i < 40; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(s.gen.rng())));
      const double ms = s.timed_save();
      slowest = std::max(slowest, ms);
      sum += ms;
      ++writes;
    }
  }
  state.counters["slowest_ms"] = slowest;
  state.counters["mean_ms"] = sum / std::max(writes, 1);
  state.counters["writes"] = writes;
}

// A delete while another program holds a read transaction (the log cannot start again from its
// beginning meanwhile): the longest the log grew ("wal_mb_max") while the reader held on, watched
// until the purge was done or for 5 s, and what the process wrote meanwhile ("written_mb").
void BM_DeleteWhileAReaderHolds(benchmark::State& state) {
  Store& s = store_of(static_cast<int>(state.range(0)));
  const std::filesystem::path log = s.dir.path() / "memory.db-wal";
  double wal_max = 0;
  double written = 0;
  int rounds = 0;
  for (auto _ : state) {
    const std::string id = s.settled_victim();
    sqlite3* reader = nullptr;
    const std::string path = (s.dir.path() / "memory.db").string();
    zuvo::bench::check_sqlite(sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), reader, "open");
    zuvo::bench::check_sqlite(sqlite3_exec(reader, "BEGIN; SELECT COUNT(*) FROM messages;", nullptr, nullptr, nullptr),
                              reader, "read");
    const int64_t before = bytes_written();
    s.delete_one(state, id);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::error_code ec;
    while (s.purge_pending() && std::chrono::steady_clock::now() < until) {
      wal_max = std::max(wal_max, static_cast<double>(std::filesystem::file_size(log, ec)) / (1 << 20));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    wal_max = std::max(wal_max, static_cast<double>(std::filesystem::file_size(log, ec)) / (1 << 20));
    written += static_cast<double>(bytes_written() - before) / (1 << 20);
    sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(reader);
    s.settle();
    ++rounds;
  }
  state.counters["wal_mb_max"] = wal_max;
  state.counters["written_mb"] = written / rounds;
}

void BM_QuestionWriteAfterDelete(benchmark::State& state) { run_writes_after(state, true); }
void BM_PacedWritesDuringPurge(benchmark::State& state) { run_paced_writes(state, true); }
void BM_PacedWritesWithoutDelete(benchmark::State& state) { run_paced_writes(state, false); }
void BM_QuestionWriteWithoutDelete(benchmark::State& state) { run_writes_after(state, false); }

BENCHMARK(BM_DeleteById)->Arg(10'000)->Arg(100'000)->Iterations(60)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DeleteByIdUntilCleared)->Arg(10'000)->Arg(100'000)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ClearChat500)->Arg(10'000)->Arg(100'000)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ClearChat500UntilCleared)->Arg(10'000)->Arg(100'000)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_DeleteWhileAReaderHolds)->Arg(100'000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QuestionWriteWithoutDelete)->Arg(100'000)->Arg(1'000'000)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QuestionWriteAfterDelete)->Arg(100'000)->Arg(1'000'000)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PacedWritesWithoutDelete)->Arg(100'000)->Arg(1'000'000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PacedWritesDuringPurge)->Arg(100'000)->Arg(1'000'000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
