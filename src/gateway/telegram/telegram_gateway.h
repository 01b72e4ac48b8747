// TelegramGateway: the agent on a Telegram bot through the Bot API (JSON over HTTPS).
//
// Long polling with getUpdates (a watchdog bounds every poll, so a half-open connection cannot
// stall it), the offset moved past every update handled, a pause after a failed poll; at a stop the
// updates handed over since the last poll are confirmed. Only chats of
// listed people reach the agent; answers go out as MarkdownV2, sent again as plain text only when
// the Bot API could not read the Markdown, in pieces of at most 4,096 characters. The token never appears in a log line or an error.
// Thread-safe: send() and health_check() run while start() polls.
#pragma once

#include <chrono>
#include <cstdint>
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

namespace zuvo::gateway {

struct TelegramOptions {
  std::string token;
  std::vector<int64_t> allow_from;  // chat and sender ids
  bool debug = false;               // logs each Bot API call (method and outcome) at debug level
  std::string api_base;  // the Bot API's address (the start gives the built-in one, config::address_in_use)
  std::string ca_file;  // trust anchors instead of the system's (tests)
  std::chrono::seconds poll_timeout{60};
  std::chrono::milliseconds retry_pause{3000};
  // One poll at most: the long-poll time plus a margin.
  std::chrono::seconds poll_watchdog{90};
  std::chrono::seconds call_timeout{30};  // every other call
};

inline constexpr std::size_t kTelegramMaxChars = 4096;
// The confirming poll at a stop: short, the stop waits for it.
inline constexpr std::chrono::seconds kTelegramConfirmTimeout{5};

class TelegramGateway : public agent::Gateway {
 public:
  // Calls getMe: "create telegram bot: <error>" when the Bot API refuses the token.
  // `clock` times the pause a rate limit asks for.
  static Result<std::unique_ptr<TelegramGateway>> create(TelegramOptions options, Logger& log, Clock& clock);

  Status health_check(const Context& ctx) override;
  std::string name() const override { return "telegram"; }
  Status send(const Context& ctx, const std::string& chat_id, const std::string& text) override;
  Status start(const Context& ctx, agent::InboundQueue& inbound) override;

 private:
  // What the Bot API answered a call: its result, or its refusal (error_code and description, the
  // pause a 429 asks for).
  struct Reply;
  // Whether the Bot API refused a send because it could not read its MarkdownV2 (a 400 "Bad Request:
  // can't parse entities: ...").
  static bool markdown_refused(const Reply& reply);

  TelegramGateway(TelegramOptions options, Logger& log, Clock& clock);
  // The call as the Bot API answered it; an error when no answer came (the time limit, a dropped
  // connection, an answer that is not JSON).
  Result<Reply> ask(const Context& ctx, std::string_view method, const nlohmann::ordered_json& params,
                    std::chrono::seconds timeout) const;
  // ask() with a refusal as its error.
  Result<nlohmann::ordered_json> call(const Context& ctx, std::string_view method, const nlohmann::ordered_json& params,
                                      std::chrono::seconds timeout) const;
  Status send_piece(const Context& ctx, int64_t chat_id, const std::string& text, bool markdown) const;
  // Puts an update's message on its way to the agent (kept on disk when it returns), or refuses it.
  // False when the message could not be kept on disk: it is not handed over, and its update is not
  // confirmed.
  bool handle_update(agent::InboundQueue& inbound, HandoverLine& line, const nlohmann::ordered_json& message);
  // Tells the Bot API that every update below `offset` is handled (a poll that waits for nothing).
  void confirm(int64_t offset);

  TelegramOptions options_;
  Logger& log_;
  net::HttpClient http_;
  Clock& clock_;
  mutable RateLimitWindow send_window_;  // the wait the platform last asked of the sends
  SenderGate gate_;
};

}  // namespace zuvo::gateway
