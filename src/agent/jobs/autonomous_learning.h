// Autonomous learning and growth records: while the owner is away the agent gives itself a short
// research task through its own pipeline (at most one run in 30 minutes, kept across restarts by
// the memory record "last_learning_time"), tells the open console pages, and turns the learning
// report's self-assessment into a growth record. Saving a new skill also gives a growth record
// with fixed scores by category.
//
// Stateless apart from the memory record; safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "agent/agent.h"
#include "core/growth/growth_tracker.h"

namespace zuvo::agent {

inline constexpr std::string_view kLastLearningKey = "last_learning_time";

// The title, summary and scores read from a learning report (the record's other fields are the
// caller's). Without any score line the scores are the single default "knowledge" 3.
core::GrowthRecord parse_learning_report(std::string_view answer);
// The fixed scores of a skill record by its category (exact, case-sensitive).
std::vector<core::DimensionScore> skill_growth_scores(std::string_view category);

// One learning run; does nothing when the previous run began less than 30 minutes ago.
void autonomous_learning(Agent& agent, const Context& ctx);
// Adds the growth record of a learning answer.
void record_learning_growth(Agent& agent, const std::string& answer);
// Adds the growth record of a newly saved skill (the skill tool's skill-created callback).
void record_skill_growth(Agent& agent, const std::string& skill_id, const std::string& skill_name,
                         const std::string& category, const std::string& source);
// Installs autonomous_learning as the agent's learning timer job.
void install_autonomous_learning(Agent& agent);

}  // namespace zuvo::agent
