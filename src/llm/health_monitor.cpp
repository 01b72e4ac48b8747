/*
 * Turns call outcomes into per-provider records and answers queries from them. Recording an
 * outcome runs in a fixed order: counters and flags, then the windows, then the figures derived
 * from the windows, and last the quality score, which reads those figures. run_check times a probe
 * and feeds it to the same two recording methods. Recovery after failures is worked out from the
 * clock when is_healthy is asked, so it needs no timer and changes no record.
 */
#include "llm/health_monitor.h"

#include <algorithm>
#include <mutex>

#include "base/json_fields.h"
#include "base/text.h"

namespace zuvo::llm {

namespace {

constexpr std::size_t kHealthWindow = 20;
constexpr int64_t kFailuresToUnhealthy = 3;

template <typename T>
void health_push_window(std::deque<T>& window, T value) {
  // Adding before trimming means the newest value is kept: the 21st push drops the oldest entry
  // and leaves 20.
  window.push_back(value);
  while (window.size() > kHealthWindow) window.pop_front();
}

// Must run after the outcome has been pushed, or the rate lags one call behind. The empty check
// avoids dividing zero by zero.
void health_update_rate(ProviderHealth& h) {
  const auto ok_count = std::count(h.recent_results.begin(), h.recent_results.end(), true);
  h.success_rate = h.recent_results.empty()
                       ? 0
                       : static_cast<double>(ok_count) / static_cast<double>(h.recent_results.size());
}

// The latency part falls from 30 to 0 as the average latency rises from 0 to 5000 ms.
double health_quality_score(const ProviderHealth& h) {
  // Averages above 5000 ms are clamped to 0 instead of going negative. At 1000 ms, a success rate
  // of 0.9 and healthy, the score is 24 + 45 + 20 = 89. A provider with failures only has an
  // average of 0 and so keeps the full 30 latency points.
  const double latency_part = 0.3 * std::max(0.0, 100.0 - h.avg_latency_ms / 50.0);
  return std::min(100.0, latency_part + 50.0 * h.success_rate + (h.healthy ? 20.0 : 0.0));
}

// Reads the record without locking, so the caller must hold mu_.
ProviderHealth health_without_windows(const ProviderHealth& h) {
  ProviderHealth copy = h;
  copy.recent_results.clear();
  copy.recent_latency.clear();
  return copy;
}

}  // namespace

namespace {

// Written only (the console's health view); the windows are not part of the form.
constexpr JsonField<ProviderHealth> kProviderHealthFields[] = {
    json_field<&ProviderHealth::healthy>("healthy"),
    json_field<&ProviderHealth::last_check>("last_check"),
    json_field<&ProviderHealth::last_error>("last_error", JsonOmit::kWhenEmpty),
    json_field<&ProviderHealth::consec_fails>("consec_fails"),
    json_field<&ProviderHealth::success_rate>("success_rate"),
    json_field<&ProviderHealth::avg_latency_ms>("avg_latency_ms"),
    json_field<&ProviderHealth::quality_score>("quality_score"),
    json_field<&ProviderHealth::total_calls>("total_calls"),
};

}  // namespace

void to_json(Json& j, const ProviderHealth& h) { j = json_object(h, kProviderHealthFields); }

HealthMonitor::HealthMonitor(Clock& clock, Logger& logger) : clock_(clock), log_(logger) {}

void HealthMonitor::record_success(const std::string& provider_id, Duration latency) {
  std::unique_lock lock(mu_);
  ProviderHealth& h = health_[provider_id];
  h.total_calls++;
  h.last_check = clock_.now();
  h.consec_fails = 0;
  h.healthy = true;
  h.last_error.clear();
  health_push_window(h.recent_results, true);
  health_push_window(h.recent_latency, latency);
  health_update_rate(h);
  Duration total{0};
  for (Duration d : h.recent_latency) total += d;
  // The sum is converted once, after adding, so fractions of a millisecond are cut from the total
  // and not from each sample. The window is never empty here, because this call has just pushed a
  // latency.
  const auto total_ms = std::chrono::duration_cast<std::chrono::milliseconds>(total).count();
  h.avg_latency_ms = static_cast<double>(total_ms) / static_cast<double>(h.recent_latency.size());
  h.quality_score = health_quality_score(h);
}

// Leaves the latency window and average alone, since they describe successes only. Without an
// error the previous last_error stays.
void HealthMonitor::record_failure(const std::string& provider_id, const std::optional<Error>& error) {
  std::unique_lock lock(mu_);
  ProviderHealth& h = health_[provider_id];
  h.total_calls++;
  h.last_check = clock_.now();
  h.consec_fails++;
  if (error) h.last_error = error->text();
  // The first two failures in a row leave the flag as it was; the third clears it. This must
  // precede the score, which loses 20 points when the flag is false.
  if (h.consec_fails >= kFailuresToUnhealthy) h.healthy = false;
  health_push_window(h.recent_results, false);
  health_update_rate(h);
  h.quality_score = health_quality_score(h);
}

bool HealthMonitor::is_healthy(const std::string& provider_id) const {
  std::shared_lock lock(mu_);
  auto it = health_.find(provider_id);
  if (it == health_.end() || it->second.healthy) return true;
  const ProviderHealth& h = it->second;
  // Exactly 120 seconds after the last check still refuses. Each further failure moves last_check
  // and so restarts the wait.
  if (clock_.now() - h.last_check <= kRecoveryDelay) return false;
  log_.info("allowing health probe for unhealthy provider (auto-recovery)",
            {{"provider", provider_id},
             {"consec_fails", h.consec_fails},
             {"last_check", format_rfc3339(h.last_check)}});
  // The record stays unhealthy under the shared lock, so several callers may pass, each logging,
  // before an outcome is recorded.
  return true;
}

ProviderHealth HealthMonitor::get_health(const std::string& provider_id) const {
  std::shared_lock lock(mu_);
  auto it = health_.find(provider_id);
  if (it == health_.end()) return ProviderHealth{};
  return health_without_windows(it->second);
}

std::map<std::string, ProviderHealth> HealthMonitor::health() const {
  std::shared_lock lock(mu_);
  std::map<std::string, ProviderHealth> out;
  for (const auto& [id, h] : health_) out.emplace(id, health_without_windows(h));
  return out;
}

void HealthMonitor::mark_healthy(const std::string& provider_id) {
  std::unique_lock lock(mu_);
  ProviderHealth& h = health_[provider_id];
  h.healthy = true;
  h.last_error.clear();
  h.consec_fails = 0;
  // Holds only until the next recorded outcome, which recomputes the score from the windows kept
  // here.
  h.quality_score = 50;
}

// Holds no lock during the provider's check, so a slow one does not block queries. The recording
// methods take mu_ themselves, so it must not be held when they are called.
void HealthMonitor::run_check(const Context& ctx, const std::string& provider_id, Provider& provider) {
  const Time start = clock_.now();
  Status checked = provider.health_check(ctx);
  const Duration elapsed = clock_.now() - start;
  if (!checked) {
    record_failure(provider_id, checked.error());
    log_.debug("health check failed", {{"provider", provider_id}, {"error", checked.error()}});
    return;
  }
  record_success(provider_id, elapsed);
  log_.debug("health check passed",
             {{"provider", provider_id},
              {"latency_ms", std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()}});
}

}  // namespace zuvo::llm
