// The agent's status snapshot, as the web console shows it and the status record is made from.
// A plain value; `to_json` writes the console's keys in declared order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "evolution/hardware_profile.h"
#include "memory/store/memory_records.h"

namespace zuvo::agent {

struct AgentStatus {
  std::string zuvo_id;                       // "ZuvoID"
  std::string name;                          // "Name"
  int64_t tier = 0;                          // "Tier"
  std::string tier_name;                     // "TierName"
  std::string tier_emoji;                    // "TierEmoji"
  Duration uptime{};                         // "Uptime": whole nanoseconds
  memory::MemoryStats memory_stats{};        // "MemoryStats": an object keyed by its field names
  // "HWProfile": the profile's own JSON form; null when the agent was built without one.
  std::shared_ptr<const evolution::HardwareProfile> hw_profile{};
  std::vector<std::string> active_gateways;  // "ActiveGateways": null when none is registered
  std::string llm_provider;                  // "LLMProvider": "not_configured" without a model
  std::string llm_model;                     // "LLMModel"
  double process_mem_mb = 0;                 // "process_mem_mb"
  int64_t total_tokens = 0;                  // "total_tokens"
};

void to_json(nlohmann::ordered_json& j, const AgentStatus& status);

}  // namespace zuvo::agent
