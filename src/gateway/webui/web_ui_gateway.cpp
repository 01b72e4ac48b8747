#include "gateway/webui/web_ui_gateway.h"

#include <algorithm>

#include <cstdio>

#include <fmt/format.h>

#include "base/ids.h"
#include "base/json.h"
#include "base/text.h"
#include "agent/request_context.h"
#include "agent/stream_events.h"
#include "core/tasks/task.h"
#include "core/tasks/task_tracker.h"
#include "gateway/webui/access_policy.h"
#include "gateway/webui/embedded_frontend.h"
#include "gateway/webui/internal/json_list.h"
#include "gateway/webui/internal/routes.h"
#include "llm/quota_manager.h"
#include "llm/router.h"
#include "llm/stats_tracker.h"
#include "sandbox/sandbox_manager.h"

namespace zuvo::gateway::webui {

namespace {

constexpr auto kStatusInterval = std::chrono::seconds(5);
constexpr auto kShutdownLimit = std::chrono::seconds(5);
constexpr std::string_view kAllowMethods = "GET, PUT, POST, PATCH, DELETE, OPTIONS";
constexpr std::string_view kCrossSiteRefused = "cross-site request refused";
constexpr std::string_view kRestartNotice = "服务器正在重启以完成升级，请稍候...";

void console_print(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

// What a frame sent with `ctx` tells the page of itself: a stop's word, a scheduled task's word,
// or nothing (an answer).
std::string frame_notice(const Context& ctx) {
  if (agent::is_stop_notice(ctx)) return "stopped";
  if (agent::is_task_notice(ctx)) return "task";
  return {};
}

}  // namespace

std::filesystem::path memory_database_of(const WebUIOptions& options) {
  return options.db_path.empty() ? options.data_dir / "memory.db" : options.db_path;
}

WebUIGateway::WebUIGateway(WebUIOptions options, WebUIServices services, const Env& env)
    : options_(std::move(options)),
      services_(std::move(services)),
      clock_(env.clock),
      log_(env.log),
      fs_(env.fs),
      tasks_(std::make_unique<TaskGroup>(run_ctx_, env.log)) {
  if (!options_.data_dir.empty()) {
    uploads_ = std::make_unique<UploadCarriers>(options_.data_dir / kUploadsFolder, options_.data_dir / kUploadCarriersFolder, env);
  }
  stream_sweeper_ = std::make_unique<DelayTimer>(clock_, StreamRecords::kKeep, [this] { streams_.sweep(); },
                                                 "webui stream clean-up", log_);
}

WebUIGateway::~WebUIGateway() {
  run_ctx_.cancel();
  stream_sweeper_->stop();
  tasks_.reset();
}

bool WebUIGateway::spawn(std::string name, std::function<void(const Context&)> task) {
  return tasks_->spawn(std::move(name), std::move(task));
}

// ---- serving ------------------------------------------------------------------------------------

Status WebUIGateway::start(const Context& ctx, agent::InboundQueue& inbound) {
  inbound_.store(&inbound);

  if (embedded_frontend().empty()) return fail("embed fs: no front-end files");
  auto access = AccessPolicy::create({options_.host, options_.allowed_hosts, options_.data_dir}, env());
  if (!access) return wrap("webui server", access.error());
  access_ = std::make_shared<AccessPolicy>(std::move(*access));

  net::HttpServerOptions so;
  so.host = options_.host.empty() ? "0.0.0.0" : options_.host;
  so.port = options_.port;
  so.name = std::string(kWebUIName);
  so.io_threads = options_.io_threads;
  so.write_timeout = options_.write_timeout;
  so.read_timeout = options_.read_timeout;
  so.max_connections = options_.max_connections;
  so.max_connections_per_address = options_.max_connections_per_address;
  so.max_queued_bytes_total = options_.max_queued_bytes_total;
  net::HttpServer server(so, log_);
  register_live_routes(server);
  register_contact_routes(*this, server);
  register_skill_routes(*this, server);
  register_skill_hub_routes(*this, server);
  register_system_routes(*this, server);
  register_task_routes(*this, server);
  register_router_routes(*this, server);
  register_sandbox_routes(*this, server);
  register_maintenance_routes(*this, server);
  register_file_view_routes(*this, server);
  register_backup_routes(*this, server);
  register_update_routes(*this, server);
  register_account_routes(*this, server);
  register_service_routes(*this, server);
  register_channel_routes(*this, server);
  register_file_routes(*this, server);

  const std::string addr = fmt::format("{}:{}", options_.host, options_.port);
  log_.info("webui starting", {{"addr", addr}});
  console_print(fmt::format("[webui] HTTP server binding to {} ...\n", addr));
  if (auto st = server.start(); !st) {
    console_print(fmt::format("[webui] ❌ HTTP server FAILED to start: {}\n", st.error().text()));
    console_print(fmt::format("[webui]    Is port {} already in use? Try: ss -ltnp | grep :{}\n", options_.port,
                              options_.port));
    run_ctx_.cancel();
    return wrap("webui server", st.error());
  }
  // The hooks and the status loop only once serving, so that a failed start leaves nothing behind
  // that points at this console.
  if (services_.tasks) {
    // Runs under the tracker's write lock: only files the change; the feed's task sends it.
    services_.tasks->set_on_change([this](core::TaskChange change) { task_feed_.push(std::move(change)); });
    spawn("webui task feed", [this](const Context& task_ctx) { task_feed_.run(task_ctx); });
  }
  if (services_.sandbox) {
    services_.sandbox->set_page_event_handler([this](std::string_view event, const sandbox::EphemeralPage& page) {
      Json j;
      to_json(j, page);
      on_page_event(event, json_dump(j), page.id, page.title, page.callback_data);
    });
  }
  spawn("webui status loop", [this](const Context& task_ctx) { status_loop(task_ctx); });

  if (!access_->loopback()) {
    // The one place the token is shown: the owner opens this link once to get the cookie.
    std::string link_host = is_loopback_host(so.host) || so.host == "0.0.0.0" || so.host == "::" ? "localhost" : so.host;
    if (link_host.find(':') != std::string::npos) link_host = "[" + link_host + "]";
    console_print(fmt::format("[webui] open http://{}:{}/?token={}\n", link_host, server.port(), access_->token()));
  }
  {
    std::lock_guard lock(serving_mu_);
    serving_port_ = server.port();
    serving_cv_.notify_all();
  }

  // The shutdown watcher: serve until the context ends, then stop gracefully.
  {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, ctx.stop_token(), [] { return false; });
  }
  // The pages first hear how each question being answered ended ("⏹" when the stop cut it).
  if (!inbound.wait_answers_ended()) log_.warn("webui closing before every answer ended");
  console_print("[webui] shutting down HTTP server...\n");
  (void)server.stop(kShutdownLimit);
  run_ctx_.cancel();
  // The services may go as soon as the run has ended: no task of the console may still use them
  // (the status loop asks the agent and its memory).
  if (!tasks_->close(kShutdownLimit)) {
    log_.warn("webui tasks still running after shutdown", {{"count", tasks_->running()}});
  }
  if (services_.tasks) services_.tasks->set_on_change(nullptr);
  if (services_.sandbox) services_.sandbox->set_page_event_handler(nullptr);
  {
    std::lock_guard lock(serving_mu_);
    serving_port_ = 0;
  }
  inbound_.store(nullptr);
  return ok();
}

int WebUIGateway::wait_serving(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(serving_mu_);
  serving_cv_.wait_for(lock, timeout, [this] { return serving_port_ != 0; });
  return serving_port_;
}

std::size_t WebUIGateway::client_count() const {
  std::shared_lock lock(mu_);
  return clients_.size();
}

// ---- access -------------------------------------------------------------------------------------

namespace {

bool route_admits(const WebUIGateway::RouteSpec& spec, const net::Request& req) {
  using Callers = WebUIGateway::RouteSpec::Callers;
  return spec.callers == Callers::kHandler || AccessPolicy::admitted(req, spec.callers == Callers::kPageLink);
}

}  // namespace

// The checks every path shares (Host, token exchange, CORS and OPTIONS, token, the request's source);
// the method is the handler's (add_api_route dispatches by method).
net::Handler WebUIGateway::guarded(RouteSpec spec, net::Handler handler) {
  return [this, spec = std::move(spec), handler = std::move(handler)](net::Request& req) -> net::Response {
    const AccessPolicy& access = *access_;
    if (!access.host_allowed(req.header("Host"))) return net::Response::error(403, "invalid Host header");
    if (auto traded = access.exchange_token(req)) return std::move(*traded);

    net::Headers cors;
    if (spec.cors) {
      cors.set("Access-Control-Allow-Methods", kAllowMethods);
      cors.set("Access-Control-Allow-Headers", "Content-Type");
      // Only the console's own page may read answers; other sites get no allow-origin header.
      if (auto origin = req.headers.get("Origin"); origin && AccessPolicy::same_origin(*origin, req.header("Host"))) {
        cors.set("Access-Control-Allow-Origin", *origin);
      }
    }
    auto with_cors = [&cors](net::Response res) {
      for (const auto& [k, v] : cors.entries()) {
        if (!res.headers.has(k)) res.headers.set(k, v);
      }
      return res;
    };
    if (spec.cors && req.method == "OPTIONS") return with_cors(net::Response::text(200, ""));
    if (spec.needs_token && !access.authorised(req)) return with_cors(net::Response::error(401, "unauthorized"));
    if (!route_admits(spec, req)) return with_cors(net::Response::error(403, std::string(kCrossSiteRefused)));
    return with_cors(handler(req));
  };
}

bool WebUIGateway::authorised(const net::Request& req) const { return access_ && access_->authorised(req); }

std::optional<net::Response> WebUIGateway::refuse_head(const RouteSpec& spec, const net::Request& req) const {
  const AccessPolicy& access = *access_;
  if (!access.host_allowed(req.header("Host"))) return net::Response::error(403, "invalid Host header");
  if (spec.needs_token && !access.authorised(req) && !req.query_param("token")) {
    return net::Response::error(401, "unauthorized");
  }
  if (!route_admits(spec, req)) return net::Response::error(403, std::string(kCrossSiteRefused));
  return std::nullopt;
}

net::WebSocketAcceptor WebUIGateway::guarded_websocket(net::WebSocketAcceptor acceptor) {
  return [this, acceptor = std::move(acceptor)](net::Request& req) -> std::variant<net::WebSocketCallbacks, net::Response> {
    const AccessPolicy& access = *access_;
    auto refuse = [this](int status, std::string_view why) {
      if (upgrade_refused_log_.allow()) log_.error("websocket upgrade failed", {{"error", std::string(why)}});
      return net::Response::error(status, why);
    };
    if (!access.host_allowed(req.header("Host"))) return refuse(403, "invalid Host header");
    if (!access.authorised(req)) return refuse(401, "unauthorized");
    // No other page opens the channel with the owner's cookies.
    if (!AccessPolicy::admitted(req, false)) return refuse(403, "origin not allowed");
    return acceptor(req);
  };
}

// ---- sending ------------------------------------------------------------------------------------

void WebUIGateway::broadcast_deleted(const std::vector<std::string>& ids, const std::string& chat_id) {
  Json data;
  data["ids"] = ids;
  if (!chat_id.empty()) data["chat_id"] = chat_id;
  broadcast(WsMessage{.type = "messages_deleted",
                      .data = json_dump(data),
                      .timestamp = frame_timestamp(clock_.now()),
                      .contact_id = chat_id.empty() ? std::string() : contact_id_of(chat_id)});
}

void WebUIGateway::note_upload(const std::string& name) {
  if (uploads_) uploads_->uploaded(name);
}

void WebUIGateway::note_uploads(const std::string& record_id, const std::string& chat_id,
                                const std::vector<std::string_view>& texts) {
  if (uploads_) uploads_->note(record_id, chat_id, texts);
}

Result<std::size_t> WebUIGateway::forget_uploads(const std::vector<std::string>& ids, const std::string& chat_id) {
  return uploads_ ? uploads_->forget(ids, chat_id) : std::size_t{0};
}

void WebUIGateway::broadcast(const WsMessage& message, std::string_view skipped_client) {
  const std::string frame = encode_ws_message(message);
  std::shared_lock lock(mu_);
  // Sends only queue the frame; a page that cannot take it is dropped by the server.
  for (const auto& [id, client] : clients_) {
    if (id != skipped_client) (void)client.conn->send(frame);
  }
}

Status WebUIGateway::send(const Context& ctx, const std::string& chat_id, const std::string& text) {
  std::string message_id = agent::request_message_id(ctx);
  // The id the answer is stored under, so that the page can delete it.
  std::string record_id = agent::answer_record_id(ctx);
  // An answer sent whole ends the answer its message began (its acknowledgement opened one).
  if (!message_id.empty()) {
    update_stream_state(chat_id, message_id, std::string(agent::kEventChatResponse), text, record_id);
  }
  broadcast(WsMessage{.type = "chat_response",
                      .text = text,
                      .timestamp = frame_timestamp(clock_.now()),
                      .contact_id = contact_id_of(chat_id),
                      .message_id = std::move(message_id),
                      .record_id = std::move(record_id),
                      .notice = frame_notice(ctx)});
  return ok();
}

Status WebUIGateway::send_stream(const Context& ctx, const std::string& chat_id, const std::string& event_type,
                                 const std::string& content) {
  std::string message_id = agent::request_message_id(ctx);
  // A whole text names the id it is stored under (a stored notice of the agent's), so that the page
  // can delete it and drop it when the message it quotes is deleted.
  std::string record_id = event_type == agent::kEventChatResponse ? agent::answer_record_id(ctx) : std::string();
  update_stream_state(chat_id, message_id, event_type, content, record_id);
  WsMessage frame{.type = event_type,
                  .text = content,
                  .timestamp = frame_timestamp(clock_.now()),
                  .contact_id = contact_id_of(chat_id),
                  .message_id = std::move(message_id),
                  .record_id = std::move(record_id),
                  .notice = frame_notice(ctx)};
  // The end of a live answer names the id its text is stored under, so that the page can delete it.
  if (event_type == agent::kEventChatStreamEnd) std::swap(frame.text, frame.record_id);
  // Its start names the tool calls made before it, for the page's count of the steps.
  if (event_type == agent::kEventChatStreamStart) {
    frame.steps = agent::stream_start_steps(frame.text);
    frame.text.clear();
  }
  broadcast(frame);
  return ok();
}

bool WebUIGateway::task_gone(const core::TaskChange& change) const {
  if (change.removed) return true;
  // Filed before the owner deleted its question, sent after: the page hears only that it went.
  const auto messages = services_.tasks ? services_.tasks->task_messages(change.task.id) : std::nullopt;
  if (!messages) return services_.tasks != nullptr;
  const agent::InboundQueue* inbound = inbound_.load();
  return inbound != nullptr &&
         std::ranges::any_of(*messages, [&](const std::string& id) { return inbound->withdrawn(id); });
}

void WebUIGateway::send_task_update(const core::TaskChange& change) {
  if (task_gone(change)) {
    Json gone;
    gone["id"] = change.task.id;
    gone["removed"] = true;
    broadcast(WsMessage{.type = "task_update", .data = json_dump(gone), .timestamp = frame_timestamp(clock_.now())});
    return;
  }
  Json data(change.task);
  data.erase("steps");
  data["step_count"] = change.step_count;
  if (change.step) data["step"] = Json(*change.step);
  broadcast(WsMessage{.type = "task_update", .data = json_dump(data), .timestamp = frame_timestamp(clock_.now())});
}

void WebUIGateway::set_updater(std::shared_ptr<ConsoleUpdater> updater) {
  std::unique_lock lock(mu_);
  updater_ = std::move(updater);
}

void WebUIGateway::broadcast_update(const UpdateInfo& info) {
  bool auto_apply = false;
  {
    std::shared_lock lock(mu_);
    auto_apply = updater_ && updater_->auto_apply();
  }
  Json data;
  data["version"] = info.version;
  data["channel"] = info.channel;
  data["filesize"] = info.filesize;
  data["release_notes"] = info.release_notes;
  data["published_at"] = info.published_at;
  data["auto_apply"] = auto_apply;
  broadcast(WsMessage{.type = "update_available", .text = info.version, .data = json_dump(data)});
}

void WebUIGateway::broadcast_restart() {
  broadcast(WsMessage{.type = "update_restarting", .text = std::string(kRestartNotice)});
}

// ---- hooks and the status loop ------------------------------------------------------------------

void WebUIGateway::on_page_event(std::string_view event, const std::string& page_json, const std::string& page_id,
                                 const std::string& page_title,
                                 const std::map<std::string, std::string>& callback_data) {
  broadcast(WsMessage{.type = "ephemeral_" + std::string(event),
                      .data = page_json,
                      .timestamp = frame_timestamp(clock_.now())});
  agent::InboundQueue* inbound = inbound_.load();
  if (event != "callback" || inbound == nullptr || callback_data.empty()) return;
  std::vector<std::string> pairs;
  for (const auto& [k, v] : callback_data) pairs.push_back(fmt::format("{}: {}", k, v));
  agent::Message msg;
  msg.id = new_uuid();
  msg.source = std::string(agent::kSourceEphemeral);
  msg.chat_id = std::string(agent::kAllChats);
  msg.user_id = "ephemeral_" + page_id;
  msg.user_name = "Instant Page";
  msg.text = fmt::format("[Ephemeral page callback from \"{}\" (ID: {})]\nUser selected: {}", page_title, page_id,
                         join(pairs, ", "));
  msg.timestamp = clock_.now();
  msg.metadata = {{"ephemeral_page_id", page_id}, {"ephemeral_title", page_title}};
  // Waits for room as long as the console runs: the answer must not be lost to a busy agent.
  if (!inbound->push(run_ctx_, std::move(msg))) {
    log_.warn("instant page answer not queued: console stopping", {{"page_id", page_id}});
  }
}

void WebUIGateway::status_loop(const Context& ctx) {
  while (clock_.sleep_for(ctx, kStatusInterval)) {
    const std::string ts = frame_timestamp(clock_.now());
    if (services_.agent) broadcast(WsMessage{.type = "status", .data = services_.agent->status_json(), .timestamp = ts});
    if (const auto& router = services_.router) {
      const Json stats = router->stats() ? json_record_map(router->stats()->all_stats()) : Json::object();
      broadcast(WsMessage{.type = "router_stats", .data = json_dump(stats), .timestamp = ts});
      if (auto quotas = router->quota_manager()) {
        broadcast(WsMessage{
            .type = "router_daily_usage", .data = json_dump(json_record_map(quotas->usage())), .timestamp = ts});
      }
    }
  }
}

std::size_t WebUIGateway::forget_answers(const agent::DeletedMessages& deleted) {
  std::size_t dropped = 0;
  for (const std::string& id : deleted.ids) dropped += streams_.drop_message(id);
  if (!deleted.chat_id.empty()) dropped += streams_.drop_chat(deleted.chat_id);
  return dropped;
}

std::vector<memory::StoredRef> WebUIGateway::messages_of_upload(const std::filesystem::path& file) {
  return uploads_ ? uploads_->carriers_of(file) : std::vector<memory::StoredRef>{};
}

void keep_console_copies(agent::QuestionCopies& copies, std::weak_ptr<WebUIGateway> console) {
  // A read of an upload repeats the messages that carry it.
  copies.know_files([console](const std::filesystem::path& file) {
    const auto held = console.lock();
    return held ? held->messages_of_upload(file) : std::vector<memory::StoredRef>{};
  });
  // Once the messages are known to be deleted (a delete that finds nothing removes no file), and
  // checked: a file that could not be removed is still served, and the delete says so.
  copies.keep_checked("uploads", [console](const Context&, const agent::DeletedMessages& deleted) -> Result<std::size_t> {
    const auto held = console.lock();
    return held ? held->forget_uploads(deleted.ids, deleted.chat_id) : std::size_t{0};
  });
  copies.keep_checked("answers kept for pages",
                      [console = std::move(console)](const Context&, const agent::DeletedMessages& deleted) -> Result<std::size_t> {
                        const auto held = console.lock();
                        return held ? held->forget_answers(deleted) : 0;
                      });
}

}  // namespace zuvo::gateway::webui
