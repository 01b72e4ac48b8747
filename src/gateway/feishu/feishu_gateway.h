// FeishuGateway: a Feishu (Lark) app bot through the open platform and its long connection.
//
// The long connection: the endpoint call gives a wss URL and the client settings; binary protobuf
// frames (feishu_frame.h) carry pings and events; a payload sent in several parts is put together
// by message id; every data frame is acknowledged by echoing it with {"code":200}, the parts of a
// message once it is on disk (one that cannot be kept is not, and the platform delivers it again).
// A lost
// connection is reopened with growing pauses. Text messages from listed people become messages;
// answers go out as text messages through the tenant token, cached until shortly before it
// expires. Token lifetimes, unfinished payloads and acknowledgement times are read from the
// injected clock. Secrets never appear in a log line or an error. Thread-safe.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/gateway.h"
#include "base/clock.h"
#include "base/logger.h"
#include "gateway/common/access_token.h"
#include "gateway/common/handover_line.h"
#include "gateway/common/sender_gate.h"
#include "gateway/feishu/feishu_frame.h"
#include "net/http_client.h"

namespace zuvo::net {
class WebSocketClient;
}

namespace zuvo::gateway {

struct FeishuOptions {
  std::string app_id;
  std::string app_secret;
  std::vector<std::string> allow_from;  // open ids, and chat ids of groups
  std::string domain;  // the open platform's address (the start gives the built-in one, config::address_in_use)
  std::string ca_file;
  std::chrono::milliseconds reconnect_first{1000};
  std::chrono::milliseconds reconnect_max{120000};
  std::chrono::milliseconds ping_interval{120000};  // until the server's settings say otherwise
  std::chrono::seconds call_timeout{30};
};

class FeishuGateway : public agent::Gateway {
 public:
  // "feishu app_id and app_secret required" when either is empty.
  static Result<std::unique_ptr<FeishuGateway>> create(FeishuOptions options, Logger& log, Clock& clock);

  Status health_check(const Context& ctx) override;
  std::string name() const override { return "feishu"; }
  Status send(const Context& ctx, const std::string& chat_id, const std::string& text) override;
  Status start(const Context& ctx, agent::InboundQueue& inbound) override;

 private:
  // A data frame as it is answered (its payload dropped), with the time it came.
  struct Received {
    FeishuFrame frame;
    Time at{};
  };
  struct Parts {
    std::vector<std::optional<std::string>> pieces;
    std::vector<Received> frames;  // every part that came, each answered once the whole is
    std::size_t bytes = 0;
    Time first{};
  };
  // What a data frame gives: the whole payload once every part came, and the frames to answer
  // with it (all its parts; a frame that can never be part of a whole alone).
  struct Assembled {
    std::optional<std::string> whole;
    std::vector<Received> answer;
  };

  FeishuGateway(FeishuOptions options, Logger& log, Clock& clock);
  Result<AccessToken::Grant> fetch_token(const Context& ctx);
  // One open-platform call with the tenant token; renews it once when the platform says it expired.
  Result<nlohmann::ordered_json> api(const Context& ctx, const std::string& method, const std::string& path,
                                     const nlohmann::ordered_json* body);
  struct Endpoint;
  Result<Endpoint> endpoint(const Context& ctx);
  // Runs one connection until it ends; false when the first dial failed.
  Status run_connection(const Context& ctx, agent::InboundQueue& inbound, HandoverLine& line, bool& connected);
  // Puts a data frame that came at `at` together with its other parts. The parts of an unfinished
  // payload are answered with it: one that never finishes (dropped after a while) goes unanswered,
  // and the platform delivers it again.
  Assembled assemble(const FeishuFrame& frame, Time at);
  // Echoes `received` with {"code":200} and the time since it came.
  void answer(net::WebSocketClient& conn, const Received& received);
  // Hands a message event over; `ack` is given once the event needs nothing more from the platform.
  void handle_event(const Context& ctx, agent::InboundQueue& inbound, HandoverLine& line, std::string_view payload,
                    Acknowledgement& ack);

  FeishuOptions options_;
  Logger& log_;
  Clock& clock_;
  net::HttpClient http_;
  SenderGate gate_;
  AccessToken token_;

  std::mutex parts_mu_;
  std::map<std::string, Parts> parts_;  // guarded by parts_mu_; by message id
};

}  // namespace zuvo::gateway
