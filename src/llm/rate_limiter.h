// RateLimiter: per provider id, a sliding one-minute and one-day window of request times and an
// optional cool-down, telling the router whether a provider may take another request.
//
// Limits are registered for the key-requiring free providers only; any other provider gets an
// entry only through a cool-down (after a rate-limit error), with zero limits. A request exactly
// one window old no longer counts. Memory only. Thread-safe: changes hold the write lock, queries
// the read lock for the whole test; nothing outside is called under the lock.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"

namespace zuvo::llm {

// JSON keys in declared order: rpm, rpd, tpm. 0 means no limit; tpm is carried and shown only
// (requests are counted, never tokens).
struct RateLimits {
  int64_t rpm = 0;
  int64_t rpd = 0;
  int64_t tpm = 0;

  bool operator==(const RateLimits&) const = default;
};

// JSON keys in declared order: provider_id, minute_used, minute_limit, day_used, day_limit,
// cooldown, available.
struct RateLimitStatus {
  std::string provider_id;
  int64_t minute_used = 0;
  int64_t minute_limit = 0;
  int64_t day_used = 0;
  int64_t day_limit = 0;
  bool cooldown = false;   // a cool-down runs now
  bool available = false;  // the same test as can_request

  bool operator==(const RateLimitStatus&) const = default;
};

void to_json(nlohmann::ordered_json& j, const RateLimits& l);
void to_json(nlohmann::ordered_json& j, const RateLimitStatus& s);

class RateLimiter {
 public:
  explicit RateLimiter(Clock& clock);

  // Sets the limits; an existing entry keeps its windows and cool-down.
  void register_limits(const std::string& provider_id, RateLimits limits);
  // False while a cool-down runs or when a positive limit has been reached; true for an id
  // without entry.
  bool can_request(const std::string& provider_id) const;
  // Notes one request now; an id without entry is ignored.
  void record(const std::string& provider_id);
  // Cool-down until now plus `d`, replacing a running one (also a longer one); creates an entry
  // with zero limits for an unknown id.
  void set_cooldown(const std::string& provider_id, Duration d);
  // Ends a running cool-down; an id without entry is ignored.
  void clear_cooldown(const std::string& provider_id);
  // An id without entry gives zero counts and limits, no cool-down, available.
  RateLimitStatus get_status(const std::string& provider_id) const;
  // One per entry.
  std::vector<RateLimitStatus> statuses() const;

  static constexpr Duration kMinute = std::chrono::minutes(1);
  static constexpr Duration kDay = std::chrono::hours(24);

 private:
  struct ProviderLimit {
    RateLimits limits;
    std::deque<Time> minute_window;  // oldest first
    std::deque<Time> day_window;     // oldest first
    Time cooldown_until{};           // zero: none
  };

  // REQUIRES: mu_ held (either mode).
  bool can_request_locked(const ProviderLimit& p, Time now) const;
  RateLimitStatus status_locked(const std::string& provider_id, const ProviderLimit& p, Time now) const;

  const Clock& clock_;
  mutable std::shared_mutex mu_;
  std::map<std::string, ProviderLimit> limiters_;  // guarded by mu_
};

}  // namespace zuvo::llm
