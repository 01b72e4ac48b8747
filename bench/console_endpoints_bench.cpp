// Console endpoints on loopback: GET /api/tasks with 10,000 tasks and GET /api/router/stats with 50
// providers, each a whole request on one kept-alive connection (p50/p99 over the iterations).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_stats.h"
#include "base/context.h"
#include "base/env.h"
#include "core/tasks/task_tracker.h"
#include "gateway/webui/web_ui_gateway.h"
#include "llm/router.h"
#include "llm/stats_tracker.h"
#include "support/loopback_client.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
namespace webui = zuvo::gateway::webui;

// Serves a console over `services` for the benchmark's lifetime.
class ServedConsole {
 public:
  // Port 0 lets the system choose a free port, so the real number is known only once the server
  // listens. The gateway's start runs on its own thread while the constructor waits up to ten
  // seconds for that number; measure_get turns a 0 into a skipped benchmark.
  explicit ServedConsole(webui::WebUIServices services) {
    webui::WebUIOptions options;
    options.port = 0;
    options.data_dir = std::filesystem::temp_directory_path() / "zuvo-endpoints-bench";
    console_ = std::make_unique<webui::WebUIGateway>(options, std::move(services), zuvo::real_env(log_));
    runner_ = std::thread([this] { (void)console_->start(ctx_, inbound_); });
    port_ = console_->wait_serving(std::chrono::seconds(10));
  }
  ~ServedConsole() {
    // The cancel must come before the join: the runner thread is inside start with this context,
    // and joining first would wait on a server nobody has told to stop.
    ctx_.cancel();
    runner_.join();
  }
  int port() const { return port_; }

 private:
  // The order of the members matters: the queue and the gateway are built with this logger, so it
  // is declared first and destroyed last.
  zuvo::Logger log_{zuvo::LogLevel::kError};
  zuvo::agent::InboundQueue inbound_{32, log_};
  zuvo::Context ctx_ = zuvo::Context::background().with_cancel();
  std::unique_ptr<webui::WebUIGateway> console_;
  std::thread runner_;
  int port_ = 0;
};

// Sends the same GET over one connection opened before the timing, so the figures hold no
// connection cost. A failed request ends the run before any counter is set.
void measure_get(benchmark::State& state, int port, const std::string& target) {
  auto http = zuvo::testing::LoopbackHttp::connect(port);
  if (port == 0 || !http) {
    state.SkipWithError("console did not start");
    return;
  }
  std::vector<double> ms;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto t0 = SteadyClock::now();
    auto r = http->request("GET", target);
    // The clock stops before the status is checked, so the check stays out of the figure.
    const double d = std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count();
    if (!r || r->status != 200) {
      state.SkipWithError("request failed");
      return;
    }
    bytes = r->body.size();
    ms.push_back(d);
    // Manual time is given in seconds while d is in milliseconds: 2.5 ms is reported as 0.0025.
    state.SetIterationTime(d / 1000);
  }
  state.counters["p50_ms"] = zuvo::bench::percentile(ms, 0.50);
  // With 200 samples the rank is 0.99 * 199 + 0.5 = 197.51, cut to index 197, so two slower
  // requests lie above it.
  state.counters["p99_ms"] = zuvo::bench::percentile(ms, 0.99);
  state.counters["body_kb"] = static_cast<double>(bytes) / 1024;
}

void BM_TaskList10k(benchmark::State& state) {
  auto tracker = std::make_shared<zuvo::core::TaskTracker>(
      10000, zuvo::real_env(zuvo::discard_logger()));
  for (int i = 0; i < 10000; ++i) {
    const std::string id = tracker->create_task("webui", "c-zuvo-default", "request number " + std::to_string(i), 10);
    // Every third task from 0 to 9999 is completed, 3334 in all, so the list mixes finished and
    // unfinished tasks.
    if (i % 3 == 0) tracker->complete_task(id, "done");
  }
  webui::WebUIServices services;
  services.tasks = tracker;
  ServedConsole console(services);
  measure_get(state, console.port(), "/api/tasks");
  tracker->close();
}
BENCHMARK(BM_TaskList10k)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_RouterStats50(benchmark::State& state) {
  std::vector<zuvo::llm::RouterConfig> configs;
  for (int i = 0; i < 50; ++i) {
    configs.push_back({.id = "p" + std::to_string(i), .name = "P", .api_type = "openai",
                       .base_url = "http://127.0.0.1:9/v1", .api_key = "k", .model = "m", .enabled = true});
  }
  auto router = std::make_shared<zuvo::llm::Router>(configs, std::nullopt, nullptr, zuvo::real_env(zuvo::discard_logger()));
  for (const auto& c : configs) {
    // Calls n = 0, 7 and 14 are recorded with an error, so each provider has 17 successes and 3
    // failures, 1000 records over the 50 providers. They go straight into the statistics; no model
    // is called here.
    for (int n = 0; n < 20; ++n) {
      router->stats()->record(c.id, "m", {.prompt_tokens = 100, .completion_tokens = 50, .total_tokens = 150},
                              std::chrono::milliseconds(300),
                              n % 7 == 0 ? std::optional<zuvo::Error>(zuvo::Error("timeout")) : std::nullopt);
    }
  }
  webui::WebUIServices services;
  services.router = router;
  ServedConsole console(services);
  measure_get(state, console.port(), "/api/router/stats");
}
BENCHMARK(BM_RouterStats50)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
