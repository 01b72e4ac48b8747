// RateLimitWindow: the time before which a platform asked not to be sent to again (its last 429
// answer), shared by the sends of one gateway: a send made inside it (a kept answer tried again)
// waits for its end first, or, when that is further off than a call may wait, is not made at all
// (call_platform with RateLimitRetry::window). Thread-safe.
#pragma once

#include <mutex>
#include <optional>

#include "base/clock.h"

namespace zuvo::gateway {

class RateLimitWindow {
 public:
  // Keeps the later of `end` and the end held.
  void hold_until(Time end);
  // The end of the wait asked, when it is still ahead of `now`.
  std::optional<Time> ahead(Time now) const;

 private:
  mutable std::mutex mu_;
  Time end_{};  // guarded by mu_
};

}  // namespace zuvo::gateway
