// The console's channel page over the agent and the process's settings store.
#pragma once

#include <filesystem>
#include <memory>

#include "config/app_config.h"
#include "gateway/webui/console_services.h"

namespace zuvo::agent {
class Agent;
}

namespace zuvo::app {

// The agent's channels and hot start, the process-wide settings store saved into `data_dir` (or
// the file it was read from), and the gateway section the program started with. `agent` must
// outlive the adapter (the console is destroyed before it).
std::shared_ptr<gateway::webui::ConsoleChannels> console_channels(agent::Agent& agent, config::GatewayConfig started_with,
                                                                  std::filesystem::path data_dir);

}  // namespace zuvo::app
