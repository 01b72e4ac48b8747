// The console's route groups: each registers the paths of one API group on the server, guarded
// by the console's access checks. Called once by WebUIGateway::start before the server listens.
#pragma once

#include <string_view>

#include "gateway/webui/web_ui_gateway.h"
#include "net/http_server.h"

namespace zuvo::gateway::webui {

// The answer of every route that needs the agent's model while none is configured.
inline constexpr std::string_view kNoModel = "LLM not configured. Add an API provider in LLM Router first.";

// The live channel /ws and /api/chat/history.
void register_chat_routes(WebUIGateway& console, net::HttpServer& server);
// Contacts, groups, contact generation and group triggers.
void register_contact_routes(WebUIGateway& console, net::HttpServer& server);
// The skill pages: skills, GitHub discovery and import, generation by the model.
void register_skill_routes(WebUIGateway& console, net::HttpServer& server);
// Skill hubs: the hub list, browsing a hub, installing from the outside skill hub, translation and
// upgrades.
void register_skill_hub_routes(WebUIGateway& console, net::HttpServer& server);
// Uploaded files, screenshots, project previews and the embedded front end at "/" (registered
// last: it covers every other path).
void register_file_routes(WebUIGateway& console, net::HttpServer& server);

}  // namespace zuvo::gateway::webui
