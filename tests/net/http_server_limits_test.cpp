// The server's bounds: a WebSocket peer that stops reading is dropped (by the frame write time-out
// or by the caps on queued bytes) without holding up the others, and connections over the cap are
// answered 503.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "net/http_server.h"
#include "support/loopback_client.h"

namespace zuvo::net {
namespace {

using zuvo::testing::http_request;
using zuvo::testing::LoopbackConn;
using zuvo::testing::LoopbackWebSocket;
using namespace std::chrono_literals;

// A server whose /ws keeps every open connection and counts the ended ones.
class LimitsFixture {
 public:
  explicit LimitsFixture(HttpServerOptions options, WebSocketOptions ws_options = {}) : server_(options, discard_logger()) {
    server_.websocket("/ws", [this](Request&) -> std::variant<WebSocketCallbacks, Response> {
      WebSocketCallbacks cb;
      cb.on_open = [this](const WebSocketPtr& ws) {
        std::lock_guard lock(mu_);
        open_.push_back(ws);
        cv_.notify_all();
      };
      cb.on_close = [this](const WebSocketPtr&, const WebSocketClose&) {
        std::lock_guard lock(mu_);
        ++closed_;
        cv_.notify_all();
      };
      return cb;
    }, ws_options);
    server_.route("/ping", [](Request&) { return Response::text(200, "pong"); });
    started_ = static_cast<bool>(server_.start());
  }
  ~LimitsFixture() { (void)server_.stop(); }

  bool started() const { return started_; }
  int port() const { return server_.port(); }
  WebSocketPtr wait_open(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return open_.size() >= n; });
    return open_.size() >= n ? open_[n - 1] : nullptr;
  }
  bool wait_closed(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return closed_ >= n; });
  }

 private:
  HttpServer server_;
  bool started_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<WebSocketPtr> open_;  // guarded by mu_
  int closed_ = 0;                  // guarded by mu_
};

// A client that never reads: a small receive buffer so that the server's writes stall soon.
Result<LoopbackWebSocket> stalled_client(int port) {
  auto ws = LoopbackWebSocket::connect(port, "/ws");
  if (ws) {
    int size = 4096;
    (void)::setsockopt(ws->conn().fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  return ws;
}

TEST(HttpServerLimitsTest, PeerThatStopsReadingIsDroppedAndOthersKeepReceiving) {
  struct Case {
    const char* name;
    HttpServerOptions options;
    WebSocketOptions ws;
  };
  HttpServerOptions timed;
  timed.write_timeout = 200ms;
  HttpServerOptions total_cap;
  total_cap.max_queued_bytes_total = 1u << 20;
  WebSocketOptions per_conn;
  per_conn.max_queued_bytes = 1u << 20;
  const Case cases[] = {
      {"frame write time-out", timed, {}},
      {"per-connection queue cap", {}, per_conn},
      {"overall queue cap", total_cap, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LimitsFixture fx(c.options, c.ws);
    ASSERT_TRUE(fx.started());
    auto stalled = stalled_client(fx.port());
    ASSERT_TRUE(stalled) << stalled.error().text();
    WebSocketPtr slow = fx.wait_open(1);
    ASSERT_TRUE(slow);
    auto reader = LoopbackWebSocket::connect(fx.port(), "/ws");
    ASSERT_TRUE(reader);
    WebSocketPtr fast = fx.wait_open(2);
    ASSERT_TRUE(fast);

    // Far more than any socket buffer holds: the stalled peer cannot take it all.
    const std::string frame(64u << 10, 'x');
    int sent_to_fast = 0;
    for (int i = 0; i < 400 && slow->is_open(); ++i) {
      (void)slow->send(frame);
      ASSERT_TRUE(fast->send("tick")) << "the reading peer must not suffer";
      ++sent_to_fast;
      if (i % 16 == 0) std::this_thread::sleep_for(20ms);  // give the write time-out a chance
    }
    EXPECT_TRUE(fx.wait_closed(1)) << "the stalled peer was not dropped";
    EXPECT_FALSE(slow->is_open());
    auto late = slow->send("late");
    ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().is(Errc::kClosed));
    for (int i = 0; i < sent_to_fast; ++i) {
      auto m = reader->read_text();
      ASSERT_TRUE(m) << m.error().text();
      ASSERT_EQ(*m, "tick");
    }
    ASSERT_TRUE(fast->send("still here"));
    auto m = reader->read_text();
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, "still here");
  }
}

TEST(HttpServerLimitsTest, ConnectionsOverTheCapAreAnswered503) {
  HttpServerOptions options;
  options.max_connections = 2;
  LimitsFixture fx(options);
  ASSERT_TRUE(fx.started());
  auto a = LoopbackWebSocket::connect(fx.port(), "/ws");
  ASSERT_TRUE(a);
  auto b = LoopbackWebSocket::connect(fx.port(), "/ws");
  ASSERT_TRUE(b);
  ASSERT_TRUE(fx.wait_open(2));
  auto refused = http_request(fx.port(), "GET", "/ping");
  ASSERT_TRUE(refused) << refused.error().text();
  EXPECT_EQ(refused->status, 503);

  // A slot that frees up is usable again.
  ASSERT_TRUE(a->send_close(1000));
  EXPECT_TRUE(a->conn().wait_closed(10s));
  ASSERT_TRUE(fx.wait_closed(1));
  Result<zuvo::testing::RawResponse> again = fail("not tried");
  for (int i = 0; i < 100; ++i) {
    again = http_request(fx.port(), "GET", "/ping");
    if (again && again->status == 200) break;
    std::this_thread::sleep_for(20ms);  // the server removes the connection just after on_close
  }
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(again->body, "pong");
}

TEST(HttpServerLimitsTest, MalformedChunkedBodyIsAnswered400) {
  LimitsFixture fx(HttpServerOptions{});
  ASSERT_TRUE(fx.started());
  auto conn = LoopbackConn::connect(fx.port());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->write_all("POST /ping HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n"));
  auto line = conn->read_line();
  ASSERT_TRUE(line) << line.error().text();
  EXPECT_TRUE(line->starts_with("HTTP/1.1 400")) << *line;
}

TEST(HttpServerLimitsTest, HeadSentTooSlowlyIsCutAtTheHeadTimeLimit) {
  HttpServerOptions options;
  options.head_timeout = 200ms;
  LimitsFixture fx(options);
  ASSERT_TRUE(fx.started());
  auto conn = LoopbackConn::connect(fx.port());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->write_all("GET /ping HTTP/1.1\r\n"));  // and never the rest
  // Closed long before the two-minute idle time-out.
  EXPECT_TRUE(conn->wait_closed(10s));
}

TEST(HttpServerLimitsTest, PortOutsideSixteenBitsIsRefused) {
  for (int port : {65536, 65536 + 8080, -1}) {
    HttpServerOptions options;
    options.port = port;
    HttpServer server(options, zuvo::discard_logger());
    auto st = server.start();
    ASSERT_FALSE(st) << port;
    EXPECT_NE(st.error().text().find("port outside"), std::string::npos) << st.error().text();
  }
}

}  // namespace
}  // namespace zuvo::net

namespace zuvo::net {
namespace {

TEST(HttpServerLimitsTest, HeadsWhoseFramingIsAmbiguousAreAnswered400) {
  LimitsFixture fx(HttpServerOptions{});
  ASSERT_TRUE(fx.started());
  struct Case {
    const char* name;
    std::string head;
    int status;
  } cases[] = {
      {"one Host", "GET /ping HTTP/1.1\r\nHost: a\r\n\r\n", 200},
      {"two Hosts", "GET /ping HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"plain chunked", "POST /ping HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 200},
      {"chunked in capitals", "POST /ping HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:  CHUNKED \r\n\r\n0\r\n\r\n", 200},
      {"gzip then chunked", "POST /ping HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 400},
      {"chunked twice", "POST /ping HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"chunked and a length", "POST /ping HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"identity", "POST /ping HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    auto conn = LoopbackConn::connect(fx.port());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->write_all(c.head));
    auto line = conn->read_line();
    ASSERT_TRUE(line) << c.name << ": " << line.error().text();
    EXPECT_TRUE(line->starts_with(fmt::format("HTTP/1.1 {}", c.status))) << c.name << ": " << *line;
  }
}

// A connection to 127.0.0.1 from the given loopback source address.
int connect_from(const char* source, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The status of a GET /ping over `fd` (0 when no answer came).
int ping_status(int fd) {
  const std::string request = "GET /ping HTTP/1.1\r\nHost: a\r\n\r\n";
  if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return 0;
  char buf[64] = {};
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::read(fd, buf, sizeof buf - 1) < 12) return 0;
  return std::atoi(buf + 9);
}

TEST(HttpServerLimitsTest, OneClientAddressCannotTakeEverySlot) {
  HttpServerOptions options;
  options.max_connections = 10;
  options.max_connections_per_address = 3;
  LimitsFixture fx(options);
  ASSERT_TRUE(fx.started());
  struct Case {
    const char* source;
    int status;
  } cases[] = {
      {"127.0.0.2", 200}, {"127.0.0.2", 200}, {"127.0.0.2", 200}, {"127.0.0.2", 503},
      {"127.0.0.3", 200}, {"127.0.0.3", 200},
  };
  std::vector<int> held;
  for (const Case& c : cases) {
    const int fd = connect_from(c.source, fx.port());
    ASSERT_GE(fd, 0) << c.source;
    EXPECT_EQ(ping_status(fd), c.status) << c.source << " connection " << held.size() + 1;
    held.push_back(fd);
  }
  // A freed slot of an address is usable again.
  ::close(held[0]);
  int again = 0;
  for (int i = 0; i < 100 && again != 200; ++i) {
    const int fd = connect_from("127.0.0.2", fx.port());
    again = ping_status(fd);
    if (again == 200) held.push_back(fd);
    else ::close(fd);
    if (again != 200) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(again, 200);
  for (std::size_t i = 1; i < held.size(); ++i) ::close(held[i]);
}

}  // namespace
}  // namespace zuvo::net

namespace zuvo::net {
namespace {

TEST(HttpServerLimitsTest, AClosedWebSocketIsReleasedAtOnceNotAfterTheWriteTimeOut) {
  HttpServerOptions options;
  options.write_timeout = std::chrono::milliseconds(60'000);
  HttpServer server(options, zuvo::discard_logger());
  std::mutex mu;
  std::condition_variable cv;
  std::weak_ptr<WebSocket> seen;
  bool opened = false;
  server.websocket("/ws", [&](Request&) -> std::variant<WebSocketCallbacks, Response> {
    WebSocketCallbacks cb;
    cb.on_open = [&](const WebSocketPtr& ws) {
      (void)ws->send(std::string(512u << 10, 'h'));  // as a chat history frame
      std::lock_guard lock(mu);
      seen = ws;
      opened = true;
      cv.notify_all();
    };
    return cb;
  });
  ASSERT_TRUE(server.start());
  {
    auto page = LoopbackWebSocket::connect(server.port(), "/ws");
    ASSERT_TRUE(page);
    auto frame = page->read_text();
    ASSERT_TRUE(frame) << frame.error().text();
    EXPECT_EQ(frame->size(), 512u << 10);
    page->conn().close();  // the page goes away without a close frame
  }
  // Nothing holds the connection (nor its last frame) for the write time-out.
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return opened; }));
  lock.unlock();
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!seen.expired() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(seen.expired());
  (void)server.stop();
}

}  // namespace
}  // namespace zuvo::net

namespace zuvo::net {
namespace {

// A route with a head check, a cap on bodies held at once and bodies spooled to disk: the refusal
// and the cap answer before the body is read, the handler sees the body only as a file, and the
// file is gone once the request is done.
TEST(HttpServerLimitsTest, SpooledBodiesAreCappedAndCheckedOnTheirHead) {
  const std::filesystem::path spool =
      std::filesystem::temp_directory_path() / fmt::format("zuvo-spool-{}", ::getpid());
  std::filesystem::create_directories(spool);
  HttpServer server(HttpServerOptions{}, discard_logger());
  std::mutex mu;
  std::string seen_body, seen_file_text, seen_file;
  RouteOptions ro;
  ro.max_bodies = 1;
  ro.spool_folder = spool.string();
  ro.admit = [](const Request& req) -> std::optional<Response> {
    if (req.header("X-Refuse") == "1") return Response::error(403, "refused on the head");
    return std::nullopt;
  };
  server.route("/up", [&](Request& req) {
    std::lock_guard lock(mu);
    seen_body = req.body;
    seen_file = req.body_file;
    std::ifstream in(req.body_file, std::ios::binary);
    seen_file_text.assign(std::istreambuf_iterator<char>(in), {});
    return Response::text(200, "stored");
  }, ro);
  ASSERT_TRUE(server.start());

  // A body that is still arriving holds the one slot: the next one is refused before its body.
  auto slow = LoopbackConn::connect(server.port());
  ASSERT_TRUE(slow);
  ASSERT_TRUE(slow->write_all("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nhello"));
  Result<zuvo::testing::RawResponse> busy = fail("not tried");
  for (int i = 0; i < 200; ++i) {  // until the server has read the first head
    busy = http_request(server.port(), "POST", "/up", "other", {{"Content-Type", "text/plain"}});
    if (busy && busy->status == 503) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  ASSERT_TRUE(slow->write_all("world"));
  auto line = slow->read_line();
  ASSERT_TRUE(line) << line.error().text();
  EXPECT_TRUE(line->starts_with("HTTP/1.1 200")) << *line;
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen_body, "");
    EXPECT_EQ(seen_file_text, "helloworld");
    EXPECT_TRUE(seen_file.starts_with(spool.string())) << seen_file;
  }
  slow->close();

  // The slot is free again; the head check refuses without the body.
  Result<zuvo::testing::RawResponse> again = fail("not tried");
  for (int i = 0; i < 200; ++i) {
    again = http_request(server.port(), "POST", "/up", "second", {{"Content-Type", "text/plain"}});
    if (again && again->status == 200) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  auto refused = http_request(server.port(), "POST", "/up", "x", {{"X-Refuse", "1"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body, "refused on the head\n");
  (void)server.stop();
  EXPECT_TRUE(std::filesystem::is_empty(spool));  // every spooled body removed
  std::filesystem::remove_all(spool);
}

}  // namespace
}  // namespace zuvo::net
