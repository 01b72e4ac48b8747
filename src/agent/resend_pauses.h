// ResendPauses: the pauses between the tries of a chat's kept answers. They grow (1, 2, 4 s ... up
// to 5 min) while the chat's channel does not take them; a channel that comes up ends the pause
// under way, and the pauses start again from the first: the failures while it was down say nothing
// of how its platform does now. One per line's sender; not thread-safe.
#pragma once

#include <chrono>
#include <cstdint>

#include "agent/gateway.h"
#include "base/clock.h"
#include "base/context.h"

namespace zuvo::agent {

class ResendPauses {
 public:
  static constexpr Duration kFirst = std::chrono::seconds(1);
  static constexpr Duration kMax = std::chrono::minutes(5);

  // `inbound` tells of the channels that come up; the pauses pass on `clock`.
  ResendPauses(InboundQueue& inbound, Clock& clock) : inbound_(inbound), clock_(clock) {}

  // Before a try: a channel that comes up from now on (during the try too) ends the pause after it.
  void before_try() { seen_ = inbound_.channels_up(); }
  // After a failed try: waits the pause, at least `at_least`; a channel that comes up ends it,
  // unless `whole` (a platform that took the send without answering is not sent it again soon).
  // False when `ctx` ended first.
  bool wait(const Context& ctx, Duration at_least, bool whole);
  // After a try that went through: the next failure waits the first pause.
  void reset() { pause_ = kFirst; }
  // The pause the next failure waits, before `at_least`.
  Duration next() const { return pause_; }

 private:
  InboundQueue& inbound_;
  Clock& clock_;
  Duration pause_ = kFirst;
  uint64_t seen_ = 0;
};

}  // namespace zuvo::agent
