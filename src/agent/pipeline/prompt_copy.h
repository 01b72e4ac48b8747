// PromptCopy: the system prompt a handling sends, built from the stores (recalled memories, the
// history digest, the experience log's tail), so any stored message may be in it. It is held on the
// list of copies while the handling runs: each delete, once it settled, marks it (stale(), on the
// deleting thread), and the handling builds it again from what is left before its next request
// (refresh(), on its own thread), so no request after the delete carries what it removed.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "agent/question_copies.h"

namespace zuvo::agent {

class PromptCopy {
 public:
  explicit PromptCopy(std::function<std::string()> build) : build_(std::move(build)) {}

  // Builds the prompt (the first time, or again).
  std::string build() const { return build_(); }
  // A delete settled: the prompt is to be built again. Gives 1 (the copy reached).
  std::size_t stale() {
    stale_.store(true);
    return 1;
  }
  // Puts the prompt built again into `prompt` when a delete settled since it was last built; true
  // when it did.
  bool refresh(std::string& prompt);

 private:
  const std::function<std::string()> build_;
  std::atomic<bool> stale_{false};
};

// The prompt a handling builds with `build`, held on `copies` while `held` lives and built once
// (after it is held, so a delete that settles meanwhile is not missed).
struct HeldPrompt {
  std::shared_ptr<PromptCopy> copy;
  std::string prompt;
  QuestionCopies::Held held;
};
HeldPrompt hold_prompt(QuestionCopies& copies, std::function<std::string()> build);

}  // namespace zuvo::agent
