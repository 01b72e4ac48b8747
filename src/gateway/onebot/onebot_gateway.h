// QQOneBotGateway: QQ through a OneBot v11 server over one WebSocket connection.
//
// Message events (JSON text frames, strictly typed: a frame with a mistyped member is dropped)
// become messages with chat ids "p-<user>" or "g-<group>"; answers go out as send_msg frames with
// automatic escaping on, so model text is never read as CQ codes. A send ends once the server
// replied to it (under its echo): it counts as sent only when the server took it, and fails when
// the server refused it, when the connection it went out on ended first, or when no reply came in
// time. A lost connection is redialled in series of attempts with growing pauses for as long as
// the gateway runs. The access token is
// sent as a Bearer header on the handshake and never logged. Thread-safe: frames are written one
// at a time from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/gateway.h"
#include "base/logger.h"
#include "gateway/common/handover_line.h"
#include "gateway/common/sender_gate.h"
#include "net/websocket_client.h"

namespace zuvo::gateway {

struct OneBotOptions {
  std::string endpoint;                 // "ws://127.0.0.1:8080"
  std::string token;                    // may be empty
  std::vector<std::string> allow_from;  // QQ numbers of people and groups
  std::string ca_file;                  // trust anchors for wss instead of the system's (tests)
  int reconnect_attempts = 10;
  std::chrono::milliseconds reconnect_step{3000};  // the pause before attempt n is n times this
  std::chrono::milliseconds handshake_timeout{10000};
  // A silent connection (no frame, no answer to a ping) for this long is dropped and redialled.
  std::chrono::milliseconds idle_timeout{60000};
  // How long a send waits for the server's reply at most (within the caller's context).
  std::chrono::milliseconds reply_timeout{30000};
};

// The text without CQ codes ("[CQ:...]"), trimmed; an unclosed code stays.
std::string strip_cq_codes(std::string_view text);

class QQOneBotGateway : public agent::Gateway {
 public:
  // "qq onebot endpoint required (e.g. ws://127.0.0.1:8080)" for an empty endpoint.
  static Result<std::unique_ptr<QQOneBotGateway>> create(OneBotOptions options, Logger& log);

  Status health_check(const Context& ctx) override;
  std::string name() const override { return "qq"; }
  Status send(const Context& ctx, const std::string& chat_id, const std::string& text) override;
  Status start(const Context& ctx, agent::InboundQueue& inbound) override;

 private:
  QQOneBotGateway(OneBotOptions options, Logger& log);
  Result<std::shared_ptr<net::WebSocketClient>> dial(const Context& ctx) const;
  // True once connected again.
  bool reconnect(const Context& ctx);
  void handle_frame(const Context& ctx, agent::InboundQueue& inbound, HandoverLine& line, const std::string& data);
  // The server's reply to an action of ours (a frame with its echo).
  void take_action_reply(const std::string& echo, const std::string& data);
  // Reads the replies to the sends still under way while a stop lets the agent's answers end; the
  // messages that come meanwhile are kept for the next start.
  void read_replies_until_answers_ended(agent::InboundQueue& inbound, HandoverLine& line);
  // Writes one frame; the connection it went out on, or an error ("qq onebot not connected"
  // before the first connection, else the write's error after `step`).
  Result<std::shared_ptr<net::WebSocketClient>> write_frame(const std::string& frame, std::string_view step);
  std::string send_frame(const std::string& chat_id, const std::string& text, const std::string& echo);
  // A notice the reader itself sends (to a stranger, for a message without text): written, its
  // reply not waited for (the reader is the one that reads it).
  void post_notice(const std::string& chat_id, const std::string& text);
  // The server's reply to the action under `echo`: a waiting send ends with it.
  void take_reply(const std::string& echo, Status result);
  // The sends written on `conn` end with `why`: the connection ended before their replies came.
  void fail_replies(const net::WebSocketClient* conn, const Error& why);

  OneBotOptions options_;
  Logger& log_;
  SenderGate gate_;
  std::atomic<uint64_t> seq_{0};
  std::mutex mu_;
  std::shared_ptr<net::WebSocketClient> conn_;  // guarded by mu_
  bool running_ = false;                        // guarded by mu_
  struct AwaitedReply {
    const net::WebSocketClient* conn = nullptr;  // the connection the send went out on
    std::optional<Status> result;
  };
  std::mutex replies_mu_;
  std::condition_variable_any replies_cv_;
  std::map<std::string, AwaitedReply> replies_;  // guarded by replies_mu_: by echo
};

}  // namespace zuvo::gateway
