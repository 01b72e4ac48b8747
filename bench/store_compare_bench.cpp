// The two cognitive stores side by side at 10^5 messages: saving one message and recalling by a
// word (the store's message search), p50 and p99 of each, SQLite in a temporary folder and
// PostgreSQL on a throw-away cluster this program starts (tests/postgres_cluster.sh) or the
// server ZUVO_TEST_POSTGRES_URL names.
//
//   store_compare_bench [messages]    default 100000
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "word_corpus.h"
#include "base/context.h"
#include "base/logger.h"
#include "memory/store/postgres_store.h"
#include "memory/store/sqlite_store.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using zuvo::Context;
using zuvo::memory::CognitiveStore;
using zuvo::memory::StoredMessage;
using Steady = std::chrono::steady_clock;

// Serves both as the data folder handed to the cluster script and as the `host` of the connection
// string; libpq takes a host that begins with a slash as a Unix socket directory.
constexpr const char* kClusterDir = "/tmp/zuvo-pg-bench";

// Builds message `i` from its index, except for the text, which advances `gen`: the same seed and
// call order give the same texts. Message 53, for example, is m53, from the assistant, in chat c3.
StoredMessage message(int i, zuvo::bench::TextGen& gen, zuvo::Time at) {
  StoredMessage m;
  m.id = fmt::format("m{}", i);
  m.session_id = "bench";
  m.role = i % 2 == 0 ? "user" : "assistant";
  m.content = gen.words(14);
  m.chat_id = fmt::format("c{}", i % 50);
  m.created_at = at;
  return m;
}

double millis_of(const std::function<void()>& f) {
  const auto start = Steady::now();
  f();
  return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

// Fills the store first and then times searches on it, so recalls run at full size. The fixed seed
// gives both stores the same message texts and queries.
void measure(const char* name, CognitiveStore& store, int count) {
  const Context ctx = Context::background();
  zuvo::bench::TextGen gen(42);
  // Starting a year back keeps the one-second steps in the past: 100,000 messages span under 28
  // hours.
  const auto base = std::chrono::system_clock::now() - std::chrono::hours(24 * 365);
  std::vector<double> saves;
  for (int i = 0; i < count; ++i) {
    // Built outside the timed call, so generating the text does not count towards the save.
    auto m = message(i, gen, base + std::chrono::seconds(i));
    const double ms = millis_of([&] { (void)store.save_message(ctx, m); });
    // With 2,000 messages or fewer the bound is zero or negative, and every save is kept.
    if (i >= count - 2000) saves.push_back(ms);  // the last 2,000 saves, at full size
  }
  std::vector<double> recalls;
  for (const std::string& q : zuvo::bench::queries(200))
    recalls.push_back(millis_of([&] { (void)store.search_messages(ctx, q, 20); }));
  fmt::print("{:<10} save p50 {:8.3f} ms  p99 {:8.3f} ms | recall p50 {:8.3f} ms  p99 {:8.3f} ms  ({} messages)\n", name,
             zuvo::bench::percentile(saves, 0.5), zuvo::bench::percentile(saves, 0.99),
             zuvo::bench::percentile(recalls, 0.5), zuvo::bench::percentile(recalls, 0.99), count);
}

// Walks up from the working directory to find the script, so the program can start from a build
// folder inside the tree; otherwise it returns the relative path.
std::string cluster_script() {
  for (fs::path dir = fs::current_path(); !dir.empty(); dir = dir.parent_path()) {
    if (fs::exists(dir / "tests/postgres_cluster.sh")) return (dir / "tests/postgres_cluster.sh").string();
    // The root is its own parent, so without this stop the loop would never end.
    if (dir == dir.parent_path()) break;
  }
  return "tests/postgres_cluster.sh";
}

}  // namespace

int main(int argc, char** argv) {
  int count = 100000;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '-' && std::atoi(argv[i]) > 0) count = std::atoi(argv[i]);  // benchmark flags are ignored
  }
  zuvo::Logger log(zuvo::LogLevel::kError);
  zuvo::RealClock clock;
  {
    // Declared before the store, so the store is destroyed before its folder.
    zuvo::testing::TempDir dir;
    auto sqlite = zuvo::memory::SQLiteStore::open(dir.path() / "memory.db", log, clock);
    if (!sqlite) return fmt::print(stderr, "{}\n", sqlite.error().text()), 1;
    measure("sqlite", **sqlite, count);
  }
  std::string url;
  bool started = false;
  // An empty variable counts as unset.
  if (const char* v = std::getenv("ZUVO_TEST_POSTGRES_URL"); v != nullptr && *v != '\0') {
    url = v;
  } else {
    const std::string script = cluster_script();
    if (std::system(fmt::format("bash {} start {} >/dev/null", script, kClusterDir).c_str()) != 0)
      return fmt::print(stderr, "could not start a PostgreSQL cluster\n"), 1;
    started = true;
    url = fmt::format("host={} port=5433 user=postgres dbname=postgres", kClusterDir);
  }
  {
    auto pg = zuvo::memory::PostgresStore::open(url, log, clock);
    if (!pg) {
      // A failed open is only printed, so control still reaches the stop command for a cluster
      // started here.
      fmt::print(stderr, "{}\n", pg.error().text());
    } else {
      measure("postgres", **pg, count);
    }
  }
  // Runs after the block above has destroyed the store; a server named by the variable is left
  // running.
  if (started) (void)std::system(fmt::format("bash {} stop {} >/dev/null", cluster_script(), kClusterDir).c_str());
  return 0;
}
