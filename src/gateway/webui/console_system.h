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
  virtual std::shared_ptr<llm::Provider> model() = 0;
  // The registered channels, in the agent's order.
  virtual std::vector<std::shared_ptr<agent::Gateway>> gateways() = 0;
  // Null when the agent was built without one.
  virtual std::shared_ptr<const evolution::HardwareProfile> hw_profile() = 0;
  // The configuration tree the agent was built with; null when built without one.
  virtual std::shared_ptr<const config::AppConfig> config() = 0;
  virtual int64_t tool_count() = 0;
  virtual int64_t skill_count() = 0;
};

// The search router's channel names (for the search settings).
class SearchChannels {
 public:
  virtual ~SearchChannels() = default;
  virtual std::vector<std::string> available_channels() = 0;
};

// The security namespace as the console shows it: its status map and its latest audit events, each
// as a JSON text.
class SecurityReports {
 public:
  virtual ~SecurityReports() = default;
  virtual std::string status_json() = 0;
  virtual std::string audit_events_json(int count) = 0;
};

// The file guard's folder allow-list.
class FolderAllowList {
 public:
  virtual ~FolderAllowList() = default;
  virtual std::vector<std::string> allowed_dirs() = 0;
  virtual bool is_enabled() = 0;
  virtual void add_allowed_dir(const std::string& dir) = 0;
  virtual void remove_allowed_dir(const std::string& dir) = 0;
  virtual void set_allowed_dirs(const std::vector<std::string>& dirs) = 0;
  virtual void set_enabled(bool enabled) = 0;
};

}  // namespace zuvo::gateway::webui
