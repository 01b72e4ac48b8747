// DingTalkGateway: a DingTalk robot through its HTTP callback and the open API.
//
// DingTalk posts each message to the callback server (POST only, bodies up to 1 MiB, a signature
// over the timestamp checked in constant time, timestamps older or newer than an hour refused).
// Answers go back through the conversation's session webhook from its latest callback, which
// must point to the platform's own host over https. The app access token is fetched at start,
// cached until a minute before it expires and renewed every 30 minutes. Thread-safe.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/gateway.h"
#include "base/clock.h"
#include "base/logger.h"
#include "gateway/common/access_token.h"
#include "gateway/common/sender_gate.h"
#include "net/http_client.h"
#include "net/http_server.h"

namespace zuvo::gateway {

struct DingTalkOptions {
  std::string app_key;
  std::string app_secret;
  std::string robot_code;
  std::vector<std::string> allow_from;  // sender ids, and conversation ids of groups
  std::string api_base = "https://api.dingtalk.com";
  // Hosts a session webhook may point to (always over https).
  std::vector<std::string> webhook_hosts = {"oapi.dingtalk.com", "api.dingtalk.com"};
  std::string listen_host = "0.0.0.0";
  int port = 24090;  // 0 picks a free one (tests)
  std::string ca_file;
  std::chrono::minutes refresh_interval{30};
  std::chrono::seconds call_timeout{30};
};

class DingTalkGateway : public agent::Gateway {
 public:
  // "dingtalk app_key and app_secret required" when either is empty.
  static Result<std::unique_ptr<DingTalkGateway>> create(DingTalkOptions options, Logger& log,
                                                         Clock& clock);
  ~DingTalkGateway() override;

  Status health_check(const Context& ctx) override;
  std::string name() const override { return "dingtalk"; }
  Status send(const Context& ctx, const std::string& chat_id, const std::string& text) override;
  Status start(const Context& ctx, agent::InboundQueue& inbound) override;

  // The callback server's port once it listens, else 0.
  int port() const;
  // The signature DingTalk puts in the "sign" header for `timestamp`.
  static std::string callback_signature(std::string_view timestamp, std::string_view app_secret);

 private:
  struct Webhook {
    std::string url;
    Time expires{};
  };

  DingTalkGateway(DingTalkOptions options, Logger& log, Clock& clock);
  Result<AccessToken::Grant> fetch_token(const Context& ctx);
  net::Response handle_callback(const Context& run_ctx, agent::InboundQueue& inbound, net::Request& req);
  bool webhook_allowed(std::string_view url) const;
  Status post_webhook(const Context& ctx, const std::string& url, const std::string& text);

  DingTalkOptions options_;
  Logger& log_;
  Clock& clock_;
  net::HttpClient http_;
  SenderGate gate_;
  AccessToken token_;

  mutable std::mutex mu_;
  std::map<std::string, Webhook> webhooks_;  // guarded by mu_; by conversation id
  std::unique_ptr<net::HttpServer> server_;  // guarded by mu_
};

}  // namespace zuvo::gateway
