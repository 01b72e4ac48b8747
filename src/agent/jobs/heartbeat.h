// The heartbeat check: every 10 minutes the agent reads the owner's checklist HEARTBEAT.md in the
// data folder, hands it to its own pipeline as a system task and expects "HEARTBEAT_OK" back; any
// other answer is pushed to the streaming channels as a "heartbeat_alert". A missing checklist is
// replaced by the default one and nothing else happens that time; a checklist cut down to its
// title line switches the check off.
//
// Stateless; safe to run from several threads at once (each tick starts its own check).
#pragma once

#include <filesystem>
#include <string_view>

#include "agent/agent.h"
#include "base/context.h"

namespace zuvo::agent {

inline constexpr std::string_view kHeartbeatFile = "HEARTBEAT.md";
inline constexpr std::string_view kHeartbeatOk = "HEARTBEAT_OK";
// The checklist written when the file is missing.
extern const std::string_view kDefaultHeartbeat;

// One check.
void run_heartbeat(Agent& agent, const Context& ctx);
// Writes the default checklist to `path` (mode 0644).
void ensure_heartbeat_file(const std::filesystem::path& path, Logger& log);
// Installs run_heartbeat as the agent's heartbeat timer job.
void install_heartbeat(Agent& agent);

}  // namespace zuvo::agent
