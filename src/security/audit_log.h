// SecurityAuditor: the audit log of security events (file accesses and refusals, prompt-injection
// detections), kept in memory and mirrored to `security_audit.json` in the data folder: a JSON
// array, oldest first. Events are written behind their callers by the log's own writer thread:
// the events recorded since its last write go in one small write over the closing "]"; the file
// is rewritten atomically (0644) to the list once it would hold 100 events more than the list's
// 1,000. Over 1,000, routine events are dropped before refusals and warnings. A file that does not
// parse is set aside at load, never overwritten. The destructor writes what is still pending.
//
// Thread-safe: one plain lock guards the list and the events waiting for the writer; it is held
// only to append, trim and copy, never while the disk is written, so a caller recording an event
// never waits for another event's write. File writes are serialised on the writer thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/env.h"

namespace zuvo::security {

inline constexpr std::string_view kAuditFile = "security_audit.json";
inline constexpr std::size_t kAuditMaxEvents = 1000;
// Events the file may hold beyond the list before it is rewritten to the list.
inline constexpr std::size_t kAuditFileSlack = 100;

// Event types, severities and sources.
inline constexpr std::string_view kEventFileAccess = "file_access";
inline constexpr std::string_view kEventFileBlocked = "file_blocked";
inline constexpr std::string_view kEventPromptInjection = "prompt_injection";
inline constexpr std::string_view kSeverityInfo = "info";
inline constexpr std::string_view kSeverityWarning = "warning";
inline constexpr std::string_view kSeverityCritical = "critical";
inline constexpr std::string_view kSourceFileGuard = "file_guard";
inline constexpr std::string_view kSourcePromptGuard = "prompt_guard";

// JSON keys in declared order: timestamp, type, detail, severity, source, blocked.
struct SecurityEvent {
  Time timestamp{};
  std::string type;
  std::string detail;
  std::string severity;
  std::string source;
  bool blocked = false;

  bool operator==(const SecurityEvent&) const = default;
};
void to_json(nlohmann::ordered_json& j, const SecurityEvent& e);

class SecurityAuditor {
 public:
  // Loads `<data_dir>/security_audit.json` through the Env's file system; a missing file is an
  // empty log. Starts the writer thread.
  SecurityAuditor(const std::filesystem::path& data_dir, Env env);
  // Writes the events still pending, then ends the writer thread.
  ~SecurityAuditor();
  SecurityAuditor(const SecurityAuditor&) = delete;
  SecurityAuditor& operator=(const SecurityAuditor&) = delete;

  // Appends an event stamped now and keeps the newest 1,000; the writer puts it in the file.
  void record_event(std::string_view type, std::string_view detail, std::string_view severity,
                    std::string_view source, bool blocked);
  // Waits until every event recorded before the call has been written (or its write failed).
  void flush();
  // The newest `n` events, oldest first; n <= 0 or beyond the count: all.
  std::vector<SecurityEvent> recent(int n) const;
  // The newest `n` events of `type`, newest first.
  std::vector<SecurityEvent> recent_by_type(std::string_view type, int n) const;
  // "total", "blocked", "critical", "warning" (always present) and one count per event type.
  std::map<std::string, int64_t> stats() const;
  // {"stats": stats(), "recent": recent(10)}.
  nlohmann::ordered_json status() const;
  // "🔒 Security Audit: N events\n" and the counts below it.
  std::string summary() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  // What the writer takes from the callers in one go.
  struct Batch {
    std::vector<SecurityEvent> appended;  // the events since the last batch, oldest first
    std::vector<SecurityEvent> whole;     // the list, when the file is to be rewritten to it
    bool rewrite = false;
    std::uint64_t through = 0;  // the count of recorded events this batch brings to the file
  };

  // REQUIRES: mu_ held.
  void trim_locked();
  std::map<std::string, int64_t> stats_locked() const;
  // REQUIRES: mu_ held, on the writer thread (it reads the file's state).
  Batch take_batch_locked();

  // The writer thread and the file; only the writer thread calls these.
  void write_loop(std::stop_token stop);
  void write_batch(const Batch& batch);
  bool append_to_file(const std::vector<SecurityEvent>& events);
  void rewrite_file(const std::vector<SecurityEvent>& events);

  Env env_;
  std::filesystem::path data_dir_;
  std::filesystem::path path_;

  mutable std::mutex mu_;
  std::condition_variable_any wake_writer_;  // pending events, or the end
  std::condition_variable written_cv_;       // `written_` moved on
  std::vector<SecurityEvent> events_;    // guarded by mu_; oldest first
  std::vector<SecurityEvent> pending_;   // guarded by mu_; recorded, not yet taken by the writer
  bool rewrite_pending_ = false;         // guarded by mu_; pending_ outgrew the list: rewrite whole
  std::uint64_t recorded_ = 0;           // guarded by mu_; events recorded since start
  std::uint64_t written_ = 0;            // guarded by mu_; of those, how many the writer is done with

  // The writer thread's own state.
  bool save_allowed_ = true;      // false: an unusable file could not be set aside
  std::size_t file_events_ = 0;   // events in the file as last written; 0: rewrite it next
  std::uint64_t file_bytes_ = 0;  // its size, ending in the array's closing "]"

  std::jthread writer_;  // last: started once everything above exists
};

}  // namespace zuvo::security
