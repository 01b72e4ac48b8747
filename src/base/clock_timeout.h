// ClockTimeout: a time limit on a Clock for bounded waits on a condition. Its context() is a child
// of the given context that ends once the time has passed; a thread sleeps on the clock for it (a
// test's fake clock decides when the time is up). The destructor ends the child and the thread.
#pragma once

#include <thread>

#include "base/clock.h"
#include "base/context.h"

namespace zuvo {

class ClockTimeout {
 public:
  ClockTimeout(const Context& ctx, Clock& clock, Duration timeout);
  ~ClockTimeout();
  ClockTimeout(const ClockTimeout&) = delete;
  ClockTimeout& operator=(const ClockTimeout&) = delete;
  const Context& context() const { return ctx_; }

 private:
  Context ctx_;
  std::jthread timer_;
};

}  // namespace zuvo
