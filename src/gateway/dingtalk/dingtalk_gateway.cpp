/*
 * Runs a chat channel that takes messages by HTTP callback and answers through a webhook URL the
 * same conversation delivered. create builds the gateway and loads the kept webhooks; start then
 * asks for a token, renews it in the background, serves callbacks and blocks until its context
 * ends. A callback passes the signature and time checks, decoding, webhook keeping and the sender
 * gate before its text is handed to the agent. send goes the other way, from conversation id to
 * webhook to post. mu_ guards the webhooks and the server pointer, while network calls and server
 * stops run outside it.
 */
#include "gateway/dingtalk/dingtalk_gateway.h"

#include <algorithm>
#include <charconv>
#include <iterator>

#include <fmt/format.h>

#include "base/json.h"
#include "base/redact.h"
#include "base/secret_equal.h"
#include "base/task_group.h"
#include "base/text.h"
#include "gateway/common/gateway_support.h"
#include "gateway/common/internal/platform_call.h"

namespace zuvo::gateway {

namespace {

constexpr std::size_t kDingTalkMaxBody = 1u << 20;
constexpr auto kDingTalkClockSkew = std::chrono::hours(1);
// Session webhooks without an expiry are trusted this long.
constexpr auto kDingTalkDefaultWebhookLife = std::chrono::minutes(90);
// A token is renewed this long before the end of the lifetime the platform gave it.
constexpr auto kDingTalkTokenMargin = std::chrono::seconds(60);
// The kept webhooks hold the sessions' keys; a burst of callbacks is written once.
constexpr mode_t kDingTalkWebhooksMode = 0600;
constexpr auto kDingTalkWebhooksSaveDelay = std::chrono::seconds(1);

// A field not filled keeps its default: handle_callback takes an expiry of 0 or less as none
// given, and empty content as a message without text.
struct DingTalkCallback {
  std::string content;
  std::string msg_id;
  std::string conversation_id;
  std::string conversation_type;
  std::string sender_id;
  std::string sender_nick;
  std::string conversation_title;
  std::string session_webhook;
  int64_t webhook_expires_ms = 0;
};

// The nesting depth is checked before json_parse, so a body nested more than 32 deep never reaches
// the parser. A message without text is told apart later by its empty content, not by msgtype.
Result<DingTalkCallback> decode_dingtalk_callback(std::string_view body) {
  if (json_nesting_depth(body) > 32) return fail("body nested too deeply", Errc::kCorrupt);
  auto parsed = json_parse(body);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object()) return failf(Errc::kCorrupt, "json: cannot unmarshal {} into a callback", parsed->type_name());
  const Json& j = *parsed;
  DingTalkCallback c;
  std::string msgtype;
  // The whole list is built before the loop looks at it, so every read runs, and the first failure
  // in list order is the one returned.
  for (Status st : {read_strict(j, "msgtype", msgtype), read_strict(j, "msgId", c.msg_id),
                    read_strict(j, "conversationId", c.conversation_id),
                    read_strict(j, "conversationType", c.conversation_type), read_strict(j, "senderId", c.sender_id),
                    read_strict(j, "senderNick", c.sender_nick), read_strict(j, "conversationTitle", c.conversation_title),
                    read_strict(j, "sessionWebhook", c.session_webhook),
                    read_strict(j, "sessionWebhookExpiredTime", c.webhook_expires_ms)}) {
    if (!st) return fail(st.error());
  }
  // A missing or null text object leaves content empty and is no error; any other type that is not
  // an object fails the whole callback.
  if (const Json* text = json_find(j, "text"); text != nullptr && !text->is_null()) {
    if (!text->is_object()) return failf(Errc::kCorrupt, "json: cannot unmarshal {} into field text", text->type_name());
    if (auto st = read_strict(*text, "content", c.content); !st) return fail(st.error());
  }
  return c;
}

// What a session webhook answers (errcode) when no later send of the answer can pass: the session
// is gone (300001, "session 不存在": the webhook expired, or the platform ended it early). A rate
// limit (410100), the platform being busy (-1), its own trouble and codes not known here may pass,
// so they are tried again.
constexpr int64_t kDingTalkRefusedForGood[] = {300001};

// 300001 gives true and 410100 false. 0 gives false as well, so an HTTP failure that carries no
// errcode still counts as one that may pass.
bool refused_for_good(int64_t errcode) {
  return std::ranges::find(kDingTalkRefusedForGood, errcode) != std::end(kDingTalkRefusedForGood);
}

// The whole text must be one number: "1700000000000" parses, while an empty text, a leading space
// or plus sign, trailing characters or a value beyond int64_t give nullopt.
std::optional<int64_t> parse_millis(std::string_view text) {
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

// options_ is declared first and so is filled first; the later initialisers must read options_,
// since the parameter has been moved from by then. The two lambdas keep this, so the object must
// stay at one address, which create ensures by building it on the heap.
DingTalkGateway::DingTalkGateway(DingTalkOptions options, const Env& env)
    : options_(std::move(options)),
      log_(env.log),
      clock_(env.clock),
      gate_(options_.allow_from, "gateway.dingtalk.allow_from"),
      token_(env.clock, kDingTalkTokenMargin, [this](const Context& ctx) { return fetch_token(ctx); }),
      webhooks_file_(StateFileOptions{.path = options_.webhooks_file,
                                      .what = "dingtalk session webhooks",
                                      .mode = kDingTalkWebhooksMode,
                                      .save_delay = kDingTalkWebhooksSaveDelay},
                     [this] { return webhooks_text(); }, env) {}

void DingTalkGateway::load_webhooks() {
  if (options_.webhooks_file.empty()) return;
  // Comes before the read, so the mode is set even when the content turns out to be unusable.
  restrict_file_mode(options_.webhooks_file, kDingTalkWebhooksMode, "dingtalk session webhooks", log_);
  std::map<std::string, Webhook> loaded;
  std::size_t dropped = 0;
  const Time now = clock_.now();
  // Entries go into a local map that replaces webhooks_ in one step under the lock. A text that
  // does not parse leaves that map empty and dropped at 0, so it does not mark the file as changed
  // here.
  const StateFileLoad result = webhooks_file_.load([&](std::string_view text) -> Status {
    auto doc = json_parse(text);
    if (!doc) return wrap("parse dingtalk session webhooks", doc.error());
    if (!doc->is_object()) return fail("parse dingtalk session webhooks: not a JSON object", Errc::kCorrupt);
    for (auto it = doc->begin(); it != doc->end(); ++it) {
      std::string url;
      int64_t expires_ms = 0;
      // An entry of the wrong shape needs no branch of its own: its expiry stays 0, the epoch, and
      // its url stays empty, so the test below drops it. The host is tested again because the
      // allowed hosts may differ from those of the run that wrote the file.
      if (it.value().is_object()) {
        json_read(it.value(), "url", url);
        json_read(it.value(), "expires_ms", expires_ms);
      }
      const Time expires{std::chrono::milliseconds(expires_ms)};
      if (expires > now && webhook_allowed(url)) loaded[it.key()] = Webhook{std::move(url), expires};
      else ++dropped;
    }
    return ok();
  });
  if (result.error) log_.warn("dingtalk session webhooks not read", {{"error", *result.error}});
  std::lock_guard lock(mu_);
  webhooks_ = std::move(loaded);
  // The expired and the foreign ones leave the file too.
  if (dropped > 0) webhooks_file_.mark_changed();
}

// Gives webhooks_file_ the text to save. It takes mu_ itself, while keep_webhook and load_webhooks
// call mark_changed with mu_ held, so mark_changed must never run this function on the calling
// thread. Expired entries are only skipped here, not erased.
std::string DingTalkGateway::webhooks_text() const {
  Json doc = Json::object();
  const Time now = clock_.now();
  std::lock_guard lock(mu_);
  for (const auto& [conversation, hook] : webhooks_) {
    if (hook.expires <= now) continue;
    const int64_t expires_ms = std::chrono::duration_cast<std::chrono::milliseconds>(hook.expires.time_since_epoch()).count();
    doc[conversation] = Json{{"url", hook.url}, {"expires_ms", expires_ms}};
  }
  return json_dump(doc);
}

void DingTalkGateway::keep_webhook(const std::string& conversation_id, Webhook hook) {
  std::lock_guard lock(mu_);
  // Expired ones go with the next write; a write only when something changed.
  std::erase_if(webhooks_, [now = clock_.now()](const auto& entry) { return entry.second.expires <= now; });
  // A conversation not seen before gets an empty entry here, which differs from any real webhook
  // and so is filled and saved. A webhook sent without an expiry gets a new end at each callback,
  // so it usually counts as changed even with the same url.
  Webhook& kept = webhooks_[conversation_id];
  if (kept.url == hook.url && kept.expires == hook.expires) return;
  kept = std::move(hook);
  webhooks_file_.mark_changed();
}

DingTalkGateway::~DingTalkGateway() {
  std::unique_ptr<net::HttpServer> server;
  {
    std::lock_guard lock(mu_);
    // Moved out under the lock but stopped outside it: handlers take mu_ in keep_webhook and send,
    // so a stop that waits for them while holding mu_ could not finish.
    server = std::move(server_);
  }
  if (server) (void)server->stop();
}

Result<std::unique_ptr<DingTalkGateway>> DingTalkGateway::create(DingTalkOptions options, const Env& env) {
  if (options.app_key.empty() || options.app_secret.empty()) {
    return fail("dingtalk app_key and app_secret required", Errc::kInvalidArgument);
  }
  std::unique_ptr<DingTalkGateway> gw(new DingTalkGateway(std::move(options), env));
  // Loaded before the gateway is handed out, so no callback or send can run before the kept
  // webhooks are in place.
  gw->load_webhooks();
  env.log.info("dingtalk gateway created", {{"robot_code", gw->options_.robot_code}});
  return gw;
}

// The secret serves twice, as the HMAC key and as the second line of the signed text, after the
// timestamp and a line break.
std::string DingTalkGateway::callback_signature(std::string_view timestamp, std::string_view app_secret) {
  return hmac_sha256_base64(app_secret, fmt::format("{}\n{}", timestamp, app_secret));
}

// The lock is held through the call, so start cannot take the server away and destroy it in
// between.
int DingTalkGateway::port() const {
  std::lock_guard lock(mu_);
  return server_ ? server_->port() : 0;
}

// The fetch behind token_, called when a token is needed. With an expireIn of 7200, the 60 second
// margin makes the token due for renewal after 7140 seconds.
Result<AccessToken::Grant> DingTalkGateway::fetch_token(const Context& ctx) {
  PlatformCall call = credentials_call(options_.api_base + "/v1.0/oauth2/accessToken",
                                       Json{{"appKey", options_.app_key}, {"appSecret", options_.app_secret}},
                                       options_.app_secret, options_.call_timeout, options_.ca_file);
  call.request_step = "dingtalk token request";
  call.decode_step = "dingtalk token decode";
  auto answer = call_platform(ctx, http_, call);
  if (!answer) return fail(answer.error());
  AccessToken::Grant grant;
  int64_t expire_in = 0;
  json_read(answer->body, "accessToken", grant.token);
  json_read(answer->body, "expireIn", expire_in);
  if (grant.token.empty()) return fail("dingtalk token empty");
  grant.lifetime = std::chrono::seconds(expire_in);
  log_.debug("dingtalk token refreshed", {{"expires_in", expire_in}});
  return grant;
}

// Healthy means that an access token can be had; neither the callback server nor the webhooks are
// looked at.
Status DingTalkGateway::health_check(const Context& ctx) {
  if (auto token = token_.get(ctx); !token) return fail(token.error());
  return ok();
}

// post_webhook sends the access token to this url, so the host must equal a listed one in full,
// letter case aside. A longer name that merely contains a listed one does not match.
bool DingTalkGateway::webhook_allowed(std::string_view url) const {
  if (!url.starts_with("https://")) return false;
  const std::string host = net::url_host(url);
  for (const auto& allowed : options_.webhook_hosts) {
    if (equal_fold(host, allowed)) return true;
  }
  return false;
}

Status DingTalkGateway::post_webhook(const Context& ctx, const std::string& url, const std::string& text) {
  auto token = token_.get(ctx);
  if (!token) return wrap("dingtalk get token", token.error());
  PlatformCall call;
  call.url = url;
  call.headers.set("x-acs-dingtalk-access-token", *token);
  call.body = Json{{"msgtype", "text"}, {"text", {{"content", text}}}};
  call.secrets = {*token};
  call.request_step = "dingtalk send";
  call.want_object = false;
  call.timeout = options_.call_timeout;
  // A redirect could lead to a host webhook_allowed never saw, with the token in the headers.
  call.max_redirects = 0;
  call.ca_file = options_.ca_file;
  call.at_most_once = true;
  auto answer = call_platform(ctx, http_, call);
  if (!answer) return fail(answer.error());
  int64_t errcode = 0;
  // The platform can report a failure inside a 200 answer, so both values count: 200 with errcode
  // 410100 fails as kIo, 200 with 300001 as kRefused. When the body is not an object, errcode
  // stays 0 and the status alone decides.
  if (answer->body.is_object()) json_read(answer->body, "errcode", errcode);
  if (answer->status != 200 || errcode != 0) {
    return failf(refused_for_good(errcode) ? Errc::kRefused : Errc::kIo, "dingtalk send failed: {} {}", answer->status,
                 quote_outside_body(trim_space(answer->text)));
  }
  return ok();
}

Status DingTalkGateway::send(const Context& ctx, const std::string& chat_id, const std::string& text) {
  Webhook hook;
  {
    std::lock_guard lock(mu_);
    // Copied, so that the post runs without the lock and callbacks can replace the webhook
    // meanwhile.
    if (auto it = webhooks_.find(chat_id); it != webhooks_.end()) hook = it->second;
  }
  // Only a new message of the conversation brings a webhook: sending again never would, so the
  // send is refused for good (its answer is not tried again, and the owner hears so).
  if (hook.url.empty()) return fail("dingtalk send: no session webhook for this conversation", Errc::kRefused);
  // A webhook whose end equals the current time is already over, the same bound as in
  // load_webhooks, webhooks_text and keep_webhook.
  if (clock_.now() >= hook.expires) {
    return fail("dingtalk send: the conversation's session webhook expired; the next message renews it", Errc::kRefused);
  }
  return post_webhook(ctx, hook.url, text);
}

net::Response DingTalkGateway::handle_callback(const Context& run_ctx, agent::InboundQueue& inbound, HandoverLine& line,
                                               net::Request& req) {
  const std::string timestamp = req.header("timestamp");
  const std::string sign = req.header("sign");
  const auto millis = parse_millis(timestamp);
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now().time_since_epoch()).count();
  const bool fresh = millis && std::llabs(now_ms - *millis) <= std::chrono::milliseconds(kDingTalkClockSkew).count();
  // The signature covers the header's text as received, not the parsed number. A signed timestamp
  // that is no number passes here and is refused as not fresh below, with the same answer; only
  // the log tells the two apart.
  if (timestamp.empty() || sign.empty() || !constant_time_equal(sign, callback_signature(timestamp, options_.app_secret))) {
    log_.warn("dingtalk invalid signature");
    return net::Response::text(403, "invalid signature");
  }
  if (!fresh) {
    log_.warn("dingtalk stale callback timestamp", {{"timestamp", timestamp}});
    return net::Response::text(403, "invalid signature");
  }
  auto cb = decode_dingtalk_callback(req.body);
  // Answered with 200 although nothing was taken: the same bytes would fail again on another
  // delivery.
  if (!cb) {
    log_.warn("dingtalk parse callback failed", {{"error", cb.error()}});
    return net::Response::text(200, "");
  }
  const std::string text(trim_space(cb->content));

  // Must come before the gate and the text check, because their replies go through send, which
  // finds the webhook only in webhooks_.
  if (!cb->session_webhook.empty() && webhook_allowed(cb->session_webhook)) {
    keep_webhook(cb->conversation_id, Webhook{cb->session_webhook, cb->webhook_expires_ms > 0
                                                                       ? Time(std::chrono::milliseconds(cb->webhook_expires_ms))
                                                                       : clock_.now() + kDingTalkDefaultWebhookLife});
  } else if (!cb->session_webhook.empty()) {
    log_.warn("dingtalk session webhook refused", {{"host", net::url_host(cb->session_webhook)}});
  }

  // In a group the conversation id is also the group id, so the allow list must hold it besides
  // the sender's id. Any other conversation type is taken as one-to-one.
  const bool group = cb->conversation_type == "2";
  if (auto admission = gate_.check(cb->conversation_id, cb->sender_id,
                                   group ? std::optional<std::string_view>(cb->conversation_id) : std::nullopt);
      !admission.admitted) {
    log_.warn("dingtalk unauthorized message", {{"conversation", cb->conversation_id}, {"sender_id", cb->sender_id}});
    if (!admission.notice) return net::Response::text(200, "");
    if (auto st = send(run_ctx, cb->conversation_id, *admission.notice); !st) {
      log_.warn("dingtalk notice not sent", {{"error", st.error()}});
    }
    return net::Response::text(200, "");
  }
  if (text.empty()) {
    // A picture, a file, a voice message: only text reaches the agent, and the sender hears so
    // (once, however often it is delivered).
    if (!first_delivery_without_text(run_ctx, inbound, name(), cb->conversation_id, cb->msg_id)) {
      return net::Response::text(200, "");
    }
    log_.info("dingtalk message without text answered", {{"conversation", cb->conversation_id}});
    if (auto st = send(run_ctx, cb->conversation_id, std::string(kTextOnlyReply)); !st) {
      log_.warn("dingtalk notice not sent", {{"error", st.error()}});
    }
    return net::Response::text(200, "");
  }

  // chat_id is the key under which keep_webhook stored the webhook, so an answer sent to it finds
  // its way back.
  agent::Message m;
  m.source = name();
  m.id = cb->msg_id;
  m.chat_id = cb->conversation_id;
  m.user_id = cb->sender_id;
  m.user_name = cb->sender_nick;
  m.text = text;
  // Carries the webhook as the callback gave it; send goes by webhooks_, which holds only those
  // that passed webhook_allowed.
  m.metadata = {{"conversation_type", cb->conversation_type},
                {"conversation_title", cb->conversation_title},
                {"session_webhook", cb->session_webhook}};
  log_.debug("dingtalk message received",
             {{"conversation", cb->conversation_id}, {"user", cb->sender_nick}, {"text_len", m.text.size()}});
  line.hand_over(std::move(m));
  return net::Response::text(200, "");
}

Status DingTalkGateway::start(const Context& ctx, agent::InboundQueue& inbound) {
  // A token the platform refuses now may come later: the callbacks are taken meanwhile, and each
  // send asks for one again.
  bool have_token = true;
  if (auto token = token_.renew(ctx); !token) {
    have_token = false;
    log_.warn("dingtalk initial token failed, trying again", {{"error", token.error()}});
  }
  TaskGroup tasks(ctx, log_);
  tasks.spawn("dingtalk token refresh", [this, have_token](const Context& c) {
    const std::chrono::nanoseconds longest = options_.refresh_interval;
    std::chrono::nanoseconds retry = options_.token_retry;
    std::chrono::nanoseconds wait = have_token ? longest : retry;
    // With the defaults, a failed first token gives waits of 5, 5, 10, 20, 40 seconds and so on up
    // to 30 minutes. A success sets the wait back to 30 minutes and the next retry back to 5
    // seconds.
    while (c.sleep_for(wait)) {
      if (auto token = token_.renew(c); token) {
        wait = longest;
        retry = options_.token_retry;
      } else {
        log_.warn("dingtalk token refresh failed", {{"error", token.error()}});
        wait = std::min(retry, longest);
        retry = std::min(retry * 2, longest);
      }
    }
  });

  net::HttpServerOptions so;
  so.host = options_.listen_host;
  so.port = options_.port;
  so.name = "dingtalk";
  so.max_connections = 256;
  so.body_limit = kDingTalkMaxBody;
  // Each message is on disk before its callback is answered.
  HandoverLine line(ctx, inbound, log_);
  auto server = std::make_unique<net::HttpServer>(so, log_);
  // The handler holds line and inbound by reference, so the server must be stopped before start
  // returns. Declaring line before the server also makes it outlive the server on the early return
  // below.
  server->route("/dingtalk/callback",
                [this, ctx, &inbound, &line](net::Request& req) { return handle_callback(ctx, inbound, line, req); },
                net::RouteOptions{{"POST"}, kDingTalkMaxBody});
  const std::string addr = fmt::format("{}:{}", options_.listen_host, options_.port);
  log_.info("dingtalk webhook server starting", {{"addr", addr}});
  if (auto st = server->start(); !st) {
    // Its port taken, say: the channel is started again later.
    log_.error("dingtalk server error", {{"error", st.error()}});
    // ctx has not ended on this path, so the refresh loop has to be ended here before start
    // returns.
    tasks.close(std::chrono::seconds(5));
    return wrap("dingtalk server", st.error());
  }
  {
    std::lock_guard lock(mu_);
    // Published only once it listens, which keeps port() at 0 until then.
    server_ = std::move(server);
  }
  inbound.channel_up();  // answers kept for this channel need not wait out their pause

  wait_until_done(ctx);
  std::unique_ptr<net::HttpServer> stopping;
  {
    std::lock_guard lock(mu_);
    // From here port() gives 0 again and the destructor finds no server left to stop.
    stopping = std::move(server_);
  }
  if (stopping) (void)stopping->stop(std::chrono::seconds(5));
  tasks.close(std::chrono::seconds(5));
  log_.info("dingtalk gateway stopped");
  return ok();
}

}  // namespace zuvo::gateway
