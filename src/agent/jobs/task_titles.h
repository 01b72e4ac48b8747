// Task titles: after an answer the model is asked, in the background, for a short title and a
// one-sentence description of the task, which go into the task record for the console. Stateless
// and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "agent/agent.h"
#include "agent/pipeline/tool_loop.h"

namespace zuvo::agent {

struct TaskTitle {
  std::string title;
  std::string description;

  bool operator==(const TaskTitle&) const = default;
};

// Reads "TITLE:" and "DESC:" lines (labels in capitals; a later line replaces an earlier one) of
// what the content shows (sanitize_response: its reasoning set aside); without a title line the
// first line shown, at most 60 bytes and "...", is the title.
TaskTitle parse_title_reply(std::string_view content);
// Asks the model (15 seconds at most) and stores a non-empty title on the task of `question`;
// nothing once the owner deleted the question.
void generate_task_title(Agent& agent, const Message& question, const std::string& task_id,
                         const std::string& user_request, const std::string& answer);
// The pipeline's title hook (PipelineHooks::generate_task_title).
TitleHook make_title_hook(Agent& agent);

}  // namespace zuvo::agent
