// What the router adds to a streamed call: time from the call to the first streamed delta, through
// the router (with health monitor, rate limiter and quotas attached) and through the same client
// called directly, against one fake OpenAI-compatible service on 127.0.0.1. Both are measured in
// the same run, alternating call by call; the counters give p50 and p99 of each in microseconds
// and their difference. A second benchmark isolates the router's own work (resolution, recording)
// with an in-process provider that answers at once, where network noise cannot hide it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "base/env.h"
#include "base/logger.h"
#include "llm/openai_compat_provider.h"
#include "llm/router.h"
#include "support/fake_openai_server.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

// Microseconds from the call to its first delta.
double first_delta_us(zuvo::llm::StreamingProvider& provider, const zuvo::llm::CompletionRequest& req,
                      benchmark::State& state) {
  const auto start = SteadyClock::now();
  SteadyClock::time_point first{};
  auto r = provider.complete_stream(zuvo::Context::background(), req, [&](const zuvo::llm::StreamDelta&) {
    if (first == SteadyClock::time_point{}) first = SteadyClock::now();
  });
  if (!r || first == SteadyClock::time_point{}) state.SkipWithError("stream failed");
  return std::chrono::duration<double, std::micro>(first - start).count();
}

void report(benchmark::State& state, const std::vector<double>& direct_us, const std::vector<double>& routed_us) {
  const double d50 = zuvo::bench::percentile(direct_us, 0.50);
  const double d99 = zuvo::bench::percentile(direct_us, 0.99);
  const double r50 = zuvo::bench::percentile(routed_us, 0.50);
  const double r99 = zuvo::bench::percentile(routed_us, 0.99);
  state.counters["direct_p50_us"] = d50;
  state.counters["direct_p99_us"] = d99;
  state.counters["router_p50_us"] = r50;
  state.counters["router_p99_us"] = r99;
  state.counters["added_p50_us"] = r50 - d50;
  state.counters["added_p99_us"] = r99 - d99;
}

// Answers at once with one delta and the finish reason.
class InstantProvider final : public zuvo::llm::StreamingProvider {
 public:
  zuvo::Result<zuvo::llm::CompletionResponse> complete(const zuvo::Context&, const zuvo::llm::CompletionRequest&) override {
    return zuvo::llm::CompletionResponse{.content = "Hello", .finish_reason = "stop", .usage = {5, 1, 6}};
  }
  zuvo::Result<zuvo::llm::CompletionResponse> complete_stream(const zuvo::Context& ctx,
                                                              const zuvo::llm::CompletionRequest& req,
                                                              const zuvo::llm::StreamCallback& on_delta) override {
    on_delta(zuvo::llm::StreamDelta{.content = "Hello"});
    on_delta(zuvo::llm::StreamDelta{.finish_reason = "stop"});
    return complete(ctx, req);
  }
  zuvo::Status health_check(const zuvo::Context&) override { return zuvo::ok(); }
  std::vector<std::string> models() override { return {"instant"}; }
  std::string name() override { return "instant"; }
};

// The stores a running router consults on every call.
zuvo::llm::RouterOptions with_stores(zuvo::Logger& log, zuvo::llm::ProviderFactory factory = {}) {
  return {.factory = std::move(factory),
          .rate_limiter = std::make_shared<zuvo::llm::RateLimiter>(zuvo::real_clock()),
          .health_monitor = std::make_shared<zuvo::llm::HealthMonitor>(zuvo::real_clock(), log),
          .quota_manager = std::make_shared<zuvo::llm::QuotaManager>("", zuvo::real_env(log))};
}

void BM_FirstDeltaRouterVsDirect(benchmark::State& state) {
  zuvo::testing::FakeOpenAIServer fake;
  fake.set_default(zuvo::testing::FakeModelReply::text({"Hello", ", ", "world"}));
  zuvo::Logger& log = zuvo::discard_logger();
  zuvo::llm::OpenAICompatProvider direct(fake.base_url(), "", "bench", std::chrono::seconds(60), nullptr, log, zuvo::real_clock());
  zuvo::llm::Router router(
      {zuvo::llm::RouterConfig{.id = "bench", .api_type = "openai", .base_url = fake.base_url(), .model = "bench",
                               .enabled = true}},
      zuvo::llm::RouteTable{{"default", "bench"}}, nullptr, zuvo::real_env(log), with_stores(log));

  zuvo::llm::CompletionRequest req;
  req.messages = {zuvo::llm::ChatMessage{.role = "user", .content = "go"}};
  std::vector<double> direct_us;
  std::vector<double> routed_us;
  for (auto _ : state) {
    direct_us.push_back(first_delta_us(direct, req, state));
    routed_us.push_back(first_delta_us(router, req, state));
  }
  report(state, direct_us, routed_us);
}
BENCHMARK(BM_FirstDeltaRouterVsDirect)->Iterations(3000)->Unit(benchmark::kMicrosecond);

void BM_FirstDeltaRouterOverheadInProcess(benchmark::State& state) {
  zuvo::Logger& log = zuvo::discard_logger();
  auto instant = std::make_shared<InstantProvider>();
  zuvo::llm::Router router({zuvo::llm::RouterConfig{.id = "bench", .model = "instant", .enabled = true}},
                           zuvo::llm::RouteTable{{"default", "bench"}}, nullptr, zuvo::real_env(log),
                           with_stores(log, [&](const zuvo::llm::RouterConfig&) { return instant; }));
  zuvo::llm::CompletionRequest req;
  req.messages = {zuvo::llm::ChatMessage{.role = "user", .content = "go"}};
  std::vector<double> direct_us;
  std::vector<double> routed_us;
  for (auto _ : state) {
    direct_us.push_back(first_delta_us(*instant, req, state));
    routed_us.push_back(first_delta_us(router, req, state));
  }
  report(state, direct_us, routed_us);
}
BENCHMARK(BM_FirstDeltaRouterOverheadInProcess)->Iterations(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
