/*
 * Waits between tries, on the clock or until a channel comes up.
 */
#include "agent/resend_pauses.h"

#include <algorithm>

namespace zuvo::agent {

bool ResendPauses::wait(const Context& ctx, Duration at_least, bool whole) {
  const Duration wait = std::max(pause_, at_least);
  const bool waited = whole ? static_cast<bool>(clock_.sleep_for(ctx, wait))
                            : inbound_.wait_for_channel_up(ctx, seen_, wait, clock_);
  if (!waited) return false;
  // Doubling ignores `at_least`: 1 s becomes 2 s, and 256 s becomes 300 s.
  pause_ = inbound_.channels_up() != seen_ ? kFirst : std::min(pause_ * 2, kMax);
  return true;
}

}  // namespace zuvo::agent
