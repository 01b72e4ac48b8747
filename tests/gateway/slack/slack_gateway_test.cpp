#include "gateway/slack/slack_gateway.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <mutex>

#include "base/json.h"
#include "gateway/chat_fixture.h"
#include "gateway/common/gateway_support.h"
#include "support/answer_dropping_proxy.h"
#include "support/fake_clock.h"
#include "support/fake_peers.h"
#include "support/log_capture.h"

namespace zuvo::gateway {
namespace {

using testing::FakeServer;
using testing::FakeWebSocketEndpoint;
using testing::kSettle;
using testing::kWait;
using testing::LogCapture;
using testing::RunningGateway;

std::string envelope(std::string_view id, const Json& event, std::string_view outer = "event_callback") {
  return json_dump(Json{{"envelope_id", id},
                        {"type", "events_api"},
                        {"payload", {{"type", outer}, {"event", event}}},
                        {"accepts_response_payload", false},
                        {"retry_attempt", 0}});
}

Json message_event(std::string_view user, std::string_view text, std::string_view channel = "D1",
                   std::string_view channel_type = "im") {
  return Json{{"type", "message"}, {"user", user},        {"text", text},
              {"channel", channel}, {"channel_type", channel_type}, {"ts", "1700000000.000100"}};
}

// The Web API and a Socket Mode endpoint that greets every connection with hello.
class SlackGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_.on_json("POST", "/api/auth.test", R"({"ok":true,"user_id":"UBOT","team":"Team"})");
    api_.on("", "/api/users.info", [](net::Request& req) {
      if (req.query_value("user") == "UNONAME") return net::Response::json_text(R"({"ok":true,"user":{"name":"acct","profile":{"real_name":""}}})");
      if (req.query_value("user") == "UFAIL") return net::Response::json_text(R"({"ok":false,"error":"user_not_found"})");
      return net::Response::json_text(R"({"ok":true,"user":{"name":"acct","profile":{"real_name":"Real Name"}}})");
    });
    api_.on_json("POST", "/api/chat.postMessage", R"({"ok":true,"ts":"1.2"})");
    api_.on("POST", "/api/apps.connections.open", [this](net::Request&) {
      return net::Response::json_text(json_dump(Json{{"ok", true}, {"url", socket_url()}}));
    });
    ws_.on_open([](const net::WebSocketPtr& c) { (void)c->send(R"({"type":"hello","num_connections":1})"); });
  }

  virtual std::string socket_url() { return ws_.url(); }

  std::shared_ptr<SlackGateway> make(std::vector<std::string> allow = {"U1", "UNONAME", "UFAIL", "C1"}) {
    SlackOptions o;
    o.bot_token = "xoxb-bot-secret-token";
    o.app_token = "xapp-app-secret-token";
    o.allow_from = std::move(allow);
    o.api_base = api_.url("/api");
    o.reconnect_first = std::chrono::milliseconds(20);
    auto gw = SlackGateway::create(o, log_.logger(), clock_);
    EXPECT_TRUE(gw) << gw.error().text();
    return std::shared_ptr<SlackGateway>(std::move(*gw));
  }

  std::vector<testing::RecordedRequest> posts() const {
    return api_.requests_to("/api/chat.postMessage");
  }

  FakeServer api_;
  FakeWebSocketEndpoint ws_{api_, "/link"};
  FakeClock clock_;  // moves only in the rate-limit tests
  LogCapture log_;
};

TEST_F(SlackGatewayTest, MessageInAcknowledgedAnswerOutUnchanged) {
  auto gw = make();
  EXPECT_TRUE(log_.has({"slack bot authorized", "user_id=UBOT", "team=Team"}));
  RunningGateway run(gw);
  ASSERT_TRUE(ws_.wait_for_connections(1));
  ASSERT_TRUE(ws_.send(envelope("env-1", message_event("U1", "hello *there*"))));
  EXPECT_EQ(ws_.wait_for_message(1), R"({"envelope_id":"env-1"})");
  auto m = run.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->source, "slack");
  EXPECT_EQ(m->id, "1700000000.000100");
  EXPECT_EQ(m->chat_id, "D1");
  EXPECT_EQ(m->user_id, "U1");
  EXPECT_EQ(m->user_name, "Real Name");
  EXPECT_EQ(m->text, "hello *there*");

  ASSERT_TRUE(ws_.send(envelope("env-2", message_event("UNONAME", "a"))));
  EXPECT_EQ(run.next()->user_name, "acct");
  ASSERT_TRUE(ws_.send(envelope("env-3", message_event("UFAIL", "b"))));
  EXPECT_EQ(run.next()->user_name, "UFAIL");

  const std::string answer = "<@U1> *bold* & _it_ " + std::string(50000, 'x');
  ASSERT_TRUE(gw->send(Context::background(), "D1", answer));
  auto sent = posts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer xoxb-bot-secret-token");
  EXPECT_EQ((*json_parse(sent[0].body))["text"], answer);
  EXPECT_TRUE(gw->health_check(Context::background()));
  for (const auto& line : log_.lines()) EXPECT_EQ(line.find("secret-token"), std::string::npos) << line;
}

TEST_F(SlackGatewayTest, FilteredEnvelopesAreAcknowledgedAndNotQueued) {
  auto gw = make();
  RunningGateway run(gw);
  ASSERT_TRUE(ws_.wait_for_connections(1));
  Json edited = message_event("U1", "edited");
  edited["subtype"] = "message_changed";
  Json no_user = message_event("", "no user");
  no_user.erase("user");
  const std::vector<std::string> frames = {
      envelope("a", message_event("UBOT", "my own")),
      envelope("b", edited),
      envelope("c", no_user),
      envelope("d", message_event("U1", "not a callback"), "app_rate_limited"),
      envelope("e", Json{{"type", "reaction_added"}, {"user", "U1"}}),
      "not json",
      R"({"envelope_id":"f","type":"slash_commands","payload":{}})",
  };
  for (const auto& f : frames) ASSERT_TRUE(ws_.send(f));
  ASSERT_TRUE(ws_.send(envelope("g", message_event("U1", "real"))));
  auto m = run.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, "real");
  EXPECT_FALSE(run.next(kSettle));
  const auto acks = ws_.messages();
  const std::vector<std::string> want = {R"({"envelope_id":"a"})", R"({"envelope_id":"b"})", R"({"envelope_id":"c"})",
                                         R"({"envelope_id":"d"})", R"({"envelope_id":"e"})", R"({"envelope_id":"g"})"};
  EXPECT_EQ(acks, want);  // the slash command is neither handled nor acknowledged
}

// Slack delivers again only an envelope it was not told of, so a message's envelope is answered
// once the message is on disk: with a journal that cannot write, the envelope goes unanswered and
// nothing reaches the agent (an envelope read after it still is answered); delivered again once
// the journal writes, it is on disk when its answer arrives and is handed over once, however often
// it comes.
TEST_F(SlackGatewayTest, AMessageIsAcknowledgedOnlyOnceItIsOnDisk) {
  testing::FaultyJournal disk(clock_, log_.logger());
  std::mutex mu;
  std::vector<std::pair<std::string, std::size_t>> acked;  // each answer, with the records on disk then
  ws_.on_message([&](const net::WebSocketPtr&, const std::string& m) {
    std::lock_guard lock(mu);
    acked.emplace_back(m, disk.journal->count());
  });
  auto gw = make();
  RunningGateway run(gw, disk.journal);
  ASSERT_TRUE(ws_.wait_for_connections(1));

  disk.fs.fail_write = true;
  ASSERT_TRUE(ws_.send(envelope("env-1", message_event("U1", "keep me"))));
  ASSERT_TRUE(ws_.send(envelope("env-2", message_event("UBOT", "my own"))));
  ASSERT_TRUE(ws_.wait_for_message_with("env-2"));
  EXPECT_EQ(ws_.messages(), std::vector<std::string>{R"({"envelope_id":"env-2"})"});
  EXPECT_TRUE(log_.has("slack event not acknowledged"));
  EXPECT_FALSE(run.next(std::chrono::milliseconds(0)));

  disk.fs.fail_write = false;
  for (int delivery = 0; delivery < 2; ++delivery) ASSERT_TRUE(ws_.send(envelope("env-1", message_event("U1", "keep me"))));
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(mu);
    return acked.size() == 3;
  }));
  {
    std::lock_guard lock(mu);
    const std::vector<std::pair<std::string, std::size_t>> want = {
        {R"({"envelope_id":"env-2"})", 0}, {R"({"envelope_id":"env-1"})", 1}, {R"({"envelope_id":"env-1"})", 1}};
    EXPECT_EQ(acked, want);
  }
  auto m = run.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, "keep me");
  EXPECT_FALSE(run.next(kSettle)) << "handed over twice";
}

// A file shared without text (a picture): nothing reaches the agent, the channel hears that only
// text is read; a file shared with text hands the text over (the file is not read).
TEST_F(SlackGatewayTest, AFileSharedWithoutTextIsAnsweredThatOnlyTextIsRead) {
  auto gw = make();
  RunningGateway run(gw);
  ASSERT_TRUE(ws_.wait_for_connections(1));
  Json picture = message_event("U1", "");
  picture["subtype"] = "file_share";
  picture["files"] = Json::array({{{"id", "F1"}, {"mimetype", "image/png"}}});
  ASSERT_TRUE(ws_.send(envelope("a", picture)));
  Json captioned = picture;
  captioned["text"] = "what is in this picture?";
  ASSERT_TRUE(ws_.send(envelope("b", captioned)));
  auto m = run.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, "what is in this picture?");
  EXPECT_FALSE(run.next(kSettle));
  auto sent = posts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ((*json_parse(sent[0].body))["channel"], "D1");
  EXPECT_EQ((*json_parse(sent[0].body))["text"], kTextOnlyReply);
}

TEST_F(SlackGatewayTest, UnknownSendersGetOneNoticePerChannelAndNothingReachesTheAgent) {
  auto gw = make({"U1", "C1"});
  RunningGateway run(gw);
  ASSERT_TRUE(ws_.wait_for_connections(1));
  ASSERT_TRUE(ws_.send(envelope("1", message_event("USTRANGER", "hi", "D9"))));
  ASSERT_TRUE(ws_.send(envelope("2", message_event("USTRANGER", "hi again", "D9"))));
  ASSERT_TRUE(ws_.send(envelope("3", message_event("USTRANGER", "in C1", "C1", "channel"))));
  ASSERT_TRUE(ws_.send(envelope("4", message_event("U1", "in C2", "C2", "channel"))));
  EXPECT_FALSE(run.next(std::chrono::milliseconds(500)));
  auto sent = posts();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_NE(sent[0].body.find("USTRANGER"), std::string::npos);
  EXPECT_NE(sent[0].body.find("gateway.slack.allow_from"), std::string::npos);
  EXPECT_NE(sent[2].body.find("C2"), std::string::npos);
}

TEST_F(SlackGatewayTest, DisconnectEnvelopeAndDroppedConnectionsOpenANewUrl) {
  auto gw = make();
  RunningGateway run(gw);
  ASSERT_TRUE(ws_.wait_for_connections(1));
  ASSERT_TRUE(ws_.send(R"({"type":"disconnect","reason":"refresh_requested"})"));
  ASSERT_TRUE(ws_.wait_for_connections(2));
  ws_.drop();
  ASSERT_TRUE(ws_.wait_for_connections(3));
  ASSERT_TRUE(ws_.send(envelope("x", message_event("U1", "after reconnect"))));
  auto m = run.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, "after reconnect");
  const auto opens = api_.requests_to("/api/apps.connections.open");
  EXPECT_EQ(opens.size(), 3u);
  EXPECT_EQ(api_.requests().front().path, "/api/auth.test");
  for (const auto& r : opens) EXPECT_EQ(r.header("Authorization"), "Bearer xapp-app-secret-token");
  EXPECT_TRUE(log_.has("slack socket mode connection error"));
}

// Slack's rate limit (documented: HTTP 429 with Retry-After in seconds): one more attempt after the
// pause asked for; a second 429, or a pause over a minute, is reported without further attempts.
TEST_F(SlackGatewayTest, RateLimitedCallsWaitForRetryAfterOnce) {
  FakeClock& clock = clock_;
  auto gw = make();
  std::atomic<int> calls{0};
  std::atomic<int> limited{1};
  std::atomic<int> after_s{3};
  api_.on("POST", "/api/chat.postMessage", [&](net::Request&) {
    if (calls++ < limited) {
      net::Response r = net::Response::json_text(R"({"ok":false,"error":"ratelimited"})", 429);
      r.headers.set("Retry-After", std::to_string(after_s.load()));
      return r;
    }
    return net::Response::json_text(R"({"ok":true,"ts":"1.2"})");
  });
  std::future<Status> sent = std::async(std::launch::async, [&] { return gw->send(Context::background(), "C1", "x"); });
  ASSERT_TRUE(clock.wait_for_sleepers(1, kWait));
  clock.advance(std::chrono::milliseconds(2999));
  ASSERT_TRUE(clock.wait_for_settled(1, kWait));
  EXPECT_EQ(calls, 1);
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(sent.get());
  EXPECT_EQ(calls, 2);

  calls = 0;
  limited = 100;
  sent = std::async(std::launch::async, [&] { return gw->send(Context::background(), "C1", "x"); });
  ASSERT_TRUE(clock.wait_for_settled(1, kWait));
  clock.advance(std::chrono::seconds(3));
  Status st = sent.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "slack send: chat.postMessage: ratelimited");
  EXPECT_FALSE(st.error().is(Errc::kRefused)) << "a rate limit may pass";
  EXPECT_EQ(calls, 2);

  // A send made inside the wait the last 429 asked (a kept answer tried again) waits for its end.
  calls = 0;
  limited = 0;
  sent = std::async(std::launch::async, [&] { return gw->send(Context::background(), "C1", "x"); });
  ASSERT_TRUE(clock.wait_for_sleepers(1, kWait));
  EXPECT_EQ(calls, 0);
  clock.advance(std::chrono::seconds(3));
  ASSERT_TRUE(sent.get());
  EXPECT_EQ(calls, 1);

  // Over a minute: reported at once, and a send inside that wait is not made at all, surely not taken.
  calls = 0;
  limited = 100;
  after_s = 120;
  st = gw->send(Context::background(), "C1", "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(calls, 1);
  clock.advance(std::chrono::seconds(30));
  st = gw->send(Context::background(), "C1", "x");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(Errc::kUnavailable)) << st.error().text();
  EXPECT_EQ(calls, 1);
  clock.advance(std::chrono::seconds(90));
  limited = 0;
  calls = 0;
  ASSERT_TRUE(gw->send(Context::background(), "C1", "x"));
  EXPECT_EQ(calls, 1);
}

// A chat.postMessage the Web API took whose answer is lost with its connection (one used before):
// the message reached the channel once, and the send fails with its outcome unknown.
TEST_F(SlackGatewayTest, ASendWhoseAnswerIsLostIsNotSentAgainByTheTransfer) {
  testing::AnswerDroppingProxy proxy(api_.port());
  SlackOptions o;
  o.bot_token = "xoxb-bot-secret-token";
  o.app_token = "xapp-app-secret-token";
  o.allow_from = {"U1"};
  o.api_base = proxy.base_url() + "/api";
  auto gw = SlackGateway::create(o, log_.logger(), clock_);
  ASSERT_TRUE(gw) << gw.error().text();
  ASSERT_TRUE((*gw)->send(Context::background(), "D1", "first"));
  proxy.drop_answer_to("lost-answer");
  Status sent = (*gw)->send(Context::background(), "D1", "lost-answer");
  EXPECT_EQ(proxy.dropped_on_reused(), 1);
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().is(Errc::kOutcomeUnknown)) << sent.error().text();
  int copies = 0;
  for (const auto& post : posts()) copies += (*json_parse(post.body))["text"] == "lost-answer" ? 1 : 0;
  EXPECT_EQ(copies, 1);
}

// Slack's documented errors for a channel the bot cannot post to end the retries of an answer; others
// may pass later.
TEST_F(SlackGatewayTest, ASendToAChannelTheBotCannotReachIsRefusedForGood) {
  auto gw = make();
  for (const auto& [error, for_good] : {std::pair{"channel_not_found", true}, std::pair{"not_in_channel", true},
                                        std::pair{"is_archived", true}, std::pair{"internal_error", false}}) {
    api_.on_json("POST", "/api/chat.postMessage", fmt::format(R"({{"ok":false,"error":"{}"}})", error));
    const Status st = gw->send(Context::background(), "C1", "x");
    ASSERT_FALSE(st) << error;
    EXPECT_EQ(st.error().is(Errc::kRefused), for_good) << st.error().text();
  }
}

TEST_F(SlackGatewayTest, AuthenticationRefusedAtConstruction) {
  api_.on_json("POST", "/api/auth.test", R"({"ok":false,"error":"invalid_auth"})");
  SlackOptions o;
  o.bot_token = "xoxb-1";
  o.api_base = api_.url("/api");
  auto gw = SlackGateway::create(o, log_.logger(), clock_);
  ASSERT_FALSE(gw);
  EXPECT_EQ(gw.error().text(), "slack auth: auth.test: invalid_auth");
}

}  // namespace
}  // namespace zuvo::gateway
