// SecurityAuditor: the audit log of security events (file accesses and refusals, prompt-injection
// detections), kept in memory and mirrored to `security_audit.json` in the data folder: a JSON
// array, oldest first. Each event is appended in place (one small write over the closing "]"); the
// file is rewritten atomically (0644) to the list once it holds 100 events more than the list's
// 1,000. Over 1,000, routine events are dropped before refusals and warnings. A file that does not
// parse is set aside at load, never overwritten.
//
// Thread-safe: one plain lock is held while an event is appended, the list trimmed and the file
// written, so file writes are serialised.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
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
  // Loads `<data_dir>/security_audit.json`; a missing file is an empty log.
  SecurityAuditor(const std::filesystem::path& data_dir, Env env);

  // Appends an event stamped now, keeps the newest 1,000 and rewrites the file.
  void record_event(std::string_view type, std::string_view detail, std::string_view severity,
                    std::string_view source, bool blocked);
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
  // REQUIRES: mu_ held.
  void write_file_locked();
  void append_file_locked(const SecurityEvent& e);
  void trim_locked();
  std::map<std::string, int64_t> stats_locked() const;

  Env env_;
  std::filesystem::path data_dir_;
  std::filesystem::path path_;
  mutable std::mutex mu_;
  std::vector<SecurityEvent> events_;  // guarded by mu_; oldest first
  bool save_allowed_ = true;           // false: an unusable file could not be set aside
  std::size_t file_events_ = 0;        // events in the file as last written; 0: rewrite it next
  std::uint64_t file_bytes_ = 0;       // its size, ending in the array's closing "]"
};

}  // namespace zuvo::security
