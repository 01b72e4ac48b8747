/*
 * Bridges QQ chats to the agent over one WebSocket: event frames come in as messages, and send_msg
 * frames go out. The loop in start reads frames and passes them to handle_frame, which routes a
 * frame with an echo to the send waiting for it and the remaining message events through the
 * sender gate to the HandoverLine. Sends come from other threads, so they meet the reader in two
 * places: conn_ under mu_, and replies_ under replies_mu_. The two mutexes are not held together.
 * A send registers its echo, writes, then blocks until the reader, a lost connection, a stop or
 * the timeout ends it.
 */
#include "gateway/onebot/onebot_gateway.h"

#include <fmt/format.h>

#include <thread>

#include "base/json.h"
#include "base/redact.h"
#include "base/text.h"
#include "config/secret_mask.h"
#include "gateway/common/gateway_support.h"

namespace zuvo::gateway {

namespace {

// Frames the gateway reads at most; the server's events are far smaller.
constexpr std::size_t kOneBotMaxFrame = 1u << 20;
// Checked before parsing, so a deeply nested frame is refused without the parser having to descend
// into it.
constexpr int kOneBotMaxDepth = 32;
constexpr std::string_view kNotConnected = "qq onebot not connected";

// One decoded frame, be it an event or the reply to an action. A member the frame lacks stays
// empty or zero, and handle_frame relies on that: an empty echo means the frame is no reply, and
// an empty raw_message makes it fall back to message.
struct OneBotEvent {
  std::string post_type;
  std::string message_type;
  std::string sub_type;
  int64_t message_id = 0;
  int64_t user_id = 0;
  int64_t group_id = 0;
  std::string message;
  std::string raw_message;
  int64_t sender_user_id = 0;
  std::string nickname;
  std::string card;
  int64_t self_id = 0;
  std::string echo;
};

// Fails on the first member that cannot be read, so the caller gets either a fully typed event or
// none.
Result<OneBotEvent> decode_onebot_event(std::string_view data) {
  if (json_nesting_depth(data) > kOneBotMaxDepth) return fail("frame nested too deeply", Errc::kCorrupt);
  auto parsed = json_parse(data);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object()) return failf(Errc::kCorrupt, "json: cannot unmarshal {} into an event", parsed->type_name());
  const Json& j = *parsed;
  OneBotEvent e;
  // The braces run the reads from left to right before the loop looks at the first status, so with
  // several bad members the error names the earliest one in this list.
  for (Status st : {read_strict(j, "post_type", e.post_type), read_strict(j, "message_type", e.message_type),
                    read_strict(j, "sub_type", e.sub_type), read_strict(j, "message_id", e.message_id),
                    read_strict(j, "user_id", e.user_id), read_strict(j, "group_id", e.group_id),
                    read_strict(j, "message", e.message), read_strict(j, "raw_message", e.raw_message),
                    read_strict(j, "self_id", e.self_id), read_strict(j, "echo", e.echo)}) {
    if (!st) return fail(st.error());
  }
  // A missing or null sender is accepted and leaves the names empty; a sender of another type,
  // such as a string, fails the frame.
  if (const Json* sender = json_find(j, "sender"); sender != nullptr && !sender->is_null()) {
    if (!sender->is_object()) return failf(Errc::kCorrupt, "json: cannot unmarshal {} into field sender", sender->type_name());
    for (Status st : {read_strict(*sender, "user_id", e.sender_user_id), read_strict(*sender, "nickname", e.nickname),
                      read_strict(*sender, "card", e.card)}) {
      if (!st) return fail(st.error());
    }
  }
  return e;
}

}  // namespace

// Scans once from the left and cuts from "[CQ:" to the next "]". For example "[CQ:at,qq=1] hi"
// becomes " hi" and then "hi" after the trim. A message made of codes alone comes out empty, which
// handle_frame takes as having no text.
std::string strip_cq_codes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text.substr(i).starts_with("[CQ:") && i + 4 < text.size()) {
      // With no closing bracket the "[" is copied like an ordinary character and the scan moves on
      // by one.
      if (const auto close = text.find(']', i); close != std::string_view::npos) {
        i = close + 1;
        continue;
      }
    }
    out.push_back(text[i]);
    ++i;
  }
  return std::string(trim_space(out));
}

// options_ is declared before gate_ and so is initialised first. The gate must read
// options_.allow_from, because the parameter has been moved from by then.
QQOneBotGateway::QQOneBotGateway(OneBotOptions options, Logger& log)
    : options_(std::move(options)), log_(log), gate_(options_.allow_from, "gateway.qq.allow_from") {}

// Checks the settings only; the connection is opened by start.
Result<std::unique_ptr<QQOneBotGateway>> QQOneBotGateway::create(OneBotOptions options, Logger& log) {
  if (options.endpoint.empty()) return fail("qq onebot endpoint required (e.g. ws://127.0.0.1:8080)", Errc::kInvalidArgument);
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<QQOneBotGateway> gw(new QQOneBotGateway(std::move(options), log));
  log.info("qq onebot gateway created", {{"endpoint", config::mask_url_password(gw->options_.endpoint)}});
  return gw;
}

// Opens a connection without touching conn_; start and reconnect put it in place themselves, under
// mu_.
Result<std::shared_ptr<net::WebSocketClient>> QQOneBotGateway::dial(const Context& ctx) const {
  net::WebSocketDialOptions opts;
  if (!options_.token.empty()) opts.headers.set("Authorization", "Bearer " + options_.token);
  opts.ca_file = options_.ca_file;
  opts.handshake_timeout = options_.handshake_timeout;
  opts.idle_timeout = options_.idle_timeout;
  opts.max_message_size = kOneBotMaxFrame;
  auto conn = net::WebSocketClient::dial(ctx, options_.endpoint, opts);
  // The error may end up in a log or with the caller, so the token is scrubbed from it here, at
  // the one place where it is used.
  if (!conn) return fail(scrub_error(conn.error(), {options_.token}));
  // Shared ownership lets a send that is still waiting ask its connection whether it is open after
  // reconnect has replaced conn_.
  return std::shared_ptr<net::WebSocketClient>(std::move(*conn));
}

// Blocks until the context is done. Only the first dial can make it fail; a connection lost later
// is redialled inside the loop.
Status QQOneBotGateway::start(const Context& ctx, agent::InboundQueue& inbound) {
  auto first = dial(ctx);
  if (!first) return wrap("qq onebot connect", first.error());
  {
    std::lock_guard lock(mu_);
    conn_ = std::move(*first);
    running_ = true;
  }
  log_.info("qq onebot connected", {{"endpoint", config::mask_url_password(options_.endpoint)}});
  inbound.channel_up();

  {
    // Each message is kept on disk and reaches the agent's queue off this thread: it also reads the
    // replies to the sends, which neither a burst's records nor a full queue may hold up.
    HandoverLine line(ctx, inbound, log_);
    while (!ctx.done()) {
      std::shared_ptr<net::WebSocketClient> conn;
      {
        // The lock covers only the copy of the pointer. Holding it through the blocking read would
        // keep write_frame from sending until a frame arrived.
        std::lock_guard lock(mu_);
        conn = conn_;
      }
      auto frame = conn->read(ctx);
      if (!frame) {
        if (ctx.done()) break;
        log_.error("qq onebot read error", {{"error", frame.error()}});
        // Comes before reconnect, whose pauses can take minutes: the sends waiting on this
        // connection can get no reply any more and should end now.
        fail_replies(conn.get(), Error("the connection was lost before the server replied", Errc::kClosed));
        // When a whole series of attempts fails, conn_ still holds the dead connection. The next
        // read on it fails too, and that begins a new series.
        if (reconnect(ctx)) inbound.channel_up();
        continue;
      }
      handle_frame(ctx, inbound, line, frame->data);
    }
    // The answers the stop cut tell their chats over this connection (their replies read): it
    // closes after them. A message that comes meanwhile is kept for the next start.
    read_replies_until_answers_ended(inbound, line);
    // What the server wrote before the close is read and kept: it never delivers it again.
    std::shared_ptr<net::WebSocketClient> conn;
    {
      std::lock_guard lock(mu_);
      conn = conn_;
    }
    if (conn) {
      read_what_was_sent(line, log_, "qq onebot", [&](const Context& reading) {
        auto frame = conn->read(reading);
        if (frame) handle_frame(reading, inbound, line, frame->data);
        return frame.has_value();
      });
    }
  }

  // Taking conn_ out under the lock makes later writes fail as not connected. The close itself may
  // take up to a second and so runs outside the lock.
  std::shared_ptr<net::WebSocketClient> last;
  {
    std::lock_guard lock(mu_);
    last = std::move(conn_);
    running_ = false;
  }
  if (last) {
    last->close(1000, "", std::chrono::milliseconds(1000));
    // After the close, so that a send which has written but not yet noted its connection, and is
    // missed here, finds it closed when it checks is_open.
    fail_replies(last.get(), Error("the connection closed before the server replied", Errc::kClosed));
  }
  log_.info("qq onebot gateway stopped");
  return ok();
}

// Works on the connection held at the stop and does not redial: if that one ends, so does the
// reading.
void QQOneBotGateway::read_replies_until_answers_ended(agent::InboundQueue& inbound, HandoverLine& line) {
  std::shared_ptr<net::WebSocketClient> conn;
  {
    std::lock_guard lock(mu_);
    conn = conn_;
  }
  read_while_answers_end(inbound, log_, "qq onebot closing before every answer ended", [&](const Context& reading) {
    if (!conn) return false;
    auto frame = conn->read(reading);
    if (!frame) {
      // A read that ended because the reading context ran out says nothing about the connection,
      // so the waiting sends are failed only when the connection itself gave up.
      if (!reading.done()) fail_replies(conn.get(), Error("the connection closed before the server replied", Errc::kClosed));
      return false;
    }
    handle_frame(reading, inbound, line, frame->data);
    return true;
  });
}

// Pauses before each attempt, for attempt times the step. With the default 3 s and 10 attempts
// that is 3, 6, 9 up to 30 s, 165 s of pauses in all. Returns false when the attempts run out or
// the context ends.
bool QQOneBotGateway::reconnect(const Context& ctx) {
  for (int attempt = 1; attempt <= options_.reconnect_attempts; ++attempt) {
    if (!ctx.sleep_for(options_.reconnect_step * attempt)) return false;
    log_.info("qq onebot reconnecting", {{"attempt", attempt}});
    auto conn = dial(ctx);
    if (conn) {
      // Declared outside the locked block, so that if this is the last reference the old
      // connection is destroyed after mu_ is released.
      std::shared_ptr<net::WebSocketClient> old;
      {
        std::lock_guard lock(mu_);
        old = std::exchange(conn_, std::move(*conn));
        running_ = true;
      }
      log_.info("qq onebot reconnected");
      return true;
    }
    if (ctx.done()) return false;
    log_.warn("qq onebot reconnect failed", {{"error", conn.error()}});
  }
  log_.error("qq onebot reconnect exhausted");
  return false;
}

void QQOneBotGateway::take_action_reply(const std::string& echo, const std::string& data) {
  // "ok" (or "async", taken to be carried out later) is taken.
  const auto reply = json_parse(data);
  // These defaults count as a refusal: a reply without a readable status is not taken for success.
  std::string status;
  int64_t retcode = 0;
  std::string wording;
  if (reply && reply->is_object()) {
    json_read(*reply, "status", status);
    json_read(*reply, "retcode", retcode);
    // The explanation is read from "wording", else from "msg". Status "failed", retcode 100 and
    // wording "no such group" give: the server refused it: status "failed", retcode 100: no such
    // group.
    if (!json_read(*reply, "wording", wording)) json_read(*reply, "msg", wording);
  }
  if (status == "ok" || status == "async") {
    take_reply(echo, ok());
  } else {
    // A reply that refuses the action is the server's last word on it.
    take_reply(echo, failf(Errc::kRefused, "the server refused it: status \"{}\", retcode {}{}{}", status, retcode,
                           wording.empty() ? "" : ": ", wording));
  }
}

void QQOneBotGateway::handle_frame(const Context& ctx, agent::InboundQueue& inbound, HandoverLine& line,
                                   const std::string& data) {
  auto event = decode_onebot_event(data);
  if (!event) {
    log_.debug("qq onebot parse error", {{"error", event.error()}, {"data", quote_outside_body(data)}});
    return;
  }
  // Replies go first, since they carry no post_type and the next check would drop them.
  if (!event->echo.empty()) return take_action_reply(event->echo, data);
  if (event->post_type != "message") return;
  const std::string text = strip_cq_codes(event->raw_message.empty() ? event->message : event->raw_message);

  const bool group_chat = event->message_type == "group";
  // The prefix keeps a person and a group with the same number apart, and send_frame reads it
  // back: group 5 becomes "g-5", and an answer to "g-5" goes out with group_id "5".
  const std::string chat_id = group_chat ? fmt::format("g-{}", event->group_id) : fmt::format("p-{}", event->user_id);
  const std::string user_id = std::to_string(event->user_id);
  const std::string group_id = std::to_string(event->group_id);
  // The gate comes before the check for text, so a stranger's picture gets the gate's treatment
  // and not the text-only reply.
  if (auto admission = gate_.check(chat_id, user_id, group_chat ? std::optional<std::string_view>(group_id) : std::nullopt);
      !admission.admitted) {
    log_.warn("qq unauthorized message", {{"chat_id", chat_id}, {"user_id", user_id}});
    if (admission.notice) post_notice(chat_id, *admission.notice);
    return;
  }
  if (text.empty()) {
    // A picture, a face, a voice message alone: only text reaches the agent, and the sender hears so
    // (once, however often it is delivered).
    if (!first_delivery_without_text(ctx, inbound, name(), chat_id, std::to_string(event->message_id))) return;
    log_.info("qq message without text answered", {{"chat_id", chat_id}});
    post_notice(chat_id, std::string(kTextOnlyReply));
    return;
  }

  agent::Message m;
  m.source = name();
  m.id = std::to_string(event->message_id);
  m.chat_id = chat_id;
  m.user_id = user_id;
  // The card, a member's name within the group, is preferred to the account's nickname.
  m.user_name = event->card.empty() ? event->nickname : event->card;
  m.text = text;
  m.metadata = {{"message_type", event->message_type}};
  if (event->group_id > 0) m.group_id = group_id;
  log_.debug("qq message received", {{"type", event->message_type}, {"user", m.user_name}, {"text_len", m.text.size()}});
  // OneBot never delivers a message again: the reader reads on (a burst must not hold up the
  // replies to the sends behind it), and the line keeps it on disk.
  line.hand_over_soon(std::move(m));
}

std::string QQOneBotGateway::send_frame(const std::string& chat_id, const std::string& text, const std::string& echo) {
  Json params = Json::object();
  if (chat_id.starts_with("g-")) {
    params["group_id"] = chat_id.substr(2);
  } else if (chat_id.starts_with("p-")) {
    params["user_id"] = chat_id.substr(2);
  } else {
    // An id without a prefix is taken as a person's number.
    params["user_id"] = chat_id;
  }
  params["message"] = text;
  params["auto_escape"] = true;
  Json frame = {{"action", "send_msg"}, {"params", std::move(params)}, {"echo", echo}};
  return json_dump(frame);
}

Result<std::shared_ptr<net::WebSocketClient>> QQOneBotGateway::write_frame(const std::string& frame, std::string_view step) {
  // Held through the write, which keeps frames from different threads from mixing and makes the
  // returned connection the very one written to.
  std::lock_guard lock(mu_);
  if (!conn_) return fail(std::string(kNotConnected), Errc::kClosed);
  if (auto st = conn_->send_text(frame); !st) return wrap(step, st.error());
  return conn_;
}

// Its echo is never put in replies_, so take_reply finds nobody waiting and drops the server's
// answer.
void QQOneBotGateway::post_notice(const std::string& chat_id, const std::string& text) {
  if (auto written = write_frame(send_frame(chat_id, text, fmt::format("zuvo-{}", ++seq_)), "qq onebot send"); !written) {
    log_.warn("qq notice not sent", {{"error", written.error()}});
  }
}

void QQOneBotGateway::take_reply(const std::string& echo, Status result) {
  std::lock_guard lock(replies_mu_);
  const auto it = replies_.find(echo);
  // The first result stands: a reply that comes after the send was failed or timed out changes
  // nothing.
  if (it == replies_.end() || it->second.result) return;  // nobody waits for it
  it->second.result = std::move(result);
  replies_cv_.notify_all();
}

void QQOneBotGateway::fail_replies(const net::WebSocketClient* conn, const Error& why) {
  std::lock_guard lock(replies_mu_);
  for (auto& [echo, awaited] : replies_) {
    // conn is only compared, never followed. A send that has not yet noted its connection has a
    // null here and is passed over; send covers that case itself.
    if (awaited.conn == conn && !awaited.result) awaited.result = fail(why);
  }
  // The waiting sends share one condition variable, so all are woken and each checks its own
  // result.
  replies_cv_.notify_all();
}

Status QQOneBotGateway::send(const Context& ctx, const std::string& chat_id, const std::string& text) {
  const std::string echo = fmt::format("zuvo-{}", ++seq_);
  std::unique_lock lock(replies_mu_);
  // Registered before the frame goes: a reply that comes at once finds it.
  AwaitedReply& awaited = replies_[echo];
  // Released for the write, so the reader can deliver replies meanwhile. The reference stays
  // valid: inserting into or erasing other entries of a std::map does not move this one, and only
  // this call erases its own echo.
  lock.unlock();
  auto written = write_frame(send_frame(chat_id, text, echo), "qq onebot send");
  lock.lock();
  if (!written) {
    replies_.erase(echo);
    // Not connected, or the connection closing: the frame never went out.
    return fail(written.error().with_code(Errc::kUnavailable));
  }
  awaited.conn = written->get();
  // A connection that ended before it was noted here had no reply to give.
  if (!awaited.result && !(*written)->is_open()) {
    awaited.result = fail("the connection was lost before the server replied", Errc::kClosed);
  }
  // Wakes on a result, a stop or the deadline, and returns whether a result is there, so a reply
  // that arrives together with the stop still counts.
  const bool replied = replies_cv_.wait_until(lock, ctx.stop_token(), std::chrono::steady_clock::now() + options_.reply_timeout,
                                              [&] { return awaited.result.has_value(); });
  Status result = ok();
  if (replied) {
    result = std::move(*awaited.result);
  } else if (auto cut = ctx.err()) {
    result = fail(std::move(*cut));
  } else {
    // Whole seconds, rounded down: a timeout of 1500 ms reads as "within 1 s".
    result = failf(Errc::kTimeout, "no reply from the server within {} s",
                   std::chrono::duration_cast<std::chrono::seconds>(options_.reply_timeout).count());
  }
  // Ends the life of awaited, whose result has been moved out above.
  replies_.erase(echo);
  if (!result) return wrap("qq onebot send", result.error());
  return ok();
}

Status QQOneBotGateway::health_check(const Context&) {
  {
    // This block must end before write_frame, which locks mu_ again; std::mutex is not recursive.
    std::lock_guard lock(mu_);
    if (!running_ || !conn_) return fail("qq onebot not connected", Errc::kClosed);
    // A connection that ended (and is being redialled) is reported, not written to.
    if (!conn_->is_open()) return wrap("qq onebot health", Error("connection lost", Errc::kClosed));
  }
  // Success means the frame could be written. The reply's "health-" echo has no entry in replies_
  // and is dropped.
  const Json frame = {{"action", "get_status"}, {"echo", fmt::format("health-{}", ++seq_)}};
  if (auto written = write_frame(json_dump(frame), "qq onebot health"); !written) return fail(written.error());
  return ok();
}

}  // namespace zuvo::gateway
