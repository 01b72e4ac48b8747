/*
 * Answers the console's questions about status, tools and skills by asking the agent on each call
 * and caching nothing; without a tool set or skill library the counts are 0 and the definitions
 * empty.
 */
#include "gateway/webui/agent_adapter.h"

#include "agent/ports/skill_library.h"
#include "agent/ports/tool_executor.h"
#include "base/json.h"

namespace zuvo::gateway::webui {

std::string AgentConsoleAdapter::status_json() {
  Json j;
  to_json(j, agent_.status());
  return json_dump(j);
}

int64_t AgentConsoleAdapter::tool_count() {
  // Fetched once, so the null test and the use below see the same tool set.
  auto tools = agent_.tools();
  return tools ? static_cast<int64_t>(tools->names().size()) : 0;
}

std::vector<llm::ToolDef> AgentConsoleAdapter::tool_definitions() {
  auto tools = agent_.tools();
  return tools ? tools->definitions() : std::vector<llm::ToolDef>{};
}

int64_t AgentConsoleAdapter::skill_count() {
  const auto& skills = agent_.components().skills;
  return skills ? skills->count() : 0;
}

}  // namespace zuvo::gateway::webui
