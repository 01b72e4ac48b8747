#include "gateway/webui/agent_adapter.h"

#include "base/json.h"

namespace zuvo::gateway::webui {

std::string AgentConsoleAdapter::status_json() {
  Json j;
  to_json(j, agent_.status());
  return json_dump(j);
}

}  // namespace zuvo::gateway::webui
