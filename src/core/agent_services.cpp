#include "core/agent_services.h"

#include <chrono>

#include <fmt/format.h>

#include "base/text.h"

namespace zuvo::core {

namespace {

constexpr std::string_view kStalledOneNotice =
    "⚠️ **任务超时自动终止**\n\n任务「{}」已运行 {} 未完成，已被巡逻系统自动终止。\n（执行了 {} 轮，{} 个步骤）\n\n"
    "如需继续，请重新描述您的需求。";
constexpr std::string_view kStalledManyHead = "⚠️ **{} 个任务超时自动终止**\n\n";
constexpr std::string_view kStalledManyLine = "{}. 「{}」（运行 {}，{} 轮）\n";
constexpr std::string_view kStalledManyTail = "\n如需继续，请重新描述您的需求。";
constexpr std::string_view kUnansweredNotice =
    "⚠️ 检测到「{}」的消息未收到回复（{}前发送）\n\n> {}\n\n请切换到该联系人重新发送消息，或在此输入回复。";

std::string svc_whole_seconds(Duration d) {
  return format_duration(std::chrono::duration_cast<std::chrono::seconds>(d));
}

const std::string& svc_label(const StalledTaskInfo& t) { return t.title.empty() ? t.user_message : t.title; }

}  // namespace

TemplateData prompt_template_data(const PromptData& d) {
  TemplateData out;
  out.type_name = "PromptData";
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

std::string stalled_tasks_notice(const std::vector<StalledTaskInfo>& tasks) {
  if (tasks.empty()) return {};
  if (tasks.size() == 1) {
    const StalledTaskInfo& t = tasks.front();
    return fmt::format(fmt::runtime(kStalledOneNotice), truncate_bytes(svc_label(t), 60),
                       svc_whole_seconds(t.running_for), t.round, t.step_count);
  }
  std::string out = fmt::format(fmt::runtime(kStalledManyHead), tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    const StalledTaskInfo& t = tasks[i];
    out += fmt::format(fmt::runtime(kStalledManyLine), i + 1, truncate_bytes(svc_label(t), 40),
                       svc_whole_seconds(t.running_for), t.round);
  }
  out += kStalledManyTail;
  return out;
}

std::string unanswered_message_notice(std::string_view contact_name, Duration age, std::string_view message_text) {
  return fmt::format(fmt::runtime(kUnansweredNotice), contact_name, svc_whole_seconds(age),
                     truncate_bytes(message_text, 40));
}

}  // namespace zuvo::core
