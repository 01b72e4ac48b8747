/*
 * Forwards the console's channel page to the agent and to the process-wide settings store. Running
 * channels and hot starts go to the agent, held by reference. Settings are fetched from the store
 * on each call, so save_settings writes out whatever was edited through settings().
 */
#include "app/console_channels.h"

#include "agent/agent.h"
#include "config/config.h"

namespace zuvo::app {

namespace {

class AgentConsoleChannels final : public gateway::webui::ConsoleChannels {
 public:
  AgentConsoleChannels(agent::Agent& agent, config::GatewayConfig started_with, std::filesystem::path data_dir)
      : agent_(agent), started_with_(std::move(started_with)), data_dir_(std::move(data_dir)) {}

  std::vector<std::shared_ptr<agent::Gateway>> running() override { return agent_.gateways(); }
  Status hot_start(std::shared_ptr<agent::Gateway> gateway) override { return agent_.hot_start_gateway(std::move(gateway)); }
  config::ConfigStore& settings() override { return config::config_store(); }
  Status save_settings() override { return config::save_config(config::config_store(), data_dir_); }
  config::GatewayConfig started_with() override { return started_with_; }

 private:
  agent::Agent& agent_;
  // Held as a const copy, so edits to the store during the run leave it at the values passed at
  // construction.
  const config::GatewayConfig started_with_;
  const std::filesystem::path data_dir_;
};

}  // namespace

std::shared_ptr<gateway::webui::ConsoleChannels> console_channels(agent::Agent& agent, config::GatewayConfig started_with,
                                                                  std::filesystem::path data_dir) {
  return std::make_shared<AgentConsoleChannels>(agent, std::move(started_with), std::move(data_dir));
}

}  // namespace zuvo::app
