// Agent, part 4 of 5: the status snapshot the console and the status record show.
#include <nlohmann/json.hpp>

#include <mutex>

#include "agent/agent.h"
#include "agent/process_memory.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "core/identity/identity.h"

namespace zuvo::agent {

namespace {

// A status only ever written; the memory statistics and the profile go through their own to_json.
constexpr JsonField<AgentStatus> kAgentStatusFields[] = {
    json_field<&AgentStatus::zuvo_id>("ZuvoID"),
    json_field<&AgentStatus::name>("Name"),
    json_field<&AgentStatus::tier>("Tier"),
    json_field<&AgentStatus::tier_name>("TierName"),
    json_field<&AgentStatus::tier_emoji>("TierEmoji"),
    json_field<&AgentStatus::uptime>("Uptime"),
    json_written<&AgentStatus::memory_stats>("MemoryStats"),
    json_written<&AgentStatus::hw_profile>("HWProfile", JsonOmit::kNullWhenEmpty),
    json_field<&AgentStatus::active_gateways>("ActiveGateways", JsonOmit::kNullWhenEmpty),
    json_field<&AgentStatus::llm_provider>("LLMProvider"),
    json_field<&AgentStatus::llm_model>("LLMModel"),
    json_field<&AgentStatus::process_mem_mb>("process_mem_mb"),
    json_field<&AgentStatus::total_tokens>("total_tokens"),
};

}  // namespace

// nlohmann finds this overload by argument-dependent lookup, so it has to stay in the namespace of
// AgentStatus.
void to_json(nlohmann::ordered_json& j, const AgentStatus& status) { j = json_object(status, kAgentStatusFields); }

// The fields are gathered one after another, not under one lock, so values that change meanwhile
// can come from slightly different moments.
AgentStatus Agent::status() {
  AgentStatus s;
  // Identity is optional: without it the id and name keep their defaults.
  if (const auto& identity = components_.identity) {
    s.zuvo_id = identity->zuvo_id();
    s.name = identity->name();
  }
  s.tier = settings_.tier;
  s.tier_name = settings_.tier_name;
  s.tier_emoji = settings_.tier_emoji;
  {
    // The shared lock covers just the read of start_time_. The block ends before the calls below,
    // so none of them runs with mu_ held by this function.
    std::shared_lock lock(mu_);
    s.uptime = clock_.now() - start_time_;
  }
  s.memory_stats = get_memory_stats(Context::background());
  s.hw_profile = settings_.hw_profile;
  for (const auto& gateway : gateways()) s.active_gateways.push_back(gateway->name());

  // The local shared_ptr keeps this provider alive through the name and model lookups, even if the
  // agent switches to another meanwhile.
  const std::shared_ptr<llm::Provider> llm = model();
  s.llm_provider = llm ? llm->name() : "not_configured";
  // The router's active model takes precedence. If it is empty or there is no router, the
  // provider's first listed model is used: an empty router answer with models "a" and "b" gives
  // "a". With no provider either, the model stays empty beside "not_configured".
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
