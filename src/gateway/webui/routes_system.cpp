// The system group: status and version, the settings view and edit, the profile and its polish
// through the model, memory counts, hardware, health, the workspace, and the stored messages.
#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <span>

#include <fmt/format.h>

#include "agent/gateway.h"
#include "base/files.h"
#include "base/hidden_values.h"
#include "base/json.h"
#include "base/redact.h"
#include "base/repeated_text.h"
#include "base/text.h"
#include "config/app_config.h"
#include "config/config.h"
#include "config/config_store.h"
#include "config/secret_host.h"
#include "config/secret_mask.h"
#include "config/sent_settings.h"
#include "core/identity/identity.h"
#include "evolution/hardware_profile.h"
#include "gateway/webui/internal/health_checks.h"
#include "gateway/webui/internal/route_support.h"
#include "gateway/webui/internal/routes.h"
#include "llm/answer_reading.h"
#include "llm/output_cleaning.h"
#include "llm/model_findings.h"
#include "llm/provider.h"
#include "llm/router.h"
#include "memory/deletes_under_way.h"
#include "memory/memory_manager.h"
#include "platform/system_info.h"
#include "workspace/workspace.h"

namespace zuvo::gateway::webui {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPolishPrompt =
    "You are an expert at writing AI persona definitions. Polish and improve the given persona/system prompt "
    "text. Make it more professional, clear, and well-structured while preserving the original intent and "
    "personality. Keep the same language as the input. Return ONLY the polished text, no explanations.";
constexpr std::string_view kPolishRequest = "Please polish this AI persona definition:\n\n";
// A reply that gives nothing to show (read_reply names what it held).
constexpr std::string_view kPolishNoAnswerFormat = "the model gave no answer ({})";
constexpr std::string_view kBadJsonObjectText = "{\"error\":\"invalid JSON\"}";
constexpr std::string_view kTextRequired = "{\"error\":\"text is required\"}";
// A profile save that could not write a file: what was not saved and why. The change holds in the
// running program until it stops.
constexpr std::string_view kProfileNotSaved = "profile not saved: {}";
constexpr std::string_view kPersonaNotSaved = "the persona (identity.yaml): {}";
constexpr std::string_view kProfileSettingsNotSaved = "the settings (config.yaml): {}";
constexpr int kMessagesDefault = 50;
constexpr int kMessagesMax = 200;
constexpr std::size_t kChangelogMaxBytes = 4 << 20;

constexpr std::string_view kFeatures[] = {
    "智能对话 — 多模型LLM路由与流式输出",
    "记忆系统 — SQLite + 向量检索长期记忆",
    "技能中心 — 内置73+技能 + 自定义技能 + Hub",
    "任务调度 — 即时任务 + 定时任务 + AI微调",
    "项目沙盒 — 多运行时代码项目管理",
    "桌面自动化 — 屏幕截图/鼠标/键盘控制",
    "多渠道接入 — 飞书/Telegram/Discord/微信/QQ等",
    "Office文档 — 读写docx/xlsx/pptx/pdf",
    "数据备份 — 一键备份与恢复",
    "自动更新 — SOFT增量更新系统",
    "HTTP请求 — 支持POST/PUT/DELETE + 自定义头",
    "成长系统 — 进化/基因/等级追踪",
    "安全防护 — 文件守卫 + 提示词守卫",
};

// Settings the console may not change: the addresses of the maker's relay and update services
// (a page must not point the program at another host for its updates or accounts), and the member
// account, which only its own endpoints set.
bool system_protected_key(std::string_view key) {
  const std::string k = to_lower(key);
  return k.starts_with("relay.") || k == "update.soft_url" || k == "onboarding.api_base" || k.starts_with("member.");
}

// Settings that only the owner's own hand in config.yaml may change: where the data lives (a
// page must not move it, to "/" say, for the next start: the folder, the memory database, the
// projects) and which build runs (the program sets it).
bool system_file_only_key(std::string_view key) {
  const std::string k = to_lower(key);
  return k == "zuvo.data_dir" || k == "memory.db_path" || k == "sandbox.base_dir" || k == "version";
}
constexpr std::string_view kFileOnlyKeyFormat = "{} cannot be changed from the console";

Json system_config_view(const config::AppConfig& c) {
  // Each setting that may hold a secret is shown as the settings' own rule shows it.
  const auto shown = [](std::string_view key, std::string_view text) { return config::console_view_text(key, text); };
  Json j;
  Json zuvo;
  zuvo["Name"] = c.zuvo.name;
  zuvo["DataDir"] = c.zuvo.data_dir;
  zuvo["PersonaFile"] = c.zuvo.persona_file;
  zuvo["WorkspaceDir"] = c.zuvo.workspace_dir;
  j["zuvo"] = std::move(zuvo);

  // The two map sections come out with their keys sorted.
  std::map<std::string, Json> llm{
      {"provider", c.llm.provider},   {"base_url", shown("llm.base_url", c.llm.base_url)},
      {"api_key", shown("llm.api_key", c.llm.api_key)},
      {"model", c.llm.model},         {"max_tokens", c.llm.max_tokens}, {"temperature", c.llm.temperature},
  };
  Json llm_json = Json::object();
  for (auto& [k, v] : llm) llm_json[k] = std::move(v);
  j["llm"] = std::move(llm_json);

  const auto& g = c.gateway;
  auto section = [](std::map<std::string, Json> m) {
    Json out = Json::object();
    for (auto& [k, v] : m) out[k] = std::move(v);
    return out;
  };
  const auto discord = g.discord.value_or(config::DiscordConfig{});
  const auto feishu = g.feishu.value_or(config::FeishuConfig{});
  const auto dingtalk = g.dingtalk.value_or(config::DingTalkConfig{});
  const auto slack = g.slack.value_or(config::SlackConfig{});
  const auto qq = g.qq.value_or(config::QQConfig{});
  const auto wechat = g.wechat.value_or(config::WeChatConfig{});
  Json webui;
  webui["Enabled"] = g.webui.enabled;
  webui["Port"] = g.webui.port;
  webui["Host"] = g.webui.host;
  Json allow = g.telegram.allow_from.empty() ? Json(nullptr) : Json(g.telegram.allow_from);
  std::map<std::string, Json> gateway{
      {"webui", webui},
      {"telegram", section({{"token", shown("gateway.telegram.token", g.telegram.token)},
                            {"allow_from", allow},
                            {"debug", g.telegram.debug}})},
      {"discord", section({{"token", shown("gateway.discord.token", discord.token)}, {"guild_id", discord.guild_id}})},
      {"slack", section({{"bot_token", shown("gateway.slack.bot_token", slack.bot_token)},
                         {"app_token", shown("gateway.slack.app_token", slack.app_token)},
                         {"signing_secret", shown("gateway.slack.signing_secret", slack.signing_secret)}})},
      {"feishu", section({{"app_id", feishu.app_id}, {"app_secret", shown("gateway.feishu.app_secret", feishu.app_secret)}})},
      {"dingtalk", section({{"app_key", shown("gateway.dingtalk.app_key", dingtalk.app_key)},
                            {"app_secret", shown("gateway.dingtalk.app_secret", dingtalk.app_secret)},
                            {"robot_code", dingtalk.robot_code}})},
      {"qq", section({{"endpoint", shown("gateway.qq.endpoint", qq.endpoint)}, {"token", shown("gateway.qq.token", qq.token)}})},
      {"wechat", section({{"endpoint", shown("gateway.wechat.endpoint", wechat.endpoint)}})},
  };
  j["gateway"] = section(std::move(gateway));

  const auto& m = c.memory;
  Json mem;
  mem["DBPath"] = m.db_path;
  mem["MaxWorking"] = m.max_working;
  mem["CompressionAge"] = static_cast<int64_t>(m.compression_age.count());
  mem["EmbeddingProvider"] = m.embedding_provider;
  mem["EmbeddingModel"] = m.embedding_model;
  mem["EmbeddingBaseURL"] = shown("memory.embedding_base_url", m.embedding_base_url);
  mem["EmbeddingAPIKey"] = shown("memory.embedding_api_key", m.embedding_api_key);
  mem["StoreType"] = m.store_type;
  mem["PostgresURL"] = shown("memory.postgres_url", m.postgres_url);
  mem["DecayRate"] = m.decay_rate;
  mem["DecayThresholdLow"] = m.decay_threshold_low;
  mem["DecayThresholdMid"] = m.decay_threshold_mid;
  mem["ConsolidationHour"] = m.consolidation_hour;
  mem["ActiveRecallTopK"] = m.active_recall_top_k;
  mem["DigestEnabled"] = m.digest_enabled;
  mem["DigestMaxChars"] = m.digest_max_chars;
  j["memory"] = std::move(mem);

  Json logging;
  logging["Level"] = c.logging.level;
  logging["Format"] = c.logging.format;
  j["logging"] = std::move(logging);
  return j;
}

// A decoded JSON value as a settings value; nullopt for one no setting can hold (a fraction that is
// not finite cannot come from JSON, so only nesting limits matter here).
config::ConfigValue system_config_value(const Json& v) {
  if (v.is_string()) return config::ConfigValue(v.get<std::string>());
  if (v.is_boolean()) return config::ConfigValue(v.get<bool>());
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return config::ConfigValue(v.get<double>());
    }
    return config::ConfigValue(v.get<int64_t>());
  }
  if (v.is_number()) return config::ConfigValue(v.get<double>());
  if (v.is_array()) {
    config::ConfigValue::List list;
    for (const auto& item : v) list.push_back(system_config_value(item));
    return config::ConfigValue(std::move(list));
  }
  if (v.is_object()) {
    config::ConfigValue::Map map;
    for (const auto& [k, item] : v.items()) map.emplace_back(k, system_config_value(item));
    return config::ConfigValue(std::move(map));
  }
  return config::ConfigValue();
}

// Whether a PUT body gives `secret_key` a value of its own (a mask of the stored secret sent back
// means the stored value, not a new one).
bool system_gives_secret(const config::ConfigStore& store, const Json& body, std::string_view secret_key) {
  for (const auto& [key, raw] : body.items()) {
    if (to_lower(key) != secret_key) continue;
    return !raw.is_string() || config::gives_new_secret(store, secret_key, raw.get<std::string>());
  }
  return false;
}

// PUT /api/config: every key must be a known setting, never a protected one, and its value must
// fit the setting's type and range; the whole body is checked before anything is set, so a refused
// request changes nothing. Only values that differ from what the program holds are set.
net::Response system_put_config(const WebUIServices& s, const net::Request& req) {
  auto body = body_object(req);
  if (!body) return net::Response::error(400, "invalid json");
  config::ConfigStore& store = console_settings(s);
  std::vector<std::pair<std::string, config::ConfigValue>> changes;
  for (const auto& [key, raw] : body->items()) {
    if (system_file_only_key(key)) return net::Response::error(400, fmt::format(kFileOnlyKeyFormat, key));
    auto type = store.type_of(key);
    if (!type || system_protected_key(key)) return net::Response::error(400, fmt::format("unknown key: {}", key));
    auto unmasked = config::setting_as_sent(store, key, system_config_value(raw));
    if (!unmasked) return net::Response::error(400, fmt::format("invalid value for {}: {}", key, unmasked.error().text()));
    config::ConfigValue value = std::move(*unmasked);
    // A text the settings view shows with secrets by their names gets each named one back.
    if (const std::string* text = value.text_if(); text != nullptr && !config::shown_redacted(key)) {
      std::string named = *text;
      ReplacingText texts[] = {{&named, config::stored_setting_text(store, key)}};
      if (auto st = put_back_secrets_in(texts, s.secrets); !st) {
        return net::Response::error(400, fmt::format("invalid value for {}: {}", key, st.error().text()));
      }
      value = config::ConfigValue(std::move(named));
    }
    if (auto st = config::config_check_type(value, *type); !st) {
      return net::Response::error(400, fmt::format("invalid value for {}: want {}", key, config_type_name(*type)));
    }
    if (auto st = store.check_range(key, value); !st) {
      return net::Response::error(400, fmt::format("invalid value for {}: {}", key, st.error().text()));
    }
    const auto given_again = [&](std::string_view secret) { return system_gives_secret(store, *body, secret); };
    if (auto st = config::check_secrets_stay_with_host(store, key, value, given_again); !st) {
      return net::Response::error(400, fmt::format("invalid value for {}: {}", key, st.error().text()));
    }
    // A value sent back as it is held is not set, so no later save writes it over a hand edit.
    if (config::holds_already(store, key, value)) continue;
    changes.emplace_back(key, std::move(value));
  }
  for (auto& [key, value] : changes) {
    if (auto st = store.set(key, std::move(value)); !st) {
      return net::Response::error(400, fmt::format("invalid value for {}: {}", key, st.error().text()));
    }
  }
  return status_answer("updated");
}

net::Response system_save_profile(WebUIGateway& console, const net::Request& req) {
  const WebUIServices& s = console.services();
  auto body = body_object(req);
  std::string name;
  std::string persona_text;
  if (!body || !BodyReader(*body).text("name", name).text("persona_text", persona_text).ok()) {
    return net::Response::error(400, kBadJsonObjectText);
  }
  // The profile view shows the secrets its texts hold by their names: each comes back.
  ReplacingText texts[] = {{&name, s.identity ? s.identity->name() : std::string()},
                           {&persona_text, s.identity ? s.identity->persona().system_prompt : std::string()}};
  if (auto st = put_back_secrets_in(texts, s.secrets); !st) {
    return net::Response::error(400, fmt::format(kProfileNotSaved, st.error().text()));
  }
  config::ConfigStore& store = console_settings(s);
  const fs::path data_dir = console.options().data_dir;
  if (!name.empty() && !config::holds_already(store, "zuvo.name", config::ConfigValue(name))) {
    (void)store.set("zuvo.name", name);
  }
  // Both files are written whatever the other's fate; the answer names each one that was not. The
  // identity holds the name too: a rename alone is written there as well. Only what differs from
  // what the identity holds is a change, written over identity.yaml as it is now: a field the page
  // sends back as shown never undoes what the owner wrote in the file by hand.
  std::vector<std::string> not_saved;
  if (s.identity) {
    auto changed = [](const std::string& sent, const std::string& held) {
      return sent.empty() || sent == held ? std::nullopt : std::optional(sent);
    };
    const auto new_name = changed(name, s.identity->name());
    const auto new_prompt = changed(persona_text, s.identity->persona().system_prompt);
    Status st = ok();
    if (new_name || new_prompt) st = s.identity->save_profile_change(data_dir / core::kIdentityFileName, new_name, new_prompt);
    if (!st) {
      console.logger().warn("profile save: identity not written", {{"error", st.error().text()}});
      not_saved.push_back(fmt::format(kPersonaNotSaved, st.error().text()));
    } else if (new_name) {
      // The default contact is the agent itself, named as it is: every open page reads it again.
      console.broadcast(WsMessage{.type = "contacts_changed", .timestamp = frame_timestamp(console.clock().now())});
    }
  }
  if (auto st = config::save_config(store, data_dir); !st) {
    console.logger().warn("profile save: settings not written", {{"error", st.error().text()}});
    not_saved.push_back(fmt::format(kProfileSettingsNotSaved, st.error().text()));
  }
  if (!not_saved.empty()) return net::Response::error(500, fmt::format(kProfileNotSaved, fmt::join(not_saved, "; ")));
  return status_answer("ok");
}

// The profile with the secrets its texts hold shown by their names.
net::Response system_profile(const WebUIServices& s) {
  Json j;
  j["name"] = s.identity ? s.identity->name() : std::string();
  j["persona_text"] = s.identity ? s.identity->persona().system_prompt : std::string();
  j["membership"] = "free";
  return net::Response::json(with_secret_names(std::move(j), secret_names(s)));
}

net::Response system_polish(WebUIGateway& console, const net::Request& req) {
  auto body = body_object(req);
  std::string text;
  if (!body || !BodyReader(*body).text("text", text).ok()) return net::Response::error(400, kBadJsonObjectText);
  if (text.empty()) return net::Response::error(400, kTextRequired);
  Json j;
  // The model questions use: the router, or the single provider of the `llm` settings.
  const std::shared_ptr<llm::Provider> model = console.services().model ? console.services().model() : nullptr;
  if (!model) {
    j["error"] = "no LLM provider configured";
    j["polished_text"] = text;
    return net::Response::json(j);
  }
  llm::CompletionRequest request;
  request.system_prompt = std::string(kPolishPrompt);
  request.messages.push_back(llm::ChatMessage{.role = "user", .content = std::string(kPolishRequest) + text});
  request.max_tokens = 4096;
  request.temperature = 0.7;
  Result<llm::CompletionResponse> reply = model->complete(req.ctx, request);
  if (reply && llm::is_no_answer(*reply)) {
    // Invisible text or reasoning is no persona: the owner hears what the model did instead.
    reply = failf(Errc::kGeneric, kPolishNoAnswerFormat, llm::reply_kind_name(llm::read_reply(*reply)));
  }
  if (!reply) {
    console.logger().warn("persona polish failed", {{"error", reply.error().text()}});
    j["polished_text"] = text;
    j["error"] = reply.error().text();
    return net::Response::json(j);
  }
  // The model saw the secrets the owner's text holds by their names: its rewrite gets them back
  // where that text held them, so the owner can save what they were shown.
  // What the answer shows: a reasoning model's thinking is no persona.
  const std::string polished = llm::sanitize_response(reply->content);
  const SecretsSource& secrets = console.services().secrets;
  j["polished_text"] = secrets ? put_back_source_secrets(polished, secrets(), text) : polished;
  return net::Response::json(j);
}

memory::MemoryStats system_memory_stats(const WebUIServices& s, const Context& ctx) {
  if (s.memory_manager) return s.memory_manager->stats(ctx);
  if (s.memory) return s.memory->stats(ctx);
  return {};
}

net::Response system_health(const WebUIServices& s, const Context& ctx) {
  Json j;
  j["agent"] = "ok";
  j["memory"] = "ok";
  j["webui"] = "ok";
  // The model is not asked (pages may call this often): its line is what its last answer or
  // connection test found. Every channel is asked at once, each under the same short limit.
  j["llm"] = "not_configured";
  if (s.agent && s.agent->model()) j["llm"] = s.model_findings ? s.model_findings->report() : "unknown";
  std::vector<std::string> keys;
  std::vector<HealthCheck> checks;
  if (s.agent) {
    for (const auto& g : s.agent->gateways()) {
      const std::string name = g->name();
      if (name == kWebUIName) continue;
      keys.push_back("gateway_" + name);
      checks.emplace_back([g](const Context& c) { return g->health_check(c); });
    }
  }
  const std::vector<std::string> answers = run_health_checks(ctx, std::move(checks));
  for (std::size_t i = 0; i < keys.size(); ++i) j[keys[i]] = answers[i];
  return net::Response::json(j);
}

// The console's view of a stored message, only ever written; its time is RFC 3339 in whole seconds.
Json system_message_view(const memory::StoredMessage& m) {
  Json j;
  j["id"] = m.id;
  j["role"] = m.role;
  j["content"] = m.content;
  j["source"] = m.source;
  j["chat_id"] = m.chat_id;
  j["created_at"] = format_rfc3339(m.created_at);
  return j;
}

net::Response system_messages(WebUIGateway& console, const net::Request& req) {
  const auto& memory = console.services().memory_manager;
  int64_t limit = query_int(req, "limit").value_or(kMessagesDefault);
  limit = std::min<int64_t>(limit, kMessagesMax);
  if (!memory) return net::Response::json(Json::array());
  auto list = memory->get_recent_stored_messages(req.ctx, static_cast<int>(limit));
  if (!list) return net::Response::error(500, "error: " + list.error().text());
  Json out = Json::array();
  for (auto it = list->rbegin(); it != list->rend(); ++it) out.push_back(system_message_view(*it));
  return net::Response::json(out);
}

// A delete by id that found the message neither stored nor waiting to be answered.
constexpr std::string_view kNothingDeleted = "message not found: nothing was deleted";
// A delete the memory database could not carry out: the store's own words stay in the log.
constexpr std::string_view kStillStoredFormat =
    "not deleted: the memory database could not be changed now (it may be unreachable, locked or its disk "
    "full), so {} may still be stored there; try again once it can be. Nothing more of {} will be answered, "
    "stored or taken in again{}";
// A delete the database answered with a refusal of its own (its rules or the role's rights keep the
// rows): its short reason is told, since trying again changes nothing.
constexpr std::string_view kRefusedFormat =
    "not deleted: the memory database refused the delete ({}), so {} may still be stored there; it stays until "
    "the database's owner lets this program delete it. Nothing more of {} will be answered, stored or taken in "
    "again{}";
// The same when the database took the delete but never answered: it may still carry it out.
constexpr std::string_view kMayStillBeStoredFormat =
    "may not have been deleted: the memory database did not answer (it may carry the delete out when it "
    "does), so {} may still be stored there; look again once it answers. Nothing more of {} will be "
    "answered, stored or taken in again{}";
constexpr std::string_view kMessageStillStored = "the message";
constexpr std::string_view kChatStillStored = "the chat's messages";
constexpr std::string_view kOfMessage = "it";
constexpr std::string_view kOfChat = "them";
// A delete whose record on disk could not be written holds for this run only: what may come back
// after it, and why, follows (the reason and the folder are in the log, not in the answer).
constexpr std::string_view kDeleteNotRecordedFormat =
    "deleted, but the delete could not be recorded on disk (the reason is in the program's log){}";
// Questions whose waiting records could not be removed either: the next start answers them.
constexpr std::string_view kAnsweredAgainFormat =
    "; {} waiting to be answered could not be removed from disk either, so the next start answers {} again";
constexpr std::string_view kOneWaiting = "the question";
constexpr std::string_view kSomeWaitingFormat = "{} questions";
// Messages a chat platform may deliver again after a restart (they are refused only while the
// delete is recorded).
constexpr std::string_view kPlatformBringsBack =
    "; a chat platform that delivers {} again after a restart or a crash brings {} back";
constexpr std::string_view kPlatformMayBringBack =
    "; if it came from a chat platform, the platform may deliver it again after a restart or a crash and "
    "bring it back";

// A delete answers within 2 s of its arrival, also while a platform holds the send of a deleted
// question's answer: the sends are waited for at most until this long after it came (the rest is
// the answer's way back), and those still held are named in the answer.
constexpr auto kSendsWaitedFor = std::chrono::milliseconds(1900);
// A delete that returned while a platform still held the send of a deleted question's answer.
constexpr std::string_view kSendMayStillArrive =
    "the answer was being sent to its chat platform, which still holds the send: it may still arrive there";

// The messages stored in a chat: the ids of its questions (a platform may deliver one again, and
// its answer may still be running) and of all its messages with their texts (their copies go with
// the clear), and the questions' sources; an error when they could not be listed.
struct StoredQuestions {
  std::vector<std::string> ids;
  std::vector<std::string> all_ids;
  std::vector<std::string> texts;
  std::set<std::string> sources;
};
Result<StoredQuestions> stored_questions(WebUIGateway& console, const Context& ctx, const std::string& chat_id) {
  auto stored = console.services().memory_manager->get_messages_by_chat_id(ctx, chat_id, -1);
  if (!stored) {
    console.logger().warn("failed to list the messages of a chat to delete", {{"chat_id", chat_id}, {"error", stored.error()}});
    return fail(stored.error());
  }
  StoredQuestions out;
  for (const auto& m : *stored) {
    out.all_ids.push_back(m.id);
    out.texts.push_back(m.content);
    if (m.role != "user") continue;
    out.ids.push_back(m.id);
    out.sources.insert(m.source);
  }
  return out;
}

// Whether one of `sources` is a chat platform's (any channel but the console).
bool from_platform(const std::set<std::string>& sources) {
  return std::ranges::any_of(sources, [](const std::string& source) { return !source.empty() && source != kWebUIName; });
}

// What a delete leaves that may come back, and why: the questions whose waiting records stayed on
// disk (only when the delete itself is not recorded: else the next start passes them over), and
// the messages a platform may deliver again. `platform` is true, false, or unknown (nullopt).
std::string what_comes_back(const agent::Withdrawal& withdrawal, bool whole_chat, std::optional<bool> platform) {
  std::string out;
  if (!withdrawal.recorded && withdrawal.left_on_disk > 0) {
    const std::string which = withdrawal.left_on_disk == 1 ? std::string(kOneWaiting)
                                                           : fmt::format(kSomeWaitingFormat, withdrawal.left_on_disk);
    out += fmt::format(kAnsweredAgainFormat, which, withdrawal.left_on_disk == 1 ? kOfMessage : kOfChat);
  }
  if (!withdrawal.recorded && platform.value_or(true)) {
    const std::string_view of = whole_chat ? kOfChat : kOfMessage;
    out += platform ? fmt::format(kPlatformBringsBack, of, of) : std::string(kPlatformMayBringBack);
  }
  return out;
}

// Whether the store answered a delete with a refusal of its own (its rules or the role's rights: a
// plain failure the database reported), rather than not being reachable, free or writable now, or
// its tables not being the program's.
bool refused_by_database(const Error& e) {
  for (Errc other : {Errc::kUnavailable, Errc::kTimeout, Errc::kNoSpace, Errc::kIo, Errc::kClosed, Errc::kCanceled,
                     Errc::kDeadlineExceeded, Errc::kCorrupt, Errc::kNotFound, Errc::kInvalidArgument}) {
    if (e.is(other)) return false;
  }
  return true;
}

// What a delete answers: what it removed and withdrew, or what is still stored, and what may come
// back and why. The sends of the withdrawn questions' answers are waited for last, until `sends_by`.
net::Response deletion_answer(WebUIGateway& console, agent::Withdrawal& withdrawal, const Status& removed,
                              bool whole_chat, std::optional<int64_t> count, std::optional<bool> platform,
                              std::chrono::steady_clock::time_point sends_by) {
  if (!withdrawal.sending.empty()) withdrawal.still_sending = console.wait_for_sends(withdrawal.sending, sends_by);
  const std::string comes_back = what_comes_back(withdrawal, whole_chat, platform);
  if (!removed) {
    console.logger().error("delete of stored messages failed", {{"error", removed.error()}});
    const std::string_view what = whole_chat ? kChatStillStored : kMessageStillStored;
    const std::string_view of = whole_chat ? kOfChat : kOfMessage;
    const Error& why = removed.error();
    if (why.is(Errc::kOutcomeUnknown)) return net::Response::error(500, fmt::format(kMayStillBeStoredFormat, what, of, comes_back));
    if (refused_by_database(why)) return net::Response::error(500, fmt::format(kRefusedFormat, why.text(), what, of, comes_back));
    return net::Response::error(500, fmt::format(kStillStoredFormat, what, of, comes_back));
  }
  // Unrecorded, but with nothing that could bring it back, the delete is whole.
  if (!comes_back.empty()) return net::Response::error(500, fmt::format(kDeleteNotRecordedFormat, comes_back));
  Json j;
  j["status"] = "deleted";
  if (count) j["count"] = *count;
  if (withdrawal.withdrawn > 0) j["withdrawn"] = withdrawal.withdrawn;
  if (withdrawal.still_sending > 0) j["note"] = kSendMayStillArrive;
  return net::Response::json(j);
}

// A delete that removed the messages but not every copy made from them: a retry removes the rest.
constexpr std::string_view kCopiesLeftFormat =
    "deleted, but copies made from {} could not be removed ({}); the reason is in the program's log. Delete "
    "again to remove them";
// The copies a clear found in other chats: the agent's notices quoting the chat's messages.
constexpr std::string_view kQuotingNotices = "notices quoting them";
// A clear whose messages could not be listed: nothing of it was touched.
constexpr std::string_view kChatNotListed =
    "not deleted: the chat's messages could not be read from the memory database (the reason is in the "
    "program's log), so nothing of the chat was deleted; try again once it can be read";

net::Response copies_left(std::string_view of, const std::vector<std::string>& not_removed) {
  return net::Response::error(500, fmt::format(kCopiesLeftFormat, of, fmt::join(not_removed, ", ")));
}

// The copies of the deleted messages that go once the store let go of them (the list's second
// walk), those that repeat their `texts` (read before they went) included; what stayed is logged
// by the list.
agent::QuestionCopies::Settled forget_copies(WebUIGateway& console, const Context& ctx, std::vector<std::string> ids,
                                             const std::string& chat_id, const std::vector<std::string>& texts = {}) {
  const auto& forget = console.services().forget_copies;
  if (!forget) return {};
  auto repeated = std::make_shared<const RepeatedText>(texts);
  return forget(ctx, {.ids = std::move(ids), .chat_id = chat_id, .texts = repeated->empty() ? nullptr : std::move(repeated)});
}

// Records on disk the ids withdrawn for this run only, now that they are known to exist; the
// withdrawal's own record stands unless this one fails.
void confirm_withdrawal(WebUIGateway& console, agent::Withdrawal& withdrawal) {
  if (withdrawal.unconfirmed.empty()) return;
  if (Status st = console.confirm_withdrawal(withdrawal.unconfirmed); !st) withdrawal.recorded = st;
}

// Withdraws and deletes the stored messages that carry a deleted question on; what it withdrew
// joins `withdrawal` (to be confirmed with it).
Status delete_carried(WebUIGateway& console, const Context& ctx, const std::vector<std::string>& carried,
                      agent::Withdrawal& withdrawal) {
  if (carried.empty()) return ok();
  agent::Withdrawal more = console.withdraw_questions(carried);
  withdrawal.unconfirmed.insert(withdrawal.unconfirmed.end(), more.unconfirmed.begin(), more.unconfirmed.end());
  withdrawal.sending.insert(withdrawal.sending.end(), more.sending.begin(), more.sending.end());
  if (!more.recorded && withdrawal.recorded) withdrawal.recorded = more.recorded;
  for (const std::string& id : carried) {
    Status st = console.services().memory_manager->delete_message(ctx, id);
    if (!st && st.error().code() != Errc::kNotFound) return st;
  }
  return ok();
}

// Deletes the messages of other chats that carry the cleared chat `chat_id`'s on (the agent's
// notices quoting them), as delete_carried does, then drops them from the chat's record; `carried`
// gets their ids. The error when some may stay (logged): the record keeps them for a retry.
Status delete_carrying_chat(WebUIGateway& console, const Context& ctx, const std::string& chat_id,
                            agent::Withdrawal& withdrawal, std::vector<std::string>& carried) {
  const auto& memory = console.services().memory_manager;
  auto carrying = memory->messages_carrying_chat(ctx, chat_id);
  if (carrying) carried = std::move(*carrying);
  Status st = carrying ? delete_carried(console, ctx, carried, withdrawal) : Status(fail(carrying.error()));
  if (st) st = memory->forget_carrying_chat(ctx, chat_id, carried);
  if (!st) {
    console.logger().error("failed to delete the notices quoting a cleared chat",
                           {{"chat_id", chat_id}, {"error", st.error()}});
  }
  return st;
}

net::Response system_delete_messages(WebUIGateway& console, const net::Request& req) {
  const auto& memory = console.services().memory_manager;
  const std::string chat_id = req.query_value("chat_id");
  const std::string id = req.query_value("id");
  if (chat_id.empty() && id.empty()) return net::Response::error(400, "chat_id or id required");
  // Until it answers: a backup or a bundle made meanwhile, by any process on the data folder, is
  // made again before it is handed over.
  const memory::DeleteUnderWay under_way(console.options().data_dir);
  const auto sends_by = std::chrono::steady_clock::now() + kSendsWaitedFor;
  if (!memory) return net::Response::error(500, "memory not available");
  // First out of what waits or runs, so that no answer stores anything of them once deleted. The
  // withdrawal walks the list of copies (what is made of them from then on is left out), the store
  // deletes the messages with the agent's notices that quote them, and the list's second walk takes
  // the copies that go only then (episodes, triples, vector documents, task records, experience
  // entries, uploads, answers kept for pages): whatever the store did, since they repeat the owner's
  // words.
  if (!chat_id.empty()) {
    // Unlisted, the chat's copies could not be found (its vector documents, what was made from its
    // messages): nothing is deleted nor walked, and a retry finds them all.
    auto stored = stored_questions(console, req.ctx, chat_id);
    if (!stored) return net::Response::error(500, std::string(kChatNotListed));
    const StoredQuestions listed = std::move(*stored);
    agent::Withdrawal withdrawal = console.withdraw_questions(listed.ids, chat_id);
    auto count = memory->delete_messages_by_chat_id(req.ctx, chat_id);
    // Looked up once its questions are withdrawn: a notice quoting one that was being stored has been.
    std::vector<std::string> carried;
    Status carried_gone = count ? delete_carrying_chat(console, req.ctx, chat_id, withdrawal, carried) : ok();
    // The pages drop what they show of the chat once the database let it go (a failed clear leaves
    // it shown), before they hear of the copies that go (the chat's tasks).
    if (count) console.broadcast_deleted(listed.ids, chat_id);
    if (count && !carried.empty()) console.broadcast_deleted(carried, {});
    agent::QuestionCopies::Settled copies = forget_copies(console, req.ctx, listed.all_ids, chat_id, listed.texts);
    if (!carried.empty()) {
      agent::QuestionCopies::Settled more = forget_copies(console, req.ctx, carried, {});
      copies.not_removed.insert(copies.not_removed.end(), more.not_removed.begin(), more.not_removed.end());
    }
    if (!carried_gone) copies.not_removed.emplace_back(kQuotingNotices);
    if (count) *count += static_cast<int64_t>(copies.counted);
    confirm_withdrawal(console, withdrawal);
    if (count) console.logger().info("chat history cleared", {{"chat_id", chat_id}, {"deleted", *count}});
    std::set<std::string> sources = listed.sources;
    sources.insert(withdrawal.sources.begin(), withdrawal.sources.end());
    if (count && !copies.not_removed.empty()) return copies_left(kOfChat, copies.not_removed);
    return deletion_answer(console, withdrawal, count ? ok() : Status(fail(count.error())), true,
                           count ? std::optional<int64_t>(*count) : std::nullopt, from_platform(sources), sends_by);
  }
  agent::Withdrawal withdrawal = console.withdraw_questions(std::span(&id, 1));
  // What the program stored carrying the question on (a resumed task's prompt repeats it) goes
  // with it. Looked up once the question is withdrawn: no such store begins from then on, and
  // those under way have ended.
  auto carried = memory->messages_carrying_on(req.ctx, id);
  std::vector<std::string> ids{id};
  // Its text, for the copies that repeat it without naming it (read once no store of it is under
  // way); a message the store cannot read has none looked for.
  std::vector<std::string> texts;
  if (auto text = memory->message_text(req.ctx, id); text && !text->empty()) texts.push_back(std::move(*text));
  Status st = carried ? delete_carried(console, req.ctx, *carried, withdrawal) : Status(fail(carried.error()));
  if (carried) ids.insert(ids.end(), carried->begin(), carried->end());
  if (st) st = memory->delete_message(req.ctx, id);
  if (!st && st.error().code() == Errc::kNotFound) {
    // Not stored, in no episode (a message compressed into one is deleted with it) and not withdrawn
    // now or by an earlier delete whose removal failed: the id names nothing, and leaves nothing
    // behind (no copy is walked).
    if (withdrawal.withdrawn == 0 && withdrawal.deleted_before == 0) {
      if (auto held = memory->in_episode(req.ctx, id); held && !*held) {
        console.cancel_withdrawal(withdrawal.unconfirmed);
        return net::Response::error(404, std::string(kNothingDeleted));
      }
    }
    st = ok();
  }
  if (st) console.broadcast_deleted(ids, {});
  const agent::QuestionCopies::Settled copies = forget_copies(console, req.ctx, ids, {}, texts);
  confirm_withdrawal(console, withdrawal);
  if (st && !copies.not_removed.empty()) return copies_left(kOfMessage, copies.not_removed);
  // A message held here has a known source; one only stored may have come from a platform.
  const std::optional<bool> platform =
      withdrawal.withdrawn > 0 ? std::optional<bool>(from_platform(withdrawal.sources)) : std::nullopt;
  return deletion_answer(console, withdrawal, st, false, std::nullopt, platform, sends_by);
}

// The change log beside the program, else in the current folder, else "".
std::string system_changelog(const fs::path& program_path) {
  const fs::path beside = program_path.has_parent_path() ? program_path.parent_path() : fs::path(".");
  for (const fs::path& p : {beside / "CHANGELOG.md", fs::path("CHANGELOG.md")}) {
    auto text = read_regular_file(p, kChangelogMaxBytes);
    if (text && !text->empty()) return *text;
  }
  return {};
}

net::Response system_version_info(WebUIGateway& console) {
  const WebUIServices& s = console.services();
  agent::AgentStatus status = s.agent ? s.agent->status() : agent::AgentStatus{};
  auto cfg = s.agent ? s.agent->config() : nullptr;
  const config::AppConfig fallback;
  const config::AppConfig& c = cfg ? *cfg : fallback;
  const fs::path data_dir = c.zuvo.data_dir.empty() ? console.options().data_dir : fs::path(c.zuvo.data_dir);
  config::ConfigStore& store = console_settings(s);

  Json j;
  j["version"] = program_version(s);
  j["go_version"] = platform::toolchain_version();
  j["os"] = platform::os_name();
  j["arch"] = platform::arch_name();
  j["llm_provider"] = status.llm_provider;
  j["llm_model"] = status.llm_model;
  j["tool_count"] = s.agent ? s.agent->tool_count() : 0;
  j["skill_count"] = s.agent ? s.agent->skill_count() : 0;
  j["active_gateways"] = status.active_gateways.empty() ? Json(nullptr) : Json(status.active_gateways);
  const auto rounded = std::chrono::round<std::chrono::seconds>(status.uptime);
  j["uptime"] = format_duration(rounded);
  j["changelog"] = system_changelog(s.program_path);
  Json features = Json::array();
  for (auto f : kFeatures) features.push_back(f);
  j["features"] = std::move(features);
  fs::path config_file = store.file_used();
  if (config_file.empty()) config_file = data_dir / "config.yaml";
  const std::pair<std::string_view, std::string> dirs[] = {
      {"数据目录", data_dir.string()},
      {"工作空间", c.zuvo.workspace_dir},
      {"记忆数据库", c.memory.db_path},
      {"技能目录", (data_dir / "skills").string()},
      {"备份目录", (data_dir / "backups").string()},
      {"配置文件", config_file.string()},
  };
  Json list = Json::array();
  for (const auto& [label, path] : dirs) {
    Json d;
    d["label"] = label;
    d["path"] = path;
    list.push_back(std::move(d));
  }
  j["directories"] = std::move(list);
  return net::Response::json(j);
}

net::Response system_status(const WebUIServices& s) {
  Json j = Json::object();
  if (s.agent) to_json(j, s.agent->status());
  j["version"] = program_version(s);
  return net::Response::json(j);
}

}  // namespace

void register_system_routes(WebUIGateway& console, net::HttpServer& server) {
  const WebUIServices& s = console.services();
  WebUIGateway::RouteSpec any;
  console.add_api_route(server, "/api/status", any, [&s](net::Request&) { return system_status(s); });
  console.add_api_route(server, "/api/version-info", any, [&console](net::Request&) {
    return system_version_info(console);
  });
  console.add_api_route(server, "/api/config", any,
                        {{"PUT", [&s](net::Request& req) { return system_put_config(s, req); }},
                         {std::string(WebUIGateway::kAnyMethod), [&s](net::Request&) {
                            auto cfg = s.agent ? s.agent->config() : nullptr;
                            Json view = system_config_view(cfg ? *cfg : config::AppConfig{});
                            // The loaded settings, but the name as it is now: a profile rename shows
                            // at once, not after the next start.
                            if (auto name = console_settings(s).get("zuvo.name"); name && name->text_if()) {
                              view["zuvo"]["Name"] = *name->text_if();
                            }
                            return net::Response::json(with_secret_names(std::move(view), secret_names(s)));
                          }}});
  console.add_api_route(server, "/api/profile", any,
                        {{"POST", [&console](net::Request& req) { return system_save_profile(console, req); }},
                         {std::string(WebUIGateway::kAnyMethod),
                          [&console](net::Request&) { return system_profile(console.services()); }}});
  WebUIGateway::RouteSpec post{.methods = {"POST"}};
  console.add_api_route(server, "/api/profile/polish", post, [&console](net::Request& req) {
    return system_polish(console, req);
  });
  console.add_api_route(server, "/api/memory", any, [&s](net::Request& req) {
    Json j;
    to_json(j, system_memory_stats(s, req.ctx));
    return net::Response::json(j);
  });
  console.add_api_route(server, "/api/hardware", any, [&s](net::Request&) {
    auto hw = s.agent ? s.agent->hw_profile() : nullptr;
    Json j(nullptr);
    if (hw) to_json(j, *hw);
    return net::Response::json(j);
  });
  console.add_api_route(server, "/api/health", any, [&s](net::Request& req) { return system_health(s, req.ctx); });
  console.add_api_route(server, "/api/workspace", any, [&s](net::Request&) {
    if (!s.workspace) return json_error(200, "workspace not configured");
    Json j;
    to_json(j, s.workspace->info());
    return net::Response::json(j);
  });
  console.add_api_route(server, "/api/messages", any,
                        {{"GET", [&console](net::Request& req) { return system_messages(console, req); }},
                         {"DELETE", [&console](net::Request& req) { return system_delete_messages(console, req); }}});
}

}  // namespace zuvo::gateway::webui
