// The contracts of the channels through which the owner reaches the agent.
//
// Every chat platform and the web console implement Gateway; a channel that can show an answer as
// it is produced implements StreamingGateway as well. Whether a registered gateway streams is
// decided at each use (as_streaming). Gateways are held as std::shared_ptr and shared between the
// agent's tasks, so every operation must be safe to call from several threads at once; send_stream
// in particular is called concurrently for one message.
//
// Who may talk to the agent: a gateway hands over only messages from the owner. Chat platforms
// check the sender against their allow list before a message reaches the inbound queue; the web
// console and the agent's own internal producers count as the owner.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "agent/message.h"
#include "base/bounded_queue.h"
#include "base/context.h"
#include "base/error.h"

namespace zuvo::agent {

// The queue every gateway writes inbound messages to; only the agent's run loop reads it.
using InboundQueue = BoundedQueue<Message>;
inline constexpr std::size_t kInboundQueueCapacity = 32;

class Gateway {
 public:
  virtual ~Gateway() = default;

  virtual Status health_check(const Context& ctx) = 0;
  // The gateway's fixed name ("webui", "telegram", ...); messages it produces carry it as source.
  virtual std::string name() const = 0;
  // Delivers one finished text to the chat.
  virtual Status send(const Context& ctx, const std::string& chat_id, const std::string& text) = 0;
  // Connects, turns each platform event into a Message and pushes it to `inbound`; returns only when
  // `ctx` ends or the gateway fails. `inbound` outlives the call.
  virtual Status start(const Context& ctx, InboundQueue& inbound) = 0;
};

class StreamingGateway : public Gateway {
 public:
  // Delivers one stream event to the chat; the chat id kAllChats means every open chat.
  virtual Status send_stream(const Context& ctx, const std::string& chat_id, const std::string& event_type,
                             const std::string& content) = 0;
};

// The gateway as a streaming one, or null when it does not stream.
inline std::shared_ptr<StreamingGateway> as_streaming(const std::shared_ptr<Gateway>& gateway) {
  return std::dynamic_pointer_cast<StreamingGateway>(gateway);
}

}  // namespace zuvo::agent
