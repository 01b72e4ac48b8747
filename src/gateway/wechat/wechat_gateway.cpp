#include "gateway/wechat/wechat_gateway.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/json.h"
#include "base/unicode_text.h"
#include "config/secret_mask.h"
#include "gateway/common/gateway_support.h"
#include "gateway/common/handover_line.h"

namespace zuvo::gateway {

namespace {

constexpr int kWeChatMaxDepth = 32;

// WeChat's message kinds: text, and what a person sends without text (picture, voice, video,
// sticker, file or shared link). Other kinds (system notices, recalls, friend requests) are no
// messages to answer.
constexpr int64_t kWcfText = 1;
constexpr int64_t kWcfMedia[] = {3, 34, 43, 47, 49};

bool is_wcf_media(int64_t type) { return std::ranges::find(kWcfMedia, type) != std::end(kWcfMedia); }

struct WcfMessage {
  int64_t type = 0;
  std::string id;
  std::string sender;
  std::string roomid;
  std::string content;
  bool is_group = false;
  bool is_self = false;
  std::string extra;
  int64_t ts = 0;
};

Result<WcfMessage> decode_wcf_message(std::string_view line) {
  if (json_nesting_depth(line) > kWeChatMaxDepth) return fail("line nested too deeply", Errc::kCorrupt);
  auto parsed = json_parse(line);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object()) return failf(Errc::kCorrupt, "json: cannot unmarshal {} into a message", parsed->type_name());
  WcfMessage m;
  const Json& j = *parsed;
  for (Status st : {read_strict(j, "type", m.type), read_strict(j, "id", m.id), read_strict(j, "sender", m.sender),
                    read_strict(j, "roomid", m.roomid), read_strict(j, "content", m.content),
                    read_strict(j, "is_group", m.is_group), read_strict(j, "is_self", m.is_self),
                    read_strict(j, "extra", m.extra), read_strict(j, "ts", m.ts)}) {
    if (!st) return fail(st.error());
  }
  return m;
}

}  // namespace

WeChatGateway::WeChatGateway(WeChatOptions options, Logger& log)
    : options_(std::move(options)), log_(log), gate_(options_.allow_from, "gateway.wechat.allow_from") {
  address_ = options_.endpoint;
  if (address_.size() >= 6 && address_.starts_with("tcp://")) address_.erase(0, 6);
}

Result<std::unique_ptr<WeChatGateway>> WeChatGateway::create(WeChatOptions options, Logger& log) {
  if (options.endpoint.empty()) return fail("wechat endpoint required (e.g. tcp://127.0.0.1:10086)", Errc::kInvalidArgument);
  std::unique_ptr<WeChatGateway> gw(new WeChatGateway(std::move(options), log));
  log.info("wechat gateway created (via WeChatFerry)", {{"endpoint", gw->options_.endpoint}});
  return gw;
}

Result<std::shared_ptr<net::LineConnection>> WeChatGateway::connect(const Context& ctx) {
  auto conn = net::LineConnection::dial(ctx, address_, options_.dial_timeout, kWeChatMaxLine);
  // The error names the address; a password written into it is never shown (the terminal's
  // progress line prints this text as it stands).
  if (!conn) {
    const std::string shown = config::mask_url_password("tcp://" + address_).substr(6);
    return fail(replace_all(conn.error().text(), address_, shown), conn.error().code());
  }
  std::shared_ptr<net::LineConnection> shared = std::move(*conn);
  {
    std::lock_guard lock(mu_);
    conn_ = shared;
    running_ = true;
  }
  (void)send_command(ctx, "get_self_wxid", nullptr);
  (void)send_command(ctx, "enable_recv_msg", nullptr);
  return shared;
}

Status WeChatGateway::send_command(const Context& ctx, const std::string& func, const Json* params) {
  Json cmd = {{"func", func}};
  if (params != nullptr) cmd["params"] = *params;
  const std::string line = json_dump(cmd) + "\n";
  std::shared_ptr<net::LineConnection> conn;
  {
    std::lock_guard lock(mu_);
    conn = conn_;
  }
  // Nothing went out: surely not taken.
  if (!conn) return fail("wechat not connected", Errc::kUnavailable);
  // Written one line at a time by the connection; a bridge that stopped reading holds each write
  // no longer than the caller's context allows (a stop's notice: the stop's bound).
  if (auto st = conn->write(ctx, line); !st) {
    // A connection whose end was seen refuses the line before a byte goes, and one that breaks
    // under it closes before the line's end went: the bridge never read the line.
    if (st.error().is(Errc::kClosed)) return fail(Error::wrap("wechat bridge connection lost", st.error()).with_code(Errc::kUnavailable));
    return wrap("wechat send command", st.error());
  }
  return ok();
}

bool WeChatGateway::redial(const Context& ctx) {
  Backoff backoff(options_.reconnect_first, options_.reconnect_max);
  for (int attempt = 1;; ++attempt) {
    if (!ctx.sleep_for(backoff.next())) return false;
    auto conn = connect(ctx);
    if (conn) {
      log_.info("wechat reconnected", {{"addr", address_}, {"attempt", attempt}});
      return true;
    }
    if (ctx.done()) return false;
    log_.warn("wechat reconnect failed", {{"error", conn.error()}, {"attempt", attempt}});
  }
}

Status WeChatGateway::start(const Context& ctx, agent::InboundQueue& inbound) {
  auto first = connect(ctx);
  if (!first) return wrap("wechat connect to wcf", first.error());
  log_.info("wechat connected to WeChatFerry", {{"addr", address_}});
  inbound.channel_up();

  std::shared_ptr<net::LineConnection> conn = *first;
  {
    // Each message is kept on disk by the line while the reader reads on.
    HandoverLine handover(ctx, inbound, log_);
    while (!ctx.done()) {
      auto line = conn->read_line(ctx);
      if (line) {
        // A line read as the run ends is kept for the next start like any other.
        if (!line->empty()) handle_line(ctx, inbound, handover, *line);
        continue;
      }
      if (ctx.done()) break;
      if (line.error().is(Errc::kInvalidArgument)) {
        log_.warn("wechat line skipped", {{"error", line.error()}});
        continue;
      }
      if (!line.error().is(Errc::kClosed)) log_.error("wechat read error", {{"error", line.error()}});
      {
        std::lock_guard lock(mu_);
        running_ = false;
      }
      if (!redial(ctx)) break;
      inbound.channel_up();
      std::lock_guard lock(mu_);
      conn = conn_;
    }

    // The answers the stop cut tell their chats over this connection: it closes after them. A
    // message that comes meanwhile is kept for the next start.
    read_while_answers_end(inbound, log_, "wechat closing before every answer ended", [&](const Context& reading) {
      auto line = conn->read_line(reading);
      if (line) {
        if (!line->empty()) handle_line(reading, inbound, handover, *line);
        return true;
      }
      return line.error().is(Errc::kInvalidArgument);
    });
    // What the bridge wrote before the close is read and kept: it never delivers it again.
    read_what_was_sent(handover, log_, "wechat", [&](const Context& reading) {
      auto line = conn->read_line(reading);
      if (line && !line->empty()) handle_line(reading, inbound, handover, *line);
      return line.has_value() || line.error().is(Errc::kInvalidArgument);
    });
  }
  // The bridge is told only when the line can go at once: a bridge that stopped reading does not
  // hold the stop.
  (void)send_command(Context::background().with_timeout(std::chrono::nanoseconds::zero()), "disable_recv_msg", nullptr);
  {
    std::lock_guard lock(mu_);
    if (conn_) conn_->close();
    running_ = false;
  }
  log_.info("wechat gateway stopped");
  return ok();
}

void WeChatGateway::handle_line(const Context& ctx, agent::InboundQueue& inbound, HandoverLine& handover,
                                const std::string& line) {
  auto msg = decode_wcf_message(line);
  if (!msg) {
    log_.debug("wechat parse message failed", {{"error", msg.error()}, {"line_len", line.size()}});
    return;
  }
  if (msg->is_self || (!self_wxid_.empty() && msg->sender == self_wxid_)) return;
  const bool text = msg->type == kWcfText && !msg->content.empty();
  if (!text && !is_wcf_media(msg->type)) return;

  const bool in_room = msg->is_group && !msg->roomid.empty();
  const std::string chat_id = in_room ? msg->roomid : msg->sender;
  if (auto admission = gate_.check(chat_id, msg->sender, msg->is_group ? std::optional<std::string_view>(msg->roomid) : std::nullopt);
      !admission.admitted) {
    log_.warn("wechat unauthorized message", {{"chat_id", chat_id}, {"sender", msg->sender}});
    if (admission.notice) (void)send(inbound.sends_context(), chat_id, *admission.notice);
    return;
  }
  if (!text) {
    // Only text reaches the agent, and the sender hears so (once, however often it is delivered).
    if (!first_delivery_without_text(ctx, inbound, name(), chat_id, msg->id)) return;
    log_.info("wechat message without text answered", {{"chat_id", chat_id}, {"type", msg->type}});
    if (auto st = send(inbound.sends_context(), chat_id, std::string(kTextOnlyReply)); !st) log_.warn("wechat notice not sent", {{"error", st.error()}});
    return;
  }

  agent::Message m;
  m.source = name();
  m.id = msg->id;
  m.chat_id = chat_id;
  m.user_id = msg->sender;
  m.user_name = msg->sender;
  m.text = msg->content;
  if (msg->is_group) m.group_id = msg->roomid;
  log_.debug("wechat message received", {{"sender", msg->sender}, {"room", msg->roomid}, {"text_len", m.text.size()}});
  // The bridge never delivers a message again: the reader reads on, and the line keeps it on disk.
  handover.hand_over_soon(std::move(m));
}

Status WeChatGateway::send(const Context& ctx, const std::string& chat_id, const std::string& text) {
  const Json params = {{"msg", text}, {"receiver", chat_id}};
  return send_command(ctx, "send_txt", &params);
}

Status WeChatGateway::health_check(const Context&) {
  std::lock_guard lock(mu_);
  if (!running_) return fail("wechat not connected", Errc::kClosed);
  return ok();
}

}  // namespace zuvo::gateway
