// DiscordGateway: a Discord bot through its gateway session (WebSocket) and the REST API.
//
// The session: hello gives the heartbeat interval; identify with the guild-message, direct-message
// and message-content intents; heartbeats carry the last sequence number and must be
// acknowledged. One reader takes every frame (acknowledgements included) whatever the agent's
// queue does, and keeps each message on disk before it reads on. A dropped session (a missing
// acknowledgement, a reconnect request, a lost connection) is resumed with its id and the
// sequence number of the last event kept, so the platform replays the rest and nothing is lost;
// only an invalid session identifies anew. Close
// codes that mean the bot cannot be let in end the session for good. Messages from
// listed people become messages; answers go out as channel messages of at most 2,000 characters,
// cut between characters, retried after a rate limit. The token is never logged. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/gateway.h"
#include "base/clock.h"
#include "base/logger.h"
#include "gateway/common/handover_line.h"
#include "gateway/common/rate_limit_window.h"
#include "gateway/common/sender_gate.h"
#include "net/http_client.h"

namespace zuvo::net {
class WebSocketClient;
}

namespace zuvo::gateway {

struct PlatformCall;

struct DiscordOptions {
  std::string token;
  std::string guild_id;                 // "" takes every guild
  std::vector<std::string> allow_from;  // user ids, and channel ids of guild channels
  std::string api_base;  // the REST API's address (the start gives the built-in one, config::address_in_use)
  std::string ca_file;
  std::chrono::milliseconds reconnect_first{1000};
  std::chrono::milliseconds reconnect_max{60000};
  std::chrono::seconds call_timeout{30};
  std::chrono::seconds handshake_timeout{30};  // from dialling to the ready event
};

inline constexpr int kDiscordIntents = 37376;  // guild messages, direct messages, message content
inline constexpr std::size_t kDiscordMaxChars = 2000;

class DiscordGateway : public agent::Gateway {
 public:
  // "create discord session: ..." when the token is empty. `clock` times the pause after a rate
  // limit.
  static Result<std::unique_ptr<DiscordGateway>> create(DiscordOptions options, Logger& log, Clock& clock);
  ~DiscordGateway() override;

  Status health_check(const Context& ctx) override;
  std::string name() const override { return "discord"; }
  Status send(const Context& ctx, const std::string& chat_id, const std::string& text) override;
  Status start(const Context& ctx, agent::InboundQueue& inbound) override;

 private:
  struct Session;
  // What a new connection needs to resume a dropped session.
  struct Resume {
    std::string session_id;
    std::string url;  // the ready event's resume address ("" takes the gateway's)
    int64_t seq = -1;
  };
  // The notice an unknown sender gets, posted off the reader's thread.
  struct Notice {
    std::string channel_id;
    std::string text;
  };
  struct SessionEnd {
    int close_code = 0;  // 0 without one
    std::optional<Resume> resume;
  };
  DiscordGateway(DiscordOptions options, Logger& log, Clock& clock);
  Result<std::string> gateway_url(const Context& ctx);
  Result<std::shared_ptr<Session>> open_session(const Context& ctx, const std::optional<Resume>& resume);
  // Reads the session until it ends and hands its events over.
  SessionEnd run_session(const Context& ctx, HandoverLine& line, const std::shared_ptr<Session>& session);
  // Hands a message event over (on disk when it returns); the notice to post when its sender is
  // not let in.
  std::optional<Notice> take_message(HandoverLine& line, const nlohmann::ordered_json& d);
  Status post_message(const Context& ctx, const std::string& channel_id, const std::string& content);
  // A REST call to `path` below the API base, with the bot's authorization.
  PlatformCall rest_call(std::string method, std::string_view path) const;

  DiscordOptions options_;
  Logger& log_;
  Clock& clock_;
  mutable RateLimitWindow send_window_;  // the wait the platform last asked of the sends
  net::HttpClient http_;
  SenderGate gate_;
  mutable std::mutex mu_;
  std::string bot_id_;    // guarded by mu_; from the ready event
  std::string bot_name_;  // guarded by mu_
  bool running_ = false;  // guarded by mu_
  bool connected_ = false;  // guarded by mu_; a session is open
  // The group under which the token is bound to the socket address the platform gave.
  std::string socket_secret_group_;
};

}  // namespace zuvo::gateway
