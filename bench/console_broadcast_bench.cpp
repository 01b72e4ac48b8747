// One frame broadcast by the web console to 1,000 open pages on loopback: the time until the last
// page has it (p50/p95 over the iterations), beside the same fan-out done with the bare HttpServer
// WebSocket in the same run. The pages are read by four reader threads (a quarter each), the same
// way on both sides, so the figures include the readers' own cost; the ratio is what to compare.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/context.h"
#include "gateway/webui/web_ui_gateway.h"
#include "net/http_server.h"
#include "support/loopback_client.h"

namespace {

using zuvo::testing::LoopbackWebSocket;
using Clock = std::chrono::steady_clock;

constexpr int kPages = 1000;
const std::string kText = "a few words of a streamed answer";


constexpr int kReaders = 4;

// Reader threads that each read one frame from their share of the pages per round.
class Readers {
 public:
  explicit Readers(std::vector<LoopbackWebSocket>& pages) : pages_(pages) {
    for (int r = 0; r < kReaders; ++r) {
      threads_.emplace_back([this, r] {
        for (;;) {
          start_.arrive_and_wait();
          if (stop_) return;
          for (std::size_t i = r; i < pages_.size(); i += kReaders) {
            if (!pages_[i].read_text()) failed_ = true;
          }
          done_.arrive_and_wait();
        }
      });
    }
  }
  ~Readers() {
    stop_ = true;
    start_.arrive_and_wait();
    for (auto& t : threads_) t.join();
  }
  // Reads one frame from every page; false when one failed.
  bool read_round() {
    start_.arrive_and_wait();
    done_.arrive_and_wait();
    return !failed_;
  }

 private:
  std::vector<LoopbackWebSocket>& pages_;
  std::barrier<> start_{kReaders + 1};
  std::barrier<> done_{kReaders + 1};
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::vector<std::thread> threads_;
};

// Times `broadcast` until every page has read the frame, once per iteration, and reports p50/p95.
void measure(benchmark::State& state, bool ready, std::vector<LoopbackWebSocket>& pages,
             const std::function<void()>& broadcast) {
  if (!ready) state.SkipWithError("pages did not connect");
  std::vector<double> ms;
  std::optional<Readers> readers;
  if (ready) readers.emplace(pages);
  for (auto _ : state) {
    if (!ready) break;
    const auto t0 = Clock::now();
    broadcast();
    if (!readers->read_round()) {
      state.SkipWithError("read failed");
      break;
    }
    const double d = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    ms.push_back(d);
    state.SetIterationTime(d / 1000);
  }
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  state.counters["pages"] = kPages;
}

void BM_ConsoleBroadcast(benchmark::State& state) {
  using namespace zuvo::gateway::webui;
  WebUIOptions options;
  options.port = 0;
  options.io_threads = static_cast<int>(state.range(0));
  WebUIGateway console(options, {}, zuvo::real_env(zuvo::default_logger()));
  zuvo::agent::InboundQueue inbound(32, zuvo::discard_logger());
  auto ctx = zuvo::Context::background().with_cancel();
  std::thread runner([&] { (void)console.start(ctx, inbound); });
  const int port = console.wait_serving(std::chrono::seconds(10));
  std::vector<LoopbackWebSocket> pages;
  bool ready = port != 0;
  for (int i = 0; ready && i < kPages; ++i) {
    auto ws = LoopbackWebSocket::connect(port, "/ws");
    ready = ws && ws->read_text() && ws->read_text();  // "connected", "chat_history"
    if (ready) pages.push_back(std::move(*ws));
  }
  measure(state, ready, pages, [&] {
    (void)console.send_stream(zuvo::Context::background(), "c-zuvo-default", "chat_stream", kText);
  });
  pages.clear();
  ctx.cancel();
  runner.join();
}
// The argument is the number of the server's I/O threads.
BENCHMARK(BM_ConsoleBroadcast)->Arg(2)->Arg(4)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_BareWebSocketFanOut(benchmark::State& state) {
  zuvo::net::HttpServerOptions options;
  options.io_threads = static_cast<int>(state.range(0));
  zuvo::net::HttpServer server(options, zuvo::discard_logger());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<zuvo::net::WebSocketPtr> open;
  server.websocket("/ws", [&](zuvo::net::Request&) -> std::variant<zuvo::net::WebSocketCallbacks, zuvo::net::Response> {
    zuvo::net::WebSocketCallbacks cb;
    cb.on_open = [&](const zuvo::net::WebSocketPtr& ws) {
      std::lock_guard lock(mu);
      open.push_back(ws);
      cv.notify_all();
    };
    return cb;
  });
  bool ready = static_cast<bool>(server.start());
  std::vector<LoopbackWebSocket> pages;
  for (int i = 0; ready && i < kPages; ++i) {
    auto ws = LoopbackWebSocket::connect(server.port(), "/ws");
    ready = static_cast<bool>(ws);
    if (ready) pages.push_back(std::move(*ws));
  }
  if (ready) {
    std::unique_lock lock(mu);
    ready = cv.wait_for(lock, std::chrono::seconds(10), [&] { return open.size() == kPages; });
  }
  // The same frame the console writes.
  const std::string frame = R"({"type":"chat_stream","text":")" + kText +
                            R"(","timestamp":"2026-01-15T10:00:00Z","contact_id":"zuvo-default"})" + "\n";
  measure(state, ready, pages, [&] {
    std::lock_guard lock(mu);
    for (auto& ws : open) (void)ws->send(frame);
  });
}
BENCHMARK(BM_BareWebSocketFanOut)->Arg(2)->Arg(4)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
