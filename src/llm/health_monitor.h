// HealthMonitor: per provider id, a health record built from the outcomes of real calls: whether
// the provider counts as healthy, its recent success rate and average latency, and a quality score
// from 0 to 100.
//
// Three failures in a row make a provider unhealthy; it is refused for two minutes after its last
// failure, then let through again so the next outcome decides (a success heals it, a failure
// refuses it for another two minutes). Nothing is persisted. Thread-safe: one reader-writer lock
// guards the table; queries share it, recording holds it alone; readers receive copies.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "llm/provider.h"

namespace zuvo::llm {

// JSON keys in declared order: healthy, last_check, last_error (left out when empty),
// consec_fails, success_rate, avg_latency_ms, quality_score, total_calls. The two windows are
// not written and are empty in copies handed out.
struct ProviderHealth {
  bool healthy = true;
  Time last_check{};
  std::string last_error;
  int64_t consec_fails = 0;
  double success_rate = 0;    // share of successes in the recent window, 0 to 1
  double avg_latency_ms = 0;  // mean latency of the recent successes
  double quality_score = 50;  // 0 to 100
  int64_t total_calls = 0;
  std::deque<bool> recent_results;      // the last 20 outcomes, oldest first
  std::deque<Duration> recent_latency;  // the latencies of the last 20 successes
};

void to_json(nlohmann::ordered_json& j, const ProviderHealth& h);

class HealthMonitor {
 public:
  HealthMonitor(Clock& clock, Logger& logger);

  // Record one outcome; a record is created on first use.
  void record_success(const std::string& provider_id, Duration latency);
  void record_failure(const std::string& provider_id, const std::optional<Error>& error);

  // An unknown provider is healthy; an unhealthy one is refused until two minutes after its last
  // failure and then let through (with an info line) until the next outcome decides.
  bool is_healthy(const std::string& provider_id) const;
  // A copy without the windows; for an unknown id a new default record, not stored.
  ProviderHealth get_health(const std::string& provider_id) const;
  // Copies (without windows) of every record.
  std::map<std::string, ProviderHealth> health() const;
  // Declares a provider healthy: failures and last error cleared, quality back to 50; the windows,
  // success rate and latency stay.
  void mark_healthy(const std::string& provider_id);
  // Runs the provider's health check and records its outcome.
  void run_check(const Context& ctx, const std::string& provider_id, Provider& provider);

  // The unhealthy state lasts this long after the last failure.
  static constexpr Duration kRecoveryDelay = std::chrono::seconds(120);

 private:
  const Clock& clock_;
  Logger& log_;
  mutable std::shared_mutex mu_;
  std::map<std::string, ProviderHealth> health_;  // guarded by mu_
};

}  // namespace zuvo::llm
