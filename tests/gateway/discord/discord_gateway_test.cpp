#include "gateway/discord/discord_gateway.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>

#include "base/json.h"
#include "gateway/chat_fixture.h"
#include "net/http_client.h"
#include "net/secret_hosts.h"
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

constexpr std::string_view kBotToken = "discord-bot-secret-token";

std::string message_create(int64_t seq, std::string_view author, std::string_view content,
                           std::string_view channel = "500", std::string_view guild = "") {
  Json d = {{"id", fmt::format("m{}", seq)},
            {"channel_id", channel},
            {"content", content},
            {"author", {{"id", author}, {"username", fmt::format("user{}", author)}}}};
  if (!guild.empty()) d["guild_id"] = guild;
  return json_dump(Json{{"op", 0}, {"s", seq}, {"t", "MESSAGE_CREATE"}, {"d", d}});
}

// The REST API and a gateway session that says hello, answers identify with READY and
// acknowledges heartbeats (unless told not to).
class DiscordGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_.on("GET", "/api/v10/gateway/bot", [this](net::Request&) {
      return net::Response::json_text(json_dump(Json{{"url", gateway_url()}, {"shards", 1}}));
    });
    api_.on_json("POST", "/api/v10/channels/", R"({"id":"1"})");
    serve_sessions(ws_);
  }
  void serve_sessions(FakeWebSocketEndpoint& ws) {
    ws.on_open([this](const net::WebSocketPtr& c) {
      (void)c->send(json_dump(Json{{"op", 10}, {"d", {{"heartbeat_interval", heartbeat_ms_.load()}}}}));
    });
    ws.on_message([this](const net::WebSocketPtr& c, const std::string& m) {
      auto j = json_parse(m);
      if (!j) return;
      if ((*j)["op"] == 2) {
        (void)c->send(R"({"op":0,"s":1,"t":"READY","d":{"session_id":"s","user":{"id":"999","username":"zuvo"}}})");
      } else if ((*j)["op"] == 1 && ack_) {
        (void)c->send(R"({"op":11})");
      }
    });
  }
  virtual std::string gateway_url() { return fmt::format("ws://127.0.0.1:{}/gw", api_.port()); }

  std::shared_ptr<DiscordGateway> make(std::vector<std::string> allow = {"111", "700"}, std::string guild = "") {
    DiscordOptions o;
    o.token = std::string(kBotToken);
    o.guild_id = std::move(guild);
    o.allow_from = std::move(allow);
    o.api_base = api_.url("/api/v10");
    o.reconnect_first = std::chrono::milliseconds(20);
    auto gw = DiscordGateway::create(o, log_.logger(), clock_);
    EXPECT_TRUE(gw);
    return std::shared_ptr<DiscordGateway>(std::move(*gw));
  }

  // Waits until the session has seen READY.
  static void wait_ready(DiscordGateway& gw) {
    for (auto until = std::chrono::steady_clock::now() + kWait;
         !gw.health_check(Context::background()) && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Waits until `n` sessions have identified and had time to take their READY.
  bool ready_sessions(std::size_t n) {
    for (auto until = std::chrono::steady_clock::now() + kWait; std::chrono::steady_clock::now() < until;) {
      std::size_t identified = 0;
      for (const auto& m : ws_.messages()) identified += m.find(R"("op":2)") != std::string::npos;
      if (identified >= n) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  std::vector<testing::RecordedRequest> posts() const {
    std::vector<testing::RecordedRequest> out;
    for (auto& r : api_.requests()) {
      if (r.method == "POST") out.push_back(r);
    }
    return out;
  }

  FakeServer api_;
  FakeWebSocketEndpoint ws_{api_, "/gw"};
  std::atomic<int> heartbeat_ms_{60000};
  std::atomic<bool> ack_{true};
  FakeClock clock_;  // moves only in the rate-limit tests
  LogCapture log_;
};

TEST_F(DiscordGatewayTest, IdentifiesAndTurnsMessagesIntoAnswersInTwoThousandCharacterPieces) {
  auto gw = make();
  EXPECT_EQ(gw->health_check(Context::background()).error().text(), "discord not connected");
  RunningGateway run(gw);
  auto identify = ws_.wait_for_message_with(R"("op":2)");
  ASSERT_TRUE(identify);
  auto id = json_parse(*identify);
  EXPECT_EQ((*id)["d"]["token"], kBotToken);
  EXPECT_EQ((*id)["d"]["intents"], 37376);
  wait_ready(*gw);
  ASSERT_TRUE(ws_.send(message_create(2, "111", "hello bot")));
  auto m = run.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->source, "discord");
  EXPECT_EQ(m->id, "m2");
  EXPECT_EQ(m->chat_id, "500");
  EXPECT_EQ(m->user_id, "111");
  EXPECT_EQ(m->user_name, "user111");
  EXPECT_EQ(m->text, "hello bot");
  EXPECT_TRUE(m->metadata.empty());
  EXPECT_TRUE(gw->health_check(Context::background()));
  // A picture without text is queued all the same, with an empty text.
  ASSERT_TRUE(ws_.send(message_create(3, "111", "")));
  auto picture = run.next();
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->id, "m3");
  EXPECT_EQ(picture->text, "");

  std::string text;
  for (int i = 0; i < 2100; ++i) text += "é";
  ASSERT_TRUE(gw->send(Context::background(), "500", text));
  auto sent = posts();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].path, "/api/v10/channels/500/messages");
  EXPECT_EQ(sent[0].header("Authorization"), fmt::format("Bot {}", kBotToken));
  const std::string first = (*json_parse(sent[0].body))["content"];
  const std::string second = (*json_parse(sent[1].body))["content"];
  EXPECT_EQ(first.size(), 2000u * 2);
  EXPECT_EQ(first + second, text);
  EXPECT_FALSE(gw->send(Context::background(), "../../users/@me", "x"));

  run.stop();
  for (const auto& line : log_.lines()) EXPECT_EQ(line.find(kBotToken), std::string::npos) << line;
}

TEST_F(DiscordGatewayTest, OwnMessagesOtherGuildsAndUnknownSendersNeverReachTheAgent) {
  auto gw = make({"111", "700"}, "42");
  RunningGateway run(gw);
  wait_ready(*gw);
  ASSERT_TRUE(ws_.send(message_create(2, "999", "my own echo", "700", "42")));
  ASSERT_TRUE(ws_.send(message_create(3, "111", "other guild", "800", "43")));
  ASSERT_TRUE(ws_.send(message_create(4, "222", "stranger dm", "501")));
  ASSERT_TRUE(ws_.send(message_create(5, "222", "stranger dm again", "501")));
  ASSERT_TRUE(ws_.send(message_create(6, "111", "owner in an unlisted channel", "701", "42")));
  ASSERT_TRUE(ws_.send("{broken"));
  ASSERT_TRUE(ws_.send(message_create(7, "111", "owner in a listed channel", "700", "42")));
  auto m = run.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, "owner in a listed channel");
  EXPECT_FALSE(run.next(kSettle));
  auto sent = posts();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].path, "/api/v10/channels/501/messages");
  EXPECT_NE(sent[0].body.find("222"), std::string::npos);
  EXPECT_NE(sent[0].body.find("gateway.discord.allow_from"), std::string::npos);
  EXPECT_EQ(sent[1].path, "/api/v10/channels/701/messages");
}

TEST_F(DiscordGatewayTest, AMissingHeartbeatAcknowledgementOpensANewSession) {
  heartbeat_ms_ = 50;
  ack_ = false;
  auto gw = make();
  RunningGateway run(gw);
  ASSERT_TRUE(ws_.wait_for_connections(2));
  EXPECT_TRUE(log_.has("discord heartbeat not acknowledged"));
  ack_ = true;
  heartbeat_ms_ = 60000;
  // The session that follows is acknowledged and keeps delivering.
  std::optional<agent::Message> m;
  for (auto until = std::chrono::steady_clock::now() + kWait; !m && std::chrono::steady_clock::now() < until;) {
    wait_ready(*gw);
    ws_.send(message_create(9, "111", "after the new session"));
    m = run.next(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, "after the new session");
}

TEST_F(DiscordGatewayTest, DroppedSessionsComeBackAndFatalCloseCodesEndThem) {
  auto gw = make();
  RunningGateway run(gw);
  wait_ready(*gw);
  // A dropped session and a reconnect request are resumed (op 6), not identified anew.
  ws_.drop(1001);
  ASSERT_TRUE(ws_.wait_for_message_with(R"("op":6)"));
  ASSERT_TRUE(ws_.wait_for_connections(2));
  wait_ready(*gw);
  ASSERT_TRUE(ws_.send(R"({"op":7,"d":null})"));
  ASSERT_TRUE(ws_.wait_for_connections(3));
  // An invalid session that cannot be resumed is identified anew.
  wait_ready(*gw);
  ASSERT_TRUE(ws_.send(R"({"op":9,"d":false})"));
  ASSERT_TRUE(ready_sessions(2));
  ws_.drop(4014);
  EXPECT_TRUE(testing::eventually([&] { return log_.has({"discord session refused for good", "close_code=4014"}); }));
  std::this_thread::sleep_for(kSettle);  // and no new session follows
  EXPECT_EQ(ws_.connection_count(), 4u);
  EXPECT_TRUE(testing::eventually([&] {
    const Status health = gw->health_check(Context::background());
    return !health && health.error().text() == "discord not connected";
  }));
  EXPECT_TRUE(run.stop());
}

// A gateway that keeps the session's events and, on op 6 Resume with its session id and a
// sequence number, replays every later event and then sends RESUMED, as the platform's gateway
// documentation describes.
class DiscordResumeTest : public DiscordGatewayTest {
 protected:
  void SetUp() override {
    DiscordGatewayTest::SetUp();
    ws_.on_message([this](const net::WebSocketPtr& c, const std::string& m) {
      auto j = json_parse(m);
      if (!j) return;
      const int op = (*j)["op"];
      std::lock_guard lock(mu_);
      if (op == 2) {
        ++identifies_;
        next_seq_ = 1;
        events_.clear();
        (void)c->send(json_dump(Json{{"op", 0},
                                     {"s", next_seq_++},
                                     {"t", "READY"},
                                     {"d",
                                      {{"session_id", "sess-7f3a"},
                                       {"resume_gateway_url", gateway_url()},
                                       {"user", {{"id", "999"}, {"username", "zuvo"}}}}}}));
      } else if (op == 1) {
        ++heartbeats_;
        if (ack_) (void)c->send(R"({"op":11})");
      } else if (op == 6) {
        const auto& d = (*j)["d"];
        resumes_.push_back(d["seq"].get<int64_t>());
        if (d["session_id"] != "sess-7f3a" || d["token"] != kBotToken) {
          (void)c->send(R"({"op":9,"d":false})");
          return;
        }
        for (const auto& [seq, frame] : events_) {
          if (seq > d["seq"].get<int64_t>()) (void)c->send(frame);
        }
        (void)c->send(json_dump(Json{{"op", 0}, {"s", next_seq_++}, {"t", "RESUMED"}, {"d", Json::object()}}));
      }
    });
  }
  // Sends a message event on the open session and keeps it for replays.
  void message(std::string_view content) {
    std::lock_guard lock(mu_);
    const int64_t seq = next_seq_++;
    events_.emplace_back(seq, message_create(seq, "111", content));
    ws_.send(events_.back().second);
  }
  int heartbeats() {
    std::lock_guard lock(mu_);
    return heartbeats_;
  }
  std::vector<int64_t> resumes() {
    std::lock_guard lock(mu_);
    return resumes_;
  }
  int identifies() {
    std::lock_guard lock(mu_);
    return identifies_;
  }

  std::mutex mu_;
  int64_t next_seq_ = 1;
  std::vector<std::pair<int64_t, std::string>> events_;
  int heartbeats_ = 0;
  int identifies_ = 0;
  std::vector<int64_t> resumes_;
};

TEST_F(DiscordResumeTest, AFullQueueNeitherStopsHeartbeatsNorLosesEvents) {
  // Short enough for several beats while the agent is busy, long enough for a loaded machine.
  heartbeat_ms_ = 250;
  // Room for two messages: the agent is busy with a slow model. The events go to disk as they are
  // read, whatever room the agent's queue has.
  auto made = DiscordGateway::create([&] {
    DiscordOptions options;
    options.token = std::string(kBotToken);
    options.allow_from = {"111"};
    options.api_base = api_.url("/api/v10");
    options.reconnect_first = std::chrono::milliseconds(20);
    return options;
  }(), log_.logger(), clock_);
  ASSERT_TRUE(made);
  RunningGateway run(std::shared_ptr<DiscordGateway>(std::move(*made)), 2);
  ASSERT_TRUE(ws_.wait_for_connections(1));
  wait_ready(dynamic_cast<DiscordGateway&>(run.gateway()));
  for (int i = 0; i < 12; ++i) message(fmt::format("event {}", i));
  // Heartbeats go on and are acknowledged while nobody takes a message.
  const int beats = heartbeats();
  ASSERT_TRUE(testing::eventually([&] { return heartbeats() >= beats + 3; }));
  EXPECT_FALSE(log_.has("discord heartbeat not acknowledged"));

  for (int i = 0; i < 12; ++i) {
    auto m = run.next();
    ASSERT_TRUE(m) << i;
    EXPECT_EQ(m->text, fmt::format("event {}", i));
  }
  EXPECT_FALSE(run.next(std::chrono::milliseconds(100))) << "an event came twice";
  EXPECT_EQ(identifies(), 1) << "never a new session in place of the old one";
  EXPECT_EQ(ws_.connection_count(), 1u) << "the session never dropped";
  EXPECT_TRUE(run.stop());
}

// The platform never delivers again what a killed process had read, so each message is on disk
// before the reader reads on, behind nothing else: while a notice to an unknown sender is held by
// a slow REST API, the messages read after it are on disk.
TEST_F(DiscordResumeTest, MessagesAreOnDiskBeforeTheReaderReadsOnWhileANoticeIsHeld) {
  // Shared with the fake's handler, which may outlive this test's body when it fails.
  auto released = std::make_shared<std::atomic<bool>>(false);
  auto notices = std::make_shared<std::atomic<int>>(0);
  api_.on("POST", "/api/v10/channels/", [released, notices](net::Request&) {
    ++*notices;
    (void)testing::eventually([&] { return released->load(); });
    return net::Response::json_text(R"({"id":"1"})");
  });
  testing::FaultyJournal disk(clock_, log_.logger());
  auto gw = make({"111"});
  RunningGateway run(gw, disk.journal);
  wait_ready(*gw);
  {
    std::lock_guard lock(mu_);
    const int64_t seq = next_seq_++;
    ws_.send(message_create(seq, "222", "a stranger"));
  }
  ASSERT_TRUE(testing::eventually([&] { return *notices == 1; }));
  for (int i = 0; i < 3; ++i) message(fmt::format("event {}", i));
  EXPECT_TRUE(testing::eventually([&] { return disk.journal->count() == 3; })) << "a message waits behind the notice";
  EXPECT_EQ(*notices, 1);
  *released = true;
  for (int i = 0; i < 3; ++i) {
    auto m = run.next();
    ASSERT_TRUE(m) << i;
    EXPECT_EQ(m->text, fmt::format("event {}", i));
  }
  EXPECT_TRUE(run.stop());
}

TEST_F(DiscordResumeTest, ADroppedSessionResumesFromTheLastEventAndMissesNothing) {
  auto gw = make({"111"});
  RunningGateway run(gw);
  wait_ready(*gw);
  message("before the drop");
  auto first = run.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, "before the drop");
  // An event the platform has but the gateway never read: the connection drops before it arrives.
  {
    std::lock_guard lock(mu_);
    const int64_t seq = next_seq_++;
    events_.emplace_back(seq, message_create(seq, "111", "during the gap"));
  }
  ws_.drop(4000);
  auto second = run.next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->text, "during the gap");
  ASSERT_EQ(resumes(), std::vector<int64_t>{2}) << "resumed after the last event received";
  auto resume = ws_.wait_for_message_with(R"("op":6)");
  ASSERT_TRUE(resume);
  EXPECT_EQ((*json_parse(*resume))["d"]["session_id"], "sess-7f3a");
  EXPECT_EQ(identifies(), 1);
  wait_ready(*gw);
  EXPECT_TRUE(gw->health_check(Context::background()));
  message("after the resume");
  auto third = run.next();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->text, "after the resume");
}

// The session's socket on a host of its own, as the platform's is, with the token bound to the
// API's host only, as the settings bind it.
class DiscordSocketElsewhereTest : public DiscordGatewayTest {
 protected:
  void SetUp() override {
    DiscordGatewayTest::SetUp();
    serve_sessions(far_);
    net::process_secret_hosts().bind("settings", {{"gateway.discord.token", std::string(kBotToken), api_.url("/api/v10")}});
  }
  void TearDown() override { net::process_secret_hosts().clear(); }
  std::string gateway_url() override { return far_.url(); }

  bool token_may_go_to(const FakeServer& server) {
    net::HttpClient client;
    auto sent = client.send(Context::background().with_timeout(kWait),
                            net::HttpRequest{.url = server.url("/?token=" + std::string(kBotToken))});
    return sent || sent.error().code() != Errc::kRefused;
  }

  FakeServer far_server_;
  FakeWebSocketEndpoint far_{far_server_, "/gw"};
};

TEST_F(DiscordSocketElsewhereTest, TheTokenGoesToTheSocketTheApiNamedWhileTheGatewayLives) {
  EXPECT_FALSE(token_may_go_to(far_server_));
  {
    auto gw = make();
    RunningGateway run(gw);
    auto identify = far_.wait_for_message_with(R"("op":2)");
    ASSERT_TRUE(identify);
    EXPECT_EQ((*json_parse(*identify))["d"]["token"], kBotToken);
    wait_ready(*gw);
    EXPECT_TRUE(gw->health_check(Context::background()));
  }
  EXPECT_FALSE(token_may_go_to(far_server_));
}

TEST_F(DiscordGatewayTest, RateLimitedSendsAreRetriedAndRefusalsReported) {
  auto gw = make();
  std::atomic<int> calls{0};
  api_.on("POST", "/api/v10/channels/", [&](net::Request&) {
    if (calls++ == 0) return net::Response::json_text(R"({"message":"rate limited","retry_after":0.05,"global":false})", 429);
    return net::Response::json_text(R"({"id":"2"})");
  });
  std::future<Status> sent =
      std::async(std::launch::async, [&] { return gw->send(Context::background(), "500", "after a pause"); });
  ASSERT_TRUE(clock_.wait_for_sleepers(1, kWait));
  EXPECT_EQ(calls, 1);
  clock_.advance(std::chrono::milliseconds(50));
  ASSERT_TRUE(sent.get());
  EXPECT_EQ(calls, 2);
  api_.on_json("POST", "/api/v10/channels/", R"({"message":"Missing Access","code":50001})", 403);
  auto st = gw->send(Context::background(), "500", "refused");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("discord send: HTTP 403")) << st.error().text();
  // Missing access and an unknown channel are refused for good (no retries); the platform's own
  // trouble may pass.
  for (const auto& [status, body, for_good] :
       {std::tuple{403, R"({"message":"Missing Access","code":50001})", true},
        std::tuple{404, R"({"message":"Unknown Channel","code":10003})", true},
        std::tuple{502, R"({"message":"Bad Gateway"})", false}}) {
    api_.on_json("POST", "/api/v10/channels/", body, status);
    st = gw->send(Context::background(), "500", "refused");
    ASSERT_FALSE(st) << status;
    EXPECT_EQ(st.error().is(Errc::kRefused), for_good) << st.error().text();
  }
  EXPECT_EQ(DiscordGateway::create({}, log_.logger(), clock_).error().text(), "create discord session: no bot token");
}

// Discord's rate-limit answer (documented: a Retry-After header in seconds and the same in the body's
// retry_after): the pause is the one asked for, at most three attempts, and a wait longer than the
// gateway allows is not shortened but reported.
TEST_F(DiscordGatewayTest, RateLimitPausesHonourRetryAfterAndAreBounded) {
  FakeClock& clock = clock_;
  auto gw = make();
  std::atomic<int> calls{0};
  std::atomic<int> limited{1};
  std::atomic<int> after_s{2};
  api_.on("POST", "/api/v10/channels/", [&](net::Request&) {
    if (calls++ < limited) {
      auto r = net::Response::json_text(
          fmt::format(R"({{"message":"You are being rate limited.","retry_after":{}.0,"global":false}})", after_s.load()), 429);
      r.headers.set("Retry-After", std::to_string(after_s.load()));
      return r;
    }
    return net::Response::json_text(R"({"id":"2"})");
  });

  std::future<Status> sent = std::async(std::launch::async, [&] { return gw->send(Context::background(), "500", "x"); });
  ASSERT_TRUE(clock.wait_for_sleepers(1, kWait));
  clock.advance(std::chrono::milliseconds(1999));
  ASSERT_TRUE(clock.wait_for_settled(1, kWait));
  EXPECT_EQ(calls, 1);  // not before the two seconds asked for
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(sent.get());
  EXPECT_EQ(calls, 2);

  // Limited every time: three attempts, then the 429 is the answer.
  calls = 0;
  limited = 100;
  sent = std::async(std::launch::async, [&] { return gw->send(Context::background(), "500", "x"); });
  for (int pause = 0; pause < 2; ++pause) {
    ASSERT_TRUE(clock.wait_for_settled(1, kWait));
    clock.advance(std::chrono::seconds(2));
  }
  Status st = sent.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("discord send: HTTP 429")) << st.error().text();
  EXPECT_EQ(calls, 3);

  // A send made inside the wait the last 429 asked waits for its end first.
  calls = 0;
  limited = 0;
  sent = std::async(std::launch::async, [&] { return gw->send(Context::background(), "500", "x"); });
  ASSERT_TRUE(clock.wait_for_sleepers(1, kWait));
  EXPECT_EQ(calls, 0);
  clock.advance(std::chrono::seconds(2));
  ASSERT_TRUE(sent.get());
  EXPECT_EQ(calls, 1);

  // Asked to wait longer than a minute: no early retry, the 429 is reported at once, and no send is
  // made inside that wait (surely not taken).
  calls = 0;
  limited = 100;
  after_s = 3600;
  st = gw->send(Context::background(), "500", "x");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("discord send: HTTP 429")) << st.error().text();
  EXPECT_TRUE(st.error().is(Errc::kUnavailable)) << st.error().text();
  EXPECT_EQ(calls, 1);
  st = gw->send(Context::background(), "500", "x");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(Errc::kUnavailable)) << st.error().text();
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace zuvo::gateway
