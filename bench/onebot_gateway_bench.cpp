// The QQ (OneBot v11) gateway on loopback: 10,000 message events pushed by a fake OneBot server
// into the gateway and through it into the inbound queue, and 10,000 answers sent back through
// the gateway to the fake, as fast as they go (messages per second each way). Then the same
// 10,000 one at a time, each waiting for the last, for the latency per message without a backlog:
// p50/p99 from the fake's send to the queue (in) and from send() to the fake's receipt (out).
// Both include the loopback WebSocket and the fake's own work, so they bound what the gateway
// layer adds; send_p99_us is the gateway's own part of an answer (the send() call).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "bench_stats.h"
#include "onebot_bench_gateway.h"
#include "support/fake_peers.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kMessages = 10000;

int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

void BM_OneBotGatewayRoundTrip(benchmark::State& state) {
  zuvo::testing::FakeServer server;
  zuvo::net::WebSocketOptions ws_options;
  ws_options.max_queued_bytes = 256u << 20;
  zuvo::testing::FakeWebSocketEndpoint ws(server, "/onebot", ws_options);
  std::mutex mu;
  std::vector<double> out_latency_us;
  std::atomic<int> answers{0};
  ws.on_message([&](const zuvo::net::WebSocketPtr&, const std::string& frame) {
    auto parsed = zuvo::json_parse(frame);
    if (!parsed) return;
    const std::string text = (*parsed)["params"]["message"];
    const double us = static_cast<double>(now_ns() - std::stoll(text)) / 1000.0;
    std::lock_guard lock(mu);
    out_latency_us.push_back(us);
    ++answers;
  });

  zuvo::Logger quiet(zuvo::LogLevel::kError);
  auto gw = zuvo::bench::onebot_bench_gateway(ws.url(), quiet);
  if (!gw) {
    state.SkipWithError(gw.error().text().c_str());
    return;
  }
  zuvo::agent::InboundQueue inbound(zuvo::agent::kInboundQueueCapacity, zuvo::discard_logger());
  const zuvo::Context ctx = zuvo::Context::background().with_cancel();
  std::thread runner([&] { (void)(*gw)->start(ctx, inbound); });
  if (!ws.wait_for_connections(1)) {
    state.SkipWithError("gateway did not connect");
    ctx.cancel();
    runner.join();
    return;
  }

  double in_rate = 0, out_rate = 0;
  std::vector<double> in_latency_us;
  std::vector<double> send_call_us;
  const auto event = [](int i) {
    const zuvo::Json e = {{"post_type", "message"}, {"message_type", "private"}, {"message_id", i},
                          {"user_id", 10001},       {"message", std::to_string(now_ns())},
                          {"sender", {{"nickname", "bench"}}}};
    return zuvo::json_dump(e);
  };
  for (auto _ : state) {
    in_latency_us.clear();
    send_call_us.clear();
    {
      std::lock_guard lock(mu);
      out_latency_us.clear();
    }
    answers = 0;
    // Throughput: everything at once.
    std::thread consumer([&] {
      for (int i = 0; i < kMessages; ++i) {
        if (!inbound.pop(ctx)) return;
      }
    });
    const auto in_start = Clock::now();
    for (int i = 0; i < kMessages; ++i) ws.send(event(i));
    consumer.join();
    in_rate = kMessages / std::chrono::duration<double>(Clock::now() - in_start).count();

    const auto out_start = Clock::now();
    for (int i = 0; i < kMessages; ++i) (void)(*gw)->send(ctx, "p-10001", std::to_string(now_ns()));
    while (answers < kMessages) std::this_thread::yield();
    out_rate = kMessages / std::chrono::duration<double>(Clock::now() - out_start).count();

    // Latency: one at a time.
    {
      std::lock_guard lock(mu);
      out_latency_us.clear();
    }
    answers = 0;
    for (int i = 0; i < kMessages; ++i) {
      ws.send(event(i));
      auto m = inbound.pop(ctx);
      if (!m) break;
      in_latency_us.push_back(static_cast<double>(now_ns() - std::stoll(m->text)) / 1000.0);
      const auto call = Clock::now();
      (void)(*gw)->send(ctx, "p-10001", std::to_string(now_ns()));
      send_call_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - call).count());
      while (answers < i + 1) std::this_thread::yield();
    }
  }
  state.counters["in_msgs_per_s"] = in_rate;
  state.counters["out_msgs_per_s"] = out_rate;
  state.counters["in_p50_us"] = zuvo::bench::percentile(in_latency_us, 0.50);
  state.counters["in_p99_us"] = zuvo::bench::percentile(in_latency_us, 0.99);
  state.counters["send_p99_us"] = zuvo::bench::percentile(send_call_us, 0.99);
  {
    std::lock_guard lock(mu);
    state.counters["out_p50_us"] = zuvo::bench::percentile(out_latency_us, 0.50);
    state.counters["out_p99_us"] = zuvo::bench::percentile(out_latency_us, 0.99);
  }
  ctx.cancel();
  runner.join();
}
BENCHMARK(BM_OneBotGatewayRoundTrip)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
