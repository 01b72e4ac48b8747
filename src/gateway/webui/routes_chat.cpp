// The chat group: the live channel and the chat history.
#include "base/json.h"
#include "gateway/webui/internal/routes.h"

namespace zuvo::gateway::webui {

// Registers two routes on the server: a WebSocket at /ws whose upgrade requests go to accept_live,
// and a history endpoint that sends the loaded JSON text on as it is.
void register_chat_routes(WebUIGateway& console, net::HttpServer& server) {
  net::WebSocketOptions ws;
  ws.max_queued_bytes = console.options().max_queued_bytes_per_page;
  ws.write_timeout = console.options().write_timeout;
  server.websocket("/ws", console.guarded_websocket([&console](net::Request& req) { return console.accept_live(req); }),
                   ws);

  server.route("/api/chat/history", console.guarded({}, [&console](net::Request& req) {
    std::string chat_id = req.query_value("chat_id");
    // An empty chat_id selects the default chat instead of failing the request.
    if (chat_id.empty()) chat_id = std::string(kDefaultChatId);
    auto history = console.load_history_json(chat_id);
    if (!history) return net::Response::error(500, "load history: " + history.error().text());
    return net::Response::json_text(std::move(history->json));
  }));
}

}  // namespace zuvo::gateway::webui
