// HandoverLine: hands a channel's messages to the agent's inbound queue on a thread of its own, in
// the order they came, so that the reader that took them goes on reading while that queue is full
// (a channel whose sends are answered on the same connection needs its reader for those replies).
// The reader waits only when `capacity` messages wait in the line as well.
#pragma once

#include <cstddef>
#include <thread>

#include "agent/gateway.h"
#include "base/bounded_queue.h"
#include "base/context.h"

namespace zuvo::gateway {

class HandoverLine {
 public:
  static constexpr std::size_t kCapacity = 1024;

  // Hands over with `ctx`: once it ended, each message is kept in the journal for the next start.
  HandoverLine(Context ctx, agent::InboundQueue& inbound, std::size_t capacity = kCapacity);
  // Hands over what still waits in the line, then returns.
  ~HandoverLine();
  HandoverLine(const HandoverLine&) = delete;
  HandoverLine& operator=(const HandoverLine&) = delete;

  // Puts `message` in the line; with the line full, waits for room until the context ends, then
  // hands it over on the caller's thread.
  void hand_over(agent::Message message);

 private:
  void run();

  Context ctx_;
  agent::InboundQueue& inbound_;
  BoundedQueue<agent::Message> line_;
  std::thread worker_;
};

}  // namespace zuvo::gateway
