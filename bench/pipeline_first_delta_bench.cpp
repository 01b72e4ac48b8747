// What the message pipeline adds before a person sees the first piece of an answer: the time from a
// message entering the pipeline to the first streamed piece reaching the gateway, against a fake
// OpenAI-compatible service on 127.0.0.1, next to the same streamed model call made directly, back
// to back in one run. The pipeline runs with a real task tracker and a memory over the real SQLite
// store (recording, working-memory history and full-text recall on every message), empty and with
// 10^5 stored messages.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "agent/agent.h"
#include "agent/process_memory.h"
#include "agent/pipeline/request_preparation.h"
#include "base/ids.h"
#include "base/logger.h"
#include "core/identity/identity.h"
#include "core/tasks/task_tracker.h"
#include "llm/openai_compat_provider.h"
#include "memory/layers/working_memory.h"
#include "memory/store/db_time.h"
#include "memory/store/sqlite_store.h"
#include "support/fake_openai_server.h"
#include "support/temp_dir.h"
#include "support/thread_count.h"

namespace zuvo {
namespace {

using Steady = std::chrono::steady_clock;

constexpr int kWorkingMemory = 20;
// Reaches the pipeline as active_recall_top_k in Setup. In active_recall the top_k argument goes
// to search_messages as its limit.
constexpr int kRecallTopK = 8;

// The memory manager's hot path over the real store: each message is stored, the chat's recent
// messages are kept in working memory, and recall is a full-text search.
class StoreMemory final : public agent::MemoryService {
 public:
  // Takes sole ownership of an opened store; close() and the destructor act on this one instance.
  explicit StoreMemory(std::unique_ptr<memory::SQLiteStore> store) : store_(std::move(store)) {}

  Status record_message(const Context& ctx, const memory::MessageToRecord& message) override {
    const std::string& role = message.role;
    // A message without an id gets a fresh one here, before both writes, so working memory and the
    // store hold the same id for it.
    memory::StoredMessage m{.id = message.id.empty() ? new_uuid() : message.id, .session_id = "bench", .role = role,
                            .content = message.content, .source = message.source, .chat_id = message.chat_id,
                            .user_id = message.user_id, .created_at = std::chrono::system_clock::now(),
                            .metadata = ""};
    // Working memory is filled before the clock starts, so the sample below covers the SQLite
    // write alone. The message stays in working memory even when the save then fails.
    working_.add(m);
    const auto t0 = Steady::now();
    Status st = store_->save_message(ctx, m);
    // Only user messages are sampled, one per question; writes for other roles are stored but left
    // out of the percentiles. A failed save is sampled too.
    if (role == "user") record_us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
    return st;
  }
  Result<std::vector<memory::StoredMessage>> get_messages_by_chat_id(const Context& ctx, const std::string& chat_id,
                                                                     int limit) override {
    return store_->get_messages_by_chat_id(ctx, chat_id, limit);
  }
  Result<bool> has_message(const Context& ctx, const std::string& chat_id, const std::string& id) override {
    return store_->has_message(ctx, chat_id, id);
  }
  // The unnamed string argument is ignored, so recall searches with the query text alone. The
  // sample is taken before the result is checked, which means a failed search also counts in
  // recall_us and then yields an empty list.
  std::vector<agent::RecalledMemory> active_recall(const Context& ctx, const std::string& query, const std::string&,
                                                   int top_k) override {
    std::vector<agent::RecalledMemory> out;
    const auto t0 = Steady::now();
    auto found = store_->search_messages(ctx, query, top_k);
    recall_us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
    if (!found) return out;
    // The store's order is kept, and every hit gets the same score of 1, so the score says nothing
    // about rank.
    for (const auto& m : *found) out.push_back(agent::RecalledMemory{.type = "message", .content = m.content, .score = 1,
                                                                     .source = m.source, .metadata = {}});
    return out;
  }
  // Goes through active_recall, so these searches land in recall_us as well.
  std::vector<agent::RecalledMemory> active_recall_for_system_task(const Context& ctx, const std::string& query,
                                                                   int top_k) override {
    return active_recall(ctx, query, "", top_k);
  }
  Result<std::vector<memory::Episode>> retrieve_relevant(const Context& ctx, const std::string& query, int n) override {
    return store_->search_episodes(ctx, query, n);
  }
  std::string format_recalled_memories(const std::vector<agent::RecalledMemory>& memories) override {
    std::string out = "## Recalled memories\n";
    for (const auto& m : memories) out += "- " + m.content + "\n";
    return out;
  }
  // Answers from working_, which only record_message fills. Rows written by bulk_load therefore
  // never appear here, however large the store is.
  std::vector<agent::HistoryMessage> context_for_chat(const std::string& chat_id, const std::string& up_to_id) override {
    std::vector<agent::HistoryMessage> out;
    for (auto& m : working_.messages_for_chat(chat_id, up_to_id)) {
      out.push_back(agent::HistoryMessage{.id = std::move(m.id),
                                          .message = llm::ChatMessage{.role = std::move(m.role), .content = std::move(m.content)}});
    }
    return out;
  }
  std::string history_digest_for_chat(const std::string&) override { return ""; }
  // As the memory manager does for every prompt: the store's counts.
  memory::MemoryStats stats(const Context& ctx) override {
    memory::MemoryStats out;
    // If the store cannot give its counts, the default-constructed stats are returned and the
    // error is dropped.
    if (auto s = store_->stats(ctx)) {
      out.message_count = s->message_count;
      out.episode_count = s->episode_count;
      out.db_size_bytes = s->db_size_bytes;
    }
    return out;
  }
  Result<std::string> get_kv(const Context& ctx, const std::string& key) override { return store_->get_kv(ctx, key); }
  Status set_kv(const Context& ctx, const std::string& key, const std::string& value) override {
    return store_->set_kv(ctx, key, value);
  }
  // Maintenance and consolidation do no work, so neither adds to the timings.
  Status run_maintenance(const Context&) override { return ok(); }
  Result<agent::ConsolidationResult> run_consolidation(const Context&) override { return agent::ConsolidationResult{}; }
  Status close() override { return store_->close(); }

  // Time spent storing each user message and in each recall search (the benchmark's thread only).
  std::vector<double> record_us;
  std::vector<double> recall_us;

 private:
  std::unique_ptr<memory::SQLiteStore> store_;
  memory::layers::WorkingMemory working_{kWorkingMemory};
};

// Gives one of 14 stems with a number from 0 to 499, such as "tuna217", so there are 7000 possible
// words. Stored messages and questions both draw from it, which lets searches find matches: 100000
// messages of 14 words hold each word about 200 times on average.
std::string word(std::mt19937& rng) {
  static const std::vector<std::string> words = {"cat", "deploy", "weather", "file", "notes", "tuna", "server",
                                                 "build", "music", "garden", "report", "meeting", "python", "sleep"};
  return words[rng() % words.size()] + std::to_string(rng() % 500);
}

// Loads `n` messages straight through SQLite in large transactions (the triggers fill the index).
void bulk_load(const std::filesystem::path& path, int n) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("open");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO messages (id, session_id, role, content, source, chat_id, user_id, created_at, "
                     "metadata) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     -1, &insert, nullptr);
  // The fixed seed repeats the same message texts from run to run; ids and times still differ.
  std::mt19937 rng(42);
  // Rows start a year back and lie one second apart. 100000 rows span about 28 hours and 1000000
  // about 11.6 days, so all of them are older than the messages recorded during the run.
  const auto start = std::chrono::system_clock::now() - std::chrono::hours(24 * 365);
  // Without an explicit transaction SQLite would commit each insert separately, making a large
  // load far slower.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (int i = 0; i < n; ++i) {
    std::string content;
    for (int w = 0; w < 14; ++w) {
      if (w > 0) content += ' ';
      content += word(rng);
    }
    // The order must match the column list of the INSERT. Rows rotate through chats c-0 to c-49,
    // and since 50 is even a chat keeps one role: row 0 and row 50 are both "user" in c-0, row 1
    // and row 51 both "assistant" in c-1.
    const std::string fields[] = {new_uuid(), "bench",  i % 2 ? "assistant" : "user", content, "webui",
                                  "c-" + std::to_string(i % 50), "owner",
                                  memory::format_db_time(start + std::chrono::seconds(i)), ""};
    for (int f = 0; f < 9; ++f) {
      // SQLite numbers parameters from 1, hence f + 1. SQLITE_TRANSIENT makes it copy the bytes,
      // so the binding does not depend on the lifetime of fields.
      sqlite3_bind_text(insert, f + 1, fields[f].data(), static_cast<int>(fields[f].size()), SQLITE_TRANSIENT);
    }
    if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
    // A stepped statement must be reset before new values can be bound for the next row.
    sqlite3_reset(insert);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  // The statement has to go first: sqlite3_close refuses to close a connection that still has
  // unfinalized statements.
  sqlite3_finalize(insert);
  sqlite3_close(db);
}

// A streaming gateway reduced to what is measured: when the first answer piece arrives.
struct FirstPiece {
  std::optional<Steady::time_point> at;
  // The callback holds a pointer to this object, so the object must stay in place while the
  // callback can still be called. Other event types are ignored, and later pieces do not move the
  // recorded time.
  agent::StreamCallback relay() {
    return [this](const std::string& type, const std::string&) {
      if (type == agent::kEventChatStream && !at) at = Steady::now();
    };
  }
};

// Member order matters because destruction runs in reverse: the pipeline goes before the agent it
// was built on, the provider before the service it calls, and the temporary folder last.
struct Setup {
  testing::TempDir dir;
  testing::FakeOpenAIServer service;
  std::shared_ptr<llm::OpenAICompatProvider> provider;
  std::shared_ptr<core::TaskTracker> tasks;
  std::shared_ptr<StoreMemory> memory;
  std::unique_ptr<agent::Agent> agent;
  std::unique_ptr<agent::MessagePipeline> pipeline;

  // A negative count leaves memory null, zero gives an empty store, and a positive count loads
  // that many rows first.
  explicit Setup(int stored) {
    const auto path = dir.path() / "memory.db";
    {
      // The inner block ends this first store's life before bulk_load opens its own connection to
      // the same file.
      auto created = memory::SQLiteStore::open(path, discard_logger(), zuvo::real_clock());  // creates the schema
      if (!created) throw std::runtime_error(created.error().text());
    }
    if (stored > 0) bulk_load(path, stored);
    auto opened = memory::SQLiteStore::open(path, discard_logger(), zuvo::real_clock());
    if (!opened) throw std::runtime_error(opened.error().text());
    service.set_default(testing::FakeModelReply::text(
        {"Here is the first part of the answer, ", "and here ", "is ", "the ", "rest."}));
    provider = std::make_shared<llm::OpenAICompatProvider>(service.base_url(), "", "bench", std::chrono::seconds(30),
                                                           nullptr, discard_logger(), zuvo::real_clock());
    tasks = std::make_shared<core::TaskTracker>(200, real_env(discard_logger()));
    core::Persona persona;
    persona.name = "Zuvo";
    persona.system_prompt = "You are {{.Name}}, a helpful cat on tier {{.TierName}}. Workspace: {{.WorkspaceDir}}.";
    agent::AgentComponents components;
    components.llm = provider;
    // With -1 the store is still opened, but it is not handed on, so the agent gets a null memory.
    if (stored >= 0) memory = std::make_shared<StoreMemory>(std::move(*opened));
    components.memory = memory;
    components.tasks = tasks;
    components.identity = std::make_shared<core::Identity>("zuvo-bench", "Zuvo", Time{}, persona);
    agent = std::make_unique<agent::Agent>(agent::AgentSettings{.tier = 1, .tier_name = "Kitten"}, components,
                                           real_clock(), discard_logger());
    agent::PipelineSettings settings;
    settings.active_recall_top_k = kRecallTopK;
    pipeline = std::make_unique<agent::MessagePipeline>(*agent, settings, agent::PipelineHooks{}, real_clock(),
                                                        discard_logger());
  }
};

// Each round times the pipeline and then the direct call with the same question, so slow drift of
// the machine touches both alike. The framework's own time covers whole rounds, including the rest
// of each answer; the first-piece figures are in the counters.
void BM_FirstDelta(benchmark::State& state) {
  Setup setup(static_cast<int>(state.range(0)));
  const Context ctx = Context::background();
  std::mt19937 rng(7);
  std::vector<double> pipeline_us;
  std::vector<double> direct_us;
  // Both baselines are read after Setup, so the loaded store, the fake service and the pipeline
  // are already part of them.
  const int threads_before = testing::process_thread_count();
  const double rss_before = agent::process_mem_mb();
  for (auto _ : state) {
    // The question is built before either clock starts.
    const std::string text = "tell me about " + word(rng) + " and " + word(rng);
    // Through the pipeline.
    agent::Message m;
    m.id = "bench";
    m.source = "webui";
    // bulk_load never uses this chat id, so the chat begins with no stored history and gains only
    // what this run records.
    m.chat_id = "c-zuvo-default";
    m.user_id = "owner";
    m.text = text;
    FirstPiece through;
    const auto t0 = Steady::now();
    auto r = setup.pipeline->handle_message(ctx, m, through.relay());
    // A call can succeed without streaming any text, so both conditions are checked. SkipWithError
    // does not leave the loop by itself, hence the break.
    if (!r || !through.at) {
      state.SkipWithError("pipeline gave no streamed piece");
      break;
    }
    pipeline_us.push_back(std::chrono::duration<double, std::micro>(*through.at - t0).count());

    // The same call made directly.
    llm::CompletionRequest req{.system_prompt = "You are Zuvo.",
                               .messages = {llm::ChatMessage{.role = "user", .content = text}}};
    std::optional<Steady::time_point> first;
    const auto t1 = Steady::now();
    auto direct = setup.provider->complete_stream(ctx, req, [&](const llm::StreamDelta& d) {
      // Deltas without text are passed over, so the clock stops at the first piece a person could
      // read.
      if (!d.content.empty() && !first) first = Steady::now();
    });
    if (!direct || !first) {
      state.SkipWithError("direct call gave no piece");
      break;
    }
    direct_us.push_back(std::chrono::duration<double, std::micro>(*first - t1).count());
  }
  const double p50 = bench::percentile(pipeline_us, 0.5), p99 = bench::percentile(pipeline_us, 0.99);
  const double d50 = bench::percentile(direct_us, 0.5), d99 = bench::percentile(direct_us, 0.99);
  state.counters["pipeline_p50_us"] = p50;
  state.counters["pipeline_p99_us"] = p99;
  state.counters["direct_p50_us"] = d50;
  state.counters["direct_p99_us"] = d99;
  // This is a difference between two percentiles, not a percentile of per-message differences.
  // With medians of 900 and 600 it reports 300, though no single message need have added exactly
  // that.
  state.counters["added_p50_us"] = p50 - d50;
  state.counters["added_p99_us"] = p99 - d99;
  // What the messages leave behind: threads and resident memory after them, against before.
  state.counters["threads_before"] = threads_before;
  state.counters["threads_after"] = testing::process_thread_count();
  state.counters["rss_mb_before"] = rss_before;
  state.counters["rss_mb_after"] = agent::process_mem_mb();
  // The run without memory has no samples of this kind, so these four counters are missing from
  // its output.
  if (setup.memory) {
    state.counters["store_write_p50_us"] = bench::percentile(setup.memory->record_us, 0.5);
    state.counters["store_write_p99_us"] = bench::percentile(setup.memory->record_us, 0.99);
    state.counters["recall_p50_us"] = bench::percentile(setup.memory->recall_us, 0.5);
    state.counters["recall_p99_us"] = bench::percentile(setup.memory->recall_us, 0.99);
  }
}
// -1: no memory at all (what the pipeline itself costs); 0: an empty store; 10^5 and 10^6 stored
// messages (loaded in one transaction into the temporary folder).
BENCHMARK(BM_FirstDelta)->Arg(-1)->Arg(0)->Arg(100000)->Arg(1000000)->Iterations(1000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zuvo

// Supplies main, which reads the library's command-line flags. For example,
// --benchmark_filter=BM_FirstDelta/0 runs just the empty store and avoids the large loads.
BENCHMARK_MAIN();
