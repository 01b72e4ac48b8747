// AccessToken: a token a platform lends for a while (DingTalk's app token, Feishu's tenant token).
//
// Fetched when first needed, kept until `margin` before the lifetime the platform gave, fetched
// anew once stale or on demand (a refresh timer, or the platform saying the kept one expired). A
// failed fetch keeps the previous token and is not remembered: the next caller tries again.
// Thread-safe; the lock is held for a whole fetch, so callers arriving meanwhile wait and then
// find the new token.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace zuvo::gateway {

class AccessToken {
 public:
  struct Grant {
    std::string token;
    std::chrono::seconds lifetime{0};
  };
  using Fetch = std::function<Result<Grant>(const Context& ctx)>;

  AccessToken(Clock& clock, std::chrono::seconds margin, Fetch fetch)
      : clock_(clock), margin_(margin), fetch_(std::move(fetch)) {}

  // The kept token while it is fresh, else a new one.
  Result<std::string> get(const Context& ctx);
  // A new token whatever is kept.
  Result<std::string> renew(const Context& ctx);

 private:
  Result<std::string> fetch_locked(const Context& ctx);

  Clock& clock_;
  const std::chrono::seconds margin_;
  const Fetch fetch_;
  std::mutex mu_;       // held for a whole fetch
  std::string token_;   // guarded by mu_
  Time expiry_{};       // guarded by mu_
};

}  // namespace zuvo::gateway
