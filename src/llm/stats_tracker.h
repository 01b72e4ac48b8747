// StatsTracker: per provider id, requests, successes, failures, input and output tokens, money
// spent and average latency over the whole life of the data folder, kept in `llm_stats.json`.
//
// Successful calls are priced from the built-in vendor catalog (price overrides do not apply); a
// model not in the catalog adds no cost. The file loaded with load_from becomes the tracker's own:
// while calls come in it is written in the background 30 s after the oldest unsaved change (so at
// most every 30 s, and a crash loses little), and flush()/close() at shut-down write the rest.
// Thread-safe: one reader-writer lock guards the table (reads and saves share it, recording holds
// it alone); two writes of a file never overlap; readers get copies.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "base/file_system.h"
#include "base/logger.h"
#include "base/state_file_writer.h"
#include "llm/internal/store_file.h"
#include "llm/provider.h"

namespace zuvo::llm {

// Also the record of the file. JSON keys in declared order (total_latency_ms is not written);
// last_error left out when empty.
struct ProviderStats {
  std::string provider_id;
  int64_t total_requests = 0;
  int64_t success_count = 0;
  int64_t error_count = 0;
  int64_t total_input_tokens = 0;   // prompt tokens of successes
  int64_t total_output_tokens = 0;  // completion tokens of successes
  double total_cost = 0;            // in cost_currency
  std::string cost_currency;        // of the last priced call; empty until one was priced
  double avg_latency_ms = 0;        // mean over all recorded calls
  double total_latency_ms = 0;      // the sum behind the mean
  Time last_used{};
  std::string last_error;

  bool operator==(const ProviderStats&) const = default;
};

void to_json(nlohmann::ordered_json& j, const ProviderStats& s);

class StatsTracker {
 public:
  StatsTracker(Clock& clock, Logger& logger, FileSystem& fs);

  // Records one call: `usage` counts only without `error`; `latency` counts either way (cut to
  // whole milliseconds).
  void record(const std::string& provider_id, const std::string& model_id, const TokenUsage& usage, Duration latency,
              const std::optional<Error>& error);

  std::map<std::string, ProviderStats> all_stats() const;
  std::optional<ProviderStats> get_by_provider(const std::string& provider_id) const;
  // Input plus output tokens over all providers.
  int64_t total_tokens() const;
  void reset(const std::string& provider_id);
  void reset_all();

  // Writes the table (two-space indentation, mode 0644) to `path`; a write failure comes back as the
  // file system reported it. Another file's folder is not created.
  Status save_to(const std::filesystem::path& path);
  // Replaces the table with the file's and makes `path` the tracker's own file. A missing file
  // changes nothing; "read stats: ..." or "unmarshal stats: ..." when the file is unusable (it is
  // set aside and the table stays).
  Status load_from(const std::filesystem::path& path);
  // Writes unsaved changes to the tracker's own file (none: nothing to do).
  Status flush();
  // Stops the saves while running and flushes. Idempotent.
  Status close();

  // The own file is written this long after the oldest unsaved change.
  static constexpr Duration kSaveDelay = std::chrono::seconds(30);

 private:
  // The own file's text. Called by the writer with its save lock held; takes mu_ shared.
  std::string snapshot();
  // REQUIRES: mu_ held (either mode).
  std::string encode_locked() const;

  Clock& clock_;
  FileSystem& fs_;
  std::mutex save_to_mu_;  // serialises writes of files other than the own one; taken before mu_
  mutable std::shared_mutex mu_;
  std::map<std::string, ProviderStats> stats_;  // guarded by mu_
  internal::SaveOnFirstChange save_{file_};     // asks file_ for a save; used by file_ until it is closed
  StateFileWriter file_;                        // the own file (empty path until load_from); last, so it
                                                // is closed while everything above still lives
};

}  // namespace zuvo::llm
