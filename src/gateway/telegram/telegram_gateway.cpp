#include "gateway/telegram/telegram_gateway.h"

#include <charconv>
#include <utility>
#include <optional>

#include <fmt/format.h>

#include "base/json.h"
#include "base/unicode_text.h"
#include "gateway/common/gateway_support.h"
#include "gateway/common/internal/platform_call.h"

namespace zuvo::gateway {

namespace {

std::vector<std::string> telegram_ids(const std::vector<int64_t>& ids) {
  std::vector<std::string> out;
  for (int64_t id : ids) out.push_back(std::to_string(id));
  return out;
}

Result<int64_t> parse_int64(std::string_view text) {
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return failf(Errc::kInvalidArgument, "parsing \"{}\": invalid syntax", text);
  }
  return value;
}

// A message of an update as the agent knows it before it is handed over: its source, chat, id and
// text.
agent::Message message_ref(const Json& message, std::string source) {
  int64_t chat_id = 0;
  int64_t message_id = 0;
  if (const Json* chat = json_find(message, "chat"); chat != nullptr) json_read(*chat, "id", chat_id);
  json_read(message, "message_id", message_id);
  agent::Message m;
  m.source = std::move(source);
  m.chat_id = std::to_string(chat_id);
  m.id = std::to_string(message_id);
  json_read(message, "text", m.text);
  return m;
}

// Where a refusal's body gives the seconds to wait before the next call.
constexpr std::string_view kRetryAfter = "/parameters/retry_after";

}  // namespace

TelegramGateway::TelegramGateway(TelegramOptions options, Logger& log, Clock& clock)
    : options_(std::move(options)), log_(log), clock_(clock), gate_(telegram_ids(options_.allow_from), "gateway.telegram.allow_from") {}

Result<std::unique_ptr<TelegramGateway>> TelegramGateway::create(TelegramOptions options, Logger& log, Clock& clock) {
  std::unique_ptr<TelegramGateway> gw(new TelegramGateway(std::move(options), log, clock));
  auto me = gw->call(Context::background(), "getMe", Json::object(), gw->options_.call_timeout);
  if (!me) return wrap("create telegram bot", me.error());
  std::string username;
  json_read(*me, "username", username);
  log.info("telegram bot authorized", {{"username", username}});
  return gw;
}

struct TelegramGateway::Reply {
  bool ok = false;
  Json result;
  int64_t code = 0;
  std::string description;
  Error refusal{""};  // "<method>: <description> (<code>)"
  std::optional<double> retry_after;
};

bool TelegramGateway::markdown_refused(const Reply& reply) {
  return reply.code == 400 && to_lower(reply.description).find("can't parse") != std::string::npos;
}

Result<TelegramGateway::Reply> TelegramGateway::ask(const Context& ctx, std::string_view method, const Json& params,
                                                    std::chrono::seconds timeout) const {
  PlatformCall call;
  call.url = fmt::format("{}/bot{}/{}", options_.api_base, options_.token, method);
  call.body = params;
  call.secrets = {options_.token};
  call.decode_step = std::string(method);
  call.timeout = timeout;
  call.max_body = 16u << 20;
  call.ca_file = options_.ca_file;
  const bool sends = method == "sendMessage";
  call.at_most_once = sends;
  // A 429 waits for the pause the Bot API names (parameters.retry_after) and is tried once more; a
  // send's later sends keep to it too.
  auto answer = call_platform(ctx, http_, call,
                              RateLimitRetry{.clock = clock_, .attempts = 2, .retry_after_member = kRetryAfter,
                                             .window = sends ? &send_window_ : nullptr});
  if (!answer) {
    if (options_.debug) log_.debug("telegram call failed", {{"method", method}});
    return fail(answer.error());
  }
  Reply reply;
  json_read(answer->body, "ok", reply.ok);
  if (options_.debug) log_.debug("telegram call", {{"method", method}, {"status", answer->status}, {"ok", reply.ok}});
  if (!reply.ok) {
    std::string description;
    reply.code = answer->status;
    json_read(answer->body, "description", description);
    json_read(answer->body, "error_code", reply.code);
    // A bad request (a chat that does not exist) or a forbidden one (the bot blocked or removed) is
    // refused for good; anything else (too many requests, the platform's own trouble) may pass later.
    // Either way the Bot API said it did not carry the call out.
    const Errc kind = reply.code == 400 || reply.code == 403 ? Errc::kRefused : Errc::kUnavailable;
    reply.refusal = Error(fmt::format("{}: {} ({})", method, scrub_secrets(description, {options_.token}), reply.code), kind);
    reply.description = std::move(description);
    reply.retry_after = body_retry_after(answer->body, kRetryAfter);
    return reply;
  }
  if (const Json* result = json_find(answer->body, "result"); result != nullptr) reply.result = *result;
  return reply;
}

Result<Json> TelegramGateway::call(const Context& ctx, std::string_view method, const Json& params,
                                   std::chrono::seconds timeout) const {
  auto reply = ask(ctx, method, params, timeout);
  if (!reply) return fail(reply.error());
  if (!reply->ok) return fail(reply->refusal);
  return std::move(reply->result);
}

Status TelegramGateway::health_check(const Context& ctx) {
  if (auto me = call(ctx, "getMe", Json::object(), options_.call_timeout); !me) {
    return wrap("telegram health check", me.error());
  }
  return ok();
}

Status TelegramGateway::send_piece(const Context& ctx, int64_t chat_id, const std::string& text, bool markdown) const {
  Json params = {{"chat_id", chat_id}, {"text", text}};
  if (markdown) params["parse_mode"] = "MarkdownV2";
  auto r = call(ctx, "sendMessage", params, options_.call_timeout);
  if (!r) return fail(r.error());
  return ok();
}

Status TelegramGateway::send(const Context& ctx, const std::string& chat_id, const std::string& text) {
  auto id = parse_int64(chat_id);
  if (!id) return wrap("parse chat id", id.error());
  // Each call has its own limit within the caller's context: every send comes with one the stop
  // ends at its bound, which a held request must not outlast.
  Status sent = send_in_pieces(text, kTelegramMaxChars, [&](const std::string& piece) -> Status {
    const Json params = {{"chat_id", *id}, {"text", piece}, {"parse_mode", "MarkdownV2"}};
    auto reply = ask(ctx, "sendMessage", params, options_.call_timeout);
    // A send that ended without the Bot API's answer may have reached the chat: it is not sent
    // again here (the caller keeps it and sends it again, marked), nor is one refused otherwise.
    if (!reply) return fail(reply.error());
    if (reply->ok) return ok();
    if (!markdown_refused(*reply)) return fail(reply->refusal);
    // The Bot API could not read the MarkdownV2: the piece goes as plain text.
    return send_piece(ctx, *id, piece, false);
  });
  if (!sent) return wrap("send telegram message", sent.error());
  return ok();
}

bool TelegramGateway::handle_update(agent::InboundQueue& inbound, HandoverLine& line, const Json& message) {
  int64_t chat_id = 0;
  int64_t date = 0;
  std::string text;
  if (const Json* chat = json_find(message, "chat"); chat != nullptr) json_read(*chat, "id", chat_id);
  json_read(message, "date", date);
  json_read(message, "text", text);
  const Json* from = json_find(message, "from");
  int64_t user_id = 0;
  std::string username;
  std::string first_name;
  if (from != nullptr && from->is_object()) {
    json_read(*from, "id", user_id);
    json_read(*from, "username", username);
    json_read(*from, "first_name", first_name);
  }
  const std::string chat = std::to_string(chat_id);
  const bool has_sender = from != nullptr && from->is_object() && user_id != 0;
  const std::string sender = has_sender ? std::to_string(user_id) : std::string();
  const bool group = !has_sender || chat_id != user_id;
  if (auto admission = gate_.check(chat, sender, group ? std::optional<std::string_view>(chat) : std::nullopt);
      !admission.admitted) {
    log_.warn("unauthorized message", {{"chat_id", chat}, {"user", username}, {"user_id", sender}});
    // Under the agent's sends: a platform that holds it holds no stop beyond its bound.
    if (admission.notice) {
      if (auto st = send_piece(inbound.sends_context(), chat_id, *admission.notice, false); !st) {
        log_.warn("telegram notice not sent", {{"chat_id", chat}, {"error", st.error()}});
      }
    }
    return true;
  }
  agent::Message m = message_ref(message, name());
  m.user_id = sender;
  m.user_name = username.empty() ? first_name : username;
  m.text = text;
  m.timestamp = Time(std::chrono::seconds(date));
  log_.debug("received message", {{"chat_id", chat}, {"user", m.user_name}, {"text_len", m.text.size()}});
  return line.hand_over_kept(std::move(m));
}

void TelegramGateway::confirm(int64_t offset) {
  const Json params = {{"offset", offset}, {"timeout", 0}, {"limit", 1}};
  if (auto r = call(Context::background(), "getUpdates", params, kTelegramConfirmTimeout); !r) {
    log_.warn("telegram updates not confirmed at stop: they come again at the next start",
              {{"offset", offset}, {"error", r.error()}});
    return;
  }
  log_.info("telegram updates confirmed at stop", {{"offset", offset}});
}

Status TelegramGateway::start(const Context& ctx, agent::InboundQueue& inbound) {
  // Offset 0 asks for every update not confirmed yet. Each poll confirms the updates below its
  // offset; the offset moves past an update once it is handled (kept on disk on its way to the
  // agent, refused or skipped), so an update a crash cut off comes again.
  int64_t offset = 0;
  int64_t confirmed = 0;  // the offset of the last poll the Bot API answered
  bool up = false;        // the last poll was answered
  {
    HandoverLine line(ctx, inbound, log_);
    while (!ctx.done()) {
      const Json params = {{"offset", offset}, {"timeout", options_.poll_timeout.count()}};
      auto updates = ask(ctx, "getUpdates", params, options_.poll_watchdog);
      if (!updates || !updates->ok || !updates->result.is_array()) {
        if (ctx.done()) break;
        const std::string why = !updates ? updates.error().text() : !updates->ok ? updates->refusal.text() : "result is not a list";
        log_.warn("telegram poll failed", {{"error", why}});
        up = false;
        // A refusal that names its pause (a 429) is not asked again sooner.
        Duration pause = options_.retry_pause;
        if (updates && updates->retry_after) {
          pause = std::max(pause, std::chrono::duration_cast<Duration>(std::chrono::duration<double>(*updates->retry_after)));
        }
        (void)ctx.sleep_for(pause);
        continue;
      }
      confirmed = offset;
      // Answered again: the answers kept for this channel go now.
      if (!std::exchange(up, true)) inbound.channel_up();
      const Json& fetched_updates = updates->result;
      // Received from here on: a clear of a chat covers the messages of the batch still to come.
      std::vector<agent::Message> fetched;
      for (const Json& update : fetched_updates) {
        const Json* message = update.is_object() ? json_find(update, "message") : nullptr;
        if (message != nullptr && message->is_object()) fetched.push_back(message_ref(*message, name()));
      }
      const agent::ReceivedBatch batch(inbound, fetched);
      // The whole batch, also once the run ends: each is on disk for the next start then. One the
      // journal could not write is not confirmed: Telegram gives it (and those after it) again.
      bool kept = true;
      for (const Json& update : fetched_updates) {
        if (!update.is_object()) continue;
        int64_t update_id = 0;
        json_read(update, "update_id", update_id);
        const Json* message = json_find(update, "message");
        if (message != nullptr && message->is_object() && !handle_update(inbound, line, *message)) {
          kept = false;
          log_.warn("telegram message not on disk: not confirmed, so Telegram gives it again", {{"update_id", update_id}});
          break;
        }
        offset = std::max(offset, update_id + 1);
      }
      if (!kept) (void)ctx.sleep_for(options_.retry_pause);
    }
  }
  // What was handed over since the last poll is confirmed, so the next start is not given it again.
  if (offset > confirmed) confirm(offset);
  return ok();
}

}  // namespace zuvo::gateway
