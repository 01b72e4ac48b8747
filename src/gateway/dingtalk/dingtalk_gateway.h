// DingTalkGateway: a DingTalk robot through its HTTP callback and the open API.
//
// DingTalk posts each message to the callback server (POST only, bodies up to 1 MiB, a signature
// over the timestamp checked in constant time, timestamps older or newer than an hour refused).
// Answers go back through the conversation's session webhook from its latest callback, which
// must point to the platform's own host over https. The webhooks are kept with their expiry in a
// file of the data folder (mode 0600), so that a question a stop cut is answered after the next
// start while its conversation's webhook lasts, without the chat writing again first. A send no
// later try can pass (no webhook or an expired one; a session the platform says is gone) is
// refused for good (Errc::kRefused); other failures may pass.
// The app access token is fetched at start, cached until a minute before it expires and renewed
// every 30 minutes; a failed call is tried again with a growing delay, the callback server
// serving meanwhile. Thread-safe.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/gateway.h"
#include "base/clock.h"
#include "base/env.h"
#include "base/logger.h"
#include "base/state_file_writer.h"
#include "gateway/common/access_token.h"
#include "gateway/common/handover_line.h"
#include "gateway/common/sender_gate.h"
#include "net/http_client.h"
#include "net/http_server.h"

namespace zuvo::gateway {

struct DingTalkOptions {
  std::string app_key;
  std::string app_secret;
  std::string robot_code;
  std::vector<std::string> allow_from;  // sender ids, and conversation ids of groups
  std::string api_base;  // the open API's address (the start gives the built-in one, config::address_in_use)
  // Hosts a session webhook may point to (always over https).
  std::vector<std::string> webhook_hosts = {"oapi.dingtalk.com", "api.dingtalk.com"};
  std::string listen_host = "0.0.0.0";
  int port = 24090;  // 0 picks a free one (tests)
  std::string ca_file;
  std::chrono::minutes refresh_interval{30};
  // After a failed token call, the next one comes this long after, doubling up to
  // refresh_interval: a platform that was down at the start is reached once it is back.
  std::chrono::milliseconds token_retry{std::chrono::seconds(5)};
  std::chrono::seconds call_timeout{30};
  // Where the conversations' session webhooks are kept between starts; empty: in memory only.
  std::filesystem::path webhooks_file{};
};

class DingTalkGateway : public agent::Gateway {
 public:
  // "dingtalk app_key and app_secret required" when either is empty.
  // The webhooks kept in `options.webhooks_file` are read here (the expired ones, and any not on
  // the platform's hosts, are dropped, and the file is written again without them).
  static Result<std::unique_ptr<DingTalkGateway>> create(DingTalkOptions options, const Env& env);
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

  DingTalkGateway(DingTalkOptions options, const Env& env);
  void load_webhooks();
  std::string webhooks_text() const;
  void keep_webhook(const std::string& conversation_id, Webhook hook);
  Result<AccessToken::Grant> fetch_token(const Context& ctx);
  net::Response handle_callback(const Context& run_ctx, agent::InboundQueue& inbound, HandoverLine& line, net::Request& req);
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
  StateFileWriter webhooks_file_;  // last: it may still save while the members above live
};

}  // namespace zuvo::gateway
