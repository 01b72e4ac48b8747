/*
 * Connects a Slack bot to the agent: events arrive over a Socket Mode WebSocket, while answers and
 * lookups go out as Web API calls through call. create proves the bot token and learns the bot's
 * own user id, which handle_event needs to ignore the bot's messages. start then runs one
 * connection after another; run_connection asks for a fresh URL, reads envelopes and gives each
 * event to handle_event with an Acknowledgement. That acknowledgement is tied to the message being
 * on disk, so a message that could not be kept is delivered again.
 */
#include "gateway/slack/slack_gateway.h"

#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "gateway/common/gateway_support.h"
#include "gateway/common/internal/platform_call.h"
#include "net/websocket_client.h"

namespace zuvo::gateway {

namespace {

// 1 MiB, set as the socket's message limit and checked again before a frame is parsed.
constexpr std::size_t kSlackMaxFrame = 1u << 20;
constexpr std::string_view kSlackFileShare = "file_share";

// A Slack id in a query: letters and digits only, anything else is dropped.
std::string slack_query_id(std::string_view id) {
  // Keeps an id from adding parameters of its own to the query: "U12&x=3" becomes "U12x3".
  std::string out;
  for (char c : id) {
    // The cast matters: std::isalnum is undefined for negative values, which a plain char above
    // 127 may have.
    if (std::isalnum(static_cast<unsigned char>(c))) out.push_back(c);
  }
  return out;
}

}  // namespace

// The gate reads options_.allow_from, not the parameter, which has been moved from by then.
SlackGateway::SlackGateway(SlackOptions options, Logger& log, Clock& clock)
    : options_(std::move(options)), log_(log), clock_(clock), gate_(options_.allow_from, "gateway.slack.allow_from") {}

// Makes a network call, so it can block for a while and fails when Slack does not accept the bot
// token.
Result<std::unique_ptr<SlackGateway>> SlackGateway::create(SlackOptions options, Logger& log, Clock& clock) {
  std::unique_ptr<SlackGateway> gw(new SlackGateway(std::move(options), log, clock));
  auto auth = gw->call(Context::background(), "auth.test", gw->options_.bot_token, nullptr);
  if (!auth) return wrap("slack auth", auth.error());
  std::string team;
  json_read(*auth, "user_id", gw->bot_id_);
  json_read(*auth, "team", team);
  log.info("slack bot authorized", {{"user_id", gw->bot_id_}, {"team", team}});
  return gw;
}

// The single way to the Web API. An answer counts as success only when its body says "ok": true,
// so callers get either a body Slack vouched for or an error that starts with the method's name.
Result<Json> SlackGateway::call(const Context& ctx, std::string_view method, const std::string& token, const Json* body,
                                std::string_view query) const {
  PlatformCall call;
  // GET is used only for a query without a body, as in users.info; auth.test, which has neither,
  // is a POST.
  call.method = body != nullptr || query.empty() ? "POST" : "GET";
  call.url = fmt::format("{}/{}", options_.api_base, method);
  if (!query.empty()) call.url += fmt::format("?{}", query);
  call.headers.set("Authorization", "Bearer " + token);
  if (body != nullptr) call.body = *body;
  call.content_type = "application/json; charset=utf-8";
  // Both tokens are listed whichever one this call uses, so neither can show up in an error.
  call.secrets = {options_.bot_token, options_.app_token};
  call.decode_step = std::string(method);
  call.timeout = options_.call_timeout;
  call.max_body = 4u << 20;
  call.ca_file = options_.ca_file;
  // Posting is the one call here whose repetition people would see, as a doubled message. It is
  // therefore marked at most once and is the one that goes through the shared send_window_.
  const bool sends = method == "chat.postMessage";
  call.at_most_once = sends;
  auto answer = call_platform(ctx, http_, call,
                              RateLimitRetry{.clock = clock_, .attempts = 2, .retry_after_member = "",
                                             .window = sends ? &send_window_ : nullptr});
  if (!answer) return fail(answer.error());
  // Slack reports most failures in the body of an HTTP 200 answer. Starting from false makes an
  // answer without "ok" a failure as well.
  bool ok = false;
  json_read(answer->body, "ok", ok);
  if (!ok) {
    std::string error = "unknown error";
    json_read(answer->body, "error", error);
    // A channel that is not there, that the bot is not in or that is archived refuses for good;
    // anything else (the platform's own trouble, a rate limit) may pass later.
    const bool for_good = error == "channel_not_found" || error == "not_in_channel" || error == "is_archived" ||
                          error == "account_inactive";
    // Either way the Web API said it did not carry the call out.
    return failf(for_good ? Errc::kRefused : Errc::kUnavailable, "{}: {}", method,
                 scrub_secrets(error, {options_.bot_token, options_.app_token}));
  }
  return std::move(answer->body);
}

// Repeats the auth.test call of create, so it speaks for the Web API and the bot token, not for
// the state of the socket.
Status SlackGateway::health_check(const Context&) {
  if (auto r = call(Context::background(), "auth.test", options_.bot_token, nullptr); !r) {
    return wrap("slack health check", r.error());
  }
  return ok();
}

// The chat id is the Slack channel id exactly as handle_event stored it.
Status SlackGateway::send(const Context& ctx, const std::string& chat_id, const std::string& text) {
  const Json body = {{"channel", chat_id}, {"text", text}};
  // Under the caller's context: every send comes with one the stop ends at its bound, which a held
  // request must not outlast.
  if (auto r = call(ctx, "chat.postMessage", options_.bot_token, &body); !r) {
    return wrap("slack send", r.error());
  }
  return ok();
}

// Never fails: it tries the profile's real name, then the user's real name, then the account name,
// and falls back to the id. A failed lookup thus costs the message its readable name and nothing
// else.
std::string SlackGateway::user_name(const Context& ctx, const std::string& user_id) const {
  auto info = call(ctx, "users.info", options_.bot_token, nullptr, "user=" + slack_query_id(user_id));
  if (!info) return user_id;
  const Json* user = json_find(*info, "user");
  if (user == nullptr || !user->is_object()) return user_id;
  std::string real_name;
  std::string account;
  if (const Json* profile = json_find(*user, "profile"); profile != nullptr && profile->is_object()) {
    json_read(*profile, "real_name", real_name);
  }
  if (real_name.empty()) json_read(*user, "real_name", real_name);
  json_read(*user, "name", account);
  if (!real_name.empty()) return real_name;
  return account.empty() ? user_id : account;
}

// Filters one event, then answers it with a notice or hands it over as a message.
void SlackGateway::handle_event(const Context& ctx, agent::InboundQueue& inbound, HandoverLine& line, const Json& payload,
                                Acknowledgement& ack) {
  std::string outer;
  json_read(payload, "type", outer);
  const Json* event = json_find(payload, "event");
  if (outer != "event_callback" || event == nullptr || !event->is_object()) return;
  std::string type, user, subtype, channel, channel_type, text, ts;
  json_read(*event, "type", type);
  json_read(*event, "user", user);
  json_read(*event, "subtype", subtype);
  json_read(*event, "channel", channel);
  json_read(*event, "channel_type", channel_type);
  json_read(*event, "text", text);
  json_read(*event, "ts", ts);
  // A file shared (a picture, a document) is the one subtype a person sends: its text, when it has
  // one, goes on (the file is not read); without text the sender hears that only text is read.
  const bool file_share = subtype == kSlackFileShare;
  // Without the comparison with bot_id_ the bot would take its own answers for new messages. Other
  // subtypes, such as message_changed for an edit, are dropped here too.
  if (type != "message" || user.empty() || user == bot_id_ || (!subtype.empty() && !file_share)) return;

  const bool direct = channel_type == "im";
  // In a direct chat there is no group to check, so the channel is passed as the group only for
  // other channel types.
  if (auto admission = gate_.check(channel, user, direct ? std::nullopt : std::optional<std::string_view>(channel));
      !admission.admitted) {
    log_.warn("slack unauthorized message", {{"channel", channel}, {"user_id", user}});
    if (!admission.notice) return;
    // Given before the notice is sent, since the send may have to wait and Slack repeats an event
    // that is not acknowledged in time.
    ack.give();
    if (auto st = send(ctx, channel, *admission.notice); !st) log_.warn("slack notice not sent", {{"error", st.error()}});
    return;
  }
  if (file_share && trim_space(text).empty()) {
    // ts stands for the message here, as it does in m.id below, so a repeated delivery is
    // recognised and not answered twice.
    if (!first_delivery_without_text(ctx, inbound, name(), channel, ts)) return;  // answered before
    log_.info("slack file share without text answered", {{"channel", channel}});
    ack.give();
    if (auto st = send(ctx, channel, std::string(kTextOnlyReply)); !st) log_.warn("slack notice not sent", {{"error", st.error()}});
    return;
  }

  agent::Message m;
  m.source = name();
  m.id = ts;
  m.chat_id = channel;
  m.user_id = user;
  m.text = text;
  // A Web API call made before the handover; no other frame is read until it returns.
  m.user_name = user_name(ctx, user);
  log_.debug("slack message received", {{"channel", channel}, {"user", m.user_name}, {"text_len", m.text.size()}});
  // A false result means the message is not on disk. Acknowledging it then would lose it, as Slack
  // would consider it delivered.
  if (!line.hand_over_kept(std::move(m))) {
    ack.withhold();
    log_.warn("slack event not acknowledged: its message is not on disk, and Slack delivers it again",
              {{"channel", channel}});
  }
}

// Returns whether to connect again: false only when Slack says the link is disabled, true after
// any other end, failed dials included. connected tells start whether Slack greeted this
// connection, which decides the pause.
bool SlackGateway::run_connection(const Context& ctx, agent::InboundQueue& inbound, HandoverLine& line, bool& connected) {
  // Opening a socket takes the app token; the other calls in this code use the bot token.
  auto opened = call(ctx, "apps.connections.open", options_.app_token, nullptr);
  if (!opened) {
    if (!ctx.done()) log_.error("slack socket mode connection error", {{"error", opened.error()}});
    return true;
  }
  std::string url;
  json_read(*opened, "url", url);
  net::WebSocketDialOptions dial;
  dial.ca_file = options_.ca_file;
  dial.max_message_size = kSlackMaxFrame;
  dial.idle_timeout = std::chrono::seconds(60);
  auto conn = net::WebSocketClient::dial(ctx, url, dial);
  if (!conn) {
    // The URL itself admits its holder to the connection, so it is scrubbed from the error like a
    // token.
    if (!ctx.done()) log_.error("slack socket mode connection error", {{"error", scrub_error(conn.error(), {url})}});
    return true;
  }
  while (!ctx.done()) {
    auto frame = (*conn)->read(ctx);
    if (!frame) {
      if (!ctx.done()) log_.error("slack socket mode connection error", {{"error", frame.error()}});
      break;
    }
    // Size and nesting are checked before the parser runs. A frame over either limit becomes an
    // ordinary parse failure and is skipped below, and the connection stays up.
    auto parsed = frame->data.size() <= kSlackMaxFrame && json_nesting_depth(frame->data) <= 64
                      ? json_parse(frame->data)
                      : Result<Json>(fail("frame refused", Errc::kCorrupt));
    if (!parsed || !parsed->is_object()) {
      log_.debug("slack frame not understood", {{"bytes", frame->data.size()}});
      continue;
    }
    std::string type, envelope_id;
    json_read(*parsed, "type", type);
    json_read(*parsed, "envelope_id", envelope_id);
    // The connection counts from Slack's hello, not from the dial. One that opens but ends before
    // the greeting still lengthens the pause.
    if (type == "hello") {
      connected = true;
      log_.info("slack socket mode connected");
      inbound.channel_up();  // answers kept for this channel need not wait out their pause
    } else if (type == "disconnect") {
      std::string reason;
      json_read(*parsed, "reason", reason);
      log_.info("slack socket mode disconnect", {{"reason", reason}});
      (*conn)->close(1000, "", std::chrono::milliseconds(500));
      // Slack also closes sockets in normal running, for instance with the reason
      // "refresh_requested"; that gives true and a new connection.
      return reason != "link_disabled";
    } else if (type == "events_api" && !envelope_id.empty()) {
      // Told once the event needs nothing more from Slack: a message once it is on disk.
      Acknowledgement ack([&] { (void)(*conn)->send_text(json_dump(Json{{"envelope_id", envelope_id}})); });
      if (const Json* payload = json_find(*parsed, "payload"); payload != nullptr && payload->is_object()) {
        handle_event(ctx, inbound, line, *payload, ack);
      }
    }
  }
  (*conn)->close(1000, "", std::chrono::milliseconds(500));
  return true;
}

// Runs until the context is done. Failures to connect are logged and retried, not returned.
Status SlackGateway::start(const Context& ctx, agent::InboundQueue& inbound) {
  Backoff backoff(options_.reconnect_first, options_.reconnect_max);
  // Each message is on disk before the next frame is read.
  HandoverLine line(ctx, inbound, log_);
  while (!ctx.done()) {
    log_.info("slack socket mode connecting...");
    bool connected = false;
    if (!run_connection(ctx, inbound, line, connected)) {
      log_.error("slack socket mode error", {{"error", "the app's Socket Mode link is disabled"}});
      // Dialling again would be pointless while the link is disabled, but start still returns only
      // once the gateway is stopped.
      wait_until_done(ctx);
      break;
    }
    if (connected) backoff.reset();
    // After a greeted connection the next one is opened at once, to keep the gap short. Otherwise
    // the pauses grow from reconnect_first up to reconnect_max. A stop during the pause ends the
    // loop.
    if (!ctx.sleep_for(connected ? std::chrono::milliseconds(0) : backoff.next())) break;
  }
  log_.info("slack gateway stopped");
  return ok();
}

}  // namespace zuvo::gateway
