// PromptData: the record the persona's system-prompt template is rendered over. The agent runtime
// fills it for each rendering; a plain record, safe to copy between threads.
#pragma once

#include <cstdint>
#include <string>

#include "core/identity/prompt_template.h"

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

}  // namespace zuvo::core
