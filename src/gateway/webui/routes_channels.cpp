// The channel group: the catalog of the eight channels with their settings (secrets hidden),
// the health test of a running channel, and saving a channel's settings followed by a hot start of
// its gateway. Addresses are shown with their passwords masked. Saving accepts only the catalog's
// keys with values of their type, writes only the fields that differ from what the program holds
// (never a masked secret or password sent back), and a hot-started
// chat gateway is built by the same code as at start-up, so it keeps the allow-list rule.
#include <set>

#include <fmt/format.h>

#include "base/json.h"
#include "base/redact.h"
#include "base/text.h"
#include "config/config.h"
#include "config/config_store.h"
#include "config/config_value.h"
#include "config/secret_host.h"
#include "config/secret_mask.h"
#include "config/sent_settings.h"
#include "gateway/common/chat_channels.h"
#include "gateway/webui/internal/health_checks.h"
#include "gateway/webui/internal/routes.h"

namespace zuvo::gateway::webui {

namespace {

// Answer of the channel test when no running gateway carries the asked name, or when no name was
// sent.
constexpr std::string_view kNotRunning = "Gateway not configured or not started";
constexpr std::string_view kSavedRestart = "Configuration saved. Restart ZUVOLANT to apply changes.";
constexpr std::string_view kSavedStarted = "Configuration saved and gateway started!";
// The placeholder takes the error text that try_hot_start returns. The settings are already saved
// by then, so the message reports a failed start and not a failed save.
constexpr std::string_view kSavedHotStartFailed = "Configuration saved. Hot-start failed: {}. Restart to apply.";

// One setting of a channel. The key is the last part of the setting's path, so "token" under
// telegram is "gateway.telegram.token", and channel_values must return a value under the same key.
// The type "secret" makes the catalog send the value through the masking call; on saving, the type
// check asks the settings store and not this label.
struct ChannelField {
  std::string_view key;
  std::string_view label;
  std::string_view type;  // "bool", "number", "secret", "text"
  // Counts only towards the "configured" flag in the catalog; saving does not insist that a
  // required field is present.
  bool required;
};

// The id does three jobs: it names the settings section, it is compared with the name of a running
// gateway, and it selects the branch in channel_values. All three must agree for a channel to show
// its values and its health.
struct ChannelDef {
  std::string_view id;
  std::string_view name;
  std::string_view icon;
  std::string_view description;
  std::vector<ChannelField> fields;
};

// Every chat platform lists its owner allow list last: an empty list lets nobody in.
constexpr ChannelField kAllowFromField{"allow_from", "Allowed User IDs", "text", false};

const std::vector<ChannelDef>& channel_catalog() {
  // Built once and kept for the life of the program, so the pointers find_channel returns stay
  // valid. The order here is the order of the rows on the page.
  static const std::vector<ChannelDef> kCatalog = {
      {"webui", "WebUI", "🌐", "Built-in Web Interface",
       {{"enabled", "Enabled", "bool", false}, {"port", "Port", "number", false}, {"host", "Host", "text", false}}},
      {"telegram", "Telegram", "\u2708\ufe0f", "Telegram Bot API",
       {{"token", "Bot Token", "secret", true}, kAllowFromField, {"debug", "Debug Mode", "bool", false}}},
      {"discord", "Discord", "🎮", "Discord Bot (WebSocket)",
       {{"token", "Bot Token", "secret", true}, {"guild_id", "Guild ID", "text", false}, kAllowFromField}},
      {"slack", "Slack", "💬", "Slack Bot (Socket Mode)",
       {{"bot_token", "Bot Token (xoxb-...)", "secret", true},
        {"app_token", "App Token (xapp-...)", "secret", false},
        {"signing_secret", "Signing Secret", "secret", false},
        kAllowFromField}},
      {"feishu", "飞书 / Feishu", "🐦", "Feishu/Lark Bot (WebSocket)",
       {{"app_id", "App ID", "text", true}, {"app_secret", "App Secret", "secret", true}, kAllowFromField}},
      {"dingtalk", "钉钉 / DingTalk", "🔔", "DingTalk Bot (Stream)",
       {{"app_key", "App Key", "secret", true},
        {"app_secret", "App Secret", "secret", true},
        {"robot_code", "Robot Code", "text", false},
        kAllowFromField}},
      {"qq", "QQ (OneBot)", "🐧", "QQ via OneBot v11 Protocol",
       {{"endpoint", "WebSocket Endpoint", "text", true}, {"token", "Access Token", "secret", false}, kAllowFromField}},
      {"wechat", "微信 / WeChat", "📱", "WeChat via WeChatFerry Bridge",
       {{"endpoint", "WeChatFerry Endpoint", "text", true}, kAllowFromField}},
  };
  return kCatalog;
}

// Returns null for an id outside the catalog, which the save uses to refuse unknown channels.
const ChannelDef* find_channel(std::string_view id) {
  for (const auto& c : channel_catalog()) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

// "[a b]": the bracketed text form of a list.
template <typename T>
std::string bracketed(const std::vector<T>& items) {
  // An empty list becomes "[]" and the ids 1 and 2 become "[1 2]". allow_list_value reads this
  // form back, so a list sent back as shown gives the same ids.
  std::vector<std::string> parts;
  for (const auto& i : items) parts.push_back(fmt::format("{}", i));
  return "[" + join(parts, " ") + "]";
}

// The settings of one channel as field key → real value (secrets included; masked later).
Json channel_values(std::string_view id, const config::GatewayConfig& g) {
  // Fixed to lists of text; Telegram calls the template directly because its ids are numbers.
  auto list = [](const std::vector<std::string>& v) { return bracketed(v); };
  if (id == "webui") return {{"enabled", g.webui.enabled}, {"port", g.webui.port}, {"host", g.webui.host}};
  if (id == "telegram") {
    return {{"token", g.telegram.token}, {"allow_from", bracketed(g.telegram.allow_from)}, {"debug", g.telegram.debug}};
  }
  if (id == "discord") {
    // A channel whose section is absent from the settings shows the defaults of an empty section,
    // so the page still gets a value for each field.
    const auto d = g.discord.value_or(config::DiscordConfig{});
    return {{"token", d.token}, {"guild_id", d.guild_id}, {"allow_from", list(d.allow_from)}};
  }
  if (id == "slack") {
    const auto s = g.slack.value_or(config::SlackConfig{});
    return {{"bot_token", s.bot_token},
            {"app_token", s.app_token},
            {"signing_secret", s.signing_secret},
            {"allow_from", list(s.allow_from)}};
  }
  if (id == "feishu") {
    const auto f = g.feishu.value_or(config::FeishuConfig{});
    return {{"app_id", f.app_id}, {"app_secret", f.app_secret}, {"allow_from", list(f.allow_from)}};
  }
  if (id == "dingtalk") {
    const auto d = g.dingtalk.value_or(config::DingTalkConfig{});
    return {{"app_key", d.app_key}, {"app_secret", d.app_secret}, {"robot_code", d.robot_code}, {"allow_from", list(d.allow_from)}};
  }
  if (id == "qq") {
    const auto q = g.qq.value_or(config::QQConfig{});
    return {{"endpoint", q.endpoint}, {"token", q.token}, {"allow_from", list(q.allow_from)}};
  }
  // Any id not matched above ends here. A channel added to the catalog needs its own branch before
  // this line with a value for each of its keys, because the catalog reads them from a constant
  // object, where a missing key is not created.
  const auto w = g.wechat.value_or(config::WeChatConfig{});
  return {{"endpoint", w.endpoint}, {"allow_from", list(w.allow_from)}};
}

// The default text form of a value (for the "configured" test).
std::string value_text(const Json& v) {
  // Text is returned without JSON quotes. Dumped as JSON, an empty token would become two quote
  // characters and pass as filled in.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return json_dump(v);
}

// Prefers the settings held in the store, so saved changes show before a restart. When the store
// has no gateway section, or it cannot be decoded, the settings the channels were started with are
// used.
config::GatewayConfig current_settings(ConsoleChannels& channels) {
  auto& store = channels.settings();
  if (store.get("gateway")) {
    if (auto decoded = config::decode_gateway_config(store)) return *decoded;
  }
  return channels.started_with();
}

// The result shares ownership, so a gateway found here stays alive while its health is checked.
// Null means that no running gateway has this name.
std::shared_ptr<agent::Gateway> running_named(ConsoleChannels& channels, std::string_view name) {
  for (auto& g : channels.running()) {
    if (g && g->name() == name) return g;
  }
  return nullptr;
}

// The settings file read again: the page shows what it holds now (an allow list the owner edited
// there by hand included), with the changes not saved yet laid over it, and a field sent back as
// shown is then held already.
void reread_channel_settings(WebUIGateway& console) {
  // A failed read is only logged; the page is then built from the settings already held.
  if (auto st = config::reread_settings(console.services().channels->settings()); !st) {
    console.logger().warn("settings file not read again", {{"error", st.error().text()}});
  }
}

// Works in two passes over the catalog: the first collects the running gateways and their health
// checks, the second builds the rows. Both passes must walk the catalog in the same order, since
// rows, gateways and answers are matched by position.
net::Response channel_catalog_response(WebUIGateway& console, net::Request& req) {
  auto& channels = *console.services().channels;
  reread_channel_settings(console);
  const config::GatewayConfig settings = current_settings(channels);
  // The running channels' health, asked at once under one short limit.
  std::vector<std::shared_ptr<agent::Gateway>> running;
  std::vector<HealthCheck> checks;
  for (const auto& def : channel_catalog()) {
    running.push_back(running_named(channels, def.id));
    // Only running channels add a check, while the list of gateways also keeps the nulls. With
    // only Telegram and Slack running, the gateways sit at positions 1 and 3, but their answers
    // are at 0 and 1.
    if (auto g = running.back()) checks.emplace_back([g](const Context& c) { return g->health_check(c); });
  }
  const std::vector<std::string> answers = run_health_checks(req.ctx, std::move(checks));
  std::size_t next_answer = 0;
  Json rows = Json::array();
  std::size_t row_index = 0;
  for (const auto& def : channel_catalog()) {
    const Json values = channel_values(def.id, settings);
    Json fields = Json::array();
    // Stays true unless a required field is found unset, so a channel without required fields,
    // such as webui, counts as configured.
    bool configured = true;
    for (const auto& f : def.fields) {
      const Json& value = values[std::string(f.key)];
      // Tests the real value, before masking, so the masked form cannot influence the result.
      // Empty text, "0" and "false" count as unset.
      if (f.required && configured) {
        const std::string text = value_text(value);
        if (text.empty() || text == "0" || text == "false") configured = false;
      }
      Json shown = value;
      // Text fields go through the masking too, since an endpoint may carry a password; the
      // setting's path is passed along with the value. Numbers and booleans keep their JSON type.
      if (f.type == "secret" || value.is_string()) {
        shown = config::console_view_text(fmt::format("gateway.{}.{}", def.id, f.key), value_text(value));
      }
      fields.push_back(Json{{"key", f.key}, {"label", f.label}, {"type", f.type}, {"required", f.required}, {"value", shown}});
    }
    // The row index moves on with each channel, the answer index only with an active one; this
    // keeps the shorter list of answers in step with the rows.
    const bool active = running[row_index++] != nullptr;
    const std::string health = active ? answers[next_answer++] : std::string("not running");
    rows.push_back(Json{{"id", def.id},
                        {"name", def.name},
                        {"icon", def.icon},
                        {"description", def.description},
                        {"configured", configured},
                        {"active", active},
                        {"health", health},
                        {"fields", std::move(fields)}});
  }
  return net::Response::json(Json{{"gateways", std::move(rows)}});
}

net::Response channel_test_response(WebUIGateway& console, net::Request& req) {
  auto body = json_parse(req.body);
  std::string id;
  // A missing or null id is let through and ends in the "not_running" answer below; an id that
  // cannot be read as text is refused.
  if (!body || !body->is_object() || (json_find(*body, "id") && !json_read(*body, "id", id) && !(*body)["id"].is_null())) {
    return net::Response::error(400, "invalid json");
  }
  if (auto running = running_named(*console.services().channels, id); running && !id.empty()) {
    const std::string answer =
        run_health_checks(req.ctx, {[running](const Context& c) { return running->health_check(c); }}).front();
    // The exact text "ok" is the one healthy answer; any other text is passed on as the error
    // message.
    if (answer == "ok") return net::Response::json(Json{{"status", "ok"}});
    return net::Response::json(Json{{"status", "error"}, {"message", answer}});
  }
  return net::Response::json(Json{{"status", "not_running"}, {"message", kNotRunning}});
}

// The allow list as the page sends it: "[1 2]", "1, 2", "a b" or a JSON list.
Result<config::ConfigValue> allow_list_value(const Json& v, bool numbers) {
  // Both accepted forms are first brought to a list of texts, so the number check below serves
  // them alike; a JSON 42 becomes "42".
  std::vector<std::string> items;
  if (v.is_array()) {
    for (const auto& item : v) items.push_back(item.is_string() ? item.get<std::string>() : json_dump(item));
  } else if (v.is_string()) {
    std::string text = v.get<std::string>();
    // Brackets, commas and semicolons become spaces and the remaining words are the ids: "[1, 2]"
    // turns into " 1  2 " and gives "1" and "2". Empty text or "[]" gives an empty list, which is
    // accepted.
    for (char& c : text) {
      if (c == '[' || c == ']' || c == ',' || c == ';') c = ' ';
    }
    items = fields(text);
  } else {
    return fail("allow_from: a list of ids is expected", Errc::kInvalidArgument);
  }
  config::ConfigValue::List out;
  for (const auto& item : items) {
    if (!numbers) {
      out.emplace_back(item);
      continue;
    }
    // Used for Telegram, whose ids are stored as integers. One bad item refuses the whole list, so
    // a shortened list is never returned.
    auto n = config::config_to_int(config::ConfigValue(item));
    if (!n) return failf(Errc::kInvalidArgument, "allow_from: not a number: {}", item);
    out.emplace_back(*n);
  }
  return config::ConfigValue(std::move(out));
}

// Turns a single JSON value into a settings value; null, lists and objects are refused.
Result<config::ConfigValue> setting_value(const Json& v) {
  if (v.is_string()) return config::ConfigValue(v.get<std::string>());
  if (v.is_boolean()) return config::ConfigValue(v.get<bool>());
  // Must come before the general number test, which is also true for integers; otherwise a port of
  // 8080 would be stored as a floating-point value.
  if (v.is_number_integer()) return config::ConfigValue(v.get<int64_t>());
  if (v.is_number()) return config::ConfigValue(v.get<double>());
  return fail("a text, number or true/false is expected", Errc::kInvalidArgument);
}

// The returned text has three meanings that the save relies on: empty when there was nothing to
// start, "ok:" and the id when the gateway was started, and anything else is the error text.
std::string try_hot_start(WebUIGateway& console, std::string_view id) {
  auto& channels = *console.services().channels;
  static const std::set<std::string_view> kHotStartable = {"telegram", "discord", "slack", "feishu", "dingtalk", "qq"};
  if (!kHotStartable.contains(id) || !channels.settings().get("gateway")) return {};
  auto decoded = config::decode_gateway_config(channels.settings());
  if (!decoded) return decoded.error().text();
  // A channel that already runs is left alone and keeps the settings it was built with; the empty
  // result leads to the message asking for a restart.
  if (running_named(channels, id)) return {};
  const config::GatewayConfig& g = *decoded;
  // The order matters: the configured test runs first, and the sections of Feishu and DingTalk are
  // only dereferenced after it has passed. These two also need their app secret before a start is
  // tried.
  const bool ready = gateway::chat_gateway_configured(id, g) &&
                     (id != "feishu" || !g.feishu->app_secret.empty()) &&
                     (id != "dingtalk" || !g.dingtalk->app_secret.empty());
  if (!ready) return {};
  auto built = gateway::build_chat_gateway(id, g, {.env = console.env(), .data_dir = console.options().data_dir});
  if (!built) {
    console.logger().warn("hot-start gateway creation failed", {{"id", id}, {"error", built.error()}});
    return built.error().text();
  }
  if (auto st = channels.hot_start(*built); !st) {
    console.logger().warn("hot-start gateway launch failed", {{"id", id}, {"error", st.error()}});
    return st.error().text();
  }
  console.logger().info("gateway hot-started", {{"id", id}});
  return fmt::format("ok:{}", id);
}

// Goes through fixed stages: check the request's shape, check and convert each field, set the
// changed ones, save, then try a hot start. A malformed request gets a 400, while a refused
// setting gets a JSON answer with the status "error" for the page to show.
net::Response channel_save_response(WebUIGateway& console, net::Request& req) {
  auto body = json_parse(req.body);
  if (!body || !body->is_object()) return net::Response::error(400, "invalid json");
  std::string id;
  if (const Json* v = json_find(*body, "id"); v != nullptr && !v->is_null() && !v->is_string()) {
    return net::Response::error(400, "invalid json");
  }
  json_read(*body, "id", id);
  const Json* cfg = json_find(*body, "config");
  // A config of the wrong type is malformed, while a null one is treated as missing by the next
  // check.
  if (cfg != nullptr && !cfg->is_null() && !cfg->is_object()) return net::Response::error(400, "invalid json");
  if (id.empty() || cfg == nullptr || cfg->is_null()) return net::Response::error(400, "id and config required");
  const ChannelDef* def = find_channel(id);
  if (def == nullptr) return net::Response::json(Json{{"status", "error"}, {"message", "Unknown gateway: " + id}});

  auto& store = console.services().channels->settings();
  // Checked whole before anything is set: a refused value leaves every setting as it was.
  std::vector<std::pair<std::string, config::ConfigValue>> updates;
  for (const auto& [key, value] : cfg->items()) {
    // The key must equal a catalog key exactly. As the path is built from it, this also keeps a
    // key with extra dots from reaching a setting outside the channel.
    const auto field = std::find_if(def->fields.begin(), def->fields.end(), [&](const ChannelField& f) { return f.key == key; });
    const std::string full = fmt::format("gateway.{}.{}", id, key);
    auto refuse = [&](const Error& e) {
      return net::Response::json(Json{{"status", "error"}, {"message", fmt::format("{}: {}", full, e.text())}});
    };
    if (field == def->fields.end()) return refuse(Error("not a setting of this channel", Errc::kInvalidArgument));
    // The allow list has its own conversion because it arrives as text or a list; setting_value
    // would store the text as it is and refuse the list.
    auto converted = key == "allow_from" ? allow_list_value(value, id == "telegram") : setting_value(value);
    if (!converted) return refuse(converted.error());
    if (converted->text_if() != nullptr) {
      // A secret shown masked and sent back keeps the stored secret, an endpoint shown with its
      // password masked the stored password.
      auto sent = config::setting_as_sent(store, full, std::move(*converted));
      if (!sent) return net::Response::json(Json{{"status", "error"}, {"message", sent.error().text()}});
      converted = std::move(sent);
    }
    // A field sent back as it is held is not written: what the owner wrote by hand in the file
    // since the program read it stays.
    if (config::holds_already(store, full, *converted)) continue;
    // A setting for which the store knows no type skips this check; the range check below still
    // applies.
    if (auto type = store.type_of(full)) {
      if (auto st = config::config_check_type(*converted, *type); !st) return refuse(st.error());
    }
    if (auto st = store.check_range(full, *converted); !st) return refuse(st.error());
    // A stored token goes only to the host of the endpoint it was given with.
    const auto given_again = [&](std::string_view secret) {
      // Cuts the field key from the secret's path, "gateway.qq.token" giving "token", and looks
      // for it in the same request. It searches the request and not the collected updates, so the
      // order in which the fields were sent makes no difference.
      const Json* v = json_find(*cfg, secret.substr(secret.rfind('.') + 1));
      return v != nullptr && (!v->is_string() || config::gives_new_secret(store, secret, v->get<std::string>()));
    };
    // Moving an endpoint to another host is therefore refused unless the secret is given anew in
    // the same request.
    if (auto st = config::check_secrets_stay_with_host(store, full, *converted, given_again); !st) return refuse(st.error());
    updates.emplace_back(full, std::move(*converted));
  }
  // Reached only once each field has passed. If all of them were held already the list is empty,
  // yet the save and the hot start still run, so sending an unchanged form can start a configured
  // channel that is not running.
  for (auto& [key, value] : updates) {
    if (auto st = store.set(key, std::move(value)); !st) {
      return net::Response::json(Json{{"status", "error"}, {"message", st.error().text()}});
    }
  }
  if (auto st = console.services().channels->save_settings(); !st) {
    return net::Response::json(Json{{"status", "error"}, {"message", st.error().text()}});
  }
  // Comes after the values are in the store and saved, because the gateway is built from the
  // store. A failed start changes only the message; the status remains "saved".
  const std::string started = try_hot_start(console, id);
  std::string message;
  if (started.empty()) {
    message = kSavedRestart;
  } else if (started.starts_with("ok:")) {
    message = kSavedStarted;
  } else {
    message = fmt::format(kSavedHotStartFailed, started);
  }
  return net::Response::json(Json{{"status", "saved"}, {"message", message}});
}

}  // namespace

// Without the channels service no route is added, which lets the handlers use it unchecked. They
// hold the console by reference, so it must outlive the server's use of them.
void register_channel_routes(WebUIGateway& console, net::HttpServer& server) {
  if (!console.services().channels) return;
  console.add_api_route(server, "/api/gateways", {},
                        [&console](net::Request& req) { return channel_catalog_response(console, req); });
  const WebUIGateway::RouteSpec post_only{.methods = {"POST"}};
  console.add_api_route(server, "/api/gateways/test", post_only,
                        [&console](net::Request& req) { return channel_test_response(console, req); });
  console.add_api_route(server, "/api/gateways/save", post_only,
                        [&console](net::Request& req) { return channel_save_response(console, req); });
}

}  // namespace zuvo::gateway::webui
