// The console's route groups: each registers the paths of one API group on the server, guarded
// by the console's access checks. Called once by WebUIGateway::start before the server listens.
#pragma once

#include "gateway/webui/web_ui_gateway.h"
#include "net/http_server.h"

namespace zuvo::gateway::webui {

// The live channel /ws and /api/chat/history.
void register_chat_routes(WebUIGateway& console, net::HttpServer& server);
// Contacts, groups, contact generation and group triggers.
void register_contact_routes(WebUIGateway& console, net::HttpServer& server);
// Uploaded files, screenshots, project previews and the embedded front end at "/" (registered
// last: it covers every other path).
void register_file_routes(WebUIGateway& console, net::HttpServer& server);

}  // namespace zuvo::gateway::webui
