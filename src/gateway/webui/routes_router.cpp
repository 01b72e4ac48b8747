#include "gateway/webui/internal/routes.h"
namespace zuvo::gateway::webui {
void register_router_routes(WebUIGateway&, net::HttpServer&) {}
}  // namespace zuvo::gateway::webui
