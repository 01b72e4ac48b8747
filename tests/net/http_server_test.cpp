/*
 * Runs real HttpServer instances on loopback ports and talks to them with small test clients,
 * checking what reaches the wire as well as what handlers see. The first half covers routing, body
 * limits, static files, uploads, streaming and stopping; the second covers WebSocket connections,
 * from the upgrade to the closing handshake. Handlers run on server threads, so tests pass results
 * back through promises, atomics or vectors under a mutex. Waits on them mostly carry a time
 * limit, so that a broken server tends to fail a test instead of hanging it. Handler captures must
 * outlive the handler, which is why several tests stop the server or share ownership before their
 * locals go away.
 */
#include "net/http_server.h"

#include <atomic>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "net/multipart.h"
#include "net/static_files.h"
#include "support/loopback_client.h"
#include "support/temp_dir.h"

namespace zuvo::net {
namespace {

namespace fs = std::filesystem;
using zuvo::testing::http_request;
using zuvo::testing::LoopbackHttp;
using zuvo::testing::LoopbackWebSocket;
using namespace std::chrono_literals;

// A started server; tests add routes before start().
class HttpServerTest : public ::testing::Test {
 protected:
  void start() { ASSERT_TRUE(server_.start()) << "start failed"; }
  int port() const { return server_.port(); }

  HttpServer server_{HttpServerOptions{}, zuvo::discard_logger()};
};

// Puts everything the router derived from the request into one line, so a single string comparison
// checks the method, decoded path, route remainder, query, header and body together.
Response echo_handler(Request& req) {
  return Response::text(200, fmt::format("{} {} rest={} q={} h={} body={}", req.method, req.path, req.route_rest,
                                         req.query_value("q"), req.header("x-test"), req.body));
}

TEST_F(HttpServerTest, RoutesMethodsAndNotFound) {
  server_.route("/api/status", echo_handler);
  // The method list belongs to the exact path only. The route ending in a slash matches everything
  // below it and takes any method, so DELETE is refused on /api/tasks but accepted on
  // /api/tasks/12%203.
  server_.route("/api/tasks", {"GET", "PATCH"}, echo_handler);
  server_.route("/api/tasks/", echo_handler);
  server_.route("/api/throws", [](Request&) -> Response { throw std::runtime_error("boom"); });
  start();

  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
    const char* allow;
  };
  // For an exact route, rest is the whole path; for a route ending in a slash, it is what follows,
  // here "12 3" after decoding. An exact route does not cover its own name plus a slash, hence the
  // 404 for /api/status/. A handler that throws gives a 500 whose body does not reveal the
  // exception's "boom".
  const Case cases[] = {
      {"GET", "/api/status?q=a+b", 200, "GET /api/status rest=/api/status q=a b h=hdr body=", ""},
      {"POST", "/api/status", 200, "POST /api/status rest=/api/status q= h=hdr body=payload", ""},
      {"PATCH", "/api/tasks", 200, "PATCH /api/tasks rest=/api/tasks q= h=hdr body=payload", ""},
      {"DELETE", "/api/tasks", 405, "Method Not Allowed\n", "GET, PATCH"},
      {"DELETE", "/api/tasks/12%203", 200, "DELETE /api/tasks/12 3 rest=12 3 q= h=hdr body=payload", ""},
      {"GET", "/api/unknown", 404, "404 page not found\n", ""},
      {"GET", "/api/status/", 404, "404 page not found\n", ""},
      {"GET", "/api/throws", 500, "Internal Server Error\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    std::string body = std::string_view(c.method) == "GET" ? "" : "payload";
    auto r = http_request(port(), c.method, c.target, body, {{"X-Test", "hdr"}});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    // value() gives an empty string for a missing header, so the empty entries in the table also
    // check that Allow is sent with the 405 alone.
    EXPECT_EQ(r->headers.value("Allow"), c.allow);
  }
}

TEST_F(HttpServerTest, KeepAliveHeadAndCleanPathRedirect) {
  std::atomic<int> calls{0};
  server_.route("/x", [&](Request& req) {
    ++calls;
    // The remote address carries a port after the colon; the port varies from run to run, so only
    // the prefix is compared.
    return Response::text(200, "remote=" + std::string(req.remote_address.starts_with("127.0.0.1:") ? "ok" : "bad"));
  });
  start();
  auto conn = LoopbackHttp::connect(port());
  ASSERT_TRUE(conn);
  for (int i = 0; i < 3; ++i) {
    auto r = conn->request("GET", "/x");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->body, "remote=ok");
  }
  auto head = conn->request("HEAD", "/x");
  ASSERT_TRUE(head) << head.error().text();
  EXPECT_EQ(head->status, 200);
  // The length describes the body a GET would have had: "remote=ok" is 9 bytes.
  EXPECT_EQ(head->headers.value("Content-Length"), "9");
  auto again = conn->request("GET", "/x");  // nothing of a HEAD body was left on the wire
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "remote=ok");
  // Three GETs, the HEAD and the last GET: a HEAD runs the handler too, and only its body is held
  // back.
  EXPECT_EQ(calls.load(), 5);

  // The path is cleaned before routing: "/a/../x" becomes "/x", and the query string is carried
  // over to the new location.
  auto redirect = http_request(port(), "GET", "/a/../x?k=v");
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 301);
  EXPECT_EQ(redirect->headers.value("Location"), "/x?k=v");
  // Encoded dots cannot be redirected to a clean form: refused.
  auto encoded = http_request(port(), "GET", "/a/%2e%2e/x");
  ASSERT_TRUE(encoded);
  EXPECT_EQ(encoded->status, 400);
}

TEST_F(HttpServerTest, BodyLimits) {
  server_.route("/small", [](Request& req) { return Response::text(200, std::to_string(req.body.size())); },
                RouteOptions{{"POST"}, 16});
  server_.route("/default", [](Request& req) { return Response::text(200, std::to_string(req.body.size())); });
  start();
  struct Case {
    const char* target;
    std::size_t size;
    bool expect_continue;
    int status;
  };
  // The limit is inclusive: 16 bytes pass on /small and 17 do not. On /default, 1 MiB passes and
  // one byte more than 8 MiB is refused.
  const Case cases[] = {
      {"/small", 16, false, 200},
      {"/small", 17, false, 413},
      {"/small", 17, true, 413},
      {"/small", 10, true, 200},
      {"/default", 1u << 20, false, 200},
      {"/default", (8u << 20) + 1, false, 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} continue={}", c.target, c.size, c.expect_continue));
    auto conn = LoopbackHttp::connect(port());
    ASSERT_TRUE(conn);
    std::string body(c.size, 'x');
    // Only the head is sent at first, so the server must decide from Content-Length alone. It
    // answers either 413, and the body is never sent, or 100, and the body follows on the same
    // connection.
    if (c.expect_continue) {
      ASSERT_TRUE(conn->send("POST", c.target, {}, {{"Content-Length", std::to_string(c.size)}, {"Expect", "100-continue"}}));
      auto first = conn->read_head();
      ASSERT_TRUE(first) << first.error().text();
      if (c.status == 413) {
        EXPECT_EQ(first->status, 413);
        continue;
      }
      EXPECT_EQ(first->status, 100);
      ASSERT_TRUE(conn->conn().write_all(body));
      auto r = conn->read_response();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
      // The handler echoes the size it saw, which shows that the body sent after the 100 arrived
      // whole.
      EXPECT_EQ(r->body, std::to_string(c.size));
      continue;
    }
    auto r = conn->request("POST", c.target, body);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r->body, std::to_string(c.size));
    }
  }
  // A chunked body over the limit is cut off while it is read.
  auto conn = LoopbackHttp::connect(port());
  ASSERT_TRUE(conn);
  // Chunk sizes are hexadecimal, so "10" announces 16 bytes. The first chunk just fills the
  // 16-byte limit and the second takes the total to 32, so the refusal has to come from counting
  // while reading.
  std::string chunked = "10\r\n0123456789abcdef\r\n10\r\n0123456789abcdef\r\n0\r\n\r\n";
  auto r = conn->request("POST", "/small", chunked, {{"Transfer-Encoding", "chunked"}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 413);
}

TEST(HttpServerStartTest, TakenPortFailsAndEphemeralPortIsReported) {
  HttpServer first(zuvo::net::HttpServerOptions{}, zuvo::discard_logger());
  ASSERT_TRUE(first.start());
  ASSERT_GT(first.port(), 0);
  HttpServerOptions o;
  // The first server is still listening, so this port is certain to be taken when the second one
  // starts.
  o.port = first.port();
  HttpServer second(o, zuvo::discard_logger());
  auto st = second.start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), fmt::format("listen 127.0.0.1:{}: address already in use", first.port()));
  EXPECT_TRUE(second.stop());  // stopping a server that never ran is fine

  HttpServerOptions bad;
  bad.host = "not an address";
  HttpServer third(bad, zuvo::discard_logger());
  EXPECT_FALSE(third.start());

  EXPECT_FALSE(first.start());  // twice
  EXPECT_TRUE(first.stop());
  EXPECT_TRUE(first.stop());  // idempotent
  // Nothing may answer on the old port once stop() has returned.
  EXPECT_FALSE(http_request(first.port(), "GET", "/"));
}

TEST(HttpServerStartTest, StartAfterStopIsRefused) {
  // A stopped server stays stopped: starting it again would leave I/O threads that nothing joins.
  HttpServer never_started(zuvo::net::HttpServerOptions{}, zuvo::discard_logger());
  EXPECT_TRUE(never_started.stop());
  EXPECT_FALSE(never_started.start());

  HttpServer ran(zuvo::net::HttpServerOptions{}, zuvo::discard_logger());
  ASSERT_TRUE(ran.start());
  EXPECT_TRUE(ran.stop());
  EXPECT_FALSE(ran.start());
}

// Serves a temporary folder through StaticFiles. A file named secret.txt lies beside the served
// root, and a symlink inside the root points at it, so the escape tests have something real to
// reach for.
class HttpServerFilesTest : public zuvo::testing::TempDirTest {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "files";
    fs::create_directories(root_);
    std::ofstream(root_ / "a.txt") << "0123456789";
    std::ofstream(dir_.path() / "secret.txt") << "secret";
    fs::create_symlink(dir_.path() / "secret.txt", root_ / "out.txt");
    big_.resize(5u << 20);
    // The pattern repeats every 26 bytes, which does not line up with power-of-two blocks (65536 %
    // 26 is 16). A block that is lost, repeated or swapped while streaming therefore changes the
    // body.
    for (std::size_t i = 0; i < big_.size(); ++i) big_[i] = static_cast<char>('a' + i % 26);
    std::ofstream(root_ / "big.bin", std::ios::binary) << big_;
    files_ = std::make_shared<StaticFiles>(StaticFiles::from_folder(root_));
    // The handler holds its own shared_ptr, so the file server lives at least as long as the route
    // that uses it.
    server_.route("/files/", [files = files_](Request& req) { return files->serve(req, req.route_rest); });
    ASSERT_TRUE(server_.start());
  }
  fs::path root_;
  std::string big_;
  std::shared_ptr<StaticFiles> files_;
  // Declared last and so destroyed first: the server goes before the other members, and before the
  // temporary folder held by the base class.
  HttpServer server_{HttpServerOptions{}, discard_logger()};
};

TEST_F(HttpServerFilesTest, RangesConditionalAndEscapes) {
  const int port = server_.port();
  auto full = http_request(port, "GET", "/files/a.txt");
  ASSERT_TRUE(full);
  ASSERT_EQ(full->status, 200);
  // The server's own date is sent back later as If-Modified-Since. Taking it from an answer avoids
  // guessing the file's timestamp and checks that the server reads the format it writes.
  const std::string last_modified = full->headers.value("Last-Modified");
  ASSERT_FALSE(last_modified.empty());

  struct Case {
    const char* label;
    const char* target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    const char* body;
    const char* content_range;
  };
  // A null body means that the text is not compared. Byte ranges include both ends, so 2-4 of
  // "0123456789" is "234"; a range starting at 50 lies past the 10 bytes and gets 416 with the
  // real size. Plain dots are redirected by the path cleaning, encoded dots are refused, and a
  // symlink leaving the root looks just like a missing file.
  const Case cases[] = {
      {"range", "/files/a.txt", {{"Range", "bytes=2-4"}}, 206, "234", "bytes 2-4/10"},
      {"unsatisfiable", "/files/a.txt", {{"Range", "bytes=50-"}}, 416, nullptr, "bytes */10"},
      {"not modified", "/files/a.txt", {{"If-Modified-Since", last_modified}}, 304, "", ""},
      {"symlink out", "/files/out.txt", {}, 404, "404 page not found\n", ""},
      {"dot-dot", "/files/../secret.txt", {}, 301, nullptr, ""},
      {"encoded dot-dot", "/files/%2e%2e/secret.txt", {}, 400, nullptr, ""},
      {"missing", "/files/none.txt", {}, 404, "404 page not found\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = http_request(port, "GET", c.target, {}, c.headers);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, c.status);
    if (c.body) {
      EXPECT_EQ(r->body, c.body);
    }
    EXPECT_EQ(r->headers.value("Content-Range"), c.content_range);
    // Runs for each case, including those whose body is not compared above, so the outside file's
    // content cannot slip out in a redirect or an error text.
    EXPECT_EQ(r->body.find("secret"), std::string::npos);
  }
}

TEST_F(HttpServerFilesTest, LargeFilesAreStreamedWithTheirLength) {
  auto r = http_request(server_.port(), "GET", "/files/big.bin");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers.value("Content-Length"), std::to_string(big_.size()));
  // Compared with == inside EXPECT_TRUE, because EXPECT_EQ would print both 5 MiB strings on a
  // failure.
  EXPECT_TRUE(r->body == big_);

  auto part = http_request(server_.port(), "GET", "/files/big.bin", {}, {{"Range", "bytes=5000000-"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  // An open-ended range runs to the last byte: 5242880 - 5000000 leaves 242880 bytes.
  EXPECT_TRUE(part->body == big_.substr(5000000));

  auto head = http_request(server_.port(), "HEAD", "/files/big.bin");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->headers.value("Content-Length"), std::to_string(big_.size()));
}

TEST_F(HttpServerTest, MultipartUpload) {
  server_.route("/api/upload", [](Request& req) {
    auto parts = parse_multipart(req.header("Content-Type"), req.body);
    if (!parts) return Response::error(400, parts.error().text());
    std::string out;
    // One record per part, giving the data's size instead of its bytes, so binary content can be
    // checked in a text answer.
    for (const auto& p : *parts) out += fmt::format("{}|{}|{}|{};", p.name, p.filename, p.content_type, p.data.size());
    return Response::text(200, out);
  }, RouteOptions{{"POST"}, 1u << 20});
  start();
  // The first part holds 3000 zero bytes, which would be cut short if the data were ever treated
  // as a C string. The second has neither file name nor content type, so both fields come out
  // empty: "note|||2;".
  std::string body =
      "--zz\r\nContent-Disposition: form-data; name=\"file\"; filename=\"shot.png\"\r\nContent-Type: image/png\r\n\r\n" +
      std::string(3000, '\0') + "\r\n--zz\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhi\r\n--zz--\r\n";
  auto r = http_request(port(), "POST", "/api/upload", body, {{"Content-Type", "multipart/form-data; boundary=zz"}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "file|shot.png|image/png|3000;note|||2;");
  auto bad = http_request(port(), "POST", "/api/upload", "x", {{"Content-Type", "text/plain"}});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
}

TEST_F(HttpServerTest, StreamedResponseArrivesPieceByPiece) {
  std::promise<void> first_seen;
  // A shared future can be copied into the route handler and again into the producer, which runs
  // after the handler has returned.
  auto first_seen_future = first_seen.get_future().share();
  server_.route("/stream", [first_seen_future](Request&) {
    return Response::event_stream([first_seen_future](ResponseWriter& w) {
      if (!w.write("data: one\n\n")) return;
      // The second piece is written only after the client has read the first: each write flushed.
      if (first_seen_future.wait_for(10s) != std::future_status::ready) return;
      (void)w.write("data: two\n\n");
    });
  });
  start();
  auto conn = LoopbackHttp::connect(port());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->send("GET", "/stream"));
  auto head = conn->read_head();
  ASSERT_TRUE(head) << head.error().text();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers.value("Content-Type"), "text/event-stream");
  // The total length of an open stream is unknown when the head goes out, so the body is framed in
  // chunks.
  EXPECT_EQ(head->headers.value("Transfer-Encoding"), "chunked");
  auto one = conn->read_chunk();
  ASSERT_TRUE(one && one->has_value());
  EXPECT_EQ(**one, "data: one\n\n");
  // Releases the producer. If the first piece had stayed in a buffer, the client would still be
  // waiting for it, and the producer would give up after 10 s without writing the second.
  first_seen.set_value();
  auto two = conn->read_chunk();
  ASSERT_TRUE(two && two->has_value());
  EXPECT_EQ(**two, "data: two\n\n");
  auto end = conn->read_chunk();
  ASSERT_TRUE(end);
  // A successful read without a chunk marks the end of the stream; a failed result would mean a
  // broken connection.
  EXPECT_FALSE(end->has_value());
  // The connection stays usable after a finished stream.
  auto again = conn->request("GET", "/nothing");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 404);
}

TEST_F(HttpServerTest, HeaderValuesCannotSplitTheAnswer) {
  // Values that reach a header from outside (a redirect target, a file name) must not start a new
  // header line.
  server_.route("/inject", [](Request&) {
    Response r = Response::redirect(302, "/next\r\nSet-Cookie: stolen=1");
    r.headers.set("X-Note", "a\nX-Injected: 1\rb");
    return r;
  });
  start();
  auto conn = LoopbackHttp::connect(port());
  ASSERT_TRUE(conn);
  auto r = conn->request("GET", "/inject");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 302);
  EXPECT_FALSE(r->headers.has("Set-Cookie"));
  EXPECT_FALSE(r->headers.has("X-Injected"));
  // CR and LF are each replaced by one space, so the pair leaves two. The text survives as part of
  // the value instead of becoming a header.
  EXPECT_EQ(r->headers.value("Location"), "/next  Set-Cookie: stolen=1");
  EXPECT_EQ(r->headers.value("X-Note"), "a X-Injected: 1 b");
  // The connection still reads as HTTP afterwards.
  auto again = conn->request("GET", "/nothing");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->status, 404);
}

TEST_F(HttpServerTest, StreamedBodyNeverExceedsItsAnnouncedLength) {
  // Carries the status of the second write from the server's thread to the test, where it can be
  // checked.
  std::promise<Status> second_write;
  server_.route("/fixed", [&second_write](Request&) {
    Response r = Response::stream("text/plain", [&second_write](ResponseWriter& w) {
      if (!w.write("hello")) return;
      second_write.set_value(w.write("EXTRA"));
    });
    // With a length set, the client takes exactly these 5 bytes as the body: "hello" fills it, and
    // "EXTRA" has no room left.
    r.content_length = 5;
    return r;
  });
  start();
  auto conn = LoopbackHttp::connect(port());
  ASSERT_TRUE(conn);
  auto r = conn->request("GET", "/fixed");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "hello");
  // Blocks until the producer has tried its second write, so the connection checks below come
  // after the overrun.
  auto st = second_write.get_future().get();
  EXPECT_FALSE(st);
  // Bytes past the announced length would read as the start of the next answer; the server ends
  // the connection instead, and no further answer comes on it.
  auto next = conn->request("GET", "/nothing");
  EXPECT_FALSE(next) << "answered " << next->status;
  EXPECT_TRUE(conn->conn().wait_closed(10s));
}

TEST_F(HttpServerTest, ClientGoingAwayCancelsTheRequestContext) {
  std::promise<bool> cancelled;
  server_.route("/wait", [&cancelled](Request& req) {
    // sleep_for() gives false when the context is cancelled before the time is up, so the promise
    // receives true for a cancelled request.
    cancelled.set_value(!req.ctx.sleep_for(20s));
    return Response::text(200, "late");
  });
  start();
  auto conn = LoopbackHttp::connect(port());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->send("GET", "/wait"));
  std::this_thread::sleep_for(50ms);  // let the handler start (either order passes)
  conn->conn().close();
  auto f = cancelled.get_future();
  // The 10 s limit is shorter than the handler's 20 s sleep, so a result that arrives in time
  // cannot come from a sleep that ran its full length.
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

TEST(HttpServerStopTest, StopCancelsContextsAndBoundsStuckHandlers) {
  // A handler that honours its context ends at stop; stop succeeds.
  {
    HttpServer server(zuvo::net::HttpServerOptions{}, zuvo::discard_logger());
    std::promise<void> entered;
    std::atomic<bool> saw_cancel{false};
    server.route("/wait", [&](Request& req) {
      entered.set_value();
      saw_cancel = !req.ctx.sleep_for(30s);
      return Response::text(200, "bye");
    });
    ASSERT_TRUE(server.start());
    // The request blocks until it is answered, so it needs its own thread while this one calls
    // stop(). The port is copied into the lambda.
    std::thread client([port = server.port()] { (void)http_request(port, "GET", "/wait"); });
    // Without this wait, stop() could run before the handler is entered and the test would prove
    // nothing about running handlers.
    ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(server.stop(10s));
    // A successful stop means that the handler has ended, so the flag has its final value here.
    EXPECT_TRUE(saw_cancel.load());
    client.join();
  }
  // A handler that ignores its context: stop gives up after its bound and says so.
  {
    auto server = std::make_unique<HttpServer>(zuvo::net::HttpServerOptions{}, zuvo::discard_logger());
    std::promise<void> entered;
    // The promise's future and the finished flag are captured by value, because this handler goes
    // on running after the server object is destroyed. Only entered is taken by reference, and the
    // handler uses it just once, at the start.
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    server->route("/stuck", [&entered, released, finished](Request&) {
      entered.set_value();
      released.wait_for(20s);
      *finished = true;
      return Response::text(200, "done");
    });
    ASSERT_TRUE(server->start());
    std::thread client([port = server->port()] { (void)http_request(port, "GET", "/stuck"); });
    ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
    // 200 ms against a handler that may wait 20 s: stop() has to report the time-out instead of
    // waiting for it.
    auto st = server->stop(200ms);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(Errc::kTimeout));
    EXPECT_FALSE(finished->load());  // stop did not wait for it
    server.reset();                  // destroying the server with a handler still running is safe
    // Released only after the server is gone, so the destruction above really does meet a handler
    // that is still blocked.
    release->set_value();
    client.join();
  }
}

TEST(HttpServerStopTest, StopWhileConnectionsArriveOnSeveralIoThreads) {
  HttpServerOptions o;
  o.io_threads = 4;
  HttpServer server(o, zuvo::discard_logger());
  std::atomic<int> served{0};
  server.route("/", [&served](Request&) {
    ++served;
    return Response::text(200, "ok");
  });
  ASSERT_TRUE(server.start());
  std::atomic<bool> done{false};
  std::vector<std::thread> clients;
  // Each client sends one request after another until told to end, so that stop() meets
  // connections at every stage, spread over four I/O threads.
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&done, port = server.port()] {
      while (!done) (void)http_request(port, "GET", "/");
    });
  }
  // Waits for 200 answers to be sure that traffic is flowing, but for no more than 10000 sleeps of
  // 1 ms, so a stalled server cannot hang the loop.
  for (int i = 0; served < 200 && i < 10000; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(server.stop(5s));
  // Set only after stop() has returned. Ending the clients earlier would leave stop() with a quiet
  // server.
  done = true;
  for (auto& t : clients) t.join();
}

// ---- WebSocket ----------------------------------------------------------------------------------

class WebSocketTest : public HttpServerTest {
 protected:
  void SetUp() override {
    // The handler decides on the upgrade: returning callbacks accepts it, returning a Response
    // refuses it with that status.
    server_.websocket("/ws", [this](Request& req) -> std::variant<WebSocketCallbacks, Response> {
      if (req.query_value("token") != "good") return Response::error(403, "forbidden");
      WebSocketCallbacks cb;
      cb.on_open = [this](const WebSocketPtr& ws) {
        (void)ws->send("hello " + ws->request().query_value("chat_id"));
        // The greeting is sent before the handle is published, so a test that sends through
        // wait_open()'s handle comes after "hello" and can rely on reading that first.
        std::lock_guard lock(mu_);
        open_.push_back(ws);
        cv_.notify_all();
      };
      cb.on_message = [](const WebSocketPtr& ws, std::string msg) {
        if (msg == "close-me") {
          ws->close(4000, "asked");
          return;
        }
        (void)ws->send("echo:" + msg);
      };
      cb.on_close = [this](const WebSocketPtr&, const WebSocketClose& why) {
        std::lock_guard lock(mu_);
        closes_.push_back(why);
        cv_.notify_all();
      };
      return cb;
    }, WebSocketOptions{1024, std::chrono::seconds(60), 64u << 20});
    start();
  }
  // The callbacks above use this fixture's members, which die before the base's server: stop it
  // first so no late on_close writes into a destroyed vector.
  void TearDown() override { (void)server_.stop(); }

  // Waits up to 10 s for the nth connection opened, counted from 1, and gives null if it does not
  // come. The size is read again under the same lock, which tells a time-out from success.
  WebSocketPtr wait_open(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return open_.size() >= n; });
    return open_.size() >= n ? open_[n - 1] : nullptr;
  }
  std::optional<WebSocketClose> wait_close(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return closes_.size() >= n; });
    if (closes_.size() < n) return std::nullopt;
    return closes_[n - 1];
  }

  // Guards both vectors below: the callbacks fill them on server threads while the test reads
  // them.
  std::mutex mu_;
  std::condition_variable cv_;
  // Entries are never removed, so n counts all connections opened in the test, and a handle stays
  // usable for checks after its connection has closed.
  std::vector<WebSocketPtr> open_;
  std::vector<WebSocketClose> closes_;
};

TEST_F(WebSocketTest, RefusedUpgradeGetsTheHandlersStatus) {
  int status = 0;
  auto ws = LoopbackWebSocket::connect(port(), "/ws?token=bad", {}, &status);
  EXPECT_FALSE(ws);
  EXPECT_EQ(status, 403);
  // A plain GET to a WebSocket path is a bad request, not an upgrade.
  auto plain = http_request(port(), "GET", "/ws?token=good");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 400);
}

TEST_F(WebSocketTest, EchoInOrderAndCloseFromClient) {
  auto ws = LoopbackWebSocket::connect(port(), "/ws?token=good&chat_id=c-1");
  ASSERT_TRUE(ws) << ws.error().text();
  auto hello = ws->read_text();
  ASSERT_TRUE(hello) << hello.error().text();
  EXPECT_EQ(*hello, "hello c-1");
  // All 50 messages go out before any echo is read, so the loop below checks the order of a
  // backlog, not of single exchanges.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(ws->send_text(fmt::format("m{}", i)));
  for (int i = 0; i < 50; ++i) {
    auto m = ws->read_text();
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(*m, fmt::format("echo:m{}", i));
  }
  ASSERT_TRUE(ws->send_close(1000));
  auto reply = ws->read_frame();
  ASSERT_TRUE(reply);
  // Opcode 8 is the WebSocket close frame: the server answers the client's close before the
  // connection ends.
  EXPECT_EQ(reply->opcode, 8);
  ws->conn().close();  // as browsers do after the closing handshake
  auto why = wait_close(1);
  ASSERT_TRUE(why);
  EXPECT_EQ(why->code, 1000);
  // An orderly close reports the peer's code and no error text; compare the oversized message
  // below, which does leave an error.
  EXPECT_EQ(why->error, "");
  auto conn = wait_open(1);
  ASSERT_TRUE(conn);
  EXPECT_FALSE(conn->is_open());
  auto st = conn->send("late");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(Errc::kClosed));
}

TEST_F(WebSocketTest, ConcurrentSendersKeepFramesWholeAndOrdered) {
  auto ws = LoopbackWebSocket::connect(port(), "/ws?token=good");
  ASSERT_TRUE(ws) << ws.error().text();
  ASSERT_TRUE(ws->read_text());  // hello
  WebSocketPtr conn = wait_open(1);
  ASSERT_TRUE(conn);

  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  // Holds the threads back until all eight are ready, so that their sends really overlap.
  std::latch go(kThreads);
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, since the loop changes t while earlier threads are
    // running.
    senders.emplace_back([&, t] {
      go.arrive_and_wait();
      for (int i = 0; i < kPerThread; ++i) {
        // Varied sizes, some above 125 and 65535 bytes, so frames use every length form.
        std::size_t pad = (i % 50 == 0) ? 70000 : static_cast<std::size_t>(i * 3);
        EXPECT_TRUE(conn->send(fmt::format("{}:{}:{}", t, i, std::string(pad, 'p'))));
      }
    });
  }
  // Holds the index expected next from each thread. Messages of different threads may mix freely,
  // but within one thread they must arrive in the order sent.
  std::map<int, int> next;
  for (int n = 0; n < kThreads * kPerThread; ++n) {
    auto m = ws->read_text();
    ASSERT_TRUE(m) << m.error().text() << " after " << n;
    int t = 0, i = 0;
    // Reads the prefix back: "3:7:ppp..." gives thread 3, message 7. A frame damaged by another
    // sender would break this pattern or the size check below.
    ASSERT_EQ(std::sscanf(m->c_str(), "%d:%d:", &t, &i), 2) << m->substr(0, 40);
    EXPECT_EQ(i, next[t]) << "thread " << t;
    next[t] = i + 1;
    // Must stay the same formula as in the senders. For thread 3, message 7 the padding is 21, so
    // the message is 4 + 21 = 25 bytes; every 50th message is padded with 70000.
    std::size_t pad = (i % 50 == 0) ? 70000 : static_cast<std::size_t>(i * 3);
    EXPECT_EQ(m->size(), fmt::format("{}:{}:", t, i).size() + pad);
  }
  for (auto& s : senders) s.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kPerThread);
}

TEST_F(WebSocketTest, ServerCloseAndOversizedMessages) {
  auto ws = LoopbackWebSocket::connect(port(), "/ws?token=good");
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->read_text());
  ASSERT_TRUE(ws->send_text("close-me"));
  auto f = ws->read_frame();
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->opcode, 8);
  EXPECT_EQ(f->close_code(), 4000);
  // The client completes the handshake by returning the code, after which the server is expected
  // to close the TCP connection itself.
  ASSERT_TRUE(ws->send_close(4000));
  EXPECT_TRUE(ws->conn().wait_closed(10s));  // the server ends the TCP connection
  ASSERT_TRUE(wait_close(1));

  auto big = LoopbackWebSocket::connect(port(), "/ws?token=good");
  ASSERT_TRUE(big);
  ASSERT_TRUE(big->read_text());
  ASSERT_TRUE(big->send_text(std::string(2000, 'x')));  // over the 1024-byte limit
  auto g = big->read_frame();
  ASSERT_TRUE(g) << g.error().text();
  EXPECT_EQ(g->opcode, 8);
  // 1009 is the standard close code for a message that is too big.
  EXPECT_EQ(g->close_code(), 1009);
  ASSERT_TRUE(big->send_close(1009));
  EXPECT_TRUE(big->conn().wait_closed(10s));
  // The second close of this test: the vector still holds the one from the first connection.
  auto why = wait_close(2);
  ASSERT_TRUE(why);
  EXPECT_NE(why->error, "");
}

// A handler that hears of oversized messages keeps the connection: each one is read through
// without being kept and reported with its size, between the messages around it; only one over
// the skip limit still ends the connection.
TEST_F(WebSocketTest, OversizedMessagesAreReportedInTheirPlaceWhenTheHandlerAsks) {
  WebSocketCallbacks cb;
  cb.on_message = [](const WebSocketPtr& ws, std::string msg) { (void)ws->send("echo:" + msg); };
  cb.on_too_big = [](const WebSocketPtr& ws, std::size_t size) { (void)ws->send(fmt::format("too big:{}", size)); };
  WebSocketOptions options;
  options.max_message_size = 1024;
  options.max_skipped_size = 100000;
  // SetUp has already started the server, so this path is added while it runs, before the client
  // connects to it. The handler keeps its own copy of the callbacks and hands them to each
  // connection.
  server_.websocket("/skip", [cb](Request&) -> std::variant<WebSocketCallbacks, Response> { return cb; }, options);

  auto ws = LoopbackWebSocket::connect(port(), "/skip");
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->send_text("before"));
  // One byte over the limit of 1024: not delivered as a message, but reported as "too big:1025"
  // between its neighbours.
  ASSERT_TRUE(ws->send_text(std::string(1025, 'x')));
  ASSERT_TRUE(ws->send_text(std::string(1024, 'y')));  // at the limit: a message like any other
  ASSERT_TRUE(ws->send_text(std::string(90000, 'z')));
  ASSERT_TRUE(ws->send_text("after"));
  for (const std::string& expected : std::vector<std::string>{"echo:before", "too big:1025",
                                                              "echo:" + std::string(1024, 'y'), "too big:90000",
                                                              "echo:after"}) {
    auto got = ws->read_text();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, expected);
  }
  // One byte over the skip limit of 100000, where reading on ends and the connection is closed
  // with 1009.
  ASSERT_TRUE(ws->send_text(std::string(100001, 'w')));
  auto f = ws->read_frame();
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->opcode, 8);
  EXPECT_EQ(f->close_code(), 1009);
}

TEST_F(WebSocketTest, StopSendsGoingAway) {
  auto ws = LoopbackWebSocket::connect(port(), "/ws?token=good");
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->read_text());
  ASSERT_TRUE(wait_open(1));
  // Runs stop() on its own thread, so that this one is free to read the close frame and answer it
  // in the meantime.
  std::thread stopper([this] { EXPECT_TRUE(server_.stop(5s)); });
  auto f = ws->read_frame();
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->opcode, 8);
  // 1001 is the standard code for an endpoint that is going away.
  EXPECT_EQ(f->close_code(), 1001);
  (void)ws->send_close(1001);
  EXPECT_TRUE(ws->conn().wait_closed(10s));
  // Joined before the test ends, so TearDown's own stop() comes second; a repeated stop succeeds.
  stopper.join();
  EXPECT_TRUE(wait_close(1));
}

TEST(WebSocketLifetimeTest, HandleOutlivesTheServer) {
  // Hubs keep connection handles in their own lists; one may be released after the server is gone.
  auto server = std::make_unique<HttpServer>(zuvo::net::HttpServerOptions{}, zuvo::discard_logger());
  std::promise<WebSocketPtr> opened;
  server->websocket("/ws", [&opened](Request&) -> std::variant<WebSocketCallbacks, Response> {
    WebSocketCallbacks cb;
    cb.on_open = [&opened](const WebSocketPtr& ws) { opened.set_value(ws); };
    return cb;
  });
  ASSERT_TRUE(server->start());
  auto client = LoopbackWebSocket::connect(server->port(), "/ws");
  ASSERT_TRUE(client) << client.error().text();
  auto fut = opened.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  WebSocketPtr kept = fut.get();
  // Plays the client while the server is being destroyed below: it reads the close frame, answers
  // it and waits for the connection to end.
  std::thread answer([&client] {
    auto f = client->read_frame();  // 1001 from stop
    if (f && f->opcode == 8) (void)client->send_close(1001);
    (void)client->conn().wait_closed(10s);
  });
  // No stop() is called first, so the destructor alone has to close the open connection.
  server.reset();
  answer.join();
  EXPECT_FALSE(kept->is_open());
  auto st = kept->send("after the server");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(Errc::kClosed));
  // Has no check of its own: it only has to return without reaching for the destroyed server.
  kept->close(1000, "late");
  kept.reset();  // the last reference goes after the server's I/O context
}

}  // namespace
}  // namespace zuvo::net
