// A burst of 20,000 QQ messages written at once by a fake OneBot server into one connection, taken
// by the gateway into the agent's journal on disk (a real one in a temporary folder) and its inbound
// queue of 32, and answered at the pace of a model that answers at once by 8 workers: each answer is
// sent back through the gateway and counts only once the server replied that it took it, then its
// journal record goes. Reports answers per second from the first message written to the last reply,
// sends that failed (a reply that did not come in time, for instance: must be 0), the longest send,
// and the process's peak resident memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/pending_messages.h"
#include "base/json.h"
#include "onebot_bench_gateway.h"
#include "support/fake_clock.h"
#include "support/fake_peers.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr int kBurst = 20000;
constexpr int kWorkers = 8;

double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_QQBurstAnswered(benchmark::State& state) {
  zuvo::testing::FakeServer server;
  zuvo::net::WebSocketOptions ws_options;
  ws_options.max_queued_bytes = 256u << 20;
  zuvo::testing::FakeWebSocketEndpoint ws(server, "/onebot", ws_options);
  ws.on_message([](const zuvo::net::WebSocketPtr& c, const std::string& frame) {
    auto action = zuvo::json_parse(frame);
    if (!action || !action->is_object()) return;
    (void)c->send(zuvo::json_dump(zuvo::Json{{"status", "ok"}, {"retcode", 0}, {"echo", (*action)["echo"]}}));
  });
  zuvo::Logger quiet(zuvo::LogLevel::kError);
  auto gw = zuvo::bench::onebot_bench_gateway(ws.url(), quiet);
  if (!gw) {
    state.SkipWithError(gw.error().text().c_str());
    return;
  }
  const auto event = [](int i) {
    const zuvo::Json e = {{"post_type", "message"}, {"message_type", "private"}, {"message_id", i},
                          {"user_id", 10001},       {"message", "question " + std::to_string(i)},
                          {"sender", {{"nickname", "bench"}}}};
    return zuvo::json_dump(e);
  };

  double rate = 0;
  double slowest_send_ms = 0;
  int failed = 0;
  for (auto _ : state) {
    zuvo::testing::TempDir dir;
    zuvo::FakeClock clock;
    auto journal = std::make_shared<zuvo::agent::PendingMessages>(dir.path() / "pending", zuvo::testing::test_env(clock, quiet));
    zuvo::agent::InboundQueue inbound(zuvo::agent::kInboundQueueCapacity, quiet, journal);
    const zuvo::Context ctx = zuvo::Context::background().with_cancel();
    std::thread runner([&] { (void)(*gw)->start(ctx, inbound); });
    if (!ws.wait_for_connections(ws.connection_count() + 1) && ws.connection_count() == 0) {
      state.SkipWithError("gateway did not connect");
      ctx.cancel();
      runner.join();
      return;
    }
    std::atomic<int> answered{0};
    std::atomic<int> failures{0};
    std::atomic<int64_t> slowest_us{0};
    const auto start = SteadyClock::now();
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&] {
        while (answered.load() + failures.load() < kBurst) {
          auto m = inbound.pop(ctx.with_timeout(std::chrono::milliseconds(200)));
          if (!m) continue;
          const auto sent_at = SteadyClock::now();
          const auto st = (*gw)->send(ctx, m->chat_id, "answer to " + m->text);
          const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - sent_at).count();
          int64_t seen = slowest_us.load();
          while (us > seen && !slowest_us.compare_exchange_weak(seen, us)) {
          }
          if (st) {
            journal->settle(m->pending_key);
            ++answered;
          } else {
            ++failures;
          }
        }
      });
    }
    for (int i = 1; i <= kBurst; ++i) ws.send(event(i));
    for (auto& t : workers) t.join();
    rate = kBurst / std::chrono::duration<double>(SteadyClock::now() - start).count();
    failed = failures.load();
    slowest_send_ms = static_cast<double>(slowest_us.load()) / 1000.0;
    ctx.cancel();
    runner.join();
  }
  state.counters["answers_per_s"] = rate;
  state.counters["failed_sends"] = failed;
  state.counters["slowest_send_ms"] = slowest_send_ms;
  state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_QQBurstAnswered)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
