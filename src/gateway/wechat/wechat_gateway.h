// WeChatGateway: WeChat through a local WeChatFerry bridge, JSON lines over one TCP connection.
//
// Commands go out as {"func","params"} lines; text message lines become messages. A line longer
// than 1 MiB is skipped and reading goes on; a lost connection is redialled with growing pauses
// for as long as the gateway runs. Thread-safe: command lines are written one at a time.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/gateway.h"
#include "base/logger.h"
#include "gateway/common/handover_line.h"
#include "gateway/common/sender_gate.h"
#include "net/line_connection.h"

namespace zuvo::gateway {

struct WeChatOptions {
  std::string endpoint;                 // "tcp://127.0.0.1:10086" or "127.0.0.1:10086"
  std::vector<std::string> allow_from;  // wxids of people and room ids of groups
  std::chrono::milliseconds dial_timeout{10000};
  std::chrono::milliseconds reconnect_first{1000};
  std::chrono::milliseconds reconnect_max{60000};
};

inline constexpr std::size_t kWeChatMaxLine = 1u << 20;

class WeChatGateway : public agent::Gateway {
 public:
  // "wechat endpoint required (e.g. tcp://127.0.0.1:10086)" for an empty endpoint.
  static Result<std::unique_ptr<WeChatGateway>> create(WeChatOptions options, Logger& log);

  Status health_check(const Context& ctx) override;
  std::string name() const override { return "wechat"; }
  Status send(const Context& ctx, const std::string& chat_id, const std::string& text) override;
  Status start(const Context& ctx, agent::InboundQueue& inbound) override;

 private:
  WeChatGateway(WeChatOptions options, Logger& log);
  Result<std::shared_ptr<net::LineConnection>> connect(const Context& ctx);
  Status send_command(const Context& ctx, const std::string& func, const nlohmann::ordered_json* params);
  void handle_line(const Context& ctx, agent::InboundQueue& inbound, HandoverLine& handover, const std::string& line);
  bool redial(const Context& ctx);

  WeChatOptions options_;
  std::string address_;
  Logger& log_;
  SenderGate gate_;
  std::mutex mu_;
  std::shared_ptr<net::LineConnection> conn_;  // guarded by mu_
  bool running_ = false;                       // guarded by mu_
  std::string self_wxid_;  // never learnt: the bridge's reply to get_self_wxid is not read
};

}  // namespace zuvo::gateway
