// Memory database deletes: a message deleted by id and a chat of 500 messages cleared, in stores of
// 10^4 and 10^5 messages, through SQLiteStore. Two figures each: the call itself (what the owner's
// delete waits for) and the call until the store's task has cleared the deleted bytes from the
// files (the full-text indexes merged whole, the log cut to nothing). Then what a question asked
// right after a delete waits for, its history write, while the store's task purges the indexes:
// the first write after the delete and the slowest of the writes the purge overlaps (counters
// "first_ms" and "slowest_ms"), beside the same writes with no delete before them, at 10^5 and 10^6.
//
//   memory_delete_bench            (the stores are built once per size in the temp folder; 10^6
//                                   takes some minutes)
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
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
    auto opened = SQLiteStore::open(dir.path() / "memory.db", zuvo::discard_logger(), zuvo::real_clock());
    if (!opened) throw std::runtime_error(opened.error().text());
    store = std::move(*opened);
    for (int i = 0; i < n; ++i) {
      save(fmt::format("c-{}", i % 50));
      // Writes back to back never leave the log wholly copied for the store's passive checkpoints
      // to start it again: it is cut now and then, as the pauses of a real history allow.
      if (i % 5000 == 4999) cut_log();
    }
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

// A question's history writes after a delete (or with none before them): the first, then one
// after another until the purge is done (at most 200), each timed alone.
void run_writes_after(benchmark::State& state, bool delete_first) {
  Store& s = store_of(static_cast<int>(state.range(0)));
  double first_sum = 0;
  double slowest = 0;
  int rounds = 0;
  for (auto _ : state) {
    s.settle();
    const std::string id = s.save(kVictimChat).id;
    s.settle();
    if (delete_first) {
      if (auto st = s.store->delete_message(s.ctx, id); !st) state.SkipWithError(st.error().text().c_str());
      s.deleted = true;
    }
    for (int i = 0; i < 200; ++i) {
      const auto start = std::chrono::steady_clock::now();
      s.save("c-asked");
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      if (i == 0) first_sum += ms;
      slowest = std::max(slowest, ms);
      if (i > 0 && !s.purge_pending()) break;
    }
    ++rounds;
  }
  state.counters["first_ms"] = first_sum / rounds;
  state.counters["slowest_ms"] = slowest;
}

void BM_QuestionWriteAfterDelete(benchmark::State& state) { run_writes_after(state, true); }
void BM_QuestionWriteWithoutDelete(benchmark::State& state) { run_writes_after(state, false); }

BENCHMARK(BM_DeleteById)->Arg(10'000)->Arg(100'000)->Iterations(60)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DeleteByIdUntilCleared)->Arg(10'000)->Arg(100'000)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ClearChat500)->Arg(10'000)->Arg(100'000)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ClearChat500UntilCleared)->Arg(10'000)->Arg(100'000)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_QuestionWriteWithoutDelete)->Arg(100'000)->Arg(1'000'000)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QuestionWriteAfterDelete)->Arg(100'000)->Arg(1'000'000)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
