// The channel page's endpoints on a real console: the catalog with hidden secrets, the test of a
// running channel, and saving settings with a hot start against a fake OneBot server.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "config/config.h"
#include "config/config_store.h"
#include "console_fixture.h"
#include "fake_channels.h"
#include "net/http_client.h"
#include "support/fake_gateway.h"
#include "support/fake_peers.h"

namespace zuvo::gateway::webui::testing {
namespace {

class ChannelsConsoleTest : public ConsoleFixture {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() / "cfg");
    channels_ = std::make_shared<FakeChannels>(dir_.path() / "cfg");
    services_.channels = channels_;
    start();
  }

  FakeChannels& channels() { return *channels_; }

  Result<net::HttpResponse> request(const std::string& method, const std::string& path, const std::string& body = "") {
    net::HttpRequest req;
    req.method = method;
    req.url = fmt::format("http://127.0.0.1:{}{}", port_, path);
    if (!body.empty()) {
      req.headers.set("Content-Type", "application/json");
      req.body = body;
    }
    return net::HttpClient().send(Context::background().with_timeout(10s), req);
  }
  Json post_json(const std::string& path, const Json& body) {
    auto r = request("POST", path, json_dump(body));
    if (!r || r->status != 200) return Json::object();
    return json_parse(r->body).value_or(Json::object());
  }
  Json catalog() {
    auto r = request("GET", "/api/gateways");
    if (!r) return Json::object();
    return json_parse(r->body).value_or(Json::object());
  }
  static const Json& row(const Json& cat, std::string_view id) {
    for (const auto& r : cat["gateways"]) {
      if (r["id"] == id) return r;
    }
    static const Json kNone = Json::object();
    return kNone;
  }
  static Json field(const Json& r, std::string_view key) {
    for (const auto& f : r["fields"]) {
      if (f["key"] == key) return f["value"];
    }
    return Json();
  }

  std::shared_ptr<FakeChannels> channels_;
};

TEST_F(ChannelsConsoleTest, CatalogListsEightChannelsWithSecretsHidden) {
  auto bare = catalog();
  ASSERT_EQ(bare["gateways"].size(), 8u);
  std::vector<std::string> ids;
  for (const auto& r : bare["gateways"]) ids.push_back(r["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"webui", "telegram", "discord", "slack", "feishu", "dingtalk", "qq", "wechat"}));
  EXPECT_EQ(row(bare, "webui")["configured"], true);
  EXPECT_EQ(row(bare, "telegram")["configured"], false);
  EXPECT_EQ(row(bare, "telegram")["health"], "not running");
  EXPECT_EQ(row(bare, "telegram")["icon"], "\u2708\ufe0f");
  EXPECT_EQ(field(row(bare, "telegram"), "allow_from"), "[]");
  EXPECT_EQ(field(row(bare, "telegram"), "token"), "");
  const Json first_field = row(bare, "slack")["fields"][0];
  EXPECT_EQ(json_dump(first_field), R"j({"key":"bot_token","label":"Bot Token (xoxb-...)","type":"secret","required":true,"value":""})j");

  auto& store = channels().settings();
  ASSERT_TRUE(store.set("gateway.telegram.token", "123:telegram-secret"));
  ASSERT_TRUE(store.set("gateway.telegram.allow_from", config::ConfigValue(config::ConfigValue::List{int64_t{1}, int64_t{2}})));
  ASSERT_TRUE(store.set("gateway.qq.endpoint", "ws://127.0.0.1:1"));
  ASSERT_TRUE(store.set("gateway.feishu.app_id", "cli_1"));
  auto qq = std::make_shared<zuvo::testing::FakeGateway>("qq");
  channels().add_running(qq);
  auto r = request("GET", "/api/gateways");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.find("telegram-secret"), std::string::npos);
  auto cat = *json_parse(r->body);
  EXPECT_EQ(field(row(cat, "telegram"), "token"), "***REDACTED***");
  EXPECT_EQ(field(row(cat, "telegram"), "allow_from"), "[1 2]");
  EXPECT_EQ(row(cat, "telegram")["configured"], true);
  EXPECT_EQ(row(cat, "qq")["configured"], true);
  EXPECT_EQ(row(cat, "qq")["active"], true);
  EXPECT_EQ(row(cat, "qq")["health"], "ok");
  EXPECT_EQ(row(cat, "feishu")["configured"], false);

  EXPECT_EQ(post_json("/api/gateways/test", Json{{"id", "qq"}}), (Json{{"status", "ok"}}));
  EXPECT_EQ(post_json("/api/gateways/test", Json{{"id", "slack"}}),
            (Json{{"status", "not_running"}, {"message", "Gateway not configured or not started"}}));
}

// Every channel setting the settings count as a secret is hidden whole, whatever input the page
// draws for it.
TEST_F(ChannelsConsoleTest, EverySecretChannelSettingIsHiddenWhole) {
  const std::pair<std::string_view, std::string_view> secrets[] = {
      {"telegram", "token"},          {"discord", "token"},  {"slack", "bot_token"},
      {"slack", "app_token"},         {"slack", "signing_secret"}, {"feishu", "app_secret"},
      {"dingtalk", "app_key"},        {"dingtalk", "app_secret"},  {"qq", "token"},
  };
  auto& store = channels().settings();
  for (const auto& [id, key] : secrets) {
    ASSERT_TRUE(store.set(fmt::format("gateway.{}.{}", id, key), fmt::format("{}-{}-value-0123", id, key)));
  }
  auto r = request("GET", "/api/gateways");
  ASSERT_TRUE(r);
  const Json cat = *json_parse(r->body);
  for (const auto& [id, key] : secrets) {
    SCOPED_TRACE(fmt::format("{}.{}", id, key));
    EXPECT_EQ(r->body.find(fmt::format("{}-{}-value", id, key)), std::string::npos);
    EXPECT_EQ(field(row(cat, std::string(id)), std::string(key)), "***REDACTED***");
    for (const Json& f : row(cat, std::string(id))["fields"]) {
      if (f["key"] == key) {
        EXPECT_EQ(f["type"], "secret") << "the page draws a secret's input";
      }
    }
  }
}

TEST_F(ChannelsConsoleTest, SavingKeepsMaskedSecretsChecksKeysAndTypesAndReportsTheRestart) {
  zuvo::testing::FakeServer slack_api;
  slack_api.on_json("", "/api/", R"({"ok":false,"error":"invalid_auth"})");
  auto& store = channels().settings();
  ASSERT_TRUE(store.set("gateway.slack.api_base", slack_api.url("/api")));
  ASSERT_TRUE(store.set("gateway.slack.bot_token", "xoxb-kept"));
  ASSERT_TRUE(store.set("gateway.slack.app_token", "xapp-old"));
  auto saved = post_json("/api/gateways/save", Json{{"id", "slack"}, {"config", {{"bot_token", "***REDACTED***"}, {"app_token", "xapp-new"}}}});
  EXPECT_EQ(saved["status"], "saved");
  EXPECT_EQ(config::config_to_text(*store.get("gateway.slack.bot_token")).value(), "xoxb-kept");
  EXPECT_EQ(config::config_to_text(*store.get("gateway.slack.app_token")).value(), "xapp-new");
  // Slack's auth test fails at its fake: the failure is reported inside the saved message.
  EXPECT_EQ(saved["message"], "Configuration saved. Hot-start failed: slack auth: auth.test: invalid_auth. Restart to apply.");

  EXPECT_EQ(post_json("/api/gateways/save", Json{{"id", "wechat"}, {"config", {{"endpoint", "tcp://127.0.0.1:10086"}}}}),
            (Json{{"status", "saved"}, {"message", "Configuration saved. Restart ZUVOLANT to apply changes."}}));
  EXPECT_EQ(post_json("/api/gateways/save", Json{{"id", "nope"}, {"config", Json::object()}}),
            (Json{{"status", "error"}, {"message", "Unknown gateway: nope"}}));

  const std::vector<std::pair<Json, std::string>> refused = {
      {Json{{"id", "qq"}, {"config", {{"endpoint", "ws://x"}, {"api_base", "http://evil"}}}}, "gateway.qq.api_base"},
      {Json{{"id", "webui"}, {"config", {{"port", "not a port"}}}}, "gateway.webui.port"},
      {Json{{"id", "telegram"}, {"config", {{"allow_from", "[1 two]"}}}}, "allow_from: not a number: two"},
  };
  for (const auto& [body, part] : refused) {
    auto answer = post_json("/api/gateways/save", body);
    EXPECT_EQ(answer["status"], "error") << json_dump(body);
    EXPECT_NE(answer["message"].get<std::string>().find(part), std::string::npos) << answer["message"];
  }
  EXPECT_FALSE(store.get("gateway.qq.endpoint"));  // a refused save sets nothing

  ASSERT_EQ(post_json("/api/gateways/save", Json{{"id", "telegram"}, {"config", {{"allow_from", "[5, 6]"}}}})["status"], "saved");
  EXPECT_EQ(config::config_to_int_list(*store.get("gateway.telegram.allow_from")).value(), (std::vector<int64_t>{5, 6}));

  auto get = request("GET", "/api/gateways/save");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  auto bad = request("POST", "/api/gateways/save", "{not json");
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->body.find("invalid json") != std::string::npos, true);
  auto missing = request("POST", "/api/gateways/save", R"({"id":"qq"})");
  EXPECT_EQ(missing->status, 400);
  EXPECT_NE(missing->body.find("id and config required"), std::string::npos);
}

// Endpoints carry their passwords masked, however short; sent back with another user they keep
// the stored password, and a masked password never moves to another host or port.
TEST_F(ChannelsConsoleTest, EndpointPasswordsAreMaskedAndKeptWhenSentBack) {
  auto& store = channels().settings();
  ASSERT_TRUE(store.set("gateway.qq.endpoint", "ws://qq:1234@127.0.0.1:3001"));
  ASSERT_TRUE(store.set("gateway.wechat.endpoint", "tcp://u:the@127.0.0.1:10086"));
  auto r = request("GET", "/api/gateways");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.find("qq:1234"), std::string::npos) << r->body;
  EXPECT_EQ(r->body.find("u:the"), std::string::npos) << r->body;
  const Json cat = *json_parse(r->body);
  EXPECT_EQ(field(row(cat, "qq"), "endpoint"), "ws://qq:****@127.0.0.1:3001");
  EXPECT_EQ(field(row(cat, "wechat"), "endpoint"), "tcp://u:****@127.0.0.1:10086");

  EXPECT_EQ(post_json("/api/gateways/save", Json{{"id", "wechat"}, {"config", {{"endpoint", "tcp://v:****@127.0.0.1:10086"}}}})["status"],
            "saved");
  EXPECT_EQ(config::config_to_text(*store.get("gateway.wechat.endpoint")).value(), "tcp://v:the@127.0.0.1:10086");
  for (const std::string moved_to : {"tcp://v:****@10.9.9.9:10086", "tcp://v:****@127.0.0.1:10087"}) {
    const Json moved = post_json("/api/gateways/save", Json{{"id", "wechat"}, {"config", {{"endpoint", moved_to}}}});
    EXPECT_EQ(moved["status"], "error") << moved_to;
    EXPECT_NE(moved["message"].get<std::string>().find("gateway.wechat.endpoint: "), std::string::npos) << moved["message"];
    EXPECT_EQ(config::config_to_text(*store.get("gateway.wechat.endpoint")).value(), "tcp://v:the@127.0.0.1:10086");
  }
}

// The access token goes only to the scheme, host and port of the endpoint it was saved with: an
// endpoint moved elsewhere needs the token again, and the refused save changes nothing.
TEST_F(ChannelsConsoleTest, AStoredTokenStaysWithItsEndpointsHost) {
  auto& store = channels().settings();
  ASSERT_TRUE(store.set("gateway.qq.endpoint", "ws://127.0.0.1:3001"));
  ASSERT_TRUE(store.set("gateway.qq.token", "qq-stored-token"));
  struct Case {
    Json config;
    std::string status, endpoint, token;
  };
  const Case cases[] = {
      {{{"endpoint", "ws://localhost:1"}}, "error", "ws://127.0.0.1:3001", "qq-stored-token"},
      {{{"endpoint", "ws://localhost:1"}, {"token", "***REDACTED***"}}, "error", "ws://127.0.0.1:3001", "qq-stored-token"},
      {{{"endpoint", "wss://127.0.0.1:3001/onebot"}}, "error", "ws://127.0.0.1:3001", "qq-stored-token"},
      {{{"endpoint", "ws://127.0.0.1:3002"}}, "error", "ws://127.0.0.1:3001", "qq-stored-token"},
      // The WebSocket client would not end the host at the "#" and would connect past the "@".
      {{{"endpoint", "ws://127.0.0.1:3001#@127.0.0.1:3002/"}}, "error", "ws://127.0.0.1:3001", "qq-stored-token"},
      {{{"endpoint", "ws://127.0.0.1:3001/onebot"}}, "saved", "ws://127.0.0.1:3001/onebot", "qq-stored-token"},
      {{{"endpoint", "ws://localhost:1"}, {"token", "qq-new-token"}}, "saved", "ws://localhost:1", "qq-new-token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config.dump());
    const Json answer = post_json("/api/gateways/save", Json{{"id", "qq"}, {"config", c.config}});
    EXPECT_EQ(answer["status"], c.status) << answer;
    if (c.status == "error") {
      EXPECT_EQ(answer["message"],
                "gateway.qq.endpoint: the stored gateway.qq.token is sent only to the address it was given for (scheme, "
                "host and port): enter it again for a new or changed address");
    }
    EXPECT_EQ(config::config_to_text(*store.get("gateway.qq.endpoint")).value(), c.endpoint);
    EXPECT_EQ(config::config_to_text(*store.get("gateway.qq.token")).value(), c.token);
  }
}

TEST_F(ChannelsConsoleTest, ASavedChannelStartsAtOnceAndKeepsTheAllowList) {
  zuvo::testing::FakeServer onebot;
  zuvo::testing::FakeWebSocketEndpoint ws(onebot, "/onebot");
  auto saved = post_json("/api/gateways/save",
                         Json{{"id", "qq"}, {"config", {{"endpoint", ws.url()}, {"token", "qq-secret"}, {"allow_from", "[10001]"}}}});
  EXPECT_EQ(saved, (Json{{"status", "saved"}, {"message", "Configuration saved and gateway started!"}}));
  ASSERT_TRUE(ws.wait_for_connections(1));
  EXPECT_EQ(ws.handshake_headers(1).value("Authorization"), "Bearer qq-secret");
  ws.send(R"({"post_type":"message","message_type":"private","message_id":1,"user_id":20002,"message":"stranger"})");
  ws.send(R"({"post_type":"message","message_type":"private","message_id":2,"user_id":10001,"message":"owner"})");
  auto m = channels().inbound.pop(Context::background().with_timeout(10s));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, "owner");
  EXPECT_TRUE(ws.wait_for_message_with("gateway.qq.allow_from"));
  EXPECT_TRUE(logs_.has({"gateway hot-started", "id=qq"}));

  // Saved again while it runs: written, not started twice.
  EXPECT_EQ(post_json("/api/gateways/save", Json{{"id", "qq"}, {"config", {{"token", "***REDACTED***"}}}})["message"],
            "Configuration saved. Restart ZUVOLANT to apply changes.");
  auto cat = catalog();
  EXPECT_EQ(row(cat, "qq")["active"], true);
  EXPECT_EQ(field(row(cat, "qq"), "token"), "***REDACTED***");
  EXPECT_EQ(field(row(cat, "qq"), "allow_from"), "[10001]");
  EXPECT_EQ(ws.connection_count(), 1u);
  // The file holds what was saved, readable by the next start.
  config::ConfigStore next;
  config::register_config_keys(next);
  ASSERT_TRUE(next.read_file(dir_.path() / "cfg" / "config.yaml", config::ConfigFormat::kYaml));
  auto decoded = config::decode_gateway_config(next);
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(decoded->qq->allow_from, (std::vector<std::string>{"10001"}));
  channels().stop();  // the gateway ends before its fake peer does
}

}  // namespace
}  // namespace zuvo::gateway::webui::testing
