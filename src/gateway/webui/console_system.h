// ConsoleSystem: what the console's system, settings and health endpoints read of the running
// agent: its status snapshot, its model entry point and channels (for the health report), the
// hardware profile and configuration it was built with, and the counts of tools and skills. The
// composition root adapts the agent to it; tests supply fakes. Every method must be safe for
// concurrent calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent_status.h"

namespace zuvo::agent {
class Gateway;
}
namespace zuvo::config {
struct AppConfig;
}
namespace zuvo::evolution {
struct HardwareProfile;
}
namespace zuvo::llm {
class Provider;
}

namespace zuvo::gateway::webui {

class ConsoleSystem {
 public:
  virtual ~ConsoleSystem() = default;
  virtual agent::AgentStatus status() = 0;
  // The model entry point (the router once it has a provider); null without one.
  virtual std::shared_ptr<llm::Provider> get_llm() = 0;
  // The registered channels, in the agent's order.
  virtual std::vector<std::shared_ptr<agent::Gateway>> gateways() = 0;
  // Null when the agent was built without one.
  virtual std::shared_ptr<const evolution::HardwareProfile> hw_profile() = 0;
  // The configuration tree the agent was built with; null when built without one.
  virtual std::shared_ptr<const config::AppConfig> config() = 0;
  virtual int64_t tool_count() = 0;
  virtual int64_t skill_count() = 0;
};

}  // namespace zuvo::gateway::webui
