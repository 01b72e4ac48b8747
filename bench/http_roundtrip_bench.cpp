// Loopback round trips through HttpServer: a small GET on a kept-alive connection, and one
// WebSocket frame fanned out to many open connections (what a console broadcast costs).
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "net/http_server.h"
#include "support/loopback_client.h"

namespace {

using zuvo::net::HttpServer;
using zuvo::net::Request;
using zuvo::net::Response;
using zuvo::net::WebSocketCallbacks;
using zuvo::net::WebSocketPtr;

// One kept-alive connection is opened before the loop and used by every iteration, so the time
// covers a request and its reply but no connect. A failed start or connect ends the benchmark
// before its loop begins, and a missing reply or a status other than 200 stops it, so an error is
// not averaged in as a fast round trip.
void BM_HttpGetRoundTrip(benchmark::State& state) {
  HttpServer server(zuvo::net::HttpServerOptions{}, zuvo::discard_logger());
  server.route("/api/status", [](Request&) { return Response::json_text(R"({"status":"ok"})"); });
  if (!server.start()) {
    state.SkipWithError("start failed");
    return;
  }
  auto conn = zuvo::testing::LoopbackHttp::connect(server.port());
  if (!conn) {
    state.SkipWithError("connect failed");
    return;
  }
  for (auto _ : state) {
    auto r = conn->request("GET", "/api/status");
    if (!r || r->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
    benchmark::DoNotOptimize(r->body);
  }
  state.SetItemsProcessed(state.iterations());
}
// Wall time is used because the client mostly waits on the socket, and that waiting would not show
// in this thread's CPU time.
BENCHMARK(BM_HttpGetRoundTrip)->UseRealTime();

void BM_WebSocketFanOut(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  HttpServer server(zuvo::net::HttpServerOptions{}, zuvo::discard_logger());
  // Guards `open`, which on_open fills while this thread waits for the count to reach `clients`.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<WebSocketPtr> open;
  server.websocket("/ws", [&](Request&) -> std::variant<WebSocketCallbacks, Response> {
    WebSocketCallbacks cb;
    cb.on_open = [&](const WebSocketPtr& ws) {
      std::lock_guard lock(mu);
      open.push_back(ws);
      cv.notify_all();
    };
    return cb;
  });
  if (!server.start()) {
    state.SkipWithError("start failed");
    return;
  }
  std::vector<zuvo::testing::LoopbackWebSocket> sockets;
  for (int i = 0; i < clients; ++i) {
    auto ws = zuvo::testing::LoopbackWebSocket::connect(server.port(), "/ws");
    if (!ws) {
      state.SkipWithError("connect failed");
      return;
    }
    sockets.push_back(std::move(*ws));
  }
  {
    // A client's connect can return before on_open has stored the server's side of it. Without
    // this wait the first rounds could send to fewer sockets than are read below, and a read would
    // wait for a frame that was not sent.
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return static_cast<int>(open.size()) == clients; })) {
      state.SkipWithError("connections did not open");
      return;
    }
  }
  const std::string frame = R"({"type":"chat_stream","text":"a few words of a streamed answer","timestamp":1})";
  // A round ends only when each client has read its copy, so the time includes delivery and not
  // just handing the frames to the server.
  for (auto _ : state) {
    for (auto& ws : open) (void)ws->send(frame);
    for (auto& s : sockets) {
      auto m = s.read_text();
      if (!m) {
        state.SkipWithError("read failed");
        return;
      }
    }
  }
  // Items are delivered frames: with 32 clients one iteration counts as 32, which makes the rates
  // of the three sizes comparable per frame.
  state.SetItemsProcessed(state.iterations() * clients);
}
BENCHMARK(BM_WebSocketFanOut)->Arg(1)->Arg(8)->Arg(32)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
