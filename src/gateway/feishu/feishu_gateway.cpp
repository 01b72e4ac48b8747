/*
 * Receives Feishu messages over a long WebSocket connection and sends answers through the REST
 * API. start() keeps one connection at a time: run_connection asks for an address, dials it, pings
 * from a task of its own and reads frames in a loop. A data frame goes through assemble, which
 * joins split payloads, then handle_event, which filters the sender and hands text to the
 * HandoverLine. The platform is answered according to what became of the event, so a message that
 * could not be stored stays unanswered. REST calls share a tenant token that api() renews once
 * when the platform calls it expired.
 */
#include "gateway/feishu/feishu_gateway.h"

#include <charconv>

#include <fmt/format.h>

#include "base/json.h"
#include "base/task_group.h"
#include "base/text.h"
#include "gateway/common/gateway_support.h"
#include "gateway/common/internal/platform_call.h"
#include "net/http_message.h"
#include "net/websocket_client.h"

namespace zuvo::gateway {

namespace {

// One frame may hold 4 MiB and a payload may come in 64 parts, so the joined size needs the
// separate 8 MiB bound below.
constexpr std::size_t kFeishuMaxFrame = 4u << 20;
constexpr std::size_t kMaxPendingMessages = 64;
constexpr std::size_t kMaxParts = 64;
constexpr std::size_t kMaxAssembled = 8u << 20;
constexpr auto kPartsLife = std::chrono::seconds(30);
// A tenant token is renewed this long before the end of the lifetime the platform gave it.
constexpr auto kFeishuTokenMargin = std::chrono::seconds(180);
constexpr std::string_view kFeishuJson = "application/json; charset=utf-8";
// Token codes that mean "fetch a new tenant token and try again".
constexpr bool feishu_token_expired(int64_t code) { return code == 99991663 || code == 99991661 || code == 99991668; }

// The whole text must be a number: "12" gives 12, while "", "12x" and a value beyond 64 bits give
// the fallback.
int64_t parse_int_or(std::string_view text, int64_t fallback) {
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && end == text.data() + text.size() ? v : fallback;
}

}  // namespace

// What the platform returned for one connection attempt. An interval of 0 means it named none.
struct FeishuGateway::Endpoint {
  std::string url;
  int32_t service_id = 0;
  std::chrono::milliseconds ping_interval{0};
  std::chrono::milliseconds reconnect_interval{0};
};

// gate_ reads options_, not the parameter, which has been moved from by then; options_ must
// therefore be declared before gate_. The token callback captures this, so the object must stay at
// its address, which holding it by unique_ptr ensures.
FeishuGateway::FeishuGateway(FeishuOptions options, Logger& log, Clock& clock)
    : options_(std::move(options)),
      log_(log),
      clock_(clock),
      gate_(options_.allow_from, "gateway.feishu.allow_from"),
      token_(clock, kFeishuTokenMargin, [this](const Context& ctx) { return fetch_token(ctx); }) {}

Result<std::unique_ptr<FeishuGateway>> FeishuGateway::create(FeishuOptions options, Logger& log, Clock& clock) {
  if (options.app_id.empty() || options.app_secret.empty()) {
    return fail("feishu app_id and app_secret required", Errc::kInvalidArgument);
  }
  std::unique_ptr<FeishuGateway> gw(new FeishuGateway(std::move(options), log, clock));
  // The id is read from the gateway because options was moved into it above.
  log.info("feishu gateway created (WS mode)", {{"app_id", gw->options_.app_id}});
  return gw;
}

// Runs as the callback of token_, not directly from the REST methods. It cannot go through api(),
// which needs a token first.
Result<AccessToken::Grant> FeishuGateway::fetch_token(const Context& ctx) {
  PlatformCall call = credentials_call(options_.domain + "/open-apis/auth/v3/tenant_access_token/internal",
                                       Json{{"app_id", options_.app_id}, {"app_secret", options_.app_secret}},
                                       options_.app_secret, options_.call_timeout, options_.ca_file);
  call.content_type = kFeishuJson;
  call.request_step = call.decode_step = "tenant token";
  auto answer = call_platform(ctx, http_, call);
  if (!answer) return fail(answer.error());
  // Starting at -1 makes an answer without a code a failure, since 0 stands for success.
  int64_t code = -1, expire = 0;
  std::string msg;
  AccessToken::Grant grant;
  json_read(answer->body, "code", code);
  json_read(answer->body, "msg", msg);
  json_read(answer->body, "tenant_access_token", grant.token);
  json_read(answer->body, "expire", expire);
  if (code != 0 || grant.token.empty()) return failf(Errc::kIo, "tenant token: code={} msg={}", code, msg);
  grant.lifetime = std::chrono::seconds(expire);
  return grant;
}

// Makes at most two attempts: the first with the token at hand, the second with a renewed one if
// the platform reported the first as expired. A successful Result only means that a JSON answer
// arrived. Its code may still be an error, including a second token refusal, so callers must check
// it.
Result<Json> FeishuGateway::api(const Context& ctx, const std::string& method, const std::string& path, const Json* body) {
  for (int attempt = 0;; ++attempt) {
    auto token = attempt == 0 ? token_.get(ctx) : token_.renew(ctx);
    if (!token) return fail(token.error());
    PlatformCall call;
    call.method = method;
    call.url = options_.domain + path;
    call.headers.set("Authorization", "Bearer " + *token);
    if (body != nullptr) call.body = *body;
    call.content_type = kFeishuJson;
    call.secrets = {*token, options_.app_secret};
    call.timeout = options_.call_timeout;
    call.max_body = 4u << 20;
    call.ca_file = options_.ca_file;
    // Its one POST is a message's send.
    call.at_most_once = method == "POST";
    auto answer = call_platform(ctx, http_, call);
    if (!answer) return fail(answer.error());
    int64_t code = 0;
    json_read(answer->body, "code", code);
    if (feishu_token_expired(code) && attempt == 0) continue;
    return std::move(answer->body);
  }
}

Status FeishuGateway::send(const Context& ctx, const std::string& chat_id, const std::string& text) {
  // The platform wants content as a string that itself holds JSON, so the text is dumped once here
  // and escaped again with the body: hi becomes the string {"text":"hi"}.
  const Json body = {{"receive_id", chat_id}, {"msg_type", "text"}, {"content", json_dump(Json{{"text", text}})}};
  auto r = api(ctx, "POST", "/open-apis/im/v1/messages?receive_id_type=chat_id", &body);
  if (!r) return wrap("feishu send", r.error());
  int64_t code = 0;
  std::string msg;
  json_read(*r, "code", code);
  json_read(*r, "msg", msg);
  // The bot is not in the chat (230002) or may not reach the user (230013): refused for good.
  const Errc kind = code == 230002 || code == 230013 ? Errc::kRefused : Errc::kIo;
  if (code != 0) return failf(kind, "feishu send failed: code={} msg={}", code, msg);
  return ok();
}

// Asks for a page of one chat, a read that changes nothing but needs a working token and network
// path.
Status FeishuGateway::health_check(const Context& ctx) {
  auto r = api(ctx, "GET", "/open-apis/im/v1/chats?page_size=1", nullptr);
  if (!r) return wrap("feishu health check", r.error());
  int64_t code = 0;
  std::string msg;
  json_read(*r, "code", code);
  json_read(*r, "msg", msg);
  if (code != 0) return failf(Errc::kIo, "feishu health check: code={} msg={}", code, msg);
  return ok();
}

// Fetches the address for one connection. It sends the app's own credentials instead of a tenant
// token, and run_connection calls it anew for each attempt.
Result<FeishuGateway::Endpoint> FeishuGateway::endpoint(const Context& ctx) {
  PlatformCall call = credentials_call(options_.domain + "/callback/ws/endpoint",
                                       Json{{"AppID", options_.app_id}, {"AppSecret", options_.app_secret}},
                                       options_.app_secret, options_.call_timeout, options_.ca_file);
  call.headers.set("locale", "zh");
  call.request_step = call.decode_step = "endpoint";
  auto answer = call_platform(ctx, http_, call);
  if (!answer) return fail(answer.error());
  const Json& body = answer->body;
  int64_t code = -1;
  std::string msg;
  json_read(body, "code", code);
  json_read(body, "msg", msg);
  const Json* data = json_find(body, "data");
  Endpoint e;
  if (code != 0 || data == nullptr || !data->is_object() || !json_read(*data, "URL", e.url) || e.url.empty()) {
    return failf(Errc::kIo, "endpoint: code={} msg={}", code, msg);
  }
  if (const Json* cc = json_find(*data, "ClientConfig"); cc != nullptr && cc->is_object()) {
    int64_t ping = 0, reconnect = 0;
    // Zero, negative or missing values leave the interval at 0, and run_connection then takes the
    // ping interval from the options.
    if (json_read(*cc, "PingInterval", ping) && ping > 0) e.ping_interval = std::chrono::seconds(ping);
    if (json_read(*cc, "ReconnectInterval", reconnect) && reconnect > 0) e.reconnect_interval = std::chrono::seconds(reconnect);
  }
  net::Request q;
  // The scheme is cut off first so that split_target sees host, path and query: from
  // host/p?service_id=7 the query service_id=7 remains, and the id is 7. A missing or malformed id
  // becomes 0.
  q.query = std::string(net::split_target(e.url.substr(e.url.find("://") == std::string::npos ? 0 : e.url.find("://") + 3)).second);
  e.service_id = static_cast<int32_t>(parse_int_or(q.query_value("service_id"), 0));
  return e;
}

// Returns the whole payload, if there is one now, together with the frames to be answered. Parts
// that still wait for others yield neither; their frames stay in parts_ and are answered together
// once the last part arrives.
FeishuGateway::Assembled FeishuGateway::assemble(const FeishuFrame& frame, Time at) {
  Received received{frame, at};
  // Only the copy loses its payload; frame still has it for the code below. Swapping with an empty
  // string frees the buffer, which clear() need not do.
  std::string().swap(received.frame.payload);  // kept until the whole is answered: its memory goes
  const int64_t sum = parse_int_or(frame.header("sum").value_or("1"), 1);
  const int64_t seq = parse_int_or(frame.header("seq").value_or("0"), 0);
  // A frame with no usable sum counts as a single part and is delivered as it stands.
  if (sum <= 1) return {frame.payload, {std::move(received)}};
  // Part numbers start at 0, so a sum of 3 allows 0, 1 and 2. A frame outside the limits is
  // answered but not delivered, and no memory is set aside for its sum.
  if (sum > static_cast<int64_t>(kMaxParts) || seq < 0 || seq >= sum) return {std::nullopt, {std::move(received)}};
  const std::string id = frame.header("message_id").value_or("");
  std::lock_guard lock(parts_mu_);
  for (auto it = parts_.begin(); it != parts_.end();) {
    // The age counts from the first part, so later parts do not extend it. Frames of an expired
    // payload go unanswered.
    it = at - it->second.first > kPartsLife ? parts_.erase(it) : std::next(it);
  }
  // A part of a payload already waiting needs no new entry, so only an unseen id can push another
  // one out.
  if (!parts_.contains(id) && parts_.size() >= kMaxPendingMessages) {
    log_.warn("feishu too many unfinished payloads; oldest dropped");
    parts_.erase(parts_.begin());
  }
  Parts& p = parts_[id];
  // Only a new entry has no pieces, since sum is at least 2 here; the first part to arrive fixes
  // the count and starts the clock.
  if (p.pieces.empty()) {
    p.pieces.resize(static_cast<std::size_t>(sum));
    p.first = at;
  }
  // A part that disagrees with the count fixed earlier is answered alone and leaves the waiting
  // payload as it was.
  if (p.pieces.size() != static_cast<std::size_t>(sum)) return {std::nullopt, {std::move(received)}};
  // A repeated part is recorded too, so each delivery gets its own answer, but below it neither
  // replaces the stored piece nor counts twice towards the size.
  p.frames.push_back(std::move(received));
  auto& slot = p.pieces[static_cast<std::size_t>(seq)];
  if (!slot) {
    p.bytes += frame.payload.size();
    slot = frame.payload;
  }
  if (p.bytes > kMaxAssembled) {
    // Delivered again it would be as large: its parts are answered and the payload is dropped.
    log_.warn("feishu payload too large; dropped", {{"message_id", id}});
    // The frames are moved out first, because the erase destroys the entry that p refers to.
    Assembled dropped{std::nullopt, std::move(p.frames)};
    parts_.erase(id);
    return dropped;
  }
  // Pieces are optionals, so a part that arrived with an empty payload counts as present. While
  // one is missing, nothing is delivered or answered.
  for (const auto& piece : p.pieces) {
    if (!piece) return {};
  }
  Assembled done{std::string(), std::move(p.frames)};
  // Joined by part number, not by arrival: parts received as 2, 0, 1 are put together as 0, 1, 2.
  for (const auto& piece : p.pieces) *done.whole += *piece;
  parts_.erase(id);
  return done;
}

// The answer is the received frame itself with its ids and headers, so the platform can match it;
// only the payload is replaced and biz_rt set. That header is the time since arrival in
// milliseconds: a frame answered 40 ms after it came carries "40". A failed send is ignored.
void FeishuGateway::answer(net::WebSocketClient& conn, const Received& received) {
  FeishuFrame ack = received.frame;
  ack.payload = R"({"code":200})";
  ack.set_header("biz_rt",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - received.at).count()));
  (void)conn.send_binary(encode_feishu_frame(ack));
}

// Checks the event step by step and returns early on what it cannot use. A message ends in one of
// four ways: ignored, refused with or without a notice, answered as having no text, or handed
// over. It runs on the reading thread, so the next frame waits until it returns.
void FeishuGateway::handle_event(const Context& ctx, agent::InboundQueue& inbound, HandoverLine& line, std::string_view payload,
                                 Acknowledgement& ack) {
  // Measured on the raw text before parsing, so a payload nested deeper than 64 levels is never
  // built into a Json tree.
  if (json_nesting_depth(payload) > 64) return;
  auto j = json_parse(payload);
  if (!j || !j->is_object()) return;
  const Json* header = json_find(*j, "header");
  std::string event_type;
  if (header != nullptr && header->is_object()) json_read(*header, "event_type", event_type);
  if (event_type != "im.message.receive_v1") return;
  const Json* event = json_find(*j, "event");
  if (event == nullptr || !event->is_object()) return;
  const Json* message = json_find(*event, "message");
  const Json* sender = json_find(*event, "sender");
  if (message == nullptr || !message->is_object() || sender == nullptr || !sender->is_object()) return;
  std::string message_id, chat_id, chat_type, message_type, content, open_id;
  json_read(*message, "message_id", message_id);
  json_read(*message, "chat_id", chat_id);
  json_read(*message, "chat_type", chat_type);
  json_read(*message, "message_type", message_type);
  json_read(*message, "content", content);
  if (const Json* sid = json_find(*sender, "sender_id"); sid != nullptr && sid->is_object()) json_read(*sid, "open_id", open_id);
  std::string text;
  // content is JSON inside a string: {"text":" hi "} gives hi. Other message types, unreadable
  // content and mere spaces leave text empty and take the no-text path below.
  if (message_type == "text") {
    if (auto c = json_parse(content); c && c->is_object()) json_read(*c, "text", text);
    text = std::string(trim_space(text));
  }

  // Anything but p2p counts as a group, even a missing chat_type. Only then is the chat id passed
  // to the gate as the group to check.
  const bool group = chat_type != "p2p";
  if (auto admission = gate_.check(chat_id, open_id, group ? std::optional<std::string_view>(chat_id) : std::nullopt);
      !admission.admitted) {
    log_.warn("feishu unauthorized message", {{"chat_id", chat_id}, {"open_id", open_id}});
    if (!admission.notice) return;
    // Given before the REST call, which may take as long as its timeout, so the platform does not
    // wait for the notice to be sent.
    ack.give();
    if (auto st = send(ctx, chat_id, *admission.notice); !st) log_.warn("feishu notice not sent", {{"error", st.error()}});
    return;
  }
  if (text.empty()) {
    // A picture, a file, a sticker: only text reaches the agent, and the sender hears so.
    if (open_id.empty()) return;
    // The platform can deliver a message more than once; the message id keeps the reply to one.
    if (!first_delivery_without_text(ctx, inbound, name(), chat_id, message_id)) return;  // answered before
    log_.info("feishu message without text answered", {{"chat_id", chat_id}, {"message_type", message_type}});
    ack.give();
    if (auto st = send(ctx, chat_id, std::string(kTextOnlyReply)); !st) log_.warn("feishu notice not sent", {{"error", st.error()}});
    return;
  }
  agent::Message m;
  m.source = name();
  m.id = message_id;
  m.chat_id = chat_id;
  m.user_id = open_id;
  // No display name is read from the event, so the id stands in for it.
  m.user_name = open_id;
  m.text = text;
  m.metadata = {{"chat_type", chat_type}};
  log_.debug("feishu message received", {{"chat_id", chat_id}, {"user", open_id}, {"text_len", m.text.size()}});
  // The result decides about the acknowledgement: on false the message is not stored, and
  // answering the frame would tell the platform to forget it.
  if (!line.hand_over_kept(std::move(m))) {
    ack.withhold();
    log_.warn("feishu event not acknowledged: its message is not on disk, and the platform delivers it again",
              {{"chat_id", chat_id}});
  }
}

// Runs one connection from address to close. connected turns true once the dial succeeds, which
// lets start() tell a failed attempt from a lost connection. When the context ends the reading,
// the returned status is ok.
Status FeishuGateway::run_connection(const Context& ctx, agent::InboundQueue& inbound, HandoverLine& line, bool& connected) {
  auto ep = endpoint(ctx);
  if (!ep) return fail(ep.error());
  net::WebSocketDialOptions dial;
  dial.ca_file = options_.ca_file;
  dial.max_message_size = kFeishuMaxFrame;
  auto dialed = net::WebSocketClient::dial(ctx, ep->url, dial);
  if (!dialed) return fail(scrub_error(dialed.error(), {ep->url}));
  // Shared because the ping task holds the connection as well and must not outlive it.
  std::shared_ptr<net::WebSocketClient> conn = std::move(*dialed);
  connected = true;
  log_.info("feishu long connection open");
  inbound.channel_up();  // answers kept for this channel need not wait out their pause

  const auto ping_every = ep->ping_interval.count() > 0 ? ep->ping_interval : options_.ping_interval;
  TaskGroup pings(ctx, log_);
  // The first ping goes out at once, then one after each pause. A failed send or the end of the
  // context stops the task; noticing a lost connection is left to the read loop.
  pings.spawn("feishu ping", [conn, ping_every, service = ep->service_id](const Context& c) {
    for (;;) {
      FeishuFrame ping;
      ping.service = service;
      ping.method = kFeishuMethodControl;
      ping.set_header("type", "ping");
      if (!conn->send_binary(encode_feishu_frame(ping))) return;
      if (!c.sleep_for(ping_every)) return;
    }
  });

  Status ended;
  while (!ctx.done()) {
    auto data = conn->read(ctx);
    if (!data) {
      if (!ctx.done()) ended = fail(data.error());
      break;
    }
    // An undecodable frame costs only itself: it is logged and the connection goes on.
    auto frame = decode_feishu_frame(data->data);
    if (!frame) {
      log_.debug("feishu frame not understood", {{"error", frame.error()}, {"bytes", data->data.size()}});
      continue;
    }
    if (frame->method != kFeishuMethodData) continue;  // pongs and other control frames
    const std::string type = frame->header("type").value_or("");
    // Must be declared before ack, whose callback reads it by reference: locals are destroyed in
    // reverse order, so it outlives ack.
    Assembled got = assemble(*frame, clock_.now());
    // Told once the event needs nothing more from the platform: a message once it is on disk.
    Acknowledgement ack([&] {
      for (const Received& part : got.answer) answer(*conn, part);
    });
    // Without a whole payload there is nothing to handle, and ack covers just the frames assemble
    // released, which are none while parts are missing.
    if (got.whole && type == "event") handle_event(ctx, inbound, line, *got.whole, ack);
  }
  // The pings are ended before the close because they write to the same connection.
  pings.close(std::chrono::seconds(2));
  conn->close(1000, "", std::chrono::milliseconds(500));
  return ended;
}

// Blocks until the context ends or the first connection attempt fails. That first failure is
// returned, so a wrong setup shows at once; after one connection has opened, later failures only
// lead to another attempt.
Status FeishuGateway::start(const Context& ctx, agent::InboundQueue& inbound) {
  log_.info("feishu WS client starting");
  Backoff backoff(options_.reconnect_first, options_.reconnect_max);
  bool ever_connected = false;
  // Each message is on disk before the next frame is read.
  HandoverLine line(ctx, inbound, log_);
  while (!ctx.done()) {
    bool connected = false;
    Status st = run_connection(ctx, inbound, line, connected);
    if (ctx.done()) break;
    // st holds an error here, because run_connection fails on each path that leaves before
    // connected is set.
    if (!connected && !ever_connected) return wrap("feishu ws client", st.error());
    ever_connected = ever_connected || connected;
    // An opened connection starts the pauses over from reconnect_first; only attempts that fail in
    // a row lengthen them.
    if (connected) backoff.reset();
    log_.warn("feishu long connection lost", {{"error", st ? std::string("closed") : st.error().text()}});
    if (!ctx.sleep_for(backoff.next())) break;
  }
  log_.info("feishu gateway stopped");
  return ok();
}

}  // namespace zuvo::gateway
