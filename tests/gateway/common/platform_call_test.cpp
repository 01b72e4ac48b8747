#include "gateway/common/internal/platform_call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "support/fake_clock.h"
#include "support/fake_server.h"
#include "support/waits.h"

namespace zuvo::gateway {
namespace {

using testing::FakeServer;
using testing::kWait;

constexpr std::string_view kToken = "123456:TEST-platform-token";

class PlatformCallTest : public ::testing::Test {
 protected:
  PlatformCall call(std::string_view path) const {
    PlatformCall c;
    c.url = api_.url(path);
    c.secrets = {kToken};
    c.decode_step = "getMe";
    return c;
  }

  FakeServer api_;
  net::HttpClient http_;
  const Context ctx_ = Context::background().with_timeout(kWait);
};

TEST_F(PlatformCallTest, SendsJsonAndReadsTheAnswerAsAnObject) {
  // Telegram's documented answer to an unknown token: HTTP 401 with a JSON object.
  api_.on_json("POST", "/getMe", R"({"ok":false,"error_code":401,"description":"Unauthorized"})", 401);
  PlatformCall c = call("/getMe");
  c.body = Json{{"chat_id", 42}, {"text", "你好"}};
  c.headers.set("Authorization", "Bearer x");
  auto answer = call_platform(ctx_, http_, c);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->status, 401);
  EXPECT_EQ(answer->body["description"], "Unauthorized");
  EXPECT_TRUE(answer->text.starts_with(R"({"ok":false,"error_code":401,)")) << answer->text;
  auto sent = api_.requests().at(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.header("Authorization"), "Bearer x");
  EXPECT_EQ(*json_parse(sent.body), c.body);

  // No body: neither a body nor its type goes out.
  api_.on_json("GET", "/chats", R"({"code":0})");
  PlatformCall get = call("/chats");
  get.method = "GET";
  ASSERT_TRUE(call_platform(ctx_, http_, get));
  EXPECT_EQ(api_.requests().at(1).header("Content-Type"), "");
  EXPECT_EQ(api_.requests().at(1).body, "");
}

TEST_F(PlatformCallTest, AnswersThatAreNotObjectsAndTransportErrorsKeepTheSecretsOut) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool want_object;
    std::string want;  // the error, "" when the answer is handed on
  };
  const Case cases[] = {
      {"a proxy's error page", 502, "<html>502 Bad Gateway</html>", true, "getMe: HTTP 502: <html>502 Bad Gateway</html>"},
      {"a list", 200, "[1,2]", true, "getMe: HTTP 200: [1,2]"},
      {"the token echoed", 400, "bad token 123456:TEST-platform-token", true, "getMe: HTTP 400: bad token ***"},
      {"handed on", 502, "<html>502 Bad Gateway</html>", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api_.on("POST", "/getMe", [&c](net::Request&) { return net::Response::text(c.status, c.body); });
    PlatformCall pc = call("/getMe");
    pc.want_object = c.want_object;
    auto answer = call_platform(ctx_, http_, pc);
    if (c.want.empty()) {
      ASSERT_TRUE(answer) << answer.error().text();
      EXPECT_EQ(answer->status, c.status);
      EXPECT_TRUE(answer->body.is_null());
      EXPECT_EQ(answer_error(pc, "", *answer).text(), "HTTP 502: <html>502 Bad Gateway</html>");
      continue;
    }
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), c.want);
    EXPECT_EQ(answer.error().code(), Errc::kIo);
  }

  // A peer that is not there: the URL (with the token in its path) is named scrubbed.
  PlatformCall gone;
  gone.url = fmt::format("http://127.0.0.1:1/bot{}/getMe", kToken);
  gone.secrets = {kToken};
  gone.request_step = "token request";
  auto refused = call_platform(ctx_, http_, gone);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("token request: ")) << refused.error().text();
  EXPECT_EQ(refused.error().text().find(kToken), std::string::npos) << refused.error().text();
  EXPECT_NE(refused.error().text().find("/bot***/getMe"), std::string::npos) << refused.error().text();
}

// Discord's documented 429 body ({"message","retry_after","global"}) and Slack's Retry-After header.
TEST_F(PlatformCallTest, ARateLimitedCallWaitsThePauseAskedAndTriesAgain) {
  struct Case {
    const char* name;
    std::string retry_after_header;
    std::string body;
    RateLimitRetry retry;
    std::chrono::milliseconds pause;
  };
  FakeClock clock;
  const Case cases[] = {
      {"Discord's body", "", R"({"message":"You are being rate limited.","retry_after":0.5,"global":false})",
       RateLimitRetry{.clock = clock, .attempts = 3, .retry_after_member = "retry_after"}, std::chrono::milliseconds(500)},
      {"Slack's header", "30", R"({"ok":false,"error":"ratelimited"})",
       RateLimitRetry{.clock = clock, .attempts = 2, .retry_after_member = ""}, std::chrono::seconds(30)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> calls{0};
    api_.on("POST", "/limited", [&](net::Request&) {
      if (calls++ > 0) return net::Response::json_text(R"({"ok":true})");
      auto r = net::Response::json_text(c.body, 429);
      if (!c.retry_after_header.empty()) r.headers.set("Retry-After", c.retry_after_header);
      return r;
    });
    auto answered = std::async(std::launch::async, [&] { return call_platform(ctx_, http_, call("/limited"), c.retry); });
    ASSERT_TRUE(clock.wait_for_sleepers(1, kWait));
    EXPECT_EQ(calls, 1);
    clock.advance(c.pause);
    auto answer = answered.get();
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(calls, 2);
  }

  // Asked to wait longer than a minute (Discord's documented 64.57 s): the 429 is handed on at once.
  api_.on_json("POST", "/limited", R"({"message":"You are being rate limited.","retry_after":64.57,"global":false})", 429);
  PlatformCall pc = call("/limited");
  auto answer = call_platform(ctx_, http_, pc, RateLimitRetry{.clock = clock, .attempts = 3, .retry_after_member = "retry_after"});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 429);
}

// A stop that ends the wait for the platform's leave (the pause a 429 asked, or the window a
// earlier 429 left for the calls after it) ends a call the platform did not carry out: the error
// says it was surely not taken (Errc::kUnavailable) and still names the cut.
TEST_F(PlatformCallTest, AWaitForTheRateLimitCutShortSaysTheCallWasNotCarriedOut) {
  FakeClock clock;
  RateLimitWindow window;
  std::atomic<int> calls{0};
  api_.on("POST", "/limited", [&](net::Request&) {
    ++calls;
    return net::Response::json_text(R"({"message":"You are being rate limited.","retry_after":5,"global":false})", 429);
  });
  for (const char* name : {"the pause of its own 429", "the window an earlier 429 left"}) {
    SCOPED_TRACE(name);
    const Context stop = Context::background().with_cancel();
    const int before = calls;
    auto answered = std::async(std::launch::async, [&] {
      return call_platform(stop, http_, call("/limited"),
                           RateLimitRetry{.clock = clock, .attempts = 2, .retry_after_member = "retry_after", .window = &window});
    });
    ASSERT_TRUE(clock.wait_for_sleepers(1, kWait));
    stop.cancel();
    auto answer = answered.get();
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().is(Errc::kUnavailable)) << answer.error().text();
    EXPECT_TRUE(answer.error().is(Errc::kCanceled)) << answer.error().text();
    EXPECT_LE(calls - before, 1);
  }
}

}  // namespace
}  // namespace zuvo::gateway
