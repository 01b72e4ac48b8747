// The console's route groups: each registers the paths of one API group on the server, guarded
// by the console's access checks. Called once by WebUIGateway::start before the server listens.
#pragma once

#include <string_view>

#include "gateway/webui/web_ui_gateway.h"
#include "net/http_server.h"

namespace zuvo::gateway::webui {

// The answer of every route that needs the agent's model while none is configured.
inline constexpr std::string_view kNoModel = "LLM not configured. Add an API provider in LLM Router first.";

// Contacts, groups, contact generation and group triggers.
void register_contact_routes(WebUIGateway& console, net::HttpServer& server);
// The skill pages: skills, GitHub discovery and import, generation by the model.
void register_skill_routes(WebUIGateway& console, net::HttpServer& server);
// Skill hubs: the hub list, browsing a hub, installing from the outside skill hub, translation and
// upgrades.
void register_skill_hub_routes(WebUIGateway& console, net::HttpServer& server);
// Status, version, settings, profile, memory counts, hardware, health, workspace, messages.
void register_system_routes(WebUIGateway& console, net::HttpServer& server);
// Instant tasks, scheduled tasks and the patrol report.
void register_task_routes(WebUIGateway& console, net::HttpServer& server);
// The model router: providers, catalog, routes, statistics, free pool, health, prices, quotas.
void register_router_routes(WebUIGateway& console, net::HttpServer& server);
// The growth record, sandbox projects and instant pages.
void register_sandbox_routes(WebUIGateway& console, net::HttpServer& server);
// Memory decay and consolidation runs, agent DNA, brain bundles.
void register_maintenance_routes(WebUIGateway& console, net::HttpServer& server);
// The folder browser, uploads, and the episode and knowledge-file views.
void register_file_view_routes(WebUIGateway& console, net::HttpServer& server);
// Backups of the data folder: create, list, download, delete, restore.
void register_backup_routes(WebUIGateway& console, net::HttpServer& server);
// Update check, apply (with the restart) and status.
void register_update_routes(WebUIGateway& console, net::HttpServer& server);
// The first-run wizard and the member account on the maker's relay service.
void register_account_routes(WebUIGateway& console, net::HttpServer& server);
// The marketplace, search channels, security status, audit trail and folder allow-list.
void register_service_routes(WebUIGateway& console, net::HttpServer& server);
// The channel page: /api/gateways, its test and its save with hot start.
void register_channel_routes(WebUIGateway& console, net::HttpServer& server);
// Uploaded files, screenshots, project previews and the embedded front end at "/" (registered
// last: it covers every other path).
void register_file_routes(WebUIGateway& console, net::HttpServer& server);

}  // namespace zuvo::gateway::webui
