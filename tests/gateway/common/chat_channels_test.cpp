#include "gateway/common/chat_channels.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/fake_clock.h"
#include "support/fake_server.h"
#include "support/log_capture.h"
#include "support/test_env.h"

namespace zuvo::gateway {
namespace {

using testing::FakeServer;
using testing::LogCapture;

// One row per platform: its name and how its key setting is set (with what its constructor needs
// besides: Telegram and Slack check their token against the fake API).
struct PlatformCase {
  std::string_view name;
  std::function<void(config::GatewayConfig&)> set_key;
};

TEST(ChatChannelsTest, EveryPlatformIsConfiguredByItsKeySettingAndBuiltByName) {
  FakeServer api;
  // What Telegram's getMe and Slack's auth.test answer a valid token.
  api.on_json("POST", "/telegram/botTOKEN/getMe", R"({"ok":true,"result":{"id":42,"is_bot":true,"username":"zuvo_bot"}})");
  api.on_json("POST", "/slack/auth.test", R"({"ok":true,"user_id":"UBOT","team":"Team"})");
  const PlatformCase cases[] = {
      {"telegram",
       [&](config::GatewayConfig& g) {
         g.telegram.token = "TOKEN";
         g.telegram.api_base = api.url("/telegram");
       }},
      {"discord", [](config::GatewayConfig& g) { g.discord.emplace().token = "discord-token"; }},
      {"feishu",
       [](config::GatewayConfig& g) {
         g.feishu.emplace().app_id = "cli_app";
         g.feishu->app_secret = "secret";
       }},
      {"dingtalk",
       [](config::GatewayConfig& g) {
         g.dingtalk.emplace().app_key = "key";
         g.dingtalk->app_secret = "secret";
       }},
      {"slack",
       [&](config::GatewayConfig& g) {
         g.slack.emplace().bot_token = "xoxb-1";
         g.slack->api_base = api.url("/slack");
       }},
      {"qq", [](config::GatewayConfig& g) { g.qq.emplace().endpoint = "ws://127.0.0.1:1/"; }},
      {"wechat", [](config::GatewayConfig& g) { g.wechat.emplace().endpoint = "tcp://127.0.0.1:1"; }},
  };
  std::vector<std::string> names;
  for (const PlatformCase& c : cases) names.emplace_back(c.name);
  EXPECT_EQ(chat_platforms(), names);  // the order the start command builds them in

  LogCapture log;
  FakeClock clock{Time{}};
  for (const PlatformCase& c : cases) {
    SCOPED_TRACE(c.name);
    config::GatewayConfig g;
    EXPECT_FALSE(chat_gateway_configured(c.name, g));
    c.set_key(g);
    EXPECT_TRUE(chat_gateway_configured(c.name, g));
    auto built = build_chat_gateway(c.name, g, {.env = zuvo::testing::test_env(clock, log.logger())});
    ASSERT_TRUE(built) << built.error().text();
    EXPECT_EQ((*built)->name(), c.name);
  }
  // A platform set but empty is not configured.
  config::GatewayConfig empty_sections;
  empty_sections.discord = config::DiscordConfig{};
  empty_sections.qq = config::QQConfig{};
  EXPECT_FALSE(chat_gateway_configured("discord", empty_sections));
  EXPECT_FALSE(chat_gateway_configured("qq", empty_sections));

  EXPECT_FALSE(chat_gateway_configured("webui", config::GatewayConfig{}));
  auto unknown = build_chat_gateway("irc", config::GatewayConfig{}, {.env = zuvo::testing::test_env(clock, log.logger())});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code(), Errc::kNotFound);
  EXPECT_EQ(unknown.error().text(), "no gateway for platform irc");
}

}  // namespace
}  // namespace zuvo::gateway
