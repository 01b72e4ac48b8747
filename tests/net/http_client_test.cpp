/*
 * Sends requests through HttpClient to servers on the loopback interface and checks answers, error
 * texts and codes, and what arrived on the wire. RawHttpServer hands a test the bare connection,
 * so its handler can stall, cut or stream an answer byte by byte; FakeServer and
 * AnswerDroppingProxy serve the cases that need kept connections or ready-made replies. Handlers
 * run on connection threads and often capture test locals by reference, so such locals must be
 * declared before the server, whose destructor joins those threads. A request is recorded before
 * its handler runs, so a test that holds the answer can read the record.
 */
#include "net/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "net/sse_reader.h"
#include "support/answer_dropping_proxy.h"
#include "support/fake_server.h"
#include "support/waits.h"

namespace zuvo::net {
namespace {

using std::chrono::milliseconds;

// A request as the raw test server saw it.
struct SeenRequest {
  std::string method;
  std::string target;
  std::string head;  // request line and headers, lower-cased
  std::string body;

  // `name` must be lower case, like the head it is searched in. The leading line break and
  // trailing colon tie the match to a whole header name: "x-other" looks for "\r\nx-other:", so
  // the same text inside a value does not count.
  bool has_header(std::string_view name) const { return head.find("\r\n" + std::string(name) + ":") != std::string::npos; }
};

// One accepted connection; writes never raise SIGPIPE.
class RawConn {
 public:
  // The descriptor is borrowed: serve() opens the scope, closes the socket after the handler
  // returns, and so a RawConn must not be kept beyond the handler.
  explicit RawConn(int fd) : fd_(fd) {}
  bool write(std::string_view data) {
    // send() may take just part of the data, so what went out is dropped from the front and the
    // rest is sent again. False tells the handler to give up on this client.
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // True once the peer has closed the connection.
  bool peer_gone() {
    char c;
    // MSG_PEEK leaves a waiting byte in the queue and MSG_DONTWAIT keeps the call from blocking.
    // Zero means an orderly close; EAGAIN means that the peer is still there but silent; other
    // errors count as gone.
    ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
  // Sleeps up to `d`, returning early (false) when the peer goes away.
  bool hold(milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    // Polling in steps of 10 ms lets a handler end soon after its client hangs up. Without it the
    // server's destructor, which joins the handlers, would wait out the full hold.
    while (std::chrono::steady_clock::now() < until) {
      if (peer_gone()) return false;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
  }

 private:
  int fd_;
};

// A tiny HTTP/1.1 responder on 127.0.0.1: reads one request per connection (Content-Length bodies),
// records it, lets the handler write whatever bytes it wants, then closes the connection.
class RawHttpServer {
 public:
  using Handler = std::function<void(const SeenRequest&, RawConn&)>;

  explicit RawHttpServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // sin_port stays zero, so the kernel picks a free port, and getsockname() below reads which
    // one. Tests running side by side thus do not compete for a fixed number.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 64), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, when the socket is listening and port_ is set. The members declared after
    // acceptor_, such as mu_ and conns_, are built before the constructor body runs, so the thread
    // may use them.
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~RawHttpServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // Shutting the socket down makes the blocked accept4() fail, which ends accept_loop(). Once it
    // is joined, nothing adds to conns_ any more, so the swap below takes every connection thread.
    acceptor_.join();
    // Joined without the lock: a connection thread still takes it to record its request.
    std::vector<std::thread> conns;
    {
      std::lock_guard lock(mu_);
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
  }

  int port() const { return port_; }
  // Passing "localhost" as `host` names the same server by another host name, which the redirect
  // test needs.
  std::string url(std::string_view path, std::string_view host = "127.0.0.1") const {
    return fmt::format("http://{}:{}{}", host, port_, path);
  }
  // Returns a copy made under the lock, so a test can read it while other connections still add
  // records.
  std::vector<SeenRequest> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void accept_loop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard lock(mu_);
      // One thread per connection keeps a handler that holds its client from blocking the next
      // one. Finished threads stay in the list until the destructor joins them.
      conns_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    std::string buf;
    char in[4096];
    std::size_t head_end;
    // The whole buffer is searched after each read, so a blank line split between two reads is
    // still found. A client that leaves before its head is complete is not recorded.
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(c, in, sizeof in, 0);
      if (n <= 0) {
        ::close(c);
        return;
      }
      buf.append(in, static_cast<std::size_t>(n));
    }
    SeenRequest req;
    // The two extra bytes keep the line break of the last header, so a search for "\r\nname:
    // value\r\n" also finds that one.
    req.head = buf.substr(0, head_end + 2);
    // Through unsigned char, because tolower() is undefined for negative values other than EOF.
    for (char& ch : req.head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // Taken from buf and not from the lower-cased head, so method and target keep their case.
    std::string line = buf.substr(0, buf.find("\r\n"));
    req.method = line.substr(0, line.find(' '));
    // For "GET /p?q=1 HTTP/1.1" the method has 3 characters and the last space is at 10, so the
    // target starts at 4 and is 10 - 3 - 1 = 6 long: "/p?q=1".
    req.target = line.substr(req.method.size() + 1, line.rfind(' ') - req.method.size() - 1);
    std::size_t want = 0;
    if (auto p = req.head.find("\r\ncontent-length:"); p != std::string::npos) {
      // 17 is the length of "\r\ncontent-length:"; stoul() skips the blank after it and stops at
      // the line break.
      want = std::stoul(req.head.substr(p + 17));
    }
    req.body = buf.substr(head_end + 4);
    // The reads for the head may have brought part of the body along already. If the client closes
    // early, the body stays as short as it came.
    while (req.body.size() < want) {
      ssize_t n = ::recv(c, in, sizeof in, 0);
      if (n <= 0) break;
      req.body.append(in, static_cast<std::size_t>(n));
    }
    {
      // Recorded before the handler answers, so a client that has its answer finds the request in
      // seen(). The lock ends with this block, as a handler may hold its connection for seconds
      // while tests call seen().
      std::lock_guard lock(mu_);
      seen_.push_back(req);
    }
    RawConn conn(c);
    // The connection closes right after the handler, whatever it wrote. That is how a test gets a
    // cut answer (fewer bytes than announced) or an empty one (no bytes at all).
    handler_(req, conn);
    ::shutdown(c, SHUT_WR);
    ::close(c);
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  // Mutable so that the const seen() can lock it.
  mutable std::mutex mu_;
  std::vector<std::thread> conns_;  // guarded by mu_
  std::vector<SeenRequest> seen_;   // guarded by mu_
};

// Each line in `extra_headers` must bring its own "\r\n", because the blank line that ends the
// head follows directly. "Connection: close" tells the client that this server takes one request
// per connection.
std::string raw_reply(int status, std::string_view body, std::string_view extra_headers = "") {
  return fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}", status,
                     body.size(), extra_headers, body);
}

// Head of a chunked answer; each piece then goes out with raw_chunk().
constexpr std::string_view kRawChunkedHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
// The size goes out in hexadecimal: the 12 bytes of "data: tick\n\n" are announced as "c". Empty
// data would give "0\r\n\r\n", which is the end mark of the whole body.
std::string raw_chunk(std::string_view data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); }

// A port with nothing listening on it.
int unused_port() {
  // The kernel chooses the port, as in RawHttpServer, but this socket does not listen and is
  // closed before returning, so a connect to that port is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(HttpClientTest, MethodsRoundTrip) {
  RawHttpServer server([](const SeenRequest& r, RawConn& c) {
    // The answer repeats what the server parsed, so one body comparison checks method, target and
    // request body together. An answer to HEAD carries no body, hence the empty one.
    c.write(raw_reply(200, r.method == "HEAD" ? "" : fmt::format("{} {} [{}]", r.method, r.target, r.body),
                  "X-Reply: yes\r\n"));
  });
  struct Case {
    const char* method;
    const char* body;
    const char* want_body;
  };
  const Case cases[] = {
      {"GET", "", "GET /p?q=1 []"},
      {"POST", "{\"a\":1}", "POST /p?q=1 [{\"a\":1}]"},
      {"POST", "", "POST /p?q=1 []"},
      {"PUT", "put body", "PUT /p?q=1 [put body]"},
      {"PATCH", "x", "PATCH /p?q=1 [x]"},
      {"DELETE", "", "DELETE /p?q=1 []"},
      {"HEAD", "", ""},
  };
  HttpClient client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    HttpRequest req;
    req.method = c.method;
    req.url = server.url("/p?q=1");
    req.body = c.body;
    req.headers.set("X-Test", "value 1");
    req.headers.set("Authorization", "Bearer k");
    auto resp = client.send(Context::background(), req);
    ASSERT_TRUE(resp.has_value()) << resp.error().text();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, c.want_body);
    // Asked for in another case than the server wrote, as header names are case-insensitive.
    EXPECT_EQ(resp->headers.get("x-REPLY"), "yes");
    EXPECT_EQ(resp->effective_url, req.url);
    EXPECT_FALSE(resp->body_truncated);
    // The cases run one after another, so the last record belongs to this one.
    SeenRequest seen = server.seen().back();
    EXPECT_NE(seen.head.find("\r\nx-test: value 1\r\n"), std::string::npos);
    // The value is compared in lower case as well, since serve() lowers the whole head.
    EXPECT_NE(seen.head.find("\r\nauthorization: bearer k\r\n"), std::string::npos);
    // No content type the caller did not ask for, and no 100-continue round trip.
    EXPECT_FALSE(seen.has_header("content-type"));
    EXPECT_FALSE(seen.has_header("expect"));
  }
}

TEST(HttpClientTest, ErrorStatusIsAResponse) {
  RawHttpServer server([](const SeenRequest&, RawConn& c) {
    c.write(raw_reply(503, "{\"error\":\"overloaded\"}", "Retry-After: 2\r\n"));
  });
  HttpClient client;
  // An HTTP error status arrives as a value with its body and headers, so a caller can still read
  // Retry-After. The error side is left to requests that got no usable answer.
  auto resp = client.send(Context::background(), {.method = "POST", .url = server.url("/v1/x"), .body = "{}"});
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(resp->status, 503);
  EXPECT_EQ(resp->body, "{\"error\":\"overloaded\"}");
  EXPECT_EQ(resp->headers.get("retry-after"), "2");
}

TEST(HttpClientTest, TransportErrorTexts) {
  RawHttpServer cut([](const SeenRequest& r, RawConn& c) {
    // Announces 100 bytes but sends 10. An answer that breaks off is an "unexpected EOF"; a
    // connection closed without a byte is a plain "EOF".
    if (r.target == "/cut") c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b");
    // "/empty": closes without a word
  });
  const int refused = unused_port();
  struct Case {
    std::string url;
    std::string want_text;
    Errc code;
  };
  const Case cases[] = {
      {fmt::format("http://127.0.0.1:{}/v1?key=SECRET", refused),
       fmt::format("GET http://127.0.0.1:{}/v1: connect: connection refused", refused), Errc::kUnavailable},
      {cut.url("/cut"), "GET " + cut.url("/cut") + ": unexpected EOF", Errc::kGeneric},
      {cut.url("/empty"), "GET " + cut.url("/empty") + ": EOF", Errc::kGeneric},
      {"ftp://127.0.0.1/x", "GET ftp://127.0.0.1/x: unsupported protocol scheme \"ftp\"", Errc::kInvalidArgument},
      {"file:///etc/passwd", "GET file:///etc/passwd: unsupported protocol scheme \"file\"", Errc::kInvalidArgument},
      {"gopher://h/x", "GET gopher://h/x: unsupported protocol scheme \"gopher\"", Errc::kInvalidArgument},
      {"not a url", "parse \"not a url\"", Errc::kInvalidArgument},
  };
  HttpClient client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto resp = client.send(Context::background(), {.url = c.url});
    ASSERT_FALSE(resp.has_value());
    // Compared as a prefix, because the text for an unparsable URL may go on with the reason.
    EXPECT_TRUE(resp.error().text().starts_with(c.want_text)) << resp.error().text();
    EXPECT_EQ(resp.error().code(), c.code);
    // The first case carries a key in its query. The error text names the URL without the query,
    // so the key cannot reach a log that way.
    EXPECT_EQ(resp.error().text().find("SECRET"), std::string::npos);
  }
}

TEST(HttpClientTest, InvalidHeaderValueIsRefusedWithoutShowingIt) {
  HttpClient client;
  HttpRequest req{.url = "http://127.0.0.1:1/"};
  // The line break inside the value would start a header of its own if it were sent as it is.
  req.headers.set("x-api-key", "sk-secret\r\nInjected: 1");
  auto resp = client.send(Context::background(), req);
  ASSERT_FALSE(resp.has_value());
  // The refusal names the header but not its value. Getting this text instead of a connect error
  // also shows that the check comes before the connection.
  EXPECT_EQ(resp.error().text(), "invalid header field value for \"x-api-key\"");
}

TEST(HttpClientTest, TimeoutsAreTimeouts) {
  RawHttpServer server([](const SeenRequest& r, RawConn& c) {
    if (r.target == "/stall-after-head") {
      c.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab");
    }
    // Longer than the limits under test; hold() returns once the timed-out client closes, so the
    // cases do not add up to 10 s each.
    c.hold(milliseconds(10'000));  // never finishes while the client waits
  });
  struct Case {
    const char* path;
    HttpOptions opt;
    const char* want;
  };
  // `timeout` limits the whole request, `idle_timeout` the gap without data, and each has its own
  // text. "/stall-after-head" sends 2 of 10 announced bytes first, which shows that both limits
  // still hold once an answer has begun.
  const Case cases[] = {
      {"/silent", {.timeout = milliseconds(200)}, ": timeout after 200ms"},
      {"/stall-after-head", {.timeout = milliseconds(200)}, ": timeout after 200ms"},
      {"/silent", {.idle_timeout = milliseconds(200)}, ": timeout: no data for 200ms"},
      {"/stall-after-head", {.idle_timeout = milliseconds(200)}, ": timeout: no data for 200ms"},
      // Below a millisecond still means a limit, not libcurl's "no limit".
      {"/silent", {.timeout = std::chrono::microseconds(10)}, ": timeout after 10µs"},
  };
  HttpClient client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto resp = client.send(Context::background(), {.url = server.url(c.path)}, c.opt);
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().text(), "GET " + server.url(c.path) + c.want);
    EXPECT_EQ(resp.error().code(), Errc::kTimeout);
  }
}

TEST(HttpClientTest, BodyCapTruncatesWithoutFailing) {
  const std::string big(100'000, 'x');
  RawHttpServer server([&](const SeenRequest&, RawConn& c) { c.write(raw_reply(200, big)); });
  HttpClient client;
  auto whole = client.send(Context::background(), {.url = server.url("/")});
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->body.size(), big.size());
  EXPECT_FALSE(whole->body_truncated);

  // Reaching the cap is a success: the first 1000 of 100,000 bytes come back and body_truncated
  // tells the caller that there was more.
  auto capped = client.send(Context::background(), {.url = server.url("/")}, {.max_body = 1000});
  ASSERT_TRUE(capped.has_value()) << capped.error().text();
  EXPECT_EQ(capped->body, big.substr(0, 1000));
  EXPECT_TRUE(capped->body_truncated);

  std::string streamed;
  HttpRequest req{.url = server.url("/")};
  req.on_body = [&](const HttpResponse&, std::string_view part) {
    streamed.append(part);
    return true;
  };
  // The cap counts over all parts together, and the part that crosses it is shortened, so the
  // callback gets exactly 777 bytes. With on_body set, the response's own body stays empty.
  auto via_callback = client.send(Context::background(), req, {.max_body = 777});
  ASSERT_TRUE(via_callback.has_value());
  EXPECT_EQ(streamed.size(), 777u);
  EXPECT_TRUE(via_callback->body_truncated);
  EXPECT_TRUE(via_callback->body.empty());
}

// Sends one SSE event, then waits for the test to confirm it arrived before sending the next one:
// a client that held chunks back would never see the second.
class StreamHandshake {
 public:
  void signal() {
    std::lock_guard lock(mu_);
    // A count and not a flag, so a signal that comes before the wait is not lost: wait_for(2)
    // returns at once when two events were already confirmed.
    ++count_;
    cv_.notify_all();
  }
  bool wait_for(int n) {
    std::unique_lock lock(mu_);
    // The time limit turns a client that holds data back into a false result instead of a hang.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return count_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

TEST(HttpClientTest, StreamingDeliversChunksAsTheyArrive) {
  StreamHandshake got;
  // Written on the server's connection thread and read by the test, hence atomic.
  std::atomic<bool> server_saw_ack{true};
  RawHttpServer server([&](const SeenRequest&, RawConn& c) {
    c.write(kRawChunkedHead);
    for (int i = 1; i <= 3; ++i) {
      // The event is split over two chunks, and just the second one, the blank line, completes it,
      // so the reader must keep the first part between calls to feed(). The doubled braces are
      // fmt's escape: for i = 1 the line is `data: {"n":1}`.
      c.write(raw_chunk(fmt::format("data: {{\"n\":{}}}\n", i)));
      c.write(raw_chunk("\n"));
      // Waits until the client has confirmed event i before writing the next one.
      if (!got.wait_for(i)) server_saw_ack = false;
    }
    c.write(raw_chunk("data: [DONE]\n\n"));
    c.write("0\r\n\r\n");
  });
  SseReader sse;
  std::vector<std::string> data;
  HttpRequest req{.method = "POST", .url = server.url("/v1/chat/completions"), .body = "{}"};
  req.headers.set("Accept", "text/event-stream");
  req.on_body = [&](const HttpResponse& head, std::string_view part) {
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers.get("content-type"), "text/event-stream");
    EXPECT_TRUE(sse.feed(part).has_value());
    // One part may complete no event, one or several, so the reader is drained after each feed.
    while (auto e = sse.next()) {
      data.push_back(e->data);
      got.signal();
    }
    return true;
  };
  HttpClient client;
  auto resp = client.send(Context::background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_TRUE(server_saw_ack);
  EXPECT_EQ(data, (std::vector<std::string>{"{\"n\":1}", "{\"n\":2}", "{\"n\":3}", "[DONE]"}));
  EXPECT_FALSE(resp->stopped);
}

// Streams an event every 50 ms for up to 30 s, or until the client leaves.
void raw_endless_stream(RawConn& c) {
  c.write(kRawChunkedHead);
  for (int i = 0; i < 600; ++i) {
    // Both calls can notice that the client has left: write() fails, or hold() returns early.
    // Either one ends the handler, so the server's destructor need not wait for the remaining
    // ticks.
    if (!c.write(raw_chunk("data: tick\n\n"))) return;
    if (!c.hold(milliseconds(50))) return;
  }
}

TEST(HttpClientTest, CallbackStopEndsTheTransferCleanly) {
  RawHttpServer server([](const SeenRequest&, RawConn& c) { raw_endless_stream(c); });
  int chunks = 0;
  HttpRequest req{.url = server.url("/stream")};
  // The first part gives 1 < 2 and goes on, the second gives 2 < 2 and stops. A final count of 2
  // also shows that no part is delivered after the stop.
  req.on_body = [&](const HttpResponse&, std::string_view) { return ++chunks < 2; };
  HttpClient client;
  auto resp = client.send(Context::background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  // Stopping from the callback is not an error; `stopped` is what tells it apart from a stream
  // that ran to its end.
  EXPECT_TRUE(resp->stopped);
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(chunks, 2);
}

// A stream its reader stops once it has what it wants (a model's stream at its "[DONE]") keeps its
// connection when the answer ends right after: the next request goes out over the same one instead
// of a new connection (a new TLS handshake with a real service).
TEST(HttpClientTest, AStreamStoppedJustBeforeItsEndKeepsItsConnection) {
  testing::FakeServer server;
  server.on_sse("POST", "/stream",
                {.events = {testing::sse_data("one"), testing::sse_data("[DONE]")},
                 .delay = milliseconds(0),
                 .cut_after = std::nullopt});
  HttpClient client;
  for (int i = 0; i < 2; ++i) {
    HttpRequest req{.method = "POST", .url = server.url("/stream"), .body = "{}"};
    std::string seen;
    // The parts are gathered before the search, because "[DONE]" could be split between two of
    // them.
    req.on_body = [&](const HttpResponse&, std::string_view part) {
      seen += part;
      return seen.find("[DONE]") == std::string::npos;
    };
    auto resp = client.send(Context::background(), req);
    ASSERT_TRUE(resp.has_value()) << resp.error().text();
    EXPECT_TRUE(resp->stopped);
  }
  const auto requests = server.requests_to("/stream");
  ASSERT_EQ(requests.size(), 2u);
  // A new connection would normally come from another client port, so equal remote addresses show
  // that the second request used the first one's connection.
  EXPECT_EQ(requests[0].remote_address, requests[1].remote_address) << "a new connection for the second request";
}

TEST(HttpClientTest, ContextEndStopsARunningRequest) {
  RawHttpServer server([](const SeenRequest& r, RawConn& c) {
    if (r.target == "/stream") {
      raw_endless_stream(c);
    } else {
      c.hold(milliseconds(30'000));  // no answer at all: nothing wakes the client but the context
    }
  });
  struct Case {
    const char* path;
    bool deadline;
    const char* want;
    Errc code;
  };
  const Case cases[] = {
      {"/stream", false, "context canceled", Errc::kCanceled},
      {"/silent", false, "context canceled", Errc::kCanceled},
      {"/stream", true, "context deadline exceeded", Errc::kDeadlineExceeded},
      {"/silent", true, "context deadline exceeded", Errc::kDeadlineExceeded},
  };
  HttpClient client;
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} deadline={}", c.path, c.deadline));
    Context ctx = c.deadline ? Context::background().with_timeout(milliseconds(300))
                             : Context::background().with_cancel();
    // Declared outside the `if` so that it lives until the end of the iteration. As a local of the
    // branch it would be joined there, and the context would be cancelled before send() starts.
    std::jthread canceller;
    if (!c.deadline) {
      // The thread holds its own copy of the context; cancelling the copy ends the request because
      // copies share one state.
      canceller = std::jthread([ctx] {
        std::this_thread::sleep_for(milliseconds(300));
        ctx.cancel();
      });
    }
    HttpRequest req{.url = server.url(c.path)};
    int chunks = 0;
    // Counts from 1 upward, so this is true on each call: the callback does not stop the transfer,
    // and the context is what ends it.
    req.on_body = [&](const HttpResponse&, std::string_view) { return ++chunks > 0; };
    auto resp = client.send(ctx, req);
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().text(), fmt::format("GET {}: {}", server.url(c.path), c.want));
    EXPECT_EQ(resp.error().code(), c.code);
    EXPECT_TRUE(resp.error().is(c.code));
  }
}

TEST(HttpClientTest, AlreadyCancelledContextSendsNothing) {
  RawHttpServer server([](const SeenRequest&, RawConn& c) { c.write(raw_reply(200, "ok")); });
  Context ctx = Context::background().with_cancel();
  ctx.cancel();
  HttpClient client;
  // The server would answer at once, so a request that did go out would give a response here and a
  // record in seen().
  auto resp = client.send(ctx, {.url = server.url("/")});
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().code(), Errc::kCanceled);
  EXPECT_TRUE(server.seen().empty());
}

// Credentials follow a redirect only to the same place: another host name, or another port of the
// same host, gets none of them, and no body (a token request's body holds its app secret) even
// where a 307 or 308 keeps the method.
TEST(HttpClientTest, RedirectsKeepCredentialsOnTheSameHostAndPortOnly) {
  const auto final_answer = [](const SeenRequest& r, RawConn& c) {
    c.write(raw_reply(200, fmt::format("{} {} [{}]", r.method, r.target, r.body)));
  };
  RawHttpServer target(final_answer);
  // Declared before the server whose handler reads it, and filled in afterwards, since the port is
  // known once the server is built. No request is sent before that.
  std::string origin_url;
  RawHttpServer origin([&](const SeenRequest& r, RawConn& c) {
    if (r.target == "/final") return final_answer(r, c);
    // "/to-other/<code>" goes to another host name, "/to-port/<code>" to another port of this host,
    // "/to-same/<code>" to this server.
    const std::string code = r.target.substr(r.target.rfind('/') + 1);
    std::string next = origin_url + "/final";
    if (r.target.starts_with("/to-other")) next = target.url("/final", "localhost");
    if (r.target.starts_with("/to-port")) next = target.url("/final", "127.0.0.1");
    c.write(raw_reply(std::stoi(code), "moved", "Location: " + next + "\r\n"));
  });
  origin_url = origin.url("");
  if (origin_url.ends_with('/')) origin_url.pop_back();
  struct Case {
    std::string path;
    bool keeps_credentials;
    const char* want_body;
  };
  // 302 and 303 turn the POST into a GET without a body; 307 and 308 keep the method. The body
  // travels on just in the last case, where both the method and the place stay the same.
  const Case cases[] = {
      {"/to-other/302", false, "GET /final []"},
      {"/to-other/307", false, "POST /final []"},
      {"/to-port/302", false, "GET /final []"},
      {"/to-port/308", false, "POST /final []"},
      {"/to-same/303", true, "GET /final []"},
      {"/to-same/308", true, "POST /final [payload]"},
  };
  HttpClient client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HttpRequest req{.method = "POST", .url = origin.url(c.path), .body = "payload"};
    // A key in a header of its own counts as a credential just like Authorization, while X-Other
    // below must pass to either place.
    req.headers.set("x-api-key", "sk-test");
    req.headers.set("Authorization", "Bearer sk-test");
    req.headers.set("X-Other", "kept");
    auto resp = client.send(Context::background(), req);
    ASSERT_TRUE(resp.has_value()) << resp.error().text();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, c.want_body);
    EXPECT_TRUE(resp->effective_url.ends_with("/final"));
    // The final request lands on the origin for "/to-same" and on the other server for the rest.
    SeenRequest seen = (c.path.starts_with("/to-same") ? origin : target).seen().back();
    EXPECT_EQ(seen.target, "/final");
    EXPECT_EQ(seen.has_header("x-api-key"), c.keeps_credentials);
    EXPECT_EQ(seen.has_header("authorization"), c.keeps_credentials);
    EXPECT_TRUE(seen.has_header("x-other"));
  }
}

TEST(HttpClientTest, HeadCallbackSeesOnlyTheFinalAnswerBeforeItsBody) {
  RawHttpServer server([](const SeenRequest& r, RawConn& c) {
    if (r.target == "/moved") {
      c.write(raw_reply(302, "", "Location: /silent\r\n"));
      return;
    }
    // A head, then nothing until the caller gives up: it must still learn that an answer began.
    c.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
    (void)c.hold(zuvo::testing::kWait);
  });
  HttpClient client;
  // The limit is to strike after the head came (on a loaded machine it may come late).
  const auto heads = zuvo::testing::with_growing_limit(
      [&](milliseconds limit) {
        std::vector<int> seen;
        HttpRequest req{.method = "GET", .url = server.url("/moved")};
        // The chain is a 302 and then a 200, so a callback that also ran for the redirect would
        // record two entries.
        req.on_head = [&](const HttpResponse& head) { seen.push_back(head.status); };
        req.on_body = [](const HttpResponse&, std::string_view) { return true; };
        auto resp = client.send(Context::background(), req, {.timeout = limit});
        // The answer has no end mark and its handler goes silent, so the time limit is the
        // expected way out.
        if (resp) {
          ADD_FAILURE() << "the silent answer ended without a time-out";
        } else {
          EXPECT_TRUE(resp.error().is(Errc::kTimeout)) << resp.error().text();
        }
        return seen;
      },
      [](const std::vector<int>& seen) { return !seen.empty(); });
  // One entry exactly: the redirect is not reported, and the head was delivered although no body
  // byte followed.
  EXPECT_EQ(heads, std::vector<int>{200});
}

TEST(HttpClientTest, RedirectLimitsAndSchemes) {
  RawHttpServer server([&](const SeenRequest& r, RawConn& c) {
    if (r.target == "/ftp") {
      c.write(raw_reply(302, "", "Location: ftp://127.0.0.1/file\r\n"));
    } else {
      c.write(raw_reply(302, "loop", "Location: /loop\r\n"));
    }
  });
  HttpClient client;
  // "/loop" redirects to itself, so the default limit of 10 ends the chain. The error names the
  // URL that was asked for first.
  auto loop = client.send(Context::background(), {.url = server.url("/loop")});
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error().text(), "GET " + server.url("/loop") + ": stopped after 10 redirects");

  // Zero means do not follow at all: the 302 comes back as an ordinary response, with its body and
  // Location, and not as the "stopped after" error.
  auto unfollowed = client.send(Context::background(), {.url = server.url("/loop")}, {.max_redirects = 0});
  ASSERT_TRUE(unfollowed.has_value());
  EXPECT_EQ(unfollowed->status, 302);
  EXPECT_EQ(unfollowed->body, "loop");
  EXPECT_EQ(unfollowed->headers.get("location"), "/loop");

  // A redirect may not leave HTTP for another scheme. The text names both the first URL and the
  // refused one.
  auto ftp = client.send(Context::background(), {.url = server.url("/ftp")});
  ASSERT_FALSE(ftp.has_value());
  EXPECT_EQ(ftp.error().text(),
            "GET " + server.url("/ftp") + ": redirect to ftp://127.0.0.1/file refused: scheme change");
}

TEST(HttpClientTest, ConcurrentRequestsOnOneClient) {
  RawHttpServer server([](const SeenRequest& r, RawConn& c) { c.write(raw_reply(200, r.target)); });
  HttpClient client;
  std::atomic<int> good{0};
  {
    // The jthreads join at the end of this block, so all 8 x 5 = 40 requests are done before the
    // count is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 5; ++i) {
          std::string path = fmt::format("/t{}/{}", t, i);
          auto resp = client.send(Context::background(), {.url = server.url(path)});
          // The paths differ between requests, so an answer handed to the wrong caller would not
          // be counted.
          if (resp && resp->body == path) ++good;
        }
      });
    }
  }
  EXPECT_EQ(good.load(), 40);
}

// A request whose reused connection closes after the server took it and before any answer byte:
// libcurl sends it again on a new connection, unless it may go at most once; then it fails, the
// outcome unknown, and the server has it once.
TEST(HttpClientTest, AnAtMostOnceRequestIsNotSentAgainWhenItsReusedConnectionDies) {
  testing::FakeServer server;
  server.on_json("GET", "/warm", "{}");
  server.on_json("POST", "/send", R"({"ok":true})");
  struct Case {
    bool at_most_once;
    std::size_t copies;
  };
  for (const Case c : {Case{.at_most_once = true, .copies = 1}, Case{.at_most_once = false, .copies = 2}}) {
    SCOPED_TRACE(c.at_most_once);
    // One server serves both cases, and the checks below count its records from zero.
    server.clear_requests();
    testing::AnswerDroppingProxy proxy(server.port());
    HttpClient client;
    // Leaves an open connection in the client for the POST to reuse. The fresh proxy and client of
    // each case keep connections of the case before out of it.
    auto warm = client.send(Context::background(), {.url = proxy.base_url() + "/warm"});
    ASSERT_TRUE(warm.has_value()) << warm.error().text();
    // The mark is text from the POST body. The server still gets that request; its answer is what
    // goes missing.
    proxy.drop_answer_to("drop-this");
    HttpRequest req{.method = "POST", .url = proxy.base_url() + "/send", .body = R"({"text":"drop-this"})"};
    req.at_most_once = c.at_most_once;
    auto sent = client.send(Context::background(), req);
    // Confirms that the POST went over the reused connection, as on a new one the resend under
    // test would not arise.
    EXPECT_EQ(proxy.dropped_on_reused(), 1);
    EXPECT_EQ(server.requests_to("/send").size(), c.copies);
    if (c.at_most_once) {
      ASSERT_FALSE(sent.has_value());
      // The server has the request although the client got no answer, so the error says "unknown"
      // and leaves a repeat to the caller.
      EXPECT_TRUE(sent.error().is(Errc::kOutcomeUnknown)) << sent.error().text();
      EXPECT_TRUE(sent.error().text().starts_with("POST " + proxy.base_url() + "/send: connection closed before any answer"))
          << sent.error().text();
      // The client goes on: the next request takes a new connection.
      auto next = client.send(Context::background(), req);
      ASSERT_TRUE(next.has_value()) << next.error().text();
      // The first copy plus this deliberate second send, so the failed one was not repeated behind
      // the caller's back.
      EXPECT_EQ(server.requests_to("/send").size(), 2u);
    } else {
      EXPECT_TRUE(sent.has_value()) << sent.error().text();
    }
  }
}

// The same paths against the project's own server, speaking the real wire format.
TEST(HttpClientTest, FakeServerJsonExchange) {
  testing::FakeServer server;
  server.on_json("POST", "/v1/chat/completions", R"({"id":"x","choices":[]})");
  server.on_status("GET", "/v1/models", 401, "bad key");
  HttpClient client;
  HttpRequest req{.method = "POST", .url = server.url("/v1/chat/completions"), .body = R"({"model":"m"})"};
  req.headers.set("Content-Type", "application/json");
  req.headers.set("Authorization", "Bearer sk-1");
  auto resp = client.send(Context::background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(resp->status, 200);
  // Compared as a prefix, because the server ends its JSON answers with a line break.
  EXPECT_TRUE(resp->body.starts_with(R"({"id":"x","choices":[]})")) << resp->body;
  auto seen = server.wait_for_request(1);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->body, R"({"model":"m"})");
  EXPECT_EQ(seen->header("content-type"), "application/json");
  EXPECT_EQ(seen->header("authorization"), "Bearer sk-1");

  auto denied = client.send(Context::background(), {.url = server.url("/v1/models")});
  ASSERT_TRUE(denied.has_value()) << denied.error().text();
  EXPECT_EQ(denied->status, 401);
  EXPECT_EQ(denied->body, "bad key");
}

TEST(HttpClientTest, FakeServerEventStream) {
  testing::FakeServer server;
  const std::vector<std::string> events = {testing::sse_event("message_start", "{}"),
                                           testing::sse_data("{\"n\":1}"), testing::sse_data("{\"n\":2}"),
                                           testing::sse_data("[DONE]")};
  server.on_sse("POST", "/whole", {.events = events, .delay = milliseconds(20), .cut_after = std::nullopt});
  // Ends the connection after the second event, without the end mark of the body, which the client
  // must report as an error.
  server.on_sse("POST", "/cut", {.events = events, .delay = milliseconds(20), .cut_after = 2});
  struct Case {
    const char* path;
    std::vector<std::string> want;
    const char* want_error;  // "" for success
  };
  const Case cases[] = {
      {"/whole", {"message_start {}", " {\"n\":1}", " {\"n\":2}", " [DONE]"}, ""},
      {"/cut", {"message_start {}", " {\"n\":1}"}, "unexpected EOF"},
  };
  HttpClient client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    SseReader sse;
    std::vector<std::string> got;
    HttpRequest req{.method = "POST", .url = server.url(c.path), .body = "{}"};
    // Gathers "event data" pairs. An event sent without a name leaves the first half empty, so its
    // entry starts with the blank: " [DONE]".
    req.on_body = [&](const HttpResponse&, std::string_view part) {
      EXPECT_TRUE(sse.feed(part).has_value());
      while (auto e = sse.next()) got.push_back(e->event + " " + e->data);
      return true;
    };
    auto resp = client.send(Context::background(), req, {.timeout = std::chrono::seconds(5)});
    // Checked before the outcome, because the events that came before the cut must have been
    // delivered even though the request fails.
    EXPECT_EQ(got, c.want);
    if (std::string_view(c.want_error).empty()) {
      ASSERT_TRUE(resp.has_value()) << resp.error().text();
      EXPECT_EQ(resp->status, 200);
    } else {
      ASSERT_FALSE(resp.has_value());
      // Searched for inside the text, since the method and URL come first.
      EXPECT_NE(resp.error().text().find(c.want_error), std::string::npos) << resp.error().text();
    }
  }
}

TEST(HttpClientTest, RedactUrlAndHost) {
  struct Case {
    const char* in;
    const char* redacted;
    const char* host;
  };
  // Redacting drops the user part, the query and the fragment but keeps the port. The host comes
  // without its port and, for IPv6, without brackets: "[::1]:11434" gives "::1". Text without a
  // scheme has no host, yet still loses its query.
  const Case cases[] = {
      {"https://user:pw@api.example.com:8443/v1/x?key=abc#frag", "https://api.example.com:8443/v1/x",
       "api.example.com"},
      {"http://h?x=1", "http://h", "h"},
      {"http://h/p", "http://h/p", "h"},
      {"http://[::1]:11434/v1", "http://[::1]:11434/v1", "::1"},
      {"no scheme?q", "no scheme", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redact_url(c.in), c.redacted) << c.in;
    EXPECT_EQ(url_host(c.in), c.host) << c.in;
  }
  // A password holding a "/", "?", "#", a blank or "@" goes whole, up to the last "@".
  const Case wide[] = {
      {"http://u:pa/ss@h:1/v1", "http://h:1/v1", ""},
      {"http://u:pa?ss@h/v1", "http://h/v1", ""},
      {"http://u:pa#ss@h/v1", "http://h/v1", ""},
      {"http://u:pa ss@h/v1", "http://h/v1", ""},
      {"http://u:pw@@tail@h/v1", "http://h/v1", ""},
  };
  // Just the redacted form is compared here, so the empty host fields above are no expectation
  // about url_host().
  for (const Case& c : wide) EXPECT_EQ(redact_url(c.in), c.redacted) << c.in;
}

}  // namespace
}  // namespace zuvo::net
