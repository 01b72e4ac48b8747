/*
 * Turns a PromptData into the named values render_template looks up, pairing each member with the
 * capitalised name a template writes.
 */
#include "core/identity/prompt_data.h"

namespace zuvo::core {

TemplateData prompt_template_data(const PromptData& d) {
  TemplateData out;
  out.type_name = "PromptData";
  // Names match by exact case, and kind stays kRecord, so a template that asks for a name missing
  // here fails to render. The member's type picks the alternative and so the printed form: tier
  // and the two counts are int64_t, score is double, the rest is text.
  out.fields = {
      {"Name", d.name},
      {"ZuvoID", d.zuvo_id},
      {"Tier", d.tier},
      {"TierName", d.tier_name},
      {"Capabilities", d.capabilities},
      {"Personality", d.personality},
      {"CPU", d.cpu},
      {"RAM", d.ram},
      {"GPU", d.gpu},
      {"OS", d.os},
      {"Score", d.score},
      {"Bottleneck", d.bottleneck},
      {"Tools", d.tools},
      {"WorkspaceDir", d.workspace_dir},
      {"Uptime", d.uptime},
      {"StartupReport", d.startup_report},
      {"DiskFreeGB", d.disk_free_gb},
      {"RAMAvailGB", d.ram_avail_gb},
      {"MessageCount", d.message_count},
      {"EpisodeCount", d.episode_count},
      {"SkillsSummary", d.skills_summary},
      {"ModelName", d.model_name},
      {"ProviderName", d.provider_name},
      {"ModelDescription", d.model_description},
      {"GrowthSummary", d.growth_summary},
      {"SandboxSummary", d.sandbox_summary},
      {"APIStatsSummary", d.api_stats_summary},
      {"ExperienceContext", d.experience_context},
      {"MediaCapabilities", d.media_capabilities},
  };
  return out;
}

}  // namespace zuvo::core
