/*
 * Hands out a cached token and replaces it under one lock.
 */
#include "gateway/common/access_token.h"

#include <algorithm>

namespace zuvo::gateway {

Result<std::string> AccessToken::get(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (!token_.empty() && clock_.now() < expiry_) return token_;
  return fetch_locked(ctx);
}

Result<std::string> AccessToken::renew(const Context& ctx) {
  std::lock_guard lock(mu_);
  return fetch_locked(ctx);
}

Result<std::string> AccessToken::fetch_locked(const Context& ctx) {
  auto grant = fetch_(ctx);
  if (!grant) return fail(grant.error());
  token_ = std::move(grant->token);
  // With a lifetime of 7200 s and a margin of 300 s the token is kept for 6900 s; a lifetime below
  // the margin makes the next get() fetch again.
  expiry_ = clock_.now() + std::max(grant->lifetime - margin_, std::chrono::seconds(0));
  return token_;
}

}  // namespace zuvo::gateway
