#include "gateway/discord/discord_gateway.h"

#include <condition_variable>
#include <deque>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "base/json.h"
#include "base/redact.h"
#include "base/task_group.h"
#include "gateway/common/gateway_support.h"
#include "gateway/common/internal/platform_call.h"
#include "net/secret_hosts.h"
#include "net/websocket_client.h"

namespace zuvo::gateway {

namespace {

constexpr std::size_t kDiscordMaxFrame = 4u << 20;
constexpr int kSendAttempts = 3;

bool discord_fatal_close(int code) { return code == 4004 || (code >= 4010 && code <= 4014); }

bool discord_snowflake(std::string_view id) {
  return !id.empty() && id.size() <= 20 && id.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

struct DiscordGateway::Session {
  std::unique_ptr<net::WebSocketClient> conn;
  std::chrono::milliseconds heartbeat{41250};
  std::atomic<int64_t> seq{-1};  // the last sequence number of an event handled
  std::atomic<bool> acked{true};
  std::string session_id;  // set before the session runs
  std::string resume_url;

  void heartbeat_now() {
    const int64_t s = seq.load();
    (void)conn->send_text(json_dump(Json{{"op", 1}, {"d", s < 0 ? Json() : Json(s)}}));
  }
};

DiscordGateway::DiscordGateway(DiscordOptions options, Logger& log, Clock& clock)
    : options_(std::move(options)),
      log_(log),
      clock_(clock),
      gate_(options_.allow_from, "gateway.discord.allow_from"),
      socket_secret_group_(fmt::format("gateway.discord.socket.{}", fmt::ptr(this))) {}

DiscordGateway::~DiscordGateway() { net::process_secret_hosts().bind(socket_secret_group_, {}); }

Result<std::unique_ptr<DiscordGateway>> DiscordGateway::create(DiscordOptions options, Logger& log, Clock& clock) {
  if (options.token.empty()) return fail("create discord session: no bot token", Errc::kInvalidArgument);
  std::unique_ptr<DiscordGateway> gw(new DiscordGateway(std::move(options), log, clock));
  log.info("discord bot session created");
  return gw;
}

Status DiscordGateway::health_check(const Context&) {
  std::lock_guard lock(mu_);
  if (bot_id_.empty() || !running_ || !connected_) return fail("discord not connected", Errc::kClosed);
  return ok();
}

Result<std::string> DiscordGateway::gateway_url(const Context& ctx) {
  PlatformCall call = rest_call("GET", "/gateway/bot");
  auto answer = call_platform(ctx, http_, call);
  if (!answer) return fail(answer.error());
  std::string url;
  if (answer->body.is_object()) json_read(answer->body, "url", url);
  if (answer->status != 200 || url.empty()) return fail(answer_error(call, "gateway/bot", *answer));
  return url;
}

Result<std::shared_ptr<DiscordGateway::Session>> DiscordGateway::open_session(const Context& ctx,
                                                                              const std::optional<Resume>& resume) {
  std::string url = resume && !resume->url.empty() ? resume->url : std::string();
  if (url.empty()) {
    auto found = gateway_url(ctx);
    if (!found) return fail(found.error());
    url = std::move(*found);
  }
  const auto after_scheme = url.find("://");
  if (url.find('/', after_scheme == std::string::npos ? 0 : after_scheme + 3) == std::string::npos) url += "/";
  url += url.find('?') == std::string::npos ? "?v=10&encoding=json" : "&v=10&encoding=json";

  // The token goes in the identify and resume frames to the socket the platform named for it: the
  // API's answer to the token, or the ready event's resume address.
  net::process_secret_hosts().bind(socket_secret_group_, {{"gateway.discord.token", options_.token, url}});

  const Context hs = ctx.with_timeout(options_.handshake_timeout);
  net::WebSocketDialOptions dial;
  dial.ca_file = options_.ca_file;
  dial.max_message_size = kDiscordMaxFrame;
  auto conn = net::WebSocketClient::dial(hs, url, dial);
  if (!conn) return fail(conn.error());
  auto session = std::make_shared<Session>();
  session->conn = std::move(*conn);

  // Hello, then identify and wait for ready, or resume (the running session reads the replayed
  // events and RESUMED).
  bool identified = false;
  for (;;) {
    auto frame = session->conn->read(hs);
    if (!frame) return fail(frame.error());
    auto j = json_parse(frame->data);
    if (!j || !j->is_object()) continue;
    int64_t op = -1;
    json_read(*j, "op", op);
    const Json* d = json_find(*j, "d");
    if (op == 10 && !identified && d != nullptr && d->is_object()) {
      int64_t interval = 0;
      json_read(*d, "heartbeat_interval", interval);
      if (interval > 0) session->heartbeat = std::chrono::milliseconds(interval);
      if (resume) {
        const Json op_resume = {
            {"op", 6}, {"d", {{"token", options_.token}, {"session_id", resume->session_id}, {"seq", resume->seq}}}};
        if (auto st = session->conn->send_text(json_dump(op_resume)); !st) return fail(st.error());
        session->seq = resume->seq;
        session->session_id = resume->session_id;
        session->resume_url = resume->url;
        return session;
      }
      const Json identify = {{"op", 2},
                             {"d",
                              {{"token", options_.token},
                               {"intents", kDiscordIntents},
                               {"properties", {{"os", "linux"}, {"browser", "zuvolant"}, {"device", "zuvolant"}}}}}};
      if (auto st = session->conn->send_text(json_dump(identify)); !st) return fail(st.error());
      identified = true;
    } else if (op == 0) {
      int64_t s = -1;
      if (json_read(*j, "s", s)) session->seq = s;
      std::string t;
      json_read(*j, "t", t);
      const Json* user = d != nullptr ? json_find(*d, "user") : nullptr;
      if (t == "READY" && user != nullptr && user->is_object()) {
        std::string id, username;
        json_read(*user, "id", id);
        json_read(*user, "username", username);
        json_read(*d, "session_id", session->session_id);
        json_read(*d, "resume_gateway_url", session->resume_url);
        std::lock_guard lock(mu_);
        bot_id_ = id;
        bot_name_ = username;
        return session;
      }
    } else if (op == 9 || op == 7) {
      return fail(op == 9 ? "invalid session" : "reconnect requested before ready");
    }
  }
}

std::optional<DiscordGateway::Notice> DiscordGateway::take_message(HandoverLine& line, const Json& d) {
  std::string id, channel_id, guild_id, content, author_id, username;
  json_read(d, "id", id);
  json_read(d, "channel_id", channel_id);
  json_read(d, "guild_id", guild_id);
  json_read(d, "content", content);
  if (const Json* author = json_find(d, "author"); author != nullptr && author->is_object()) {
    json_read(*author, "id", author_id);
    json_read(*author, "username", username);
  }
  {
    std::lock_guard lock(mu_);
    if (author_id.empty() || author_id == bot_id_) return std::nullopt;
  }
  if (!options_.guild_id.empty() && !guild_id.empty() && guild_id != options_.guild_id) return std::nullopt;

  const bool direct = guild_id.empty();
  if (auto admission = gate_.check(channel_id, author_id, direct ? std::nullopt : std::optional<std::string_view>(channel_id));
      !admission.admitted) {
    log_.warn("discord unauthorized message", {{"channel", channel_id}, {"user_id", author_id}});
    if (!admission.notice) return std::nullopt;
    return Notice{channel_id, std::move(*admission.notice)};
  }
  agent::Message m;
  m.source = name();
  m.id = id;
  m.chat_id = channel_id;
  m.user_id = author_id;
  m.user_name = username;
  m.text = content;
  log_.debug("discord message received", {{"channel", channel_id}, {"user", username}, {"text_len", m.text.size()}});
  line.hand_over(std::move(m));
  return std::nullopt;
}

DiscordGateway::SessionEnd DiscordGateway::run_session(const Context& ctx, HandoverLine& line,
                                                       const std::shared_ptr<Session>& session) {
  // What the reader shares with this thread: the notices to unknown senders it leaves to this
  // thread (a post must not hold the reader) and how the session ended.
  struct Shared {
    std::mutex mu;
    std::condition_variable_any cv;
    std::deque<Notice> notices;  // guarded by mu
    bool ended = false;          // guarded by mu
    int close_code = 0;          // guarded by mu
    bool resumable = true;       // guarded by mu
  };
  auto shared = std::make_shared<Shared>();
  {
    std::lock_guard lock(mu_);
    connected_ = true;
  }

  TaskGroup tasks(ctx, log_);
  tasks.spawn("discord heartbeat", [this, session](const Context& c) {
    // The first beat comes at a random point of the first interval, as the platform asks.
    std::mt19937_64 rng(std::random_device{}());
    const auto first = std::chrono::milliseconds(
        std::uniform_int_distribution<int64_t>(0, std::max<int64_t>(session->heartbeat.count() - 1, 0))(rng));
    if (!c.sleep_for(first)) return;
    // Beats end with the connection (a session dropped for a resume needs none).
    while (session->conn->is_open()) {
      if (!session->acked.exchange(false)) {
        log_.warn("discord heartbeat not acknowledged");
        session->conn->close(4000, "heartbeat not acknowledged", std::chrono::milliseconds(500));
        return;
      }
      session->heartbeat_now();
      if (!c.sleep_for(session->heartbeat)) return;
    }
  });
  // The reader never waits for the agent: heartbeats are answered and acknowledgements seen
  // however full the agent's queue is. Each message it reads is on disk before it reads on (the
  // platform never delivers again what a killed process had read), and the sequence number a
  // resume starts after moves past an event only then.
  tasks.spawn("discord reader", [this, session, shared, &line](const Context& c) {
    for (;;) {
      auto frame = session->conn->read(c);
      if (!frame) {
        std::lock_guard lock(shared->mu);
        shared->close_code = session->conn->close_code();
        if (!c.done()) log_.warn("discord session lost", {{"error", frame.error()}});
        break;
      }
      auto j = frame->data.size() <= kDiscordMaxFrame && json_nesting_depth(frame->data) <= 64
                   ? json_parse(frame->data)
                   : Result<Json>(fail("frame refused", Errc::kCorrupt));
      if (!j || !j->is_object()) {
        log_.debug("discord frame not understood", {{"bytes", frame->data.size()}});
        continue;
      }
      int64_t op = -1;
      json_read(*j, "op", op);
      const Json* d = json_find(*j, "d");
      if (op == 0) {
        int64_t s = -1;
        const bool has_seq = json_read(*j, "s", s);
        std::string t;
        json_read(*j, "t", t);
        if (t == "RESUMED") log_.info("discord session resumed");
        if (t == "MESSAGE_CREATE" && d != nullptr && d->is_object()) {
          if (auto notice = take_message(line, *d)) {
            std::lock_guard lock(shared->mu);
            shared->notices.push_back(std::move(*notice));
            shared->cv.notify_all();
          }
        }
        if (has_seq) session->seq = s;
      } else if (op == 1) {
        session->heartbeat_now();
      } else if (op == 11) {
        session->acked = true;
      } else if (op == 7 || op == 9) {
        // An invalid session that cannot be resumed ("d": false) is identified anew.
        if (op == 9 && !(d != nullptr && d->is_boolean() && d->get<bool>())) {
          std::lock_guard lock(shared->mu);
          shared->resumable = false;
        }
        log_.info("discord session renewal asked", {{"op", op}});
        session->conn->close(4000, "renewing the session", std::chrono::milliseconds(500));
        break;
      }
    }
    std::lock_guard lock(shared->mu);
    shared->ended = true;
    shared->cv.notify_all();
  });

  // Posts the reader's notices until the session ends.
  for (;;) {
    Notice next;
    {
      std::unique_lock lock(shared->mu);
      shared->cv.wait(lock, ctx.stop_token(), [&] { return !shared->notices.empty() || shared->ended; });
      if (ctx.done() || shared->notices.empty()) break;
      next = std::move(shared->notices.front());
      shared->notices.pop_front();
    }
    if (auto st = post_message(ctx, next.channel_id, next.text); !st) log_.warn("discord notice not sent", {{"error", st.error()}});
  }
  if (ctx.done()) session->conn->close(1000, "", std::chrono::milliseconds(1000));
  tasks.close(std::chrono::seconds(2));
  {
    std::lock_guard lock(mu_);
    connected_ = false;
  }

  std::lock_guard lock(shared->mu);
  SessionEnd end;
  end.close_code = shared->close_code;
  // Sessions the platform invalidated (4007 bad sequence, 4009 timed out) start anew.
  if (shared->resumable && !session->session_id.empty() && end.close_code != 4007 && end.close_code != 4009) {
    end.resume = Resume{session->session_id, session->resume_url, session->seq.load()};
  }
  return end;
}

Status DiscordGateway::start(const Context& ctx, agent::InboundQueue& inbound) {
  {
    std::lock_guard lock(mu_);
    running_ = true;
  }
  auto session = open_session(ctx, std::nullopt);
  if (!session) {
    std::lock_guard lock(mu_);
    running_ = false;
    return wrap("discord session open", session.error());
  }
  {
    std::lock_guard lock(mu_);
    log_.info("discord gateway connected", {{"user", bot_name_}, {"guild_id", options_.guild_id}});
  }
  inbound.channel_up();  // answers kept for this channel need not wait out their pause
  Backoff backoff(options_.reconnect_first, options_.reconnect_max);
  std::shared_ptr<Session> current = *session;
  // Each message is on disk before the reader reads on.
  HandoverLine line(ctx, inbound, log_);
  while (!ctx.done()) {
    const SessionEnd end = run_session(ctx, line, current);
    if (ctx.done()) break;
    if (discord_fatal_close(end.close_code)) {
      log_.error("discord session refused for good", {{"close_code", end.close_code}});
      std::lock_guard lock(mu_);
      running_ = false;
      bot_id_.clear();
      break;
    }
    for (;;) {
      if (!ctx.sleep_for(backoff.next())) break;
      auto next = open_session(ctx, end.resume);
      if (next) {
        current = *next;
        backoff.reset();
        inbound.channel_up();
        log_.info(end.resume ? "discord session resuming" : "discord session reopened");
        break;
      }
      if (ctx.done()) break;
      log_.warn("discord session reopen failed", {{"error", next.error()}});
    }
  }
  if (!ctx.done()) wait_until_done(ctx);
  {
    std::lock_guard lock(mu_);
    running_ = false;
  }
  log_.info("discord gateway stopped");
  return ok();
}

Status DiscordGateway::post_message(const Context& ctx, const std::string& channel_id, const std::string& content) {
  if (!discord_snowflake(channel_id)) return failf(Errc::kInvalidArgument, "not a channel id: {}", quote_outside_body(channel_id, 40));
  PlatformCall call = rest_call("POST", fmt::format("/channels/{}/messages", channel_id));
  call.body = Json{{"content", content}};
  call.at_most_once = true;
  // Retry-After first; the body's retry_after (seconds, with fractions) when the header is missing.
  auto answer = call_platform(ctx, http_, call, RateLimitRetry{clock_, kSendAttempts, "retry_after", &send_window_});
  if (!answer) return fail(answer.error());
  if (answer->status < 200 || answer->status >= 300) {
    const Error e = answer_error(call, "", *answer);
    // Missing access or permissions (403) and an unknown channel (404) stay so: refused for good.
    if (answer->status == 403 || answer->status == 404) return fail(Error(e.text(), Errc::kRefused));
    // A rate limit still in force after the retries: the message was not posted.
    if (answer->status == 429) return fail(e.with_code(Errc::kUnavailable));
    return fail(e);
  }
  return ok();
}

PlatformCall DiscordGateway::rest_call(std::string method, std::string_view path) const {
  PlatformCall call;
  call.method = std::move(method);
  call.url = options_.api_base + std::string(path);
  call.headers.set("Authorization", "Bot " + options_.token);
  call.secrets = {options_.token};
  call.want_object = false;
  call.timeout = options_.call_timeout;
  call.ca_file = options_.ca_file;
  return call;
}

Status DiscordGateway::send(const Context& ctx, const std::string& chat_id, const std::string& text) {
  // Under the caller's context: every send comes with one the stop ends at its bound, which a held
  // request must not outlast.
  Status sent = send_in_pieces(text, kDiscordMaxChars,
                               [&](const std::string& piece) { return post_message(ctx, chat_id, piece); });
  if (!sent) return wrap("discord send", sent.error());
  return ok();
}

}  // namespace zuvo::gateway
