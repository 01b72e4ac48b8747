// What the agent state components need of the agent runtime: the record the persona's prompt
// template is rendered over, and the callbacks through which the task coordinator and the task
// patrol run prompts and reach the owner. The runtime fills the record and supplies the callbacks;
// tests supply fakes.
//
// Plain records and function types; the notice builders are pure and thread-safe. Callbacks are
// called from background tasks and must be thread-safe themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "core/prompt_template.h"

namespace zuvo::core {

// The values a system-prompt template can use, filled by the runtime for each rendering. Template
// field names are the capitalised names given beside each member. Empty texts and zero numbers
// leave the template's conditional sections out.
struct PromptData {
  std::string name;                // Name: the identity's name
  std::string zuvo_id;             // ZuvoID
  int64_t tier = 0;                // Tier: capability tier number
  std::string tier_name;           // TierName
  std::string capabilities;        // Capabilities: the tier's features joined with ", "
  std::string personality;         // Personality
  std::string cpu;                 // CPU: "%s (%d cores/%d threads)" or "unknown"
  std::string ram;                 // RAM: "%.1f GB (%.0f%% used)" or "unknown"
  std::string gpu;                 // GPU: the card's name or "none"
  std::string os;                  // OS: "os/arch"
  double score = 0;                // Score: hardware score
  std::string bottleneck;          // Bottleneck
  std::string tools;               // Tools: offered tool names joined with ", "
  std::string workspace_dir;       // WorkspaceDir
  std::string uptime;              // Uptime: duration text or "not started"
  std::string startup_report;      // StartupReport
  std::string disk_free_gb;        // DiskFreeGB: "%.1f GB"
  std::string ram_avail_gb;        // RAMAvailGB: "%.1f GB"
  int64_t message_count = 0;       // MessageCount
  int64_t episode_count = 0;       // EpisodeCount
  std::string skills_summary;      // SkillsSummary
  std::string model_name;          // ModelName
  std::string provider_name;       // ProviderName
  std::string model_description;   // ModelDescription
  std::string growth_summary;      // GrowthSummary
  std::string sandbox_summary;     // SandboxSummary
  std::string api_stats_summary;   // APIStatsSummary
  std::string experience_context;  // ExperienceContext
  std::string media_capabilities;  // MediaCapabilities
};

// The record as template data (type name "PromptData", the 29 fields in declared order).
TemplateData prompt_template_data(const PromptData& data);

// ---- task coordinator ------------------------------------------------------------------------

// Runs `prompt` as one full agent turn of source "scheduled" in `chat_id` under `contact_id` and
// gives the final answer text (the streamed text when only that came, else "执行完成"), or the
// error that ended the turn.
using ExecutePromptFn =
    std::function<Result<std::string>(const Context& ctx, const std::string& scheduled_task_id,
                                      const std::string& prompt, const std::string& chat_id,
                                      const std::string& contact_id)>;
// Delivers (event type, content) to `chat_id` on every streaming channel; failures are dropped.
using NotifyUserFn = std::function<void(const Context& ctx, const std::string& chat_id,
                                        const std::string& event_type, const std::string& content)>;

// ---- task patrol -----------------------------------------------------------------------------

// One task the patrol stopped.
struct StalledTaskInfo {
  std::string id;
  std::string title;
  std::string user_message;
  std::string chat_id;      // always "c-zuvo-default": the task list does not carry a task's chat
  Duration running_for{};   // JSON: integer nanoseconds
  int64_t round = 0;
  int64_t max_rounds = 0;
  int64_t step_count = 0;
};

// Tells the owner which tasks were stopped (at least one, newest first).
using StalledTasksFn = std::function<void(const std::vector<StalledTaskInfo>& tasks)>;
// Looks for an owner's message still waiting for an answer and tells the owner; true when a notice
// was sent.
using CheckUnansweredFn = std::function<bool(const Context& ctx)>;

// The notice the runtime sends for the tasks the patrol stopped ("" for an empty list).
std::string stalled_tasks_notice(const std::vector<StalledTaskInfo>& tasks);
// The notice the runtime sends for an unanswered message of `contact_name` sent `age` ago.
std::string unanswered_message_notice(std::string_view contact_name, Duration age, std::string_view message_text);

}  // namespace zuvo::core
