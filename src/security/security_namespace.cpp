/*
 * Joins the two guards to the audit log: a check asks its guard, records refusals, detections and
 * allowed reads as events, logs a warning when something was refused or detected, and hands the
 * guard's answer back. Whitelist edits and the switch go to the file guard first and are logged
 * afterwards. The checks do not stop the caller themselves: the returned status or result is the
 * signal to act on.
 */
#include "security/security_namespace.h"

#include "base/json.h"

namespace zuvo::security {

SecurityNamespace::SecurityNamespace(const std::filesystem::path& data_dir, Env env)
    : env_(env), auditor_(data_dir, env) {}

Status SecurityNamespace::check_file_read(const std::filesystem::path& path) {
  if (Status st = file_guard_.check_read(path); !st) {
    auditor_.record_event(kEventFileBlocked, path.string(), kSeverityWarning, kSourceFileGuard, true);
    env_.log.warn("file read blocked", {{"path", path.string()}, {"error", st.error()}});
    return st;
  }
  auditor_.record_event(kEventFileAccess, path.string(), kSeverityInfo, kSourceFileGuard, false);
  return ok();
}

Status SecurityNamespace::check_file_write(const std::filesystem::path& path) {
  if (Status st = file_guard_.check_write(path); !st) {
    auditor_.record_event(kEventFileBlocked, path.string(), kSeverityWarning, kSourceFileGuard, true);
    env_.log.warn("file write blocked", {{"path", path.string()}, {"error", st.error()}});
    return st;
  }
  // An allowed write leaves no event, unlike an allowed read.
  return ok();
}

InjectionResult SecurityNamespace::check_prompt(std::string_view text) {
  InjectionResult r = prompt_guard_.check(text);
  if (r.detected) {
    // The limit is strict: "admin mode" matches at 0.8 and is a warning, while a match at 0.85 is
    // critical. The last argument marks the event as blocked outside soft mode; the result
    // returned is the same in both modes.
    auditor_.record_event(kEventPromptInjection, r.type, r.confidence > 0.8 ? kSeverityCritical : kSeverityWarning,
                          kSourcePromptGuard, !prompt_guard_.is_soft_mode());
    env_.log.warn("prompt injection detected", {{"type", r.type}, {"confidence", r.confidence}});
  }
  return r;
}

Json SecurityNamespace::status() const {
  // The parts are read under separate locks, so an edit made meanwhile may show in one value and
  // not in another.
  Json j = Json::object();
  j["file_guard"] = file_guard_.status();
  Json prompt = Json::object();
  prompt["enabled"] = prompt_guard_.is_enabled();
  prompt["soft_mode"] = prompt_guard_.is_soft_mode();
  prompt["patterns"] = prompt_guard_.pattern_count();
  j["prompt_guard"] = prompt;
  j["audit"] = auditor_.status();
  return j;
}

Json SecurityNamespace::audit_events(int n) const {
  Json out = Json::array();
  for (const SecurityEvent& e : auditor_.recent(n)) out.push_back(e);
  return out;
}

std::string SecurityNamespace::summary() const { return auditor_.summary(); }

void SecurityNamespace::add_allowed_dir(const std::filesystem::path& dir) {
  file_guard_.add_allowed_dir(dir);
  env_.log.info("folder added to whitelist", {{"dir", dir.string()}});
}

void SecurityNamespace::remove_allowed_dir(const std::filesystem::path& dir) {
  file_guard_.remove_allowed_dir(dir);
  env_.log.info("folder removed from whitelist", {{"dir", dir.string()}});
}

void SecurityNamespace::set_allowed_dirs(const std::vector<std::string>& dirs) {
  file_guard_.set_allowed_dirs(dirs);
  // Counts the folders passed in, duplicates included, not the entries the guard kept.
  env_.log.info("folder whitelist replaced", {{"count", static_cast<int64_t>(dirs.size())}});
}

void SecurityNamespace::set_enabled(bool enabled) {
  file_guard_.set_enabled(enabled);
  env_.log.info("file guard toggled", {{"enabled", enabled}});
}

}  // namespace zuvo::security
