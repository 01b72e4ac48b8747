// The experience review: after a task that needed at least three rounds the model is asked, in the
// background, how it could have been solved faster; its structured answer is appended as one
// Markdown entry to the experience log "经验记录.md" in the data folder, whose tail the persona
// prompt carries into later conversations.
//
// ExperienceLog serialises appends: each entry lands whole with one write, and the header is
// written once, at the start of a missing or empty file. Each entry's sources (its chat and the
// stored messages its task was made of) are kept beside the log, in "experience_sources.json"
// (the entry's SHA-256, never its text), so that a delete of one of those messages, or a clear of
// the chat, takes the entry out of the log again (forget). Entries written before sources were
// kept have none and stay. Thread-safe: one mutex serialises appends and forgets.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "agent/pipeline/tool_loop.h"
#include "base/env.h"
#include "base/json.h"
#include "base/state_file_writer.h"

namespace zuvo::agent {

inline constexpr std::string_view kExperienceLogFile = "经验记录.md";
inline constexpr std::string_view kExperienceSourcesFile = "experience_sources.json";
inline constexpr int kMinReviewRounds = 3;

// The labelled fields of a review answer.
struct ExperienceReview {
  std::string category;
  std::string title;
  std::string problem;
  std::string optimal;
  std::string rounds;
  std::string learnings;
  std::string solution;
  std::string project_knowledge;

  bool operator==(const ExperienceReview&) const = default;
};

// Reads the "LABEL:" lines (case-sensitive; a later line replaces an earlier one) of what the
// content shows (sanitize_response: its reasoning set aside).
ExperienceReview parse_experience_review(std::string_view content);
// The Markdown entry for `review`, dated `now` in local time.
std::string format_experience_entry(const ExperienceReview& review, int actual_rounds, Time now);

// What an entry was made from: the chat and the stored messages (question and answers).
struct EntrySources {
  std::string chat_id;
  std::vector<std::string> message_ids;
};

class ExperienceLog {
 public:
  // The log at `path`; its sources file lies in the same folder and is read now (an unusable one is
  // set aside). `env` must outlive the object.
  ExperienceLog(std::filesystem::path path, const Env& env);
  // Appends `entry` (after the header when the file is missing or empty), its sources recorded
  // first; failures are logged, and an entry whose sources could not be recorded is not appended.
  void append(std::string_view entry, const EntrySources& sources);
  // The owner deleted the messages `message_ids` and, with a `chat_id`, every message of that chat:
  // the entries made from any of them leave the log (rewritten whole, atomically). How many went.
  Result<int> forget(std::span<const std::string> message_ids, std::string_view chat_id = {});
  const std::filesystem::path& path() const { return path_; }

 private:
  const std::filesystem::path path_;
  Logger& log_;
  std::mutex mu_;  // held for one whole append or forget; taken before records_mu_
  mutable std::mutex records_mu_;
  Json records_ = Json::array();  // guarded by records_mu_: {"entry", "chat_id", "message_ids"} each
  StateFileWriter sources_;       // writes records_ (flushed by each append and forget)
};

// Asks the model (30 seconds at most) for the review of the task of `question`, answered in round
// `rounds` (counted from 0), and appends it to `log_file`. Fewer than three rounds, or a question
// the owner deleted: nothing.
void experience_review(Agent& agent, ExperienceLog& log_file, const Message& question, const std::string& task_id,
                       const std::string& user_request, const std::string& answer, int rounds, int64_t tool_calls);
// The pipeline's review hook (PipelineHooks::experience_review), over `log_file` (kExperienceLogFile
// in the data folder), the log the delete of messages forgets from.
ReviewHook make_review_hook(Agent& agent, std::shared_ptr<ExperienceLog> log_file);

}  // namespace zuvo::agent
