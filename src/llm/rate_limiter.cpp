/*
 * Decides whether a provider may take another request, from its request times in the last minute
 * and day and from a cool-down. record() adds the current time to both windows and drops expired
 * entries; the queries hold the lock shared, leave the windows as they are and skip expired
 * entries while counting. can_request() and the status queries share one test, so the `available`
 * they show agrees with the routing answer for the same moment. Asking reserves nothing: a request
 * counts once record() has run.
 */
#include "llm/rate_limiter.h"

#include <mutex>

#include "base/json.h"
#include "base/json_fields.h"

namespace zuvo::llm {

namespace {

// Requests strictly after now minus the window.
int64_t rate_count_in_window(const std::deque<Time>& window, Time now, Duration span) {
  // With a span of 60 s and now at 100 s the cutoff is 40 s: a request at 40 s is out, one at 41 s
  // counts. The whole window is scanned because old entries stay in it until the next record().
  const Time cutoff = now - span;
  int64_t n = 0;
  for (Time t : window) {
    if (t > cutoff) ++n;
  }
  return n;
}

// Stops at the first entry still inside the window, which relies on the oldest being in front. The
// `<=` is the exact opposite of the `>` used for counting, so no entry that still counts is
// removed.
void rate_prune_window(std::deque<Time>& window, Time now, Duration span) {
  const Time cutoff = now - span;
  while (!window.empty() && window.front() <= cutoff) window.pop_front();
}

constexpr JsonField<RateLimits> kRateLimitsFields[] = {
    json_field<&RateLimits::rpm>("rpm"),
    json_field<&RateLimits::rpd>("rpd"),
    json_field<&RateLimits::tpm>("tpm"),
};

constexpr JsonField<RateLimitStatus> kRateLimitStatusFields[] = {
    json_field<&RateLimitStatus::provider_id>("provider_id"),
    json_field<&RateLimitStatus::minute_used>("minute_used"),
    json_field<&RateLimitStatus::minute_limit>("minute_limit"),
    json_field<&RateLimitStatus::day_used>("day_used"),
    json_field<&RateLimitStatus::day_limit>("day_limit"),
    json_field<&RateLimitStatus::cooldown>("cooldown"),
    json_field<&RateLimitStatus::available>("available"),
};

}  // namespace

void to_json(Json& j, const RateLimits& l) { j = json_object(l, kRateLimitsFields); }

void to_json(Json& j, const RateLimitStatus& s) { j = json_object(s, kRateLimitStatusFields); }

RateLimiter::RateLimiter(Clock& clock) : clock_(clock) {}

void RateLimiter::register_limits(const std::string& provider_id, RateLimits limits) {
  std::unique_lock lock(mu_);
  limiters_[provider_id].limits = limits;
}

bool RateLimiter::can_request_locked(const ProviderLimit& p, Time now) const {
  // The cool-down ends at the instant cooldown_until itself, when the provider is open again.
  if (!is_zero(p.cooldown_until) && now < p.cooldown_until) return false;
  // With rpm 10, the tenth request within the minute closes the provider until the oldest of them
  // is a full minute old. A limit of 0 or less skips the test; tpm plays no part here.
  if (p.limits.rpm > 0 && rate_count_in_window(p.minute_window, now, kMinute) >= p.limits.rpm) return false;
  if (p.limits.rpd > 0 && rate_count_in_window(p.day_window, now, kDay) >= p.limits.rpd) return false;
  return true;
}

bool RateLimiter::can_request(const std::string& provider_id) const {
  std::shared_lock lock(mu_);
  auto it = limiters_.find(provider_id);
  return it == limiters_.end() || can_request_locked(it->second, clock_.now());
}

void RateLimiter::record(const std::string& provider_id) {
  std::unique_lock lock(mu_);
  auto it = limiters_.find(provider_id);
  if (it == limiters_.end()) return;
  // Read under the exclusive lock, so concurrent callers append in the order of their clock
  // readings, as pruning from the front requires.
  const Time now = clock_.now();
  ProviderLimit& p = it->second;
  p.minute_window.push_back(now);
  p.day_window.push_back(now);
  rate_prune_window(p.minute_window, now, kMinute);
  rate_prune_window(p.day_window, now, kDay);
}

void RateLimiter::set_cooldown(const std::string& provider_id, Duration d) {
  std::unique_lock lock(mu_);
  limiters_[provider_id].cooldown_until = clock_.now() + d;
}

void RateLimiter::clear_cooldown(const std::string& provider_id) {
  std::unique_lock lock(mu_);
  auto it = limiters_.find(provider_id);
  // The zero time is the mark for "no cool-down". Both windows stay, so a provider that has
  // reached a limit remains unavailable.
  if (it != limiters_.end()) it->second.cooldown_until = Time{};
}

// All fields are computed for the same `now`, so the counts, the cool-down and `available` cannot
// contradict each other at a window's edge.
RateLimitStatus RateLimiter::status_locked(const std::string& provider_id, const ProviderLimit& p, Time now) const {
  return RateLimitStatus{.provider_id = provider_id,
                         .minute_used = rate_count_in_window(p.minute_window, now, kMinute),
                         .minute_limit = p.limits.rpm,
                         .day_used = rate_count_in_window(p.day_window, now, kDay),
                         .day_limit = p.limits.rpd,
                         .cooldown = !is_zero(p.cooldown_until) && now < p.cooldown_until,
                         .available = can_request_locked(p, now)};
}

RateLimitStatus RateLimiter::get_status(const std::string& provider_id) const {
  std::shared_lock lock(mu_);
  auto it = limiters_.find(provider_id);
  if (it == limiters_.end()) return RateLimitStatus{.provider_id = provider_id, .available = true};
  return status_locked(provider_id, it->second, clock_.now());
}

std::vector<RateLimitStatus> RateLimiter::statuses() const {
  std::shared_lock lock(mu_);
  const Time now = clock_.now();
  std::vector<RateLimitStatus> out;
  out.reserve(limiters_.size());
  for (const auto& [id, p] : limiters_) out.push_back(status_locked(id, p, now));
  return out;
}

}  // namespace zuvo::llm
