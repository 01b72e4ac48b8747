// AnsweredNotices: the chat platforms' messages that a channel answered by itself with a notice (a
// message without text: only text is read), never handed to the agent, so neither the journal nor
// the memory knows them. Each is kept on disk under its record id (platform_record_id) before its
// notice goes out, so a copy the platform delivers again, in this run or after a stop or a crash,
// is recognised and not answered a second time. One small file per message; a file older than
// kKeepFor (far longer than any platform delivers a message again) is swept at the next start.
// Thread-safe.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

#include "base/env.h"
#include "base/error.h"
#include "base/record_files.h"

namespace zuvo::agent {

class AnsweredNotices {
 public:
  static constexpr auto kKeepFor = std::chrono::days(30);

  // `folder` is created (0700) at the first write; the records already in it are read.
  AnsweredNotices(std::filesystem::path folder, const Env& env);

  // Records `record_id` on disk (synced); false when it was recorded before (its notice went out
  // already). An error when it is new but cannot be recorded: the caller may answer it, knowing a
  // copy delivered later is answered again.
  Result<bool> take(const std::string& record_id);
  bool contains(const std::string& record_id) const;

 private:
  RecordFiles records_;
  Clock& clock_;
  mutable std::mutex mu_;
  std::set<std::string> taken_;  // guarded by mu_
};

}  // namespace zuvo::agent
