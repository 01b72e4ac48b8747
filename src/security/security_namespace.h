// SecurityNamespace: the file guard, the prompt-injection guard and the audit log, built once at
// start-up. Its checks record their outcome in the audit log: an allowed read ("file_access",
// info), a refused read or write ("file_blocked", warning), a detected injection
// ("prompt_injection", critical above 0.8 confidence, else warning; blocked when not in soft
// mode). The console reads its status and audit events and edits the file guard through it.
//
// Thread-safe: the namespace takes no lock of its own; each guard and the log lock themselves.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/env.h"
#include "base/error.h"
#include "security/audit_log.h"
#include "security/file_guard.h"
#include "security/prompt_guard.h"

namespace zuvo::security {

class SecurityNamespace {
 public:
  // File guard enabled with an empty whitelist; prompt guard enabled in soft mode; the audit log
  // loaded from `<data_dir>/security_audit.json`.
  SecurityNamespace(const std::filesystem::path& data_dir, Env env);

  Status check_file_read(const std::filesystem::path& path);
  Status check_file_write(const std::filesystem::path& path);
  // The prompt guard's answer, unchanged; a detection is recorded and logged, nothing blocked.
  InjectionResult check_prompt(std::string_view text);

  // {"file_guard": ..., "prompt_guard": {"enabled", "soft_mode", "patterns"}, "audit": ...}.
  nlohmann::ordered_json status() const;
  // The newest `n` audit events, oldest first, as a JSON array.
  nlohmann::ordered_json audit_events(int n) const;
  std::string summary() const;

  std::vector<std::string> allowed_dirs() const { return file_guard_.allowed_dirs(); }
  bool is_enabled() const { return file_guard_.is_enabled(); }
  void add_allowed_dir(const std::filesystem::path& dir);
  void remove_allowed_dir(const std::filesystem::path& dir);
  void set_allowed_dirs(const std::vector<std::string>& dirs);
  void set_enabled(bool enabled);

  FileGuard& file_guard() { return file_guard_; }
  PromptGuard& prompt_guard() { return prompt_guard_; }
  SecurityAuditor& auditor() { return auditor_; }

 private:
  Env env_;
  FileGuard file_guard_;
  PromptGuard prompt_guard_;
  SecurityAuditor auditor_;
};

}  // namespace zuvo::security
