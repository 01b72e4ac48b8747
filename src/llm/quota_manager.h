// QuotaManager: per provider id and local calendar day, the tokens and requests that successful
// model calls used, and an optional daily token limit per provider, kept in
// `llm_daily_usage.json`.
//
// The day rolls over without a timer: a record of an earlier local day simply stops counting and
// the provider's next call replaces it. Usage is written in the background 30 s after the oldest
// unsaved change (so at most every 30 s, and a crash loses little), on save() (a quota change in
// the console) and by flush()/close() at shut-down. Thread-safe: one reader-writer lock guards both
// tables (changes hold it alone, queries and saves share it); two writes of the file never overlap;
// callers receive copies.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/env.h"
#include "base/error.h"
#include "base/file_system.h"
#include "base/logger.h"
#include "base/state_file_writer.h"
#include "llm/internal/store_file.h"

namespace zuvo::llm {

// JSON keys in declared order: daily_token_limit, enabled. Counts only when enabled with a limit
// above 0.
struct DailyQuota {
  int64_t daily_token_limit = 0;  // input plus output tokens per day
  bool enabled = false;

  bool operator==(const DailyQuota&) const = default;
};

// JSON keys in declared order; exhausted_at is written also when zero.
struct DailyUsage {
  std::string provider_id;
  std::string date;  // the local day counted, YYYY-MM-DD
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t total_tokens = 0;
  int64_t quota_limit = 0;  // the limit in force when last counted; 0 when none
  bool quota_exhausted = false;
  Time exhausted_at{};
  int64_t request_count = 0;  // successful calls counted

  bool operator==(const DailyUsage&) const = default;
};

void to_json(nlohmann::ordered_json& j, const DailyQuota& q);
void to_json(nlohmann::ordered_json& j, const DailyUsage& u);

class QuotaManager {
 public:
  // `path` is `llm_daily_usage.json` of the data folder.
  QuotaManager(std::filesystem::path path, const Env& env);

  // Replaces the provider's quota.
  void set_quota(const std::string& provider_id, int64_t limit, bool enabled);
  std::optional<DailyQuota> get_quota(const std::string& provider_id) const;
  // Counts one successful call for today. True exactly once per day: when this call made the
  // total reach the provider's counting quota.
  bool record_usage(const std::string& provider_id, int64_t input_tokens, int64_t output_tokens);
  // False only when the provider's counting quota is used up today.
  bool can_use(const std::string& provider_id) const;
  // Limit minus today's total (never below 0); the whole limit without a record for today; -1
  // without a counting quota.
  int64_t remaining_tokens(const std::string& provider_id) const;
  // 1 minus today's share of the limit (never below 0); 1 without a counting quota or record.
  double remaining_ratio(const std::string& provider_id) const;
  // Today's records, plus an empty one for every enabled quota whose provider has none today.
  std::map<std::string, DailyUsage> usage() const;
  std::map<std::string, DailyQuota> quotas() const;

  // Writes the file (two-space indentation, mode 0644, a missing folder created with 0755):
  // "write quotas: ..." when that fails.
  Status save();
  // Reads the file: a missing file changes nothing; "read quotas: ..." or "unmarshal quotas: ..."
  // when it is unusable (set aside, tables unchanged). A present table replaces the one in memory.
  Status load();
  // Writes usage counted since the last save (none: nothing to do).
  Status flush();
  // Stops the saves while running and flushes. Idempotent.
  Status close();

  // The file is written this long after the oldest unsaved change.
  static constexpr Duration kSaveDelay = std::chrono::seconds(30);

 private:
  // REQUIRES: mu_ held (either mode).
  std::optional<DailyQuota> counting_quota_locked(const std::string& provider_id) const;
  const DailyUsage* today_locked(const std::string& provider_id, const std::string& today) const;
  std::string today() const;
  // The file's text. Called by the writer with its save lock held; takes mu_ shared.
  std::string snapshot();

  Clock& clock_;
  mutable std::shared_mutex mu_;
  std::map<std::string, DailyQuota> quotas_;  // guarded by mu_
  std::map<std::string, DailyUsage> usage_;   // guarded by mu_; each provider's latest day
  internal::SaveOnFirstChange save_{file_};   // asks file_ for a save; used by file_ until it is closed
  StateFileWriter file_;                      // last, so it is closed while everything above still lives
};

}  // namespace zuvo::llm
