// Agent, part 4 of 5: the status snapshot the console and the status record show.
#include <nlohmann/json.hpp>

#include <mutex>

#include "agent/agent.h"
#include "agent/process_memory.h"
#include "base/json.h"
#include "core/identity/identity.h"

namespace zuvo::agent {

void to_json(nlohmann::ordered_json& j, const AgentStatus& status) {
  j = nlohmann::ordered_json::object();
  j["ZuvoID"] = status.zuvo_id;
  j["Name"] = status.name;
  j["Tier"] = status.tier;
  j["TierName"] = status.tier_name;
  j["TierEmoji"] = status.tier_emoji;
  j["Uptime"] = static_cast<int64_t>(status.uptime.count());
  j["MemoryStats"] = status.memory_stats;
  if (status.hw_profile) {
    j["HWProfile"] = *status.hw_profile;
  } else {
    j["HWProfile"] = nullptr;
  }
  j["ActiveGateways"] = json_string_list(status.active_gateways);
  j["LLMProvider"] = status.llm_provider;
  j["LLMModel"] = status.llm_model;
  j["process_mem_mb"] = status.process_mem_mb;
  j["total_tokens"] = status.total_tokens;
}

AgentStatus Agent::status() {
  AgentStatus s;
  if (const auto& identity = components_.identity) {
    s.zuvo_id = identity->zuvo_id();
    s.name = identity->name();
  }
  s.tier = settings_.tier;
  s.tier_name = settings_.tier_name;
  s.tier_emoji = settings_.tier_emoji;
  {
    std::shared_lock lock(mu_);
    s.uptime = clock_.now() - start_time_;
  }
  s.memory_stats = get_memory_stats(Context::background());
  s.hw_profile = settings_.hw_profile;
  for (const auto& gateway : gateways()) s.active_gateways.push_back(gateway->name());

  const std::shared_ptr<llm::Provider> llm = model();
  s.llm_provider = llm ? llm->name() : "not_configured";
  if (const auto& router = components_.router) s.llm_model = router->active_model_info().model;
  if (s.llm_model.empty() && llm) {
    const auto models = llm->models();
    if (!models.empty()) s.llm_model = models.front();
  }
  s.process_mem_mb = process_mem_mb();
  if (const auto& router = components_.router) s.total_tokens = router->total_tokens();
  return s;
}

}  // namespace zuvo::agent
