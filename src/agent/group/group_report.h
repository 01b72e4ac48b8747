// The write-up of a finished discussion: a Markdown report and a structured one, a task record for
// the discussion, and the model's verdict (0 to 5, met from 3) on whether the goal was delivered.
// The verdict completes or fails the task record; the caller's callback gets "group_report" and
// "group_status". Nothing happens without a task tracker or without answers.
#pragma once

#include <string>
#include <vector>

#include "agent/group/group_discussion.h"

namespace zuvo::agent {

struct GoalVerdict {
  bool met = false;
  int score = 0;
  std::string assessment;
};

// The key point of an answer: its text up to and including the first sentence end (". ! 。 ！"),
// cut to 150 bytes with "..." when longer.
std::string key_point(std::string_view text);

GoalVerdict evaluate_goal_completion(const Context& ctx, const GroupDeps& deps, const std::string& goal,
                                     const std::string& topic, const std::vector<GroupResponse>& responses);

void generate_group_report(const Context& ctx, const GroupDeps& deps, const std::vector<GroupResponse>& responses,
                           const Message& message, bool research_used, const std::string& goal,
                           const StreamCallback& on_event);

}  // namespace zuvo::agent
