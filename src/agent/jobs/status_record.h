// The status record: every 30 seconds the agent stores a one-line JSON summary of itself under the
// memory key "agent_status" (the `status` command prints it). Stateless and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "agent/agent.h"
#include "agent/agent_status.h"

namespace zuvo::agent {

inline constexpr std::string_view kStatusRecordKey = "agent_status";

// {"zuvo_id":...,"name":...,"tier":...,"uptime":"1h2m3s","messages":...}, compact, keys in this
// order, written by the JSON writer (texts fully escaped); the uptime is not rounded.
std::string status_record_json(const AgentStatus& status);
// Writes the record; a failed write is ignored.
void write_status(Agent& agent, const Context& ctx);
// Installs write_status as the agent's status timer job.
void install_status_record(Agent& agent);

}  // namespace zuvo::agent
