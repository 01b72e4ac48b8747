/*
 * Exercises FakeServer over real loopback connections, checking both what a client gets back and
 * what the server recorded. A test registers handlers by method and path, sends with
 * http_request() to the server's port and compares status, body or chunks. The recorded requests
 * are shared between the serving side and the test, which reads them through wait_for_request(n),
 * counted from one in arrival order, and request_count(). Streams and slow answers also cover how
 * a connection ends: whole, cut short or stopped by destroying the server.
 */
#include "support/fake_server.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/loopback_client.h"

namespace zuvo::testing {
namespace {

using namespace std::chrono_literals;

TEST(FakeServerTest, AnswersAndRecordsRequests) {
  FakeServer fake;
  EXPECT_EQ(fake.base_url(), "http://127.0.0.1:" + std::to_string(fake.port()));
  fake.on_json("POST", "/v1/chat/completions", R"({"id":"x"})");
  // An empty method matches whatever method comes: the table sends DELETE and gets this 503.
  fake.on_status("", "/v1/models", 503, "overloaded");
  fake.on("GET", "/repos/", [](net::Request& req) { return net::Response::text(200, "repo " + req.path); });
  // Both this path and "/repos/" fit "/repos/special"; the table expects 204 from here, while
  // "/repos/a/b" still reaches the prefix handler.
  fake.on("GET", "/repos/special", reply_status(204));

  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"POST", "/v1/chat/completions", 200, "{\"id\":\"x\"}\n"},
      {"GET", "/v1/chat/completions", 404, nullptr},
      {"DELETE", "/v1/models", 503, "overloaded"},
      {"GET", "/repos/a/b", 200, "repo /repos/a/b"},
      {"GET", "/repos/special", 204, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = http_request(fake.port(), c.method, c.target, "{\"q\":1}", {{"Authorization", "Bearer k"}});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, c.status);
    // A null body means that just the status counts, as for the 404.
    if (c.body) {
      EXPECT_EQ(r->body, c.body);
    }
  }
  auto first = fake.wait_for_request(1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->method, "POST");
  EXPECT_EQ(first->body, "{\"q\":1}");
  EXPECT_EQ(first->header("authorization"), "Bearer k");
  // The unmatched request is recorded too, so five cases give five records.
  EXPECT_EQ(fake.request_count(), 5u);
  EXPECT_FALSE(fake.wait_for_request(6, 50ms));

  // Handlers can be replaced while the server runs.
  fake.on_json("POST", "/v1/chat/completions", R"({"id":"y"})");
  // The query takes no part in choosing the handler, yet stays readable through query_value().
  auto r = http_request(fake.port(), "POST", "/v1/chat/completions?stream=1", "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"id\":\"y\"}\n");
  auto last = fake.wait_for_request(6);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->query_value("stream"), "1");
  fake.clear_requests();
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST(FakeServerTest, WaitsForARequestFromAnotherThread) {
  FakeServer fake;
  fake.on_json("GET", "/ping", "{}");
  std::thread client([port = fake.port()] {
    std::this_thread::sleep_for(20ms);
    (void)http_request(port, "GET", "/ping");
  });
  auto got = fake.wait_for_request(1, 10s);
  // Join before the assertion: a failed ASSERT_TRUE returns at once, and destroying a joinable
  // std::thread terminates the process.
  client.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->path, "/ping");
}

TEST(FakeServerTest, SseStreamsWholeOrCut) {
  FakeServer fake;
  fake.on_sse("POST", "/whole", SseScript{{sse_data("{\"n\":1}"), sse_event("ping", "{}"), sse_data("[DONE]")}, 5ms, std::nullopt, 200, "text/event-stream"});
  // The 2 lets two of the three events out and then cuts the connection, so the client keeps "a"
  // and "b" but reports an incomplete answer.
  fake.on_sse("POST", "/cut", SseScript{{sse_data("a"), sse_data("b"), sse_data("c")}, 0ms, 2, 200, "text/event-stream"});

  auto whole = http_request(fake.port(), "POST", "/whole", "{}");
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_TRUE(whole->complete);
  EXPECT_EQ(whole->headers.value("Content-Type"), "text/event-stream");
  ASSERT_EQ(whole->chunks.size(), 3u);
  EXPECT_EQ(whole->chunks[1], "event: ping\ndata: {}\n\n");
  EXPECT_EQ(whole->body, "data: {\"n\":1}\n\nevent: ping\ndata: {}\n\ndata: [DONE]\n\n");

  auto cut = http_request(fake.port(), "POST", "/cut", "{}");
  ASSERT_TRUE(cut) << cut.error().text();
  EXPECT_FALSE(cut->complete);
  EXPECT_EQ(cut->body, "data: a\n\ndata: b\n\n");
}

TEST(FakeServerTest, SlowAnswerEndsEarlyWhenStopped) {
  auto fake = std::make_unique<FakeServer>();
  fake->on_slow("GET", "/slow", 20ms, reply_json("{\"ok\":true}"));
  auto quick = http_request(fake->port(), "GET", "/slow");
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->body, "{\"ok\":true}\n");

  fake->on_slow("GET", "/forever", std::chrono::hours(1), reply_json("{}"));
  std::thread client([port = fake->port()] {
    auto r = http_request(port, "GET", "/forever");
    if (r) {  // the stop may end the connection before the answer is written
      EXPECT_EQ(r->status, 503);
    }
  });
  // "/slow" was request one, so the second record shows that "/forever" reached the server before
  // it is stopped.
  ASSERT_TRUE(fake->wait_for_request(2));
  const auto stopping = std::chrono::steady_clock::now();
  fake.reset();  // the slow handler sees the stop and ends; nothing hangs
  // Well inside the 5 s the stop grants handlers: the handler ended because it saw the stop.
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 3s);
  client.join();
}

}  // namespace
}  // namespace zuvo::testing
