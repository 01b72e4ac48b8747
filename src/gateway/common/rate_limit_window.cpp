/*
 * Keeps one shared end time that calls can only move later, and reports it while it is still
 * ahead.
 */
#include "gateway/common/rate_limit_window.h"

#include <algorithm>

namespace zuvo::gateway {

void RateLimitWindow::hold_until(Time end) {
  std::lock_guard lock(mu_);
  end_ = std::max(end_, end);
}

std::optional<Time> RateLimitWindow::ahead(Time now) const {
  std::lock_guard lock(mu_);
  if (end_ <= now) return std::nullopt;
  return end_;
}

}  // namespace zuvo::gateway
