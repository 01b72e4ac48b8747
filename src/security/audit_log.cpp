/*
 * Keeps a bounded list of security events in memory and mirrors it to a JSON array from one
 * background thread. record_event adds to events_ and queues work under mu_; write_loop takes that
 * work with take_batch_locked, drops the lock, and write_batch appends to the file or rewrites it
 * whole. file_events_ and file_bytes_ describe the file as last written and belong to the writer
 * thread, so they need no lock. recorded_ and written_ count events since start, not list entries,
 * which lets flush wait for a given point. Readers get copies made under the lock.
 */
#include "security/audit_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/file_system.h"
#include "base/files.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/state_file_writer.h"

namespace zuvo::security {
namespace {

// One table drives both directions: a key changed here changes what to_json writes and what the
// constructor reads back.
constexpr JsonField<SecurityEvent> kSecurityEventFields[] = {
    json_field<&SecurityEvent::timestamp>("timestamp"), json_field<&SecurityEvent::type>("type"),
    json_field<&SecurityEvent::detail>("detail"),       json_field<&SecurityEvent::severity>("severity"),
    json_field<&SecurityEvent::source>("source"),       json_field<&SecurityEvent::blocked>("blocked"),
};

constexpr std::string_view kSummaryHead = "🔒 Security Audit: {} events\n";
constexpr std::string_view kSummaryCounts = "   Blocked: {} | Critical: {} | Warnings: {}\n";
constexpr std::string_view kSummaryInjections = "   ⚠️ Prompt injection attempts: {}\n";
constexpr std::string_view kSummaryBlocked = "   🛡️ File access blocked: {}\n";

}  // namespace

void to_json(Json& j, const SecurityEvent& e) { j = json_object(e, kSecurityEventFields); }

SecurityAuditor::SecurityAuditor(const std::filesystem::path& data_dir, Env env)
    : env_(env), data_dir_(data_dir), path_(data_dir / kAuditFile) {
  std::vector<SecurityEvent> loaded;
  StateFileLoad load = load_state_file(env_.fs, path_, "security audit log", env_.log, env_.clock.now(),
                                       [&](std::string_view text) -> Status {
                                         auto j = json_parse(text);
                                         if (!j) return fail(j.error());
                                         if (!j->is_array()) return fail("not a JSON array", Errc::kCorrupt);
                                         for (const Json& item : *j) {
                                           if (!item.is_object()) return fail("an event is not an object", Errc::kCorrupt);
                                           SecurityEvent e;
                                           if (Status st = read_json_fields(item, kSecurityEventFields, e); !st) {
                                             return fail(st.error());
                                           }
                                           loaded.push_back(std::move(e));
                                         }
                                         return ok();
                                       });
  save_allowed_ = load.save_allowed;
  // The list is taken over untrimmed. A file of 1,100 events stays at 1,100 in memory until the
  // first record_event, whose trim then drops 101 at once.
  if (load.present) events_ = std::move(loaded);
  // Started after events_ and save_allowed_ are set, since the constructor fills both without the
  // lock.
  writer_ = std::jthread([this](std::stop_token stop) { write_loop(stop); });
}

SecurityAuditor::~SecurityAuditor() {
  writer_.request_stop();  // the writer writes what is pending first
  if (writer_.joinable()) writer_.join();
}

void SecurityAuditor::record_event(std::string_view type, std::string_view detail, std::string_view severity,
                                   std::string_view source, bool blocked) {
  std::lock_guard lock(mu_);
  events_.push_back(SecurityEvent{env_.clock.now(), std::string(type), std::string(detail), std::string(severity),
                                  std::string(source), blocked});
  trim_locked();
  ++recorded_;
  if (rewrite_pending_) {
    // The list itself will be written.
  } else if (pending_.size() >= kAuditMaxEvents) {
    // The writer fell far behind: writing the list whole is less than appending every event.
    pending_.clear();
    rewrite_pending_ = true;
  } else {
    pending_.push_back(events_.back());
  }
  wake_writer_.notify_one();
}

void SecurityAuditor::flush() {
  std::unique_lock lock(mu_);
  // Fixes the goal at entry, so events recorded by other threads during the wait cannot prolong
  // it.
  const std::uint64_t target = recorded_;
  written_cv_.wait(lock, [&] { return written_ >= target; });
}

void SecurityAuditor::trim_locked() {
  // Routine events go first: a flood of allowed reads must not push the refusals out.
  while (events_.size() > kAuditMaxEvents) {
    // Finds the oldest event that was neither blocked nor a warning nor critical. If the oldest
    // entry is a refusal and the second an allowed read, the second goes; the oldest entry goes
    // only when no routine event is left.
    auto routine = std::find_if(events_.begin(), events_.end(), [](const SecurityEvent& e) {
      return !e.blocked && e.severity != kSeverityWarning && e.severity != kSeverityCritical;
    });
    events_.erase(routine != events_.end() ? routine : events_.begin());
  }
}

SecurityAuditor::Batch SecurityAuditor::take_batch_locked() {
  Batch batch;
  // Read under the same lock as the events taken below, so the count matches the batch exactly;
  // later events belong to the next one.
  batch.through = recorded_;
  // The file is rewritten whole when it has none of the list yet, when appending would let it
  // hold too many events beyond the list, or when the callers asked for it.
  batch.rewrite = rewrite_pending_ || file_events_ == 0 ||
                  file_events_ + pending_.size() > kAuditMaxEvents + kAuditFileSlack;
  // With 1,040 events in the file, 60 pending ones make 1,100 and are appended, while 61 force a
  // rewrite. file_events_ starts at 0, so the first batch after start rewrites the file even when
  // one was loaded.
  if (batch.rewrite) {
    batch.whole = events_;
  } else {
    batch.appended = std::move(pending_);
  }
  // After the move this makes the vector definitely empty; on a rewrite the queued events are
  // dropped because the copied list stands for them.
  pending_.clear();
  rewrite_pending_ = false;
  return batch;
}

void SecurityAuditor::write_loop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    // At the end the pending events are still written; then the loop ends.
    wake_writer_.wait(lock, stop, [&] { return !pending_.empty() || rewrite_pending_; });
    // The wait also returns on a stop request, so reaching this with nothing queued means the end.
    // With work queued, the loop goes round until it is drained.
    if (pending_.empty() && !rewrite_pending_) return;
    Batch batch = take_batch_locked();
    lock.unlock();
    write_batch(batch);
    lock.lock();
    // Advances even when the write failed or was not allowed; otherwise flush would wait forever.
    written_ = batch.through;
    written_cv_.notify_all();
  }
}

void SecurityAuditor::write_batch(const Batch& batch) {
  if (!save_allowed_) return;
  if (batch.rewrite) {
    rewrite_file(batch.whole);
    return;
  }
  if (append_to_file(batch.appended)) return;
  // The file changed behind our back, or the write failed: start again from the list.
  std::vector<SecurityEvent> whole;
  {
    // Can be locked here only because write_loop released mu_ before calling; holding it would
    // deadlock.
    std::lock_guard lock(mu_);
    whole = events_;
  }
  rewrite_file(whole);
}

bool SecurityAuditor::append_to_file(const std::vector<SecurityEvent>& events) {
  // The events replace the closing "]" in one small write.
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  struct stat st {};
  // The append offset comes from file_bytes_, so a file of any other size is left alone and the
  // caller rewrites it.
  if (fd < 0 || ::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) != file_bytes_) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  std::string piece;
  for (const SecurityEvent& e : events) {
    Json j = e;
    piece += ",\n  " + json_dump(j);
  }
  piece += "\n]";
  // The write starts on the closing "]". For a 200-byte file and a 50-byte piece it starts at
  // offset 199 and ends at 249, hence the growth of size minus one below. The leading comma needs
  // an earlier element, which holds because file_events_ of 0 leads to a rewrite.
  const ssize_t n = ::pwrite(fd, piece.data(), piece.size(), static_cast<off_t>(file_bytes_ - 1));
  ::close(fd);
  if (n != static_cast<ssize_t>(piece.size())) return false;
  file_bytes_ += piece.size() - 1;
  file_events_ += events.size();
  return true;
}

void SecurityAuditor::rewrite_file(const std::vector<SecurityEvent>& events) {
  // Cleared first so that each early return below leaves the next batch to rewrite the file
  // instead of appending to an unknown state.
  file_events_ = 0;
  Json j = Json::array();
  for (const SecurityEvent& e : events) j.push_back(e);
  if (Status st = env_.fs.make_dirs(data_dir_, 0750); !st) return;
  // Failures leave the in-memory log going on; the next event tries again.
  const std::string text = json_dump_pretty(j);
  if (!replace_file(env_.fs, path_, text, 0644)) return;
  // append_to_file overwrites the last byte, so the file counts as appendable only if that byte is
  // the bracket.
  if (text.ends_with(']')) {
    file_bytes_ = text.size();
    file_events_ = events.size();
  }
}

std::vector<SecurityEvent> SecurityAuditor::recent(int n) const {
  std::lock_guard lock(mu_);
  // Besides serving n <= 0, this keeps end() - n from reaching before the first element: with 5
  // events, recent(10) returns all 5.
  if (n <= 0 || static_cast<std::size_t>(n) > events_.size()) return events_;
  return std::vector<SecurityEvent>(events_.end() - n, events_.end());
}

std::vector<SecurityEvent> SecurityAuditor::recent_by_type(std::string_view type, int n) const {
  std::lock_guard lock(mu_);
  std::vector<SecurityEvent> out;
  // Walks from the newest end and stops at n matches. Unlike recent, n <= 0 gives an empty result.
  for (auto it = events_.rbegin(); it != events_.rend() && static_cast<int>(out.size()) < n; ++it) {
    if (it->type == type) out.push_back(*it);
  }
  return out;
}

std::map<std::string, int64_t> SecurityAuditor::stats_locked() const {
  std::map<std::string, int64_t> s = {{"total", 0}, {"blocked", 0}, {"critical", 0}, {"warning", 0}};
  s["total"] = static_cast<int64_t>(events_.size());
  // One event can raise several counters: a blocked, critical "file_blocked" event adds to
  // "blocked", "critical" and "file_blocked".
  for (const SecurityEvent& e : events_) {
    if (e.blocked) ++s["blocked"];
    if (e.severity == kSeverityCritical) ++s["critical"];
    if (e.severity == kSeverityWarning) ++s["warning"];
    ++s[e.type];
  }
  return s;
}

std::map<std::string, int64_t> SecurityAuditor::stats() const {
  std::lock_guard lock(mu_);
  return stats_locked();
}

Json SecurityAuditor::status() const {
  Json j = Json::object();
  // stats and recent each take the lock themselves, so it must not be held here; an event recorded
  // between the two calls shows up only in "recent".
  j["stats"] = stats();
  Json recent_events = Json::array();
  for (const SecurityEvent& e : recent(10)) recent_events.push_back(e);
  j["recent"] = recent_events;
  return j;
}

std::string SecurityAuditor::summary() const {
  std::map<std::string, int64_t> s = stats();
  std::string out = fmt::format(kSummaryHead, s["total"]);
  out += fmt::format(kSummaryCounts, s["blocked"], s["critical"], s["warning"]);
  // Indexing a type that never occurred inserts a zero, harmless in this local copy, and its line
  // is left out.
  if (s[std::string(kEventPromptInjection)] > 0) {
    out += fmt::format(kSummaryInjections, s[std::string(kEventPromptInjection)]);
  }
  if (s[std::string(kEventFileBlocked)] > 0) out += fmt::format(kSummaryBlocked, s[std::string(kEventFileBlocked)]);
  return out;
}

}  // namespace zuvo::security
