/*
 * Registers a prompt builder among the held copies and reruns it when its copy was marked stale.
 */
#include "agent/pipeline/prompt_copy.h"

namespace zuvo::agent {

bool PromptCopy::refresh(std::string& prompt) {
  // The flag is cleared before building, so a delete settling during the build sets it again and
  // the next refresh rebuilds.
  if (!stale_.exchange(false)) return false;
  prompt = build_();
  return true;
}

HeldPrompt hold_prompt(QuestionCopies& copies, std::function<std::string()> build) {
  auto copy = std::make_shared<PromptCopy>(std::move(build));
  QuestionCopies::Held held = copies.hold_rebuilt("the system prompt of a handling under way",
                                                  [copy](const DeletedMessages&) { return copy->stale(); });
  std::string prompt = copy->build();
  return HeldPrompt{.copy = std::move(copy), .prompt = std::move(prompt), .held = std::move(held)};
}

}  // namespace zuvo::agent
