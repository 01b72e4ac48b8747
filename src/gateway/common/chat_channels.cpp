/*
 * Maps platform names to the code that checks their settings and builds their gateways, through a
 * single table. Listing, checking and building all read that table, so a new platform needs just
 * one more row. build_chat_gateway_or_later() adds a second path on top: a failure that may pass
 * is wrapped in a DeferredChannel, which calls the plain builder again later.
 */
#include "gateway/common/chat_channels.h"

#include "config/secret_host.h"
#include "gateway/common/deferred_channel.h"
#include "gateway/dingtalk/dingtalk_gateway.h"
#include "gateway/discord/discord_gateway.h"
#include "gateway/feishu/feishu_gateway.h"
#include "gateway/onebot/onebot_gateway.h"
#include "gateway/slack/slack_gateway.h"
#include "gateway/telegram/telegram_gateway.h"
#include "gateway/wechat/wechat_gateway.h"

namespace zuvo::gateway {

namespace {

// Turns each platform's own pointer type into the shared base pointer, so that all the rows fit
// one function type. The error passes through unchanged, because build_chat_gateway_or_later()
// decides by its code.
template <typename T>
Result<std::shared_ptr<agent::Gateway>> as_gateway(Result<std::unique_ptr<T>> built) {
  if (!built) return fail(built.error());
  return std::shared_ptr<agent::Gateway>(std::move(*built));
}

// One row per chat platform, in the order the start command builds them: when its key setting
// counts as set (the token, app key, app id or endpoint) and how its gateway is built.
struct ChatPlatform {
  std::string_view name;
  // Plain function pointers, so the lambdas in the table can capture nothing and must take all
  // they need from cfg and place.
  bool (*configured)(const config::GatewayConfig& cfg);
  Result<std::shared_ptr<agent::Gateway>> (*build)(const config::GatewayConfig& cfg, const ChannelPlace& place);
};

// The row order is the order chat_platforms() reports. Telegram's settings are always present,
// while the other sections are optional, so their checks test that the section exists before
// reading its key field.
const ChatPlatform kChatPlatforms[] = {
    {"telegram", [](const config::GatewayConfig& cfg) { return !cfg.telegram.token.empty(); },
     [](const config::GatewayConfig& cfg, const ChannelPlace& place) {
       Logger& log = place.env.log;
       TelegramOptions o;
       o.token = cfg.telegram.token;
       o.allow_from = cfg.telegram.allow_from;
       o.debug = cfg.telegram.debug;
       o.api_base = config::address_in_use("gateway.telegram.api_base", cfg.telegram.api_base);
       return as_gateway(TelegramGateway::create(std::move(o), log, place.env.clock));
     }},
    {"discord", [](const config::GatewayConfig& cfg) { return cfg.discord && !cfg.discord->token.empty(); },
     [](const config::GatewayConfig& cfg, const ChannelPlace& place) {
       Logger& log = place.env.log;
       Clock& clock = place.env.clock;
       // build may be called without configured having been asked first. A missing section then
       // becomes a default one, and create() gets its default values instead of the code reading
       // an empty optional. The rows below do the same.
       const config::DiscordConfig d = cfg.discord.value_or(config::DiscordConfig{});
       DiscordOptions o;
       o.token = d.token;
       o.guild_id = d.guild_id;
       o.allow_from = d.allow_from;
       o.api_base = config::address_in_use("gateway.discord.api_base", d.api_base);
       return as_gateway(DiscordGateway::create(std::move(o), log, clock));
     }},
    {"feishu", [](const config::GatewayConfig& cfg) { return cfg.feishu && !cfg.feishu->app_id.empty(); },
     [](const config::GatewayConfig& cfg, const ChannelPlace& place) {
       Logger& log = place.env.log;
       Clock& clock = place.env.clock;
       const config::FeishuConfig f = cfg.feishu.value_or(config::FeishuConfig{});
       FeishuOptions o;
       o.app_id = f.app_id;
       o.app_secret = f.app_secret;
       o.allow_from = f.allow_from;
       // The option is called domain here, but it is filled from the api_base setting like the
       // address of the other platforms.
       o.domain = config::address_in_use("gateway.feishu.api_base", f.api_base);
       return as_gateway(FeishuGateway::create(std::move(o), log, clock));
     }},
    {"dingtalk", [](const config::GatewayConfig& cfg) { return cfg.dingtalk && !cfg.dingtalk->app_key.empty(); },
     [](const config::GatewayConfig& cfg, const ChannelPlace& place) {
       const config::DingTalkConfig d = cfg.dingtalk.value_or(config::DingTalkConfig{});
       DingTalkOptions o;
       o.app_key = d.app_key;
       o.app_secret = d.app_secret;
       o.robot_code = d.robot_code;
       o.allow_from = d.allow_from;
       o.api_base = config::address_in_use("gateway.dingtalk.api_base", d.api_base);
       // Without this check an empty data folder would give the relative path
       // "dingtalk_webhooks.json", and the file would land in whatever folder the process runs in.
       // Left unset, the option keeps its default.
       if (!place.data_dir.empty()) o.webhooks_file = place.data_dir / "dingtalk_webhooks.json";
       return as_gateway(DingTalkGateway::create(std::move(o), place.env));
     }},
    {"slack", [](const config::GatewayConfig& cfg) { return cfg.slack && !cfg.slack->bot_token.empty(); },
     [](const config::GatewayConfig& cfg, const ChannelPlace& place) {
       Logger& log = place.env.log;
       Clock& clock = place.env.clock;
       const config::SlackConfig sl = cfg.slack.value_or(config::SlackConfig{});
       SlackOptions o;
       o.bot_token = sl.bot_token;
       o.app_token = sl.app_token;
       o.signing_secret = sl.signing_secret;
       o.allow_from = sl.allow_from;
       o.api_base = config::address_in_use("gateway.slack.api_base", sl.api_base);
       return as_gateway(SlackGateway::create(std::move(o), log, clock));
     }},
    {"qq", [](const config::GatewayConfig& cfg) { return cfg.qq && !cfg.qq->endpoint.empty(); },
     [](const config::GatewayConfig& cfg, const ChannelPlace& place) {
       Logger& log = place.env.log;
       const config::QQConfig qq = cfg.qq.value_or(config::QQConfig{});
       OneBotOptions o;
       o.endpoint = qq.endpoint;
       o.token = qq.token;
       o.allow_from = qq.allow_from;
       return as_gateway(QQOneBotGateway::create(std::move(o), log));
     }},
    {"wechat", [](const config::GatewayConfig& cfg) { return cfg.wechat && !cfg.wechat->endpoint.empty(); },
     [](const config::GatewayConfig& cfg, const ChannelPlace& place) {
       Logger& log = place.env.log;
       const config::WeChatConfig wechat = cfg.wechat.value_or(config::WeChatConfig{});
       WeChatOptions o;
       o.endpoint = wechat.endpoint;
       o.allow_from = wechat.allow_from;
       return as_gateway(WeChatGateway::create(std::move(o), log));
     }},
};

// Names must match exactly, so "Telegram" is not found. The pointer refers to the constant table
// and stays valid for the whole run.
const ChatPlatform* find_platform(std::string_view name) {
  for (const ChatPlatform& p : kChatPlatforms) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

}  // namespace

const std::vector<std::string>& chat_platforms() {
  // Filled on the first call, which the language makes thread-safe for a local static, and never
  // changed afterwards, so callers may keep the reference.
  static const std::vector<std::string> kNames = [] {
    std::vector<std::string> names;
    for (const ChatPlatform& p : kChatPlatforms) names.emplace_back(p.name);
    return names;
  }();
  return kNames;
}

bool chat_gateway_configured(std::string_view platform, const config::GatewayConfig& cfg) {
  const ChatPlatform* p = find_platform(platform);
  // An unknown platform counts as not configured rather than as an error; the null test must come
  // first.
  return p != nullptr && p->configured(cfg);
}

Result<std::shared_ptr<agent::Gateway>> build_chat_gateway(std::string_view platform,
                                                           const config::GatewayConfig& cfg, const ChannelPlace& place) {
  const ChatPlatform* p = find_platform(platform);
  // The code matters: build_chat_gateway_or_later() treats kNotFound as final and does not try
  // again.
  if (p == nullptr) return failf(Errc::kNotFound, "no gateway for platform {}", platform);
  return p->build(cfg, place);
}

Result<StartedChannel> build_chat_gateway_or_later(std::string_view platform, const config::GatewayConfig& cfg,
                                                   const ChannelPlace& place) {
  auto built = build_chat_gateway(platform, cfg, place);
  if (built) return StartedChannel{.gateway = std::move(*built), .deferred = std::nullopt};
  // Waiting cannot cure wrong settings or an unknown platform, so these two codes go back to the
  // caller as errors. Any other code, such as kUnavailable, leads to a deferred channel.
  if (built.error().is(Errc::kInvalidArgument) || built.error().is(Errc::kNotFound)) return fail(built.error());
  // Everything is captured by value because the function runs later, inside
  // DeferredChannel::start(), when the caller's name and settings may be gone. The copied env
  // still refers to the caller's clock and logger, which have to outlive the channel. It calls the
  // plain builder, so a repeated failure does not nest a second deferred channel.
  auto build = [platform = std::string(platform), cfg, place] { return build_chat_gateway(platform, cfg, place); };
  auto later = std::make_shared<DeferredChannel>(std::string(platform), built.error(), std::move(build), place.env.clock,
                                                 place.env.log);
  // The caller gets a usable channel and the first error together, so a filled deferred field
  // means "not built yet", not "failed".
  return StartedChannel{.gateway = std::move(later), .deferred = built.error()};
}

}  // namespace zuvo::gateway
