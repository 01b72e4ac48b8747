#include "gateway/common/chat_channels.h"

#include "gateway/dingtalk/dingtalk_gateway.h"
#include "gateway/discord/discord_gateway.h"
#include "gateway/feishu/feishu_gateway.h"
#include "gateway/onebot/onebot_gateway.h"
#include "gateway/slack/slack_gateway.h"
#include "gateway/telegram/telegram_gateway.h"
#include "gateway/wechat/wechat_gateway.h"

namespace zuvo::gateway {

namespace {

template <typename T>
Result<std::shared_ptr<agent::Gateway>> as_gateway(Result<std::unique_ptr<T>> built) {
  if (!built) return fail(built.error());
  return std::shared_ptr<agent::Gateway>(std::move(*built));
}

}  // namespace

const std::vector<std::string>& chat_platforms() {
  static const std::vector<std::string> kPlatforms = {"telegram", "discord", "feishu", "dingtalk",
                                                      "slack",    "qq",      "wechat"};
  return kPlatforms;
}

bool chat_gateway_configured(std::string_view platform, const config::GatewayConfig& cfg) {
  if (platform == "telegram") return !cfg.telegram.token.empty();
  if (platform == "discord") return cfg.discord && !cfg.discord->token.empty();
  if (platform == "feishu") return cfg.feishu && !cfg.feishu->app_id.empty();
  if (platform == "dingtalk") return cfg.dingtalk && !cfg.dingtalk->app_key.empty();
  if (platform == "slack") return cfg.slack && !cfg.slack->bot_token.empty();
  if (platform == "qq") return cfg.qq && !cfg.qq->endpoint.empty();
  if (platform == "wechat") return cfg.wechat && !cfg.wechat->endpoint.empty();
  return false;
}

Result<std::shared_ptr<agent::Gateway>> build_chat_gateway(std::string_view platform,
                                                           const config::GatewayConfig& cfg, Logger& log,
                                                           Clock& clock) {
  if (platform == "telegram") {
    TelegramOptions o;
    o.token = cfg.telegram.token;
    o.allow_from = cfg.telegram.allow_from;
    o.debug = cfg.telegram.debug;
    if (!cfg.telegram.api_base.empty()) o.api_base = cfg.telegram.api_base;
    return as_gateway(TelegramGateway::create(std::move(o), log));
  }
  if (platform == "discord") {
    const config::DiscordConfig d = cfg.discord.value_or(config::DiscordConfig{});
    DiscordOptions o;
    o.token = d.token;
    o.guild_id = d.guild_id;
    o.allow_from = d.allow_from;
    if (!d.api_base.empty()) o.api_base = d.api_base;
    return as_gateway(DiscordGateway::create(std::move(o), log, clock));
  }
  if (platform == "feishu") {
    const config::FeishuConfig f = cfg.feishu.value_or(config::FeishuConfig{});
    FeishuOptions o;
    o.app_id = f.app_id;
    o.app_secret = f.app_secret;
    o.allow_from = f.allow_from;
    if (!f.api_base.empty()) o.domain = f.api_base;
    return as_gateway(FeishuGateway::create(std::move(o), log));
  }
  if (platform == "dingtalk") {
    const config::DingTalkConfig d = cfg.dingtalk.value_or(config::DingTalkConfig{});
    DingTalkOptions o;
    o.app_key = d.app_key;
    o.app_secret = d.app_secret;
    o.robot_code = d.robot_code;
    o.allow_from = d.allow_from;
    if (!d.api_base.empty()) o.api_base = d.api_base;
    return as_gateway(DingTalkGateway::create(std::move(o), log, clock));
  }
  if (platform == "slack") {
    const config::SlackConfig sl = cfg.slack.value_or(config::SlackConfig{});
    SlackOptions o;
    o.bot_token = sl.bot_token;
    o.app_token = sl.app_token;
    o.signing_secret = sl.signing_secret;
    o.allow_from = sl.allow_from;
    if (!sl.api_base.empty()) o.api_base = sl.api_base;
    return as_gateway(SlackGateway::create(std::move(o), log, clock));
  }
  if (platform == "qq") {
    const config::QQConfig qq = cfg.qq.value_or(config::QQConfig{});
    OneBotOptions o;
    o.endpoint = qq.endpoint;
    o.token = qq.token;
    o.allow_from = qq.allow_from;
    return as_gateway(QQOneBotGateway::create(std::move(o), log));
  }
  if (platform == "wechat") {
    const config::WeChatConfig wechat = cfg.wechat.value_or(config::WeChatConfig{});
    WeChatOptions o;
    o.endpoint = wechat.endpoint;
    o.allow_from = wechat.allow_from;
    return as_gateway(WeChatGateway::create(std::move(o), log));
  }
  return failf(Errc::kNotFound, "no gateway for platform {}", platform);
}

}  // namespace zuvo::gateway
