// AgentConsoleAdapter: the agent runtime as the web console's ConsoleAgent. The model check, idle
// time and status come from the agent; the welcome-back greeting is a function the start command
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

  bool has_model() override { return agent_.get_llm() != nullptr; }
  Duration idle_duration() override { return agent_.idle_duration(); }
  void generate_idle_greeting(const Context& ctx, int64_t idle_minutes) override {
    if (greeter_) greeter_(ctx, idle_minutes);
  }
  std::string status_json() override;

 private:
  agent::Agent& agent_;
  const IdleGreeter greeter_;
};

}  // namespace zuvo::gateway::webui
