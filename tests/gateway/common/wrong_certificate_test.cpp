// Every chat platform reached over TLS refuses a peer whose certificate names another host: the
// first hop each gateway makes over TLS, once through a proxy with a certificate for
// "wrong.example" (refused: nothing reaches the peer behind it, no secret in what is reported) and
// once through the same proxy with a certificate for 127.0.0.1 (made), both issued by the CA the
// gateway trusts.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <thread>

#include "base/json.h"
#include "gateway/chat_fixture.h"
#include "gateway/dingtalk/dingtalk_gateway.h"
#include "gateway/discord/discord_gateway.h"
#include "gateway/feishu/feishu_gateway.h"
#include "gateway/onebot/onebot_gateway.h"
#include "gateway/slack/slack_gateway.h"
#include "gateway/telegram/telegram_gateway.h"
#include "net/http_client.h"
#include "support/test_env.h"
#include "support/fake_clock.h"
#include "support/fake_peers.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_tls.h"

namespace zuvo::gateway {
namespace {

using testing::FakeServer;
using testing::FakeWebSocketEndpoint;
using testing::kWait;
using testing::LogCapture;
using testing::RunningGateway;

// A platform's API and WebSocket on plain 127.0.0.1, behind two TLS proxies.
struct TlsPeer {
  std::size_t requests_to(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : api.requests()) n += r.path == path;
    return n;
  }

  FakeServer api;
  FakeWebSocketEndpoint ws{api, "/ws"};
  testing::TempDir dir;
  testing::TestCertificateAuthority ca{dir.path()};
  testing::TlsProxy wrong{ca.issue("wrong", "DNS:wrong.example"), api.port()};
  testing::TlsProxy good{ca.issue("good", "IP:127.0.0.1"), api.port()};
  FakeClock clock{Time(std::chrono::milliseconds(1700000000000))};
  LogCapture log;
};

// How the hop went: the refusal the gateway reported (ok when it reported none), and whether the
// peer behind the proxy saw it.
struct Hop {
  Status outcome;
  bool reached = false;
};

bool eventually(const std::function<bool()>& done) {
  for (auto until = std::chrono::steady_clock::now() + kWait; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// Runs the gateway until start() gave up, or its WebSocket reached the peer and it reports itself
// healthy (the handshake behind it done).
Hop run_until_connected(std::shared_ptr<agent::Gateway> gw, TlsPeer& peer) {
  RunningGateway run(gw);
  eventually([&] {
    return run.ended() || (peer.ws.connection_count() > 0 && gw->health_check(Context::background()));
  });
  const bool reached = peer.ws.connection_count() > 0;
  return {.outcome = run.stop(), .reached = reached};
}

Hop telegram_hop(TlsPeer& peer, int port) {
  peer.api.on_json("POST", "/botTEST-telegram-token/getMe", R"({"ok":true,"result":{"id":42,"username":"zuvo_bot"}})");
  TelegramOptions o;
  o.token = "TEST-telegram-token";
  o.api_base = fmt::format("https://127.0.0.1:{}", port);
  o.ca_file = peer.ca.ca_file();
  auto gw = TelegramGateway::create(o, peer.log.logger(), real_clock());
  return {.outcome = gw ? Status() : Status(fail(gw.error())), .reached = peer.requests_to("/botTEST-telegram-token/getMe") > 0};
}

Hop discord_hop(TlsPeer& peer, int port) {
  peer.api.on_json("GET", "/api/v10/gateway/bot", json_dump(Json{{"url", fmt::format("wss://127.0.0.1:{}/ws", port)}}));
  peer.ws.on_open([](const net::WebSocketPtr& c) { (void)c->send(R"({"op":10,"d":{"heartbeat_interval":60000}})"); });
  peer.ws.on_message([](const net::WebSocketPtr& c, const std::string& m) {
    if (m.find(R"("op":2)") != std::string::npos) {
      (void)c->send(R"({"op":0,"s":1,"t":"READY","d":{"session_id":"s","user":{"id":"999","username":"zuvo"}}})");
    }
  });
  DiscordOptions o;
  o.token = "discord-bot-secret-token";
  o.api_base = peer.api.url("/api/v10");
  o.ca_file = peer.ca.ca_file();
  auto gw = DiscordGateway::create(o, peer.log.logger(), peer.clock);
  EXPECT_TRUE(gw);
  return run_until_connected(std::move(*gw), peer);
}

Hop slack_hop(TlsPeer& peer, int port) {
  peer.api.on_json("POST", "/api/auth.test", R"({"ok":true,"user_id":"UBOT","team":"Team"})");
  peer.api.on_json("POST", "/api/apps.connections.open",
                   json_dump(Json{{"ok", true}, {"url", fmt::format("wss://127.0.0.1:{}/ws", port)}}));
  SlackOptions o;
  o.bot_token = "xoxb-bot-secret-token";
  o.app_token = "xapp-app-secret-token";
  o.api_base = peer.api.url("/api");
  o.ca_file = peer.ca.ca_file();
  auto gw = SlackGateway::create(o, peer.log.logger(), peer.clock);
  EXPECT_TRUE(gw);
  // Socket Mode keeps trying after a failed connection; the refusal shows in the log.
  RunningGateway run(std::shared_ptr<SlackGateway>(std::move(*gw)));
  constexpr std::string_view kRefused = "slack socket mode connection error";
  eventually([&] { return peer.log.has(kRefused) || peer.ws.connection_count() > 0; });
  Hop hop{.outcome = {}, .reached = peer.ws.connection_count() > 0};
  for (const auto& line : peer.log.lines()) {
    if (line.find(kRefused) != std::string::npos) hop.outcome = fail(line);
  }
  (void)run.stop();
  return hop;
}

Hop feishu_hop(TlsPeer& peer, int port) {
  peer.api.on_json("POST", "/open-apis/auth/v3/tenant_access_token/internal",
                   R"({"code":0,"msg":"ok","tenant_access_token":"t-token","expire":7200})");
  peer.api.on_json("POST", "/callback/ws/endpoint",
                   json_dump(Json{{"code", 0}, {"msg", "ok"}, {"data", {{"URL", fmt::format("wss://127.0.0.1:{}/ws?service_id=7", port)}}}}));
  FeishuOptions o;
  o.app_id = "cli_app";
  o.app_secret = "feishu-app-secret";
  o.domain = peer.api.base_url();
  o.ca_file = peer.ca.ca_file();
  auto gw = FeishuGateway::create(o, peer.log.logger(), peer.clock);
  EXPECT_TRUE(gw);
  return run_until_connected(std::move(*gw), peer);
}

// DingTalk answers through the session webhook its latest callback named.
Hop dingtalk_hop(TlsPeer& peer, int port) {
  constexpr std::string_view kSecret = "dingtalk-app-secret";
  peer.api.on_json("POST", "/v1.0/oauth2/accessToken", R"({"accessToken":"tok-secret-1","expireIn":7200})");
  peer.api.on_json("POST", "/robot/sendBySession", R"({"errcode":0,"errmsg":"ok"})");
  DingTalkOptions o;
  o.app_key = "key";
  o.app_secret = std::string(kSecret);
  o.allow_from = {"staff-1"};
  o.api_base = peer.api.base_url();
  o.webhook_hosts = {"127.0.0.1"};
  o.listen_host = "127.0.0.1";
  o.port = 0;
  o.ca_file = peer.ca.ca_file();
  auto built = DingTalkGateway::create(o, zuvo::testing::test_env(peer.clock, peer.log.logger()));
  EXPECT_TRUE(built);
  std::shared_ptr<DingTalkGateway> gw = std::move(*built);
  RunningGateway run(gw);
  EXPECT_TRUE(eventually([&] { return gw->port() != 0; }));

  constexpr std::string_view kTimestamp = "1700000000000";
  net::HttpRequest callback;
  callback.method = "POST";
  callback.url = fmt::format("http://127.0.0.1:{}/dingtalk/callback", gw->port());
  callback.headers.set("timestamp", kTimestamp);
  callback.headers.set("sign", DingTalkGateway::callback_signature(kTimestamp, kSecret));
  callback.body = json_dump(Json{{"msgtype", "text"},
                                 {"text", {{"content", "hi"}}},
                                 {"conversationId", "cid-1"},
                                 {"conversationType", "1"},
                                 {"senderId", "staff-1"},
                                 {"sessionWebhook", fmt::format("https://127.0.0.1:{}/robot/sendBySession", port)}});
  auto posted = net::HttpClient().send(Context::background().with_timeout(kWait), callback);
  EXPECT_TRUE(posted && posted->status == 200);
  EXPECT_TRUE(run.next());
  Hop hop{.outcome = gw->send(Context::background(), "cid-1", "answer"), .reached = peer.requests_to("/robot/sendBySession") > 0};
  (void)run.stop();
  return hop;
}

Hop onebot_hop(TlsPeer& peer, int port) {
  OneBotOptions o;
  o.endpoint = fmt::format("wss://127.0.0.1:{}/ws", port);
  o.token = "qq-secret-token";
  o.ca_file = peer.ca.ca_file();
  auto gw = QQOneBotGateway::create(o, peer.log.logger());
  EXPECT_TRUE(gw);
  return run_until_connected(std::move(*gw), peer);
}

struct TlsCase {
  std::string_view platform;
  Hop (*hop)(TlsPeer& peer, int port);
  std::string_view secret;   // never in a refusal or a log line
  std::string_view refusal;  // what the refusal names
};

TEST(WrongCertificateTest, EveryPlatformRefusesAPeerWhoseCertificateNamesAnotherHost) {
  const TlsCase cases[] = {
      {"telegram", telegram_hop, "TEST-telegram-token", "/getMe: "},
      {"discord", discord_hop, "discord-bot-secret-token", "discord session open: dial wss://"},
      {"slack", slack_hop, "xapp-app-secret-token", "tls handshake"},
      {"feishu", feishu_hop, "feishu-app-secret", "feishu ws client: dial wss://"},
      {"dingtalk", dingtalk_hop, "tok-secret-1", "dingtalk send: "},
      {"qq", onebot_hop, "qq-secret-token", "qq onebot connect: "},
  };
  for (const TlsCase& c : cases) {
    SCOPED_TRACE(c.platform);
    {
      TlsPeer peer;
      const Hop refused = c.hop(peer, peer.wrong.port());
      ASSERT_FALSE(refused.outcome);
      EXPECT_FALSE(refused.reached);
      const std::string said = refused.outcome.error().text();
      EXPECT_NE(said.find(c.refusal), std::string::npos) << said;
      EXPECT_EQ(said.find(c.secret), std::string::npos) << said;
      for (const auto& line : peer.log.lines()) EXPECT_EQ(line.find(c.secret), std::string::npos) << line;
    }
    TlsPeer peer;
    const Hop made = c.hop(peer, peer.good.port());
    EXPECT_TRUE(made.outcome) << made.outcome.error().text();
    EXPECT_TRUE(made.reached);
  }
}

}  // namespace
}  // namespace zuvo::gateway
