#include "agent/jobs/status_record.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"

namespace zuvo::agent {

// A projection of the status for the memory's kv record, only ever written (the uptime as text).
std::string status_record_json(const AgentStatus& status) {
  Json j = Json::object();
  j["zuvo_id"] = status.zuvo_id;
  j["name"] = status.name;
  j["tier"] = status.tier;
  j["uptime"] = format_duration(status.uptime);
  j["messages"] = memory::row_count_json(status.memory_stats.message_count);
  return json_dump(j);
}

void write_status(Agent& agent, const Context& ctx) {
  const auto& memory = agent.components().memory;
  if (!memory) return;
  (void)memory->set_kv(ctx, std::string(kStatusRecordKey), status_record_json(agent.status()));
}

void install_status_record(Agent& agent) {
  agent.set_timer_job(TimerJob::kWriteStatus, [&agent](const Context& ctx) { write_status(agent, ctx); });
}

}  // namespace zuvo::agent
