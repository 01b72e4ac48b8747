/*
 * Ends a child context from a thread that sleeps on the clock.
 */
#include "base/clock_timeout.h"

namespace zuvo {

ClockTimeout::ClockTimeout(const Context& ctx, Clock& clock, Duration timeout)
    : ctx_(ctx.with_cancel()), timer_([&clock, limit = ctx_, timeout] {
        if (clock.sleep_for(limit, timeout)) limit.cancel();
      }) {}

// Wakes the sleeper; otherwise the jthread's join would last until the timeout.
ClockTimeout::~ClockTimeout() { ctx_.cancel(); }

}  // namespace zuvo
