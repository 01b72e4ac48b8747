// SlackGateway: a Slack app through the Web API and Socket Mode.
//
// Socket Mode: apps.connections.open (app-level token) gives a wss URL; "hello" marks the
// connection as up; every events_api envelope is acknowledged, a message's once it is on disk (one
// that cannot be kept is not, and Slack delivers it again); a "disconnect" asks for a
// new URL; a lost connection is reopened with growing pauses. Plain user messages from listed
// people go to the agent, named through users.info; answers go out with chat.postMessage. Tokens
// never appear in a log line or an error. Thread-safe.
#pragma once

#include <chrono>
#include <memory>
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

struct SlackOptions {
  std::string bot_token;
  std::string app_token;
  std::string signing_secret;  // accepted, not used: Socket Mode needs no request signatures
  std::vector<std::string> allow_from;  // user ids, and channel ids of shared channels
  std::string api_base;  // the Web API's address (the start gives the built-in one, config::address_in_use)
  std::string ca_file;
  std::chrono::milliseconds reconnect_first{1000};
  std::chrono::milliseconds reconnect_max{30000};
  std::chrono::seconds call_timeout{30};
};

class SlackGateway : public agent::Gateway {
 public:
  // Runs auth.test: "slack auth: <error>" when it fails. `clock` times the pause after a rate limit.
  static Result<std::unique_ptr<SlackGateway>> create(SlackOptions options, Logger& log, Clock& clock);

  Status health_check(const Context& ctx) override;
  std::string name() const override { return "slack"; }
  Status send(const Context& ctx, const std::string& chat_id, const std::string& text) override;
  Status start(const Context& ctx, agent::InboundQueue& inbound) override;

 private:
  SlackGateway(SlackOptions options, Logger& log, Clock& clock);
  Result<nlohmann::ordered_json> call(const Context& ctx, std::string_view method, const std::string& token,
                                      const nlohmann::ordered_json* body, std::string_view query = {}) const;
  // One Socket Mode connection until it ends; false when the platform disabled the link.
  bool run_connection(const Context& ctx, agent::InboundQueue& inbound, HandoverLine& line, bool& connected);
  // Hands a message event over; `ack` is given once the event needs nothing more from Slack.
  void handle_event(const Context& ctx, agent::InboundQueue& inbound, HandoverLine& line, const nlohmann::ordered_json& payload,
                    Acknowledgement& ack);
  std::string user_name(const Context& ctx, const std::string& user_id) const;

  SlackOptions options_;
  Logger& log_;
  Clock& clock_;
  mutable RateLimitWindow send_window_;  // the wait the platform last asked of the sends
  net::HttpClient http_;
  SenderGate gate_;
  std::string bot_id_;
};

}  // namespace zuvo::gateway
