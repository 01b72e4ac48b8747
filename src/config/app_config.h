// AppConfig: the configuration tree, its keys with their types and defaults, and its decoding
// from a ConfigStore.
//
// The tree is a plain record built anew by every load and owned by the caller; it is not linked
// to the store afterwards. Readers never change it. Thread-safe to read from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace zuvo::config {

class ConfigStore;

struct ZuvoConfig {
  std::string name;
  std::string data_dir;
  std::string persona_file;  // key "persona"
  std::string workspace_dir;
};

struct LLMProviderConfig {
  std::string id;
  std::string name;
  std::string api_type;
  std::string base_url;
  std::string api_key;
  std::string model;
  int64_t max_tokens = 0;
  double temperature = 0;
  Duration timeout{0};
  bool enabled = false;
  std::string description;
  int64_t daily_token_limit = 0;
};

struct LLMRouteConfig {
  std::string role;
  std::string provider_id;
};

struct LLMConfig {
  std::string provider;
  std::string base_url;
  std::string api_key;
  std::string model;
  int64_t max_tokens = 0;
  double temperature = 0;
  Duration timeout{0};
  Duration overall_timeout{0};  // unset is 0
  std::vector<LLMProviderConfig> providers;
  std::vector<LLMRouteConfig> routes;
};

struct TelegramConfig {
  std::string token;
  std::vector<int64_t> allow_from;
  bool debug = false;
  std::string api_base;  // the Bot API's address
};

struct WebUIConfig {
  bool enabled = false;
  int64_t port = 0;
  std::string host;
};

struct DiscordConfig {
  std::string token;
  std::string guild_id;
  std::vector<std::string> allow_from;  // sender and group ids let through to the agent
  std::string api_base;  // the platform's API address; empty: its public one
};

struct FeishuConfig {
  std::string app_id;
  std::string app_secret;
  std::vector<std::string> allow_from;  // sender and group ids let through to the agent
  std::string api_base;  // the platform's API address; empty: its public one
};

struct DingTalkConfig {
  std::string app_key;
  std::string app_secret;
  std::string robot_code;
  std::vector<std::string> allow_from;  // sender and group ids let through to the agent
  std::string api_base;  // the platform's API address; empty: its public one
};

struct SlackConfig {
  std::string bot_token;
  std::string app_token;
  std::string signing_secret;
  std::vector<std::string> allow_from;  // sender and group ids let through to the agent
  std::string api_base;  // the platform's API address; empty: its public one
};

struct QQConfig {
  std::string endpoint;  // a WebSocket address
  std::string token;
  std::vector<std::string> allow_from;  // sender and group ids let through to the agent
};

struct WeChatConfig {
  std::string endpoint;  // "tcp://host:port" or "host:port"
  std::vector<std::string> allow_from;  // sender and group ids let through to the agent
};

// The channels without defaults are present only when the settings name one of their keys.
struct GatewayConfig {
  TelegramConfig telegram;
  WebUIConfig webui;
  std::optional<DiscordConfig> discord;
  std::optional<FeishuConfig> feishu;
  std::optional<DingTalkConfig> dingtalk;
  std::optional<SlackConfig> slack;
  std::optional<QQConfig> qq;
  std::optional<WeChatConfig> wechat;
};

// The `memory.store_type` that keeps the memory in PostgreSQL (any other value: the SQLite file).
inline constexpr std::string_view kPostgresStoreType = "postgres";

struct MemoryConfig {
  std::string db_path;
  int64_t max_working = 0;
  Duration compression_age{0};
  std::string embedding_provider;
  std::string embedding_model;
  std::string embedding_base_url;
  std::string embedding_api_key;
  std::string store_type;
  std::string postgres_url;
  double decay_rate = 0;
  double decay_threshold_low = 0;
  double decay_threshold_mid = 0;
  int64_t consolidation_hour = 0;
  int64_t active_recall_top_k = 0;
  bool digest_enabled = false;
  int64_t digest_max_chars = 0;
};

struct LoggingConfig {
  std::string level;
  std::string format;
};

struct SandboxConfig {
  int64_t port_min = 0;
  int64_t port_max = 0;
  std::string base_dir;
};

struct UpdateConfig {
  std::string soft_url;  // empty: the update service is not configured
  std::string channel;
  bool auto_check = false;
  Duration check_interval{0};
  bool auto_apply = false;
};

struct AppConfig {
  ZuvoConfig zuvo;
  LLMConfig llm;
  GatewayConfig gateway;
  MemoryConfig memory;
  LoggingConfig logging;
  SandboxConfig sandbox;
  UpdateConfig update;
};

// Registers every key's type and every default (the tree's keys and the keys kept only in the
// store: onboarding_done, onboarding.api_base, version, member.*).
void register_config_keys(ConfigStore& store);

// Decodes the store's layered values into a new tree (no paths derived). A value that does not
// convert to its field's type is an error naming the key.
Result<AppConfig> decode_app_config(const ConfigStore& store);
// Decodes only the gateway section (what the web console re-reads after a channel change).
Result<GatewayConfig> decode_gateway_config(const ConfigStore& store);

}  // namespace zuvo::config
