// The experience review: after a task that needed at least three rounds the model is asked, in the
// background, how it could have been solved faster; its structured answer is appended as one
// Markdown entry to the experience log "经验记录.md" in the data folder, whose tail the persona
// prompt carries into later conversations.
//
// ExperienceLog serialises appends: each entry lands whole with one write, and the header is
// written once, at the start of a missing or empty file. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "agent/pipeline/tool_loop.h"

namespace zuvo::agent {

inline constexpr std::string_view kExperienceLogFile = "经验记录.md";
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

// Reads the "LABEL:" lines (case-sensitive; a later line replaces an earlier one).
ExperienceReview parse_experience_review(std::string_view content);
// The Markdown entry for `review`, dated `now` in local time.
std::string format_experience_entry(const ExperienceReview& review, int actual_rounds, Time now);

class ExperienceLog {
 public:
  explicit ExperienceLog(std::filesystem::path path, Logger& log);
  // Appends `entry` (after the header when the file is missing or empty); failures are logged.
  void append(std::string_view entry);
  const std::filesystem::path& path() const { return path_; }

 private:
  const std::filesystem::path path_;
  Logger& log_;
  std::mutex mu_;  // held for one whole append
};

// Asks the model (30 seconds at most) for the review of the task of `question`, answered in round
// `rounds` (counted from 0), and appends it to `log_file`. Fewer than three rounds, or a question
// the owner deleted: nothing.
void experience_review(Agent& agent, ExperienceLog& log_file, const Message& question, const std::string& task_id,
                       const std::string& user_request, const std::string& answer, int rounds, int64_t tool_calls);
// The pipeline's review hook (PipelineHooks::experience_review), over the log in the data folder.
ReviewHook make_review_hook(Agent& agent);

}  // namespace zuvo::agent
