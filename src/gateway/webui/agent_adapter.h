// AgentConsoleAdapter: the agent runtime as the web console's ConsoleAgent. The
// model check, idle time, status, channels, hardware, configuration and counts come from the agent; the welcome-back greeting is a function the start command
// supplies (nothing is sent without one). Thread-safe as the agent is.
#pragma once

#include <functional>

#include "agent/agent.h"
#include "gateway/webui/console_services.h"

namespace zuvo::gateway::webui {

class AgentConsoleAdapter final : public ConsoleAgent {
 public:
  using IdleGreeter = std::function<void(const Context& ctx, int64_t idle_minutes)>;

  // REQUIRES: `agent` outlives the adapter.
  explicit AgentConsoleAdapter(agent::Agent& agent, IdleGreeter greeter = {})
      : agent_(agent), greeter_(std::move(greeter)) {}

  bool has_model() override { return agent_.model() != nullptr; }
  Duration idle_duration() override { return agent_.idle_duration(); }
  void generate_idle_greeting(const Context& ctx, int64_t idle_minutes) override {
    if (greeter_) greeter_(ctx, idle_minutes);
  }
  std::string status_json() override;

  agent::AgentStatus status() override { return agent_.status(); }
  std::shared_ptr<llm::Provider> model() override { return agent_.model(); }
  std::vector<std::shared_ptr<agent::Gateway>> gateways() override { return agent_.gateways(); }
  std::shared_ptr<const evolution::HardwareProfile> hw_profile() override { return agent_.hw_profile(); }
  std::shared_ptr<const config::AppConfig> config() override { return agent_.config(); }
  int64_t tool_count() override;
  std::vector<llm::ToolDef> tool_definitions() override;
  int64_t skill_count() override;

 private:
  agent::Agent& agent_;
  const IdleGreeter greeter_;
};

}  // namespace zuvo::gateway::webui
