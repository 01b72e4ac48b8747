// The account group: the first-run wizard (/api/onboarding) and the member account on the maker's
// relay service (/api/member/...).
//
// The maker's services are settings that default to empty (`update.soft_url` for the update and
// wizard service, `onboarding.api_base` for the relay). Empty means "not configured": the wizard
// uses its built-in configuration, no remote check runs, and every action that needs the relay
// answers plainly that it is not configured instead of calling a host nobody here operates.
#include <chrono>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "base/redact.h"
#include "base/text.h"
#include "config/app_config.h"
#include "config/config.h"
#include "config/config_store.h"
#include "config/secret_host.h"
#include "config/secret_mask.h"
#include "config/sent_settings.h"
#include "gateway/webui/internal/route_support.h"
#include "gateway/webui/internal/router_persister.h"
#include "gateway/webui/internal/routes.h"
#include "llm/model_findings.h"
#include "llm/router.h"
#include "llm/vendor_catalog.h"
#include "net/http_client.h"
#include "net/url_join.h"

namespace zuvo::gateway::webui {

namespace {

// Bounds each of the two calls account_onboarding_get makes to the update service. They run one
// after the other, so a service that hangs on both can hold the wizard page for about 8 + 8 = 16
// seconds.
constexpr auto kWizardTimeout = std::chrono::seconds(8);
constexpr auto kKeyTimeout = std::chrono::seconds(10);
constexpr auto kMemberTimeout = std::chrono::seconds(15);
// Calls the original made without a limit of their own still get one.
constexpr auto kDefaultTimeout = std::chrono::seconds(30);
// 1 << 20 is 1048576 bytes (1 MiB). It becomes the HTTP client's max_body when the routes are
// registered, so it covers every call made through AccountPlace::send.
constexpr std::size_t kAnswerMaxBytes = 1u << 20;

// Shown to the user whenever an action needs the relay and relay() is empty. It is tested before a
// request is built, because every URL here is the relay's address plus a path.
constexpr std::string_view kRelayNotConfigured = "服务未配置：请先设置 onboarding.api_base";
// The one id under which sign-in adds the member provider to the router and logout removes it.
// Entries are persisted under it, so after a change logout would no longer find an entry written
// with the old id.
constexpr std::string_view kOfficialId = "zuvolant-official";
constexpr std::string_view kOfficialName = "ZUVOLANT 官方 (会员专用)";
constexpr std::string_view kOfficialDescription = "官方会员专用通道";
// The settings could not be written: the change holds until the program stops, not after.
constexpr std::string_view kAccountSettingsNotSaved = "保存配置失败: ";
// The relay's address holds a credential a variable gives: it is not written to a file.
constexpr std::string_view kVariableCredentialNotWritten =
    "the relay's address comes from the environment variable {} with a credential in it, which is never written "
    "to a file: set llm.base_url (or ZUVO_LLM_BASE_URL) to the address to use instead";

// Everything the group's handlers share.
struct AccountPlace {
  // Held by reference: the route handlers share this object and reach the services, logger, clock
  // and options through it, so the console must outlive the registered routes.
  WebUIGateway& console;
  net::HttpClient http;
  // Sign-in and logout change the running router first and then the kept copy through this; doing
  // only one of the two would let the running program and the next start disagree about the member
  // provider.
  RouterPersister persist;

  config::ConfigStore& store() const { return console_settings(console.services()); }
  // A missing or null setting reads as "", and a value that is not text is turned into its text
  // form. Callers can therefore test for emptiness alone, but cannot tell "absent" from "set to
  // empty".
  std::string text(std::string_view key) const {
    auto v = store().get(key);
    if (!v) return {};
    if (const std::string* t = v->text_if()) return *t;
    return v->is_null() ? std::string() : v->to_string();
  }
  // The relay's address without a trailing "/"; "" when not configured.
  std::string relay() const {
    // Read from the store on every call, so a changed address counts from the next request. Spaces
    // go first and then every trailing slash, since callers append "/v1" or "/api/..." directly:
    // "host//" becomes "host", and a value of slashes alone becomes "", which means not
    // configured.
    std::string base(trim_space(text("onboarding.api_base")));
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
  }
  // Writes the settings file; its error names the file and why.
  Status save() const { return config::save_config(store(), console.options().data_dir); }
  // An address to be written to a file (config.yaml, llm_router.json): refused where it holds a
  // credential of the relay's address that an environment variable gives (no variable's value, nor
  // any part of it, is ever written to a file).
  Status writable_address(std::string_view address) const {
    // Only an address that a variable gives is restricted. When the settings file itself is the
    // source, there is nothing to keep out of it and any address passes.
    const auto variable = store().env_variable("onboarding.api_base");
    if (!variable) return ok();
    // Looks for each secret anywhere inside the address, not for equality of whole addresses. An
    // address the relay sent back, or one typed by hand, is thus refused too if it carries the
    // credential under another path.
    for (const NamedSecret& secret : config::secrets_in_address(relay(), "onboarding.api_base").values) {
      if (contains(address, secret.value)) return failf(Errc::kInvalidArgument, kVariableCredentialNotWritten, *variable);
    }
    return ok();
  }

  // The single way out for this group's own HTTP requests. An error result means the exchange
  // itself failed; an answer with a status such as 409 or 500 is a successful result, so callers
  // that care must look at the status or the body.
  Result<net::HttpResponse> send(const Context& ctx, std::string method, std::string url, std::string body,
                                 net::Headers headers, Duration timeout) const {
    net::HttpRequest req{.method = std::move(method), .url = std::move(url), .headers = std::move(headers),
                         .body = std::move(body)};
    // Starts from the client's defaults so that the body limit and connect timeout set at
    // registration stay in force; only the total timeout differs from call to call.
    net::HttpOptions o = http.defaults();
    o.timeout = timeout;
    return http.send(ctx, req, o);
  }
  // The headers are taken by value, so adding Content-Type does not alter the caller's set.
  // account_fetch_key relies on that when it uses the same authorisation headers again for its
  // next GET.
  Result<net::HttpResponse> post_json(const Context& ctx, const std::string& url, const Json& body,
                                      Duration timeout = kDefaultTimeout, net::Headers headers = {}) const {
    headers.set("Content-Type", "application/json");
    return send(ctx, "POST", url, json_dump(body), std::move(headers), timeout);
  }
};

// Anything that is not a JSON object, including an empty or broken body, becomes an empty object.
// Later lookups then find nothing and take the ordinary "field missing" path instead of needing a
// parse check of their own.
Json account_object(std::string_view body) {
  auto j = json_parse(body);
  return j && j->is_object() ? std::move(*j) : Json::object();
}

// The member `key` as text, or "" when absent or not text.
std::string account_text(const Json& j, std::string_view key) {
  const Json* m = json_find(j, key);
  return m != nullptr && m->is_string() ? m->get<std::string>() : std::string();
}

// ---- onboarding ---------------------------------------------------------------------------------

std::string account_step_html(std::string_view icon, std::string_view heading, std::string_view subtitle) {
  // The arguments go into the markup as they are, without escaping, so pass only fixed text, as
  // the wizard steps below do. An empty icon leaves out its whole block rather than an empty 64px
  // line.
  std::string html = "<div style=\"text-align:center;padding:24px 12px\">";
  if (!icon.empty()) html += fmt::format("<div style=\"font-size:64px;line-height:1.2\">{}</div>", icon);
  html += fmt::format("<h2 style=\"margin:12px 0 6px\">{}</h2><p style=\"color:#888;margin:0\">{}</p></div>", heading,
                      subtitle);
  return html;
}

// The wizard used when no update service is configured or it gave no usable answer. It needs no
// network, and the steps appear in the array in the order of the step() calls.
Json account_builtin_wizard(const std::string& relay) {
  Json steps = Json::array();
  auto step = [&steps](std::string_view id, std::string html) {
    Json s;
    s["id"] = id;
    s["html"] = std::move(html);
    steps.push_back(std::move(s));
    // The pointer leads into the array, whose elements may move when it grows. It is good only
    // until the next step() call, so each step's extra fields must be filled in before the
    // following step is added.
    return &steps.back();
  };
  Json* welcome = step("welcome", account_step_html("🦐", "欢迎使用 ZUVOLANT 青石团", "自进化 AI Agent 平台 — 为您量身打造的智能助手"));
  (*welcome)["button"] = "开始设置 →";
  Json* account = step("account", account_step_html("", "连接 AI 服务", "注册获取免费 Token，或使用已有的 API Key"));
  (*account)["register_tab"] = "新用户注册";
  (*account)["existing_tab"] = "已有 API Key";
  (*account)["bonus_html"] =
      "<div style=\"background:#fff7e6;border-radius:8px;padding:8px 12px;margin:8px 0;text-align:center\">🎁 注册即送 "
      "<strong style=\"color:#fa8c16\">10 万免费 Token</strong></div>";
  step("models", account_step_html("", "选择模型", "从可用模型中选择一个默认模型"));
  Json* chat = step("chat", account_step_html("", "试试对话", "发送一条消息，体验 AI 助手"));
  (*chat)["welcome_message"] = "🦐 你好！我是 ZUVOLANT 青石团，有什么可以帮你的？";
  Json* plans = step("plans", account_step_html("", "升级方案", "选择适合你的套餐"));
  // The cards are gathered in a separate string and stored through the plans pointer afterwards.
  // That is fine because no step is added in between.
  std::string cards = "<div style=\"display:flex;gap:12px;justify-content:center\">";
  struct Plan {
    const char* name;
    const char* price;
    const char* daily;
    const char* models;
  };
  for (const Plan& p : {Plan{"基础版", "¥19/月", "每日 50 万 Token", "gpt-4o-mini"},
                        Plan{"专业版", "¥49/月", "每日 200 万 Token", "gpt-4o · claude"},
                        Plan{"旗舰版", "¥99/月", "每日 500 万 Token", "全部模型"}}) {
    cards += fmt::format(
        "<div style=\"border:1px solid #ddd;border-radius:8px;padding:12px;min-width:120px\"><h3>{}</h3>"
        "<p style=\"font-size:20px\">{}</p><p>{}</p><p style=\"color:#888\">{}</p></div>",
        p.name, p.price, p.daily, p.models);
  }
  (*plans)["plans_html"] = cards + "</div>";
  Json* complete = step("complete", account_step_html("🎉", "设置完成！", "一切就绪，开始探索 ZUVOLANT 的强大功能"));
  (*complete)["button"] = "进入主界面 →";
  Json shortcuts = Json::array();
  for (auto [label, page] : {std::pair{"💬 开始对话", "chat"}, std::pair{"🧩 技能市场", "skills"},
                             std::pair{"📂 项目管理", "projects"}}) {
    Json s;
    s["label"] = label;
    s["page"] = page;
    shortcuts.push_back(std::move(s));
  }
  (*complete)["shortcuts"] = std::move(shortcuts);

  Json onboarding;
  onboarding["enabled"] = true;
  // The page gets the address with its password masked and sends it back that way when the user
  // saves a key; account_save_key then puts the real password back. Without a relay the field is
  // "", not a bare "/v1".
  onboarding["default_base_url"] = relay.empty() ? std::string() : config::mask_url_password(relay + "/v1");
  onboarding["steps"] = std::move(steps);
  Json j;
  j["onboarding"] = std::move(onboarding);
  return j;
}

// Builds the wizard's first page from local state, then lets the update service replace the steps
// and report a forced stop. Trouble with either remote call never fails the request: the first
// falls back to the built-in wizard, the second leaves its fields out.
net::Response account_onboarding_get(const AccountPlace& p, const net::Request& req) {
  const WebUIServices& s = p.console.services();
  auto cfg = s.agent ? s.agent->config() : nullptr;
  // Taken from the running agent's configuration, not from the store. A key saved a moment ago
  // therefore does not count until the agent's configuration holds it, and without an agent the
  // answer is false.
  const bool has_key = cfg && !cfg->llm.api_key.empty();
  std::string soft = cfg ? std::string(trim_space(cfg->update.soft_url)) : std::string();
  while (!soft.empty() && soft.back() == '/') soft.pop_back();
  auto done = p.store().get("onboarding_done");
  // Absent or unreadable counts as done, so an installation that never had this setting is not
  // sent through the wizard. Only a stored value that reads as false, together with a missing key,
  // makes is_first_run true.
  const bool onboarding_done = !done || config::config_to_bool(*done).value_or(true);
  const std::string relay = p.relay();

  Json j;
  j["is_first_run"] = !onboarding_done && !has_key;
  j["onboarding_done"] = onboarding_done;
  j["has_api_key"] = has_key;
  j["api_base_url"] = config::mask_url_password(relay);
  // The update service's address, for the page's release notes and blog (empty: not configured).
  j["soft_url"] = config::mask_url_password(soft);
  // Empty means "no usable answer" and selects the built-in wizard further down. It is not the
  // same as holding a JSON null, which is passed on to the page.
  std::optional<Json> config;
  if (!soft.empty()) {
    auto r = p.send(req.ctx, "GET", soft + "/api/v1/onboarding", "", {}, kWizardTimeout);
    if (!r) {
      p.console.logger().warn("failed to fetch onboarding config from SOFT, using fallback",
                              {{"error", r.error().text()}});
    } else if (r->status == 200) {
      Json body = account_object(r->body);
      const Json* ok = json_find(body, "success");
      if (ok != nullptr && ok->is_boolean() && ok->get<bool>()) {
        const Json* data = json_find(body, "data");
        // Once the service has said success, its answer stands: data that is missing or not an
        // object gives the page a null config, not the built-in steps.
        config = data != nullptr && data->is_object() ? *data : Json(nullptr);
      }
    }
  }
  j["config"] = config ? std::move(*config) : account_builtin_wizard(relay);
  const std::string version = program_version(s);
  // Asked only when there is both a service and a version to ask about. Just a boolean true in
  // force_kill counts; a failed call, an unreadable body or the text "true" adds nothing to the
  // answer.
  if (!soft.empty() && !version.empty()) {
    auto r = p.send(req.ctx, "GET", soft + "/api/v1/force-check?version=" + version, "", {}, kWizardTimeout);
    if (r) {
      auto body = json_parse(r->body);
      const Json* kill = body && body->is_object() ? json_find(*body, "force_kill") : nullptr;
      if (kill != nullptr && kill->is_boolean() && kill->get<bool>()) {
        j["force_kill"] = true;
        for (std::string_view key : {"action", "message", "reason", "update_url"}) {
          const Json* v = json_find(*body, key);
          // Each field gets the prefix, so "message" arrives at the page as "force_kill_message".
          // Fields the service left out are still present as null, so the page finds the same four
          // names whenever force_kill is set.
          j["force_kill_" + std::string(key)] = v != nullptr ? *v : Json(nullptr);
        }
      }
    }
  }
  return net::Response::json(j);
}

// The wizard's model settings while the model router holds providers: the start asks those.
constexpr std::string_view kRouterAnswersInstead =
    "（注意：模型路由中已有模型提供方，提问由它们回答，这里的模型设置不会被使用）";

// The answer shape of the /api/onboarding actions: "ok" and, when there is one, "message". The
// member routes use "success" instead (see member_fail), so the two helpers cannot be swapped
// without changing what the page reads.
net::Response account_reply(bool ok, std::string_view message = {}) {
  Json j;
  j["ok"] = ok;
  if (!message.empty()) j["message"] = message;
  return net::Response::json(j);
}

// Only an "@" is looked for here; whether the address is really acceptable is left to the relay.
// Its own message is passed on when it answers with something other than 200.
net::Response account_send_code(const AccountPlace& p, const net::Request& req, const std::string& email) {
  if (email.empty() || email.find('@') == std::string::npos) return account_reply(false, "请输入有效邮箱");
  const std::string relay = p.relay();
  if (relay.empty()) return account_reply(false, kRelayNotConfigured);
  Json body;
  body["email"] = email;
  auto r = p.post_json(req.ctx, relay + "/api/user/verification", body);
  if (!r) {
    // Reported as what it is: no code was sent.
    p.console.logger().error("onboarding send_code failed", {{"error", r.error().text()}});
    return account_reply(false, "验证码发送失败: " + r.error().text());
  }
  if (r->status == 200) return account_reply(true, "验证码已发送");
  const std::string message = account_text(account_object(r->body), "message");
  return account_reply(false, message.empty() ? "发送失败" : message);
}

// The relay's key for a fresh account: its access token, a default token created with it, and the
// first token's key; "" when any step gives nothing.
std::string account_fetch_key(const AccountPlace& p, const Context& ctx, const std::string& relay,
                              const std::string& session, int64_t user_id) {
  net::Headers base;
  base.set("New-Api-User", std::to_string(user_id));
  // A copy of the base headers, because the session cookie is meant for the first call alone. The
  // calls after it identify themselves with the access token, while all of them carry the user id.
  net::Headers with_cookie = base;
  with_cookie.set("Cookie", session);
  auto token = p.send(ctx, "GET", relay + "/api/user/token", "", with_cookie, kKeyTimeout);
  if (!token) return {};
  const std::string access = account_text(account_object(token->body), "data");
  if (access.empty()) return {};
  net::Headers auth = base;
  auth.set("Authorization", "Bearer " + access);
  // The outcome of creating this token is ignored on purpose of the next step: the list that
  // follows decides. If creation failed but the account already has a token, its key is still
  // found.
  Json create;
  create["name"] = "默认令牌";
  create["remain_quota"] = 0;
  create["unlimited_quota"] = true;
  create["expired_time"] = -1;
  (void)p.post_json(ctx, relay + "/api/token/", create, kKeyTimeout, auth);
  auto list = p.send(ctx, "GET", relay + "/api/token/?p=0", "", auth, kKeyTimeout);
  if (!list) return {};
  Json body = account_object(list->body);
  const Json* data = json_find(body, "data");
  const Json* items = nullptr;
  // Two answer shapes are accepted: {"data": {"items": [...]}} and {"data": [...]}. For anything
  // else items stays null and the guard below returns "", as it does for an empty list or a first
  // entry that is not an object.
  if (data != nullptr && data->is_object()) items = json_find(*data, "items");
  if (data != nullptr && data->is_array()) items = data;
  if (items == nullptr || !items->is_array() || items->empty() || !(*items)[0].is_object()) return {};
  const std::string key = account_text((*items)[0], "key");
  // The relay lists the key without its prefix: "abc" becomes "sk-abc". An empty key must stay
  // empty and not turn into a bare "sk-", since the caller takes non-empty to mean a key was
  // obtained.
  return key.empty() ? std::string() : "sk-" + key;
}

// The cookie `name` among the answer's Set-Cookie headers, as "name=value".
std::string account_cookie(const net::Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers.entries()) {
    if (!equal_fold(k, "Set-Cookie")) continue;
    std::string_view pair = v;
    // Drops the attributes: "session=abc; Path=/" becomes "session=abc". Without a ";" find gives
    // npos and substr keeps the whole text. The result can be sent back as a Cookie header
    // unchanged.
    pair = pair.substr(0, pair.find(';'));
    const auto eq = pair.find('=');
    if (eq != std::string_view::npos && trim_space(pair.substr(0, eq)) == name) return std::string(trim_space(pair));
  }
  return {};
}

// Runs as a chain: local checks, register, log in, fetch a key, save it as the model settings.
// Everything that can be refused locally comes before the register call, because from there on an
// account exists at the relay that nothing here undoes.
net::Response account_register(const AccountPlace& p, const net::Request& req, const Json& body) {
  std::string email;
  std::string code;
  std::string password;
  BodyReader(body).text("email", email).text("code", code).text("password", password);
  if (email.empty() || password.empty()) return account_reply(false, "请填写所有字段");
  const std::string relay = p.relay();
  if (relay.empty()) return account_reply(false, kRelayNotConfigured);
  // The key obtained goes with the relay's address: refused before any account is made where that
  // moves the model's address away from a key an environment variable gives (the next start would
  // send the variable's key to the relay).
  if (auto st = config::check_variable_secrets_stay(p.store(), "llm.base_url", config::ConfigValue(relay + "/v1")); !st) {
    return account_reply(false, st.error().text());
  }
  if (auto st = p.writable_address(relay + "/v1"); !st) return account_reply(false, st.error().text());
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(p.console.clock().now().time_since_epoch()).count();
  // The part before "@" plus the last four digits of the clock's milliseconds, padded with zeros:
  // "anna" at a time ending in 0042 gives "anna_0042". This makes clashes less likely but not
  // impossible, as the digits repeat every 10 seconds.
  const std::string username = fmt::format("{}_{:04d}", email.substr(0, email.find('@')), ms % 10000);

  Json form;
  form["email"] = email;
  form["password"] = password;
  form["username"] = username;
  form["verification_code"] = code;
  auto reg = p.post_json(req.ctx, relay + "/api/user/register", form);
  if (!reg) return account_reply(false, "无法连接注册服务: " + reg.error().text());
  Json answer = account_object(reg->body);
  const Json* success = json_find(answer, "success");
  // Only a boolean true is success; a missing field, a number or the text "true" is treated as a
  // refusal. The HTTP status is not consulted, so the body alone decides.
  if (success == nullptr || !success->is_boolean() || !success->get<bool>()) {
    const std::string message = account_text(answer, "message");
    return account_reply(false, message.empty() ? "注册失败" : message);
  }
  Json login;
  login["password"] = password;
  // Must be the very name registered above, which is why it is computed once: building it again
  // would read a later clock and give another suffix.
  login["username"] = username;
  auto logged = p.post_json(req.ctx, relay + "/api/user/login", login);
  if (!logged) return account_reply(false, "注册成功但登录失败");
  const std::string session = account_cookie(logged->headers, "session");
  Json login_body = account_object(logged->body);
  const Json* data = json_find(login_body, "data");
  const Json* id = data != nullptr && data->is_object() ? json_find(*data, "id") : nullptr;
  Json j;
  j["ok"] = true;
  // The account exists by now, so this still answers ok, with an empty api_key and a message
  // telling the user to fetch the key by hand. Both the cookie and the numeric id are needed for
  // the calls in account_fetch_key.
  if (session.empty() || id == nullptr || !id->is_number()) {
    j["api_key"] = "";
    j["message"] = "注册成功，但自动获取 Key 失败，请手动登录 API 平台";
    return net::Response::json(j);
  }
  const std::string key = account_fetch_key(p, req.ctx, relay, session, static_cast<int64_t>(id->get<double>()));
  if (!key.empty()) {
    (void)p.store().set("llm.api_key", key);
    (void)p.store().set("llm.base_url", relay + "/v1");
    if (auto st = p.save(); !st) return account_reply(false, std::string(kAccountSettingsNotSaved) + st.error().text());
  }
  // Keys never go back to the page: it learns that one was obtained.
  j["api_key"] = config::redacted_whole(key);
  j["message"] = "注册成功！已获得免费 Token";
  return net::Response::json(j);
}

// Stores a key and address given by hand. All checks come before the first write to the store, so
// a refused request leaves the earlier pair in place; key and address are judged together because
// a key belongs to the host it was given for.
net::Response account_save_key(const AccountPlace& p, const Json& body) {
  std::string key;
  std::string base_url;
  BodyReader(body).text("api_key", key).text("base_url", base_url);
  if (key.empty()) return account_reply(false, "API Key 不能为空");
  const std::string relay = p.relay();
  // Leaving the address empty means "use the relay", which works only if one is configured. With
  // an address of the user's own, the relay may be absent.
  if (base_url.empty()) {
    if (relay.empty()) return account_reply(false, kRelayNotConfigured);
    base_url = relay + "/v1";
  }
  // The wizard fills in the relay's address as it was shown, its password masked.
  auto unmasked = config::unmask_url_password(base_url, relay.empty() ? std::string() : relay + "/v1", "llm.base_url");
  if (!unmasked) return account_reply(false, unmasked.error().text());
  base_url = std::move(*unmasked);
  if (auto st = p.writable_address(base_url); !st) return account_reply(false, st.error().text());
  // The key the wizard was told it has ("***REDACTED***"), or any other mask of the stored key,
  // keeps the stored key, which goes only to the host it was given for.
  // (A key an environment variable gives stays with its address whatever key comes with a move.)
  config::ConfigStore& store = p.store();
  auto secret = config::setting_as_sent(store, "llm.api_key", config::ConfigValue(key));
  if (!secret) return account_reply(false, secret.error().text());
  // Tells the host check whether the request brings a new key or just a mask of the stored one.
  // The lambda ignores the name it is handed, as llm.api_key is the secret it answers for.
  const auto given_again = [&](std::string_view) { return config::gives_new_secret(store, "llm.api_key", key); };
  if (auto st = config::check_secrets_stay_with_host(store, "llm.base_url", config::ConfigValue(base_url), given_again); !st) {
    return account_reply(false, st.error().text());
  }
  // What the store holds already is not set again: a kept key never reaches the file from here.
  for (const auto& [name, value] : {std::pair<std::string_view, config::ConfigValue>{"llm.api_key", *secret},
                                    {"llm.base_url", config::ConfigValue(base_url)}}) {
    if (config::holds_already(store, name, value)) continue;
    if (auto st = store.set(name, value); !st) {
      return account_reply(false, std::string(kAccountSettingsNotSaved) + st.error().text());
    }
  }
  if (auto st = p.save(); !st) return account_reply(false, std::string(kAccountSettingsNotSaved) + st.error().text());
  return account_reply(true);
}

// Tests what the store holds, not what the request carries, so the page has to save the key before
// it asks for this.
net::Response account_test_connection(const AccountPlace& p, const net::Request& req) {
  const std::string key = p.text("llm.api_key");
  if (key.empty()) return account_reply(false, "未配置 API Key");
  // The settings' model address, or where they name none the relay's: where the key is sent then.
  const std::string base = config::address_in_use(p.store(), "llm.base_url");
  if (base.empty()) return account_reply(false, kRelayNotConfigured);
  // The model works only when the address the questions go to answered one, asked and read as a
  // question is: through the client the start builds from these settings (their wire, their time
  // limit), asking their model.
  WebUIGateway& console = p.console;
  const WebUIServices& s = console.services();
  // Decoded afresh from the store instead of taken from the running agent, so that settings the
  // wizard has just saved are the ones tested.
  auto settings = config::decode_app_config(p.store());
  if (!settings) return account_reply(false, "连接失败: " + settings.error().text());
  const config::LLMConfig& llm_settings = settings->llm;
  std::string model = llm_settings.model;
  // Without a model in the settings, the default for the agent's tier is asked; with no agent
  // running, tier 0 stands in.
  if (model.empty()) model = llm::default_model_for_tier(s.agent ? static_cast<int>(s.agent->status().tier) : 0);
  // Providers of the model router answer the questions whenever it holds any: these settings are
  // then unused, so what their test finds is not recorded as what questions meet, and the owner
  // hears so.
  const bool router_answers = s.router && !s.router->providers().empty();
  // Takes the address from address_in_use, not from the decoded settings, so the test also covers
  // the case where the settings name none and the relay's is used.
  const auto client = llm::build_provider_client(
      llm::single_provider_config(llm_settings.provider, base, key, model, llm_settings.max_tokens,
                                  llm_settings.timeout),
      nullptr, console.logger(), console.clock(), s.secrets, s.model_findings);
  llm::QuestionLimits limits =
      llm::question_limits(llm_settings.provider, llm_settings.max_tokens, llm_settings.temperature);
  // The agent's tool definitions go along so that the test resembles a real question. This has to
  // happen before limits is moved into the context below.
  if (s.agent) limits.tools = s.agent->tool_definitions();
  const Context asked =
      llm::with_question_limits(router_answers ? llm::unrecorded(req.ctx) : req.ctx, std::move(limits));
  if (auto tested = client->test_connection(asked); !tested) {
    return account_reply(false, "连接失败: " + tested.error().text() +
                                    (router_answers ? std::string(kRouterAnswersInstead) : std::string()));
  }
  // The models the wizard offers next; a list that cannot be read offers none.
  net::Headers h;
  h.set("Authorization", "Bearer " + key);
  Json models = Json::array();
  // Reached only after the test has succeeded, and unable to undo it: a failed call, a status
  // other than 200 or a body without a data array leaves models as [] with ok still true.
  if (auto r = p.send(req.ctx, "GET", net::join_url(base, "/models"), "", h, kKeyTimeout); r && r->status == 200) {
    Json body = account_object(r->body);
    if (const Json* data = json_find(body, "data"); data != nullptr && data->is_array()) {
      for (const auto& m : *data) {
        if (m.is_object()) models.push_back(account_text(m, "id"));
      }
    }
  }
  Json j;
  j["ok"] = true;
  j["models"] = std::move(models);
  if (router_answers) j["message"] = kRouterAnswersInstead;
  return net::Response::json(j);
}

net::Response account_onboarding_post(const AccountPlace& p, const net::Request& req) {
  auto body = body_object(req);
  std::string action;
  if (!body || !BodyReader(*body).text("action", action).ok()) return account_reply(false, "invalid request");
  std::string email;
  // Read separately and without checking the outcome, so a problem with the email cannot reject an
  // action that does not use it. account_send_code judges the value itself.
  BodyReader(*body).text("email", email);
  if (action == "send_code") return account_send_code(p, req, email);
  if (action == "register") return account_register(p, req, *body);
  if (action == "save_api_key") return account_save_key(p, *body);
  if (action == "test_connection") return account_test_connection(p, req);
  if (action == "complete") {
    (void)p.store().set("onboarding_done", true);
    // If the write fails the page hears so and can try again. The flag is set in the store
    // already, so the wizard counts as done until the program stops.
    if (auto st = p.save(); !st) return account_reply(false, std::string(kAccountSettingsNotSaved) + st.error().text());
    return account_reply(true);
  }
  return account_reply(false, "unknown action");
}

// ---- member account -----------------------------------------------------------------------------

net::Response member_fail(std::string_view message) {
  // The member routes' failure shape, with "success" where the onboarding answers have "ok".
  Json j;
  j["success"] = false;
  j["message"] = message;
  return net::Response::json(j);
}

// The relay's answer passed on as it came (null when it does not decode).
net::Response member_pass_on(const net::HttpResponse& r) {
  // Only the body travels on; the relay's HTTP status does not. A refusal by the relay is
  // therefore visible to the page just through the fields in that body.
  auto j = json_parse(r.body);
  return net::Response::json(j ? *j : Json(nullptr));
}

// The router entry for a signed-in member. Only the address and key vary; the rest is fixed, so
// signing in again describes the same provider under the same id.
llm::RouterConfig member_official(const std::string& base_url, const std::string& key) {
  return {.id = std::string(kOfficialId),
          .name = std::string(kOfficialName),
          .api_type = "openai",
          .base_url = base_url,
          .api_key = key,
          .model = "gpt-4o-mini",
          .max_tokens = 4096,
          .temperature = 0.7,
          .timeout = Duration{0},
          .enabled = true,
          .description = std::string(kOfficialDescription)};
}

// Login and registration share one path because the relay answers both alike. The flag picks the
// endpoint, adds the verification code, gives 409 its own message and chooses the final texts.
net::Response member_sign_in(const AccountPlace& p, const net::Request& req, bool registering) {
  auto body = body_object(req);
  std::string email;
  std::string password;
  std::string code;
  if (!body || !BodyReader(*body).text("email", email).text("password", password).text("verification_code", code).ok()) {
    return member_fail("invalid JSON");
  }
  const std::string relay = p.relay();
  if (relay.empty()) return member_fail(kRelayNotConfigured);
  Json form;
  form["email"] = email;
  form["password"] = password;
  if (registering) form["verification_code"] = code;
  auto r = p.post_json(req.ctx, relay + (registering ? "/api/zuvo/register" : "/api/zuvo/login"), form, kMemberTimeout);
  if (!r) return member_fail("无法连接服务: " + r.error().text());
  Json answer = account_object(r->body);
  const Json* success = json_find(answer, "success");
  if (success == nullptr || !success->is_boolean() || !success->get<bool>()) {
    if (registering && r->status == 409) return member_fail("账号已存在，请使用登录");
    const std::string message = account_text(answer, "message");
    // The relay's own words win; the fixed text is used only when it sent none, and differs
    // between registering and logging in.
    return member_fail(!message.empty() ? message : registering ? "注册失败" : "登录失败");
  }
  const std::string key = account_text(answer, "api_key");
  std::string base_url = account_text(answer, "base_url");
  if (base_url.empty()) base_url = relay + "/v1";
  // Checked before the first store.set, because the address may come from the relay's answer and
  // is about to be written both to the settings and to the router's file.
  if (auto st = p.writable_address(base_url); !st) return member_fail(st.error().text());
  const std::string tier = account_text(answer, "tier");
  const Json* user = json_find(answer, "user");
  const Json no_user = Json::object();
  // Binds to one of two existing objects without a copy. no_user has to be a named variable
  // declared before it, so that the reference stays valid for the lookups that follow.
  const Json& u = user != nullptr && user->is_object() ? *user : no_user;
  std::string user_email = account_text(u, "email");
  // The email must not end up empty if one was typed in: member_status derives logged_in from it
  // alone.
  if (user_email.empty()) user_email = email;
  const std::string username = account_text(u, "username");
  const std::string display_name = account_text(u, "display_name");
  const Json* id = json_find(u, "id");
  const int64_t user_id = id != nullptr && id->is_number() ? static_cast<int64_t>(id->get<double>()) : 0;

  // The account lives under member.* and leaves the llm.* settings as they were. Questions reach
  // the member's key through the router provider added below.
  config::ConfigStore& store = p.store();
  (void)store.set("member.email", user_email);
  (void)store.set("member.api_key", key);
  (void)store.set("member.tier", tier);
  (void)store.set("member.user_id", user_id);
  (void)store.set("member.username", username);
  (void)store.set("member.display_name", display_name);
  (void)store.set("member.base_url", base_url);
  // The settings are written before the router is touched, so when the file cannot be written no
  // provider is added.
  if (auto st = p.save(); !st) return member_fail(std::string(kAccountSettingsNotSaved) + st.error().text());
  const auto& router = p.console.services().router;
  // Signing in does not depend on this: without a key in the answer, or without a router, the
  // account is stored and the reply is still a success.
  if (!key.empty() && router) {
    const auto official = member_official(base_url, key);
    (void)router->add_provider(official);
    if (auto st = p.persist.provider(official); !st) return member_fail(st.error().text());
  }
  Json j;
  j["success"] = true;
  j["email"] = user_email;
  j["username"] = username;
  j["display_name"] = display_name;
  j["tier"] = tier;
  j["api_key"] = config::redacted_whole(key);
  j["user_id"] = user_id;
  if (registering) j["message"] = "注册成功！已获得 10 万免费 Token";
  return net::Response::json(j);
}

// Uses the same relay endpoint as account_send_code but answers in the member shape. The only
// local test of the address is that it is not empty.
net::Response member_send_code(const AccountPlace& p, const net::Request& req) {
  auto body = body_object(req);
  std::string email;
  if (!body || !BodyReader(*body).text("email", email).ok() || email.empty()) return member_fail("请输入有效邮箱");
  const std::string relay = p.relay();
  if (relay.empty()) return member_fail(kRelayNotConfigured);
  Json form;
  form["email"] = email;
  auto r = p.post_json(req.ctx, relay + "/api/user/verification", form);
  // A failed call is reported as a failure: no code is on its way.
  if (!r) return member_fail("验证码发送失败: " + r.error().text());
  if (r->status == 200) {
    Json j;
    j["success"] = true;
    j["message"] = "验证码已发送到邮箱";
    return net::Response::json(j);
  }
  const std::string message = account_text(account_object(r->body), "message");
  return member_fail(message.empty() ? "发送失败" : message);
}

// Serves the calls that need a signed-in member. The key is tested first, so a signed-out user
// hears that instead of a remark about the relay. The request body is always empty, and the
// relay's answer is passed on undigested.
net::Response member_authorised_call(const AccountPlace& p, const net::Request& req, const std::string& method,
                                     std::string_view path, std::string_view failure, bool with_error) {
  const std::string key = p.text("member.api_key");
  if (key.empty()) return member_fail("未登录");
  const std::string relay = p.relay();
  if (relay.empty()) return member_fail(kRelayNotConfigured);
  net::Headers h;
  h.set("Authorization", "Bearer " + key);
  if (method == "POST") h.set("Content-Type", "application/json");
  auto r = p.send(req.ctx, method, relay + std::string(path), "", h, kKeyTimeout);
  // With with_error set, the transport error is appended directly, which is why the check-in text
  // ends in ": ". Without it the given text stands alone. Only a failed exchange comes here, not
  // an error status from the relay.
  if (!r) return member_fail(with_error ? std::string(failure) + r.error().text() : std::string(failure));
  return member_pass_on(*r);
}

net::Response member_logout(const AccountPlace& p) {
  // Every step is taken; a file that keeps the account after a failed write is named.
  Status removed = ok();
  if (const auto& router = p.console.services().router) {
    (void)router->remove_provider(std::string(kOfficialId));
    // The result is kept rather than returned at once, so that the stored account is cleared even
    // when the provider's entry could not be removed. It is reported only after the settings are
    // saved.
    removed = p.persist.remove(std::string(kOfficialId));
  }
  config::ConfigStore& store = p.store();
  // Emptying member.email is what makes member_status say logged out, and emptying member.api_key
  // stops member_authorised_call. user_id is reset separately because it is a number.
  for (const char* key :
       {"member.email", "member.api_key", "member.tier", "member.username", "member.display_name", "member.base_url"}) {
    (void)store.set(key, std::string());
  }
  (void)store.set("member.user_id", int64_t{0});
  // If both writes failed, the settings error is the one reported, as it is tested first.
  if (auto st = p.save(); !st) return member_fail(std::string(kAccountSettingsNotSaved) + st.error().text());
  if (!removed) return member_fail(removed.error().text());
  Json j;
  j["success"] = true;
  j["message"] = "已退出";
  return net::Response::json(j);
}

// Answers from the store alone without asking the relay, so it works offline and does not notice
// an account or key the relay has since ended. user_id is 0 when absent or unreadable.
net::Response member_status(const AccountPlace& p) {
  const std::string email = p.text("member.email");
  auto id = p.store().get("member.user_id");
  Json j;
  j["logged_in"] = !email.empty();
  j["email"] = email;
  j["tier"] = p.text("member.tier");
  j["username"] = p.text("member.username");
  j["display_name"] = p.text("member.display_name");
  j["user_id"] = id ? config::config_to_int(*id).value_or(0) : 0;
  return net::Response::json(j);
}

}  // namespace

void register_account_routes(WebUIGateway& console, net::HttpServer& server) {
  net::HttpOptions o;
  o.max_body = kAnswerMaxBytes;
  o.connect_timeout = std::chrono::seconds(10);
  // Each handler captures this pointer by value, so the shared client and persister live as long
  // as any route that uses them. It is built once, and what may change, such as the relay's
  // address, is read from the store per request.
  auto p = std::shared_ptr<AccountPlace>(
      new AccountPlace{console, net::HttpClient(o), RouterPersister(console.services().provider_store, console.logger())});
  console.add_api_route(server, "/api/onboarding", {},
                        {{"GET", [p](net::Request& req) { return account_onboarding_get(*p, req); }},
                         {"POST", [p](net::Request& req) { return account_onboarding_post(*p, req); }}});
  // Shared by the member routes that change something: login, register, send-code and logout
  // answer to POST alone.
  WebUIGateway::RouteSpec post{.methods = {"POST"}};
  console.add_api_route(server, "/api/member/login", post, [p](net::Request& req) { return member_sign_in(*p, req, false); });
  console.add_api_route(server, "/api/member/register", post,
                        [p](net::Request& req) { return member_sign_in(*p, req, true); });
  console.add_api_route(server, "/api/member/send-code", post, [p](net::Request& req) { return member_send_code(*p, req); });
  console.add_api_route(server, "/api/member/quota", {}, [p](net::Request& req) {
    return member_authorised_call(*p, req, "GET", "/api/zuvo/quota", "无法连接", false);
  });
  // GET only reads the state; checking in takes a POST (an image on another site sends a GET).
  console.add_api_route(server, "/api/member/checkin", {},
                        {{"POST",
                          [p](net::Request& req) {
                            return member_authorised_call(*p, req, "POST", "/api/user/checkin", "打卡失败: ", true);
                          }},
                         {"GET", [p](net::Request& req) {
                            return member_authorised_call(*p, req, "GET", "/api/user/checkin", "查询失败", false);
                          }}});
  // Needs a relay but no signed-in member, so the plans can be shown before login. It therefore
  // calls send directly, without the key check of member_authorised_call.
  console.add_api_route(server, "/api/member/plans", {}, [p](net::Request& req) {
    const std::string relay = p->relay();
    if (relay.empty()) return member_fail(kRelayNotConfigured);
    auto r = p->send(req.ctx, "GET", relay + "/api/zuvo/pricing/plans", "", {}, kDefaultTimeout);
    if (!r) return member_fail("无法获取方案");
    return member_pass_on(*r);
  });
  console.add_api_route(server, "/api/member/logout", post, [p](net::Request&) { return member_logout(*p); });
  console.add_api_route(server, "/api/member/status", {}, [p](net::Request&) { return member_status(*p); });
}

}  // namespace zuvo::gateway::webui
