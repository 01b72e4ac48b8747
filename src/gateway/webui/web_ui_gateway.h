// WebUIGateway: the web console, the owner's own chat channel and control panel, as one gateway
// named "webui" on one HTTP server: the embedded front end, the REST API, the live channel at /ws,
// uploaded files, screenshots and previews of sandbox projects.
//
// It pushes to every open page: the agent's answers and stream events, task changes, instant-page
// events, update notices and every 5 s a status report. A push never waits for a page: frames go
// into each connection's bounded send queue, and a page that stops reading is dropped when a frame
// write times out or its queue is full; it reconnects and gets the history again.
//
// Access: see AccessPolicy (Host allow list everywhere; a token cookie when not on loopback; every
// request another page makes on its behalf refused, reads included).
//
// Thread-safety: every public method may be called from any thread once constructed. `mu_` guards
// the client map; the stream records have their own lock, never held with mu_. Lock order: a
// caller's own lock, then mu_, then a connection's send queue; the task tracker's change hook takes
// only the task feed's lock (the feed's own task sends). Background tasks (greetings, stream
// clean-ups, the status loop) belong to a task group that the destructor cancels and joins.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agent/gateway.h"
#include "agent/ports/memory_service.h"
#include "agent/question_copies.h"
#include "base/call_secrets.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/delay_timer.h"
#include "base/env.h"
#include "base/semaphore.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/task_group.h"
#include "core/contacts/contact_manager.h"
#include "gateway/webui/console_services.h"
#include "gateway/webui/console_system.h"
#include "gateway/webui/internal/log_limiter.h"
#include "gateway/webui/internal/offer_line.h"
#include "gateway/webui/stream_records.h"
#include "gateway/webui/upload_carriers.h"
#include "gateway/webui/task_feed.h"
#include "gateway/webui/updater_slot.h"
#include "gateway/webui/ws_message.h"
#include "net/http_server.h"
#include "net/websocket.h"
#include "skills/github_skill_seeker.h"

namespace zuvo::skills {
class HubRegistry;
class Registry;
}  // namespace zuvo::skills
namespace zuvo::llm {
class Provider;
}
namespace zuvo::sandbox {
class SandboxManager;
}
namespace zuvo::config {
class ConfigStore;
}
namespace zuvo::core {
class GrowthTracker;
class Identity;
class TaskCoordinator;
class TaskPatrol;
class TaskTracker;
}  // namespace zuvo::core
namespace zuvo::llm {
class ModelFindings;
class ProviderConfigStore;
class Router;
}  // namespace zuvo::llm
namespace zuvo::memory {
class MemoryManager;
}
namespace zuvo::workspace {
class Workspace;
}


namespace zuvo::gateway::webui {

class AccessPolicy;

inline constexpr std::string_view kWebUIName = "webui";
// The chat a page shows when it names none.
inline constexpr std::string_view kDefaultChatId = "c-zuvo-default";

// The console's settings (the gateway.webui section and the bounds of its server).
struct WebUIOptions {
  std::string host = "127.0.0.1";  // "" or "0.0.0.0" listens on every interface (token required)
  int port = 24088;                // 0 picks a free port (tests)
  std::vector<std::string> allowed_hosts;  // extra names the Host header may carry
  std::filesystem::path data_dir;  // access token, uploads, workspace/screenshots
  // The memory database the settings name (memory.db_path); empty means memory.db in data_dir.
  // Backups, restores and brain bundles use it. False `memory_in_file`: the memory lives in
  // PostgreSQL and no archive carries a database.
  std::filesystem::path db_path;
  bool memory_in_file = true;
  // The settings file the program read (its location settings survive a restore); empty: the
  // data folder's config.yaml.
  std::filesystem::path config_file;
  // The workspace (zuvo.workspace_dir): backups take the sessions and scheduled tasks from there
  // and restore them there; empty: the data folder's "workspace".
  std::filesystem::path workspace_dir;
  // Where the first-run greeting points for help; "" leaves that line out.
  std::string quick_start_url;
  // Server bounds: open connections, bytes waiting per page and for all pages, frame write time,
  // the time to read one request (its head and body).
  std::size_t max_connections = 4096;
  // One client address may hold at most this many (the pages of the owner's own browser come from
  // one address, so it is a large share, never all).
  std::size_t max_connections_per_address = 3072;
  std::size_t max_queued_bytes_per_page = 8u << 20;
  std::size_t max_queued_bytes_total = 256u << 20;
  std::chrono::milliseconds write_timeout{10000};
  std::chrono::milliseconds read_timeout{30000};
  int io_threads = 2;
};

// The memory database of `options`: its db_path, or memory.db in its data folder.
std::filesystem::path memory_database_of(const WebUIOptions& options);

// The services the console reaches; each may be null.
// The model provider the console asks at each request (a model configured later is used); null
// when there is none.
using ModelGetter = std::function<std::shared_ptr<llm::Provider>()>;

struct WebUIServices {
  std::shared_ptr<ConsoleAgent> agent{};
  std::shared_ptr<agent::MemoryService> memory{};  // chat histories
  std::shared_ptr<sandbox::SandboxManager> sandbox{};
  std::shared_ptr<MarketCatalog> market{};
  GroupDiscussionRunner group_discussion{};  // set when the agent has a contact manager
  std::shared_ptr<core::ContactManager> contacts{};  // contacts and groups
  // The agent's model entry point (null while none is configured): the group chats' model and
  // the one that writes skills.
  ModelGetter model{};
  // The skill pages: the agent's skills, the hub list, where GitHub is reached, and the model
  // that translates (the model router only).
  std::shared_ptr<skills::Registry> skills{};
  std::shared_ptr<skills::HubRegistry> hubs{};
  skills::GitHubSeekerOptions github{};
  std::string skill_hub_service_url{};  // the outside skill hub's default address; empty: none
  ModelGetter translation_model{};
  // The program's secrets, gathered at each call: the views of stored texts (skills, the profile,
  // contacts, the settings view) show each secret a text holds by its name, and a text saved from
  // them gets each named one back, as the model's writes do.
  // Empty: none are known, and texts are shown and stored as they are.
  SecretsSource secrets{};

  // What the endpoint groups read and change.
  std::shared_ptr<core::Identity> identity{};
  std::shared_ptr<memory::MemoryManager> memory_manager{};  // stored messages, counts, maintenance
  // The owner deleted messages (by id; with a chat id every message of that chat, all named) and
  // the memory's store let go of them (or tried to): the copies that go only then go (episodes and
  // their triples, vector documents, task records, experience log entries: the list of copies'
  // second walk) and the work under way builds again what it built from the stores (its system
  // prompt). Says how many episodes went and which copies stayed. Null: there are none.
  std::function<agent::QuestionCopies::Settled(const Context& ctx, const agent::DeletedMessages& deleted)> forget_copies{};
  // The model router (its providers, routes and quotas; the status loop's statistics); null with
  // a single provider.
  std::shared_ptr<llm::Router> router{};
  std::shared_ptr<llm::ProviderConfigStore> provider_store{};  // llm_router.json
  // What the model's last answer or connection test found: the health report's model line, and
  // where the first-run wizard's test records its own. Null: nothing is known.
  std::shared_ptr<llm::ModelFindings> model_findings{};
  // The tasks (the task pages; the console pushes each change to every open page).
  std::shared_ptr<core::TaskTracker> tasks{};
  std::shared_ptr<core::TaskCoordinator> task_coordinator{};
  std::shared_ptr<core::TaskPatrol> task_patrol{};
  std::shared_ptr<core::GrowthTracker> growth{};
  std::shared_ptr<const workspace::Workspace> workspace{};
  config::ConfigStore* config_store = nullptr;  // null: the process-wide store
  // The path the program was started with; its folder holds the change log.
  std::filesystem::path program_path{};
  std::shared_ptr<UpdaterSlot> self_updater{};  // the update endpoints' updater, once built
  std::shared_ptr<SearchChannels> search_channels{};
  std::shared_ptr<SecurityReports> security{};
  std::shared_ptr<FolderAllowList> folders{};
  std::shared_ptr<ConsoleChannels> channels{};  // the channel page
};

class WebUIGateway final : public agent::StreamingGateway {
 public:
  // `env` is what the console and its routes time with, log to and read and write files through.
  WebUIGateway(WebUIOptions options, WebUIServices services, const Env& env);
  ~WebUIGateway() override;
  WebUIGateway(const WebUIGateway&) = delete;
  WebUIGateway& operator=(const WebUIGateway&) = delete;

  std::string name() const override { return std::string(kWebUIName); }
  Status health_check(const Context&) override { return ok(); }
  // Serves until `ctx` ends: "embed fs: ..." without a front end, "webui server: ..." when
  // listening fails, else ok() after the graceful stop (at most 5 s for requests in progress).
  Status start(const Context& ctx, agent::InboundQueue& inbound) override;
  // "chat_response" with the text to every open page; never fails.
  Status send(const Context& ctx, const std::string& chat_id, const std::string& text) override;
  // Both send the message id of `ctx` (agent::request_message_id) with the frame, when it has one.
  // Updates the chat's stream record, then sends the event to every open page; never fails.
  Status send_stream(const Context& ctx, const std::string& chat_id, const std::string& event_type,
                     const std::string& content) override;

  void set_updater(std::shared_ptr<ConsoleUpdater> updater);
  // The updater's hooks: "update_available" and "update_restarting" to every open page.
  void broadcast_update(const UpdateInfo& info);
  void broadcast_restart();
  // Sends one frame to every open page but the one of `skipped_client` (none when empty).
  void broadcast(const WsMessage& message, std::string_view skipped_client = {});
  // The owner deleted messages (by id, or with a chat id every message of that chat): a page that
  // connects no longer resumes the answer to one of them or an answer stored under one, or any
  // answer of a cleared chat. Gives how many answers went.
  std::size_t forget_answers(const agent::DeletedMessages& deleted);
  // The owner deleted messages (by id, or with a `chat_id` every message of that chat): every open
  // page drops what it shows of them, a question and the answer under way to it included.
  void broadcast_deleted(const std::vector<std::string>& ids, const std::string& chat_id);
  // The console took in the upload `name` (UploadCarriers::uploaded).
  void note_upload(const std::string& name);
  // The message `record_id` of chat `chat_id` carries the uploads `texts` name (UploadCarriers::note).
  void note_uploads(const std::string& record_id, const std::string& chat_id, const std::vector<std::string_view>& texts);
  // The owner deleted them: the files only they carried go, so the console serves them no more
  // (UploadCarriers::forget).
  Result<std::size_t> forget_uploads(const std::vector<std::string>& ids, const std::string& chat_id);
  // The messages that carry `file`, when it is one of the console's uploads.
  std::vector<memory::StoredRef> messages_of_upload(const std::filesystem::path& file);
  // Questions the owner deleted, by their ids and, with a `chat_id`, every question of that chat:
  // whether they wait, are being answered or were left for a later start, none is stored,
  // answered or handed over again (agent::InboundQueue::withdraw).
  agent::Withdrawal withdraw_questions(std::span<const std::string> ids, const std::string& chat_id = {}) {
    agent::InboundQueue* inbound = inbound_.load();
    return inbound != nullptr ? inbound->withdraw(ids, chat_id) : agent::Withdrawal{};
  }
  // Waits until no send of the withdrawn `ids` is under way, or until `until`; how many still are.
  std::size_t wait_for_sends(std::span<const std::string> ids, std::chrono::steady_clock::time_point until) {
    agent::InboundQueue* inbound = inbound_.load();
    return inbound != nullptr ? inbound->wait_for_sends(ids, until) : 0;
  }
  // Ids withdrawn for this run only (agent::Withdrawal::unconfirmed): recorded on disk once they
  // are known to exist, taken back when they name nothing.
  Status confirm_withdrawal(std::span<const std::string> ids) {
    agent::InboundQueue* inbound = inbound_.load();
    return inbound != nullptr ? inbound->confirm_withdrawal(ids) : ok();
  }
  void cancel_withdrawal(std::span<const std::string> ids) {
    if (agent::InboundQueue* inbound = inbound_.load(); inbound != nullptr) inbound->cancel_withdrawal(ids);
  }
  // Runs `task` on a task of the console (ended and joined at shut-down); false once shutting down.
  bool run_background(std::string name, std::function<void(const Context&)> task) {
    return spawn(std::move(name), std::move(task));
  }
  // Runs a group discussion on a task of the console under the cap every discussion shares (asked
  // from a page, whose connection is `asker`, or started over HTTP with none). Once it goes ahead
  // every open page is shown its question and hears it, and a page that opens the group's chat
  // meanwhile resumes what came; the asking page alone hears a refusal.
  enum class DiscussionStart { kStarted, kBusy, kStopping };
  DiscussionStart run_group_discussion(std::string name, GroupQuestion question, net::WebSocketPtr asker);
  // The cap alone: runs `task` on a task of the console when a discussion may start.
  DiscussionStart start_discussion(std::string name, std::function<void(const Context&)> task);

  // The bound port once serving (0 before); waits up to `timeout` for it.
  int wait_serving(std::chrono::milliseconds timeout) const;
  // Open live-channel connections.
  std::size_t client_count() const;

  // ---- for the route groups ----
  // How a path is guarded. Every path checks the Host header first.
  struct RouteSpec {
    std::vector<std::string> methods;  // the methods of a one-handler route; empty: any method
    std::string method_error = "method not allowed";  // the 405 answer to a method no handler takes
    bool method_error_json = false;  // that answer as {"error": method_error} (a plain text otherwise)
    bool cors = true;         // the CORS headers and the empty answer to OPTIONS
    bool needs_token = true;  // the access token when not on loopback
    bool uploads = false;     // takes multipart/form-data bodies (a file upload)
    // Who may ask (AccessPolicy::admitted): the console's own page (the API, the live channel, the
    // files it shows), also a link of any page opening the console's page, or the handler checks
    // a proof of its own (a preview's key).
    enum class Callers { kOwnPage, kPageLink, kHandler };
    Callers callers = Callers::kOwnPage;
  };
  // Upload bodies read or handled at once at most, and the data-folder folder they are spooled to.
  static constexpr std::size_t kMaxUploadsAtOnce = 4;
  static constexpr std::string_view kUploadSpoolFolder = "upload_spool";
  // One handler per method; kAnyMethod takes every method the others do not name.
  static constexpr std::string_view kAnyMethod = "*";
  using MethodHandlers = std::vector<std::pair<std::string, net::Handler>>;
  // The one way a path of the console is registered; every path is recorded, so that checks over
  // every path (the access rules, the route table) cover paths added later too.
  //
  // An API path: the checks every path shares (Host, token exchange, CORS and OPTIONS, token,
  // the request's source: another page's request is refused whatever its method), then the
  // handler of the request's method; a method no handler takes is
  // answered 405 with spec.method_error. `body_limit` 0 keeps the server's default body limit.
  // While a backup restore waits for a restart, a change to what it will replace (settings, models,
  // skills) is answered 409 with {ok: false, error, restore_waiting}: made now, it would be lost at
  // that start. Every API path's handlers run behind this check.
  std::optional<net::Response> refused_while_restore_waits(std::string_view path, const net::Request& req) const;
  void add_api_route(net::HttpServer& server, std::string path, RouteSpec spec, MethodHandlers handlers,
                     std::size_t body_limit = 0);
  // The same with one handler for the methods of `spec` (every method when it names none).
  void add_api_route(net::HttpServer& server, std::string path, RouteSpec spec, net::Handler handler,
                     std::size_t body_limit = 0);
  // A WebSocket path: the Host, token and Origin checks of the upgrade, then `acceptor`.
  void add_api_websocket(net::HttpServer& server, std::string path, net::WebSocketAcceptor acceptor,
                         net::WebSocketOptions options = {});
  // A folder of files (a path ending in "/" covers everything below it) under the shared checks.
  void add_file_route(net::HttpServer& server, std::string prefix, RouteSpec spec, net::Handler handler);

  struct RecordedRoute {
    enum class Kind { kApi, kWebSocket, kFiles };
    std::string path;
    std::vector<std::string> methods;  // as registered; kAnyMethod for "every other method"
    Kind kind = Kind::kApi;
  };
  // Every registered path, in registration order.
  std::vector<RecordedRoute> routes() const;
  // The API paths (not the WebSocket and file paths), in registration order.
  std::vector<std::string> api_paths() const;
  // True when the request carries the access token (always on loopback): for a route that takes
  // another proof as well and checks the token itself (RouteSpec::needs_token false).
  bool authorised(const net::Request& req) const;
  const WebUIOptions& options() const { return options_; }
  const WebUIServices& services() const { return services_; }
  Clock& clock() { return clock_; }
  Logger& logger() { return log_; }
  Env env() const { return Env{.clock = clock_, .log = log_, .fs = fs_}; }

 private:
  struct Client {
    std::string id;
    net::WebSocketPtr conn;
  };
  net::Handler guarded(RouteSpec spec, net::Handler handler);
  // The checks of `spec` that need only the request head (Host, token, the request's source);
  // nullopt when they pass.
  std::optional<net::Response> refuse_head(const RouteSpec& spec, const net::Request& req) const;
  net::WebSocketAcceptor guarded_websocket(net::WebSocketAcceptor acceptor);
  void record_route(RecordedRoute route);
  // The live channel /ws and the chat history (live_channel.cpp).
  void register_live_routes(net::HttpServer& server);

  // The live channel (live_channel.cpp).
  std::variant<net::WebSocketCallbacks, net::Response> accept_live(net::Request& req);
  void on_live_open(const net::WebSocketPtr& ws);
  void on_live_message(const net::WebSocketPtr& ws, std::string text);
  void on_live_close(const net::WebSocketPtr& ws, const net::WebSocketClose& why);
  void handle_chat_frame(const net::WebSocketPtr& ws, const std::string& client_id, const WsMessage& frame);
  void push_chat_history(const net::WebSocketPtr& ws, const std::string& client_id, const std::string& chat_id);
  // A group discussion asked from the page of `asker_client` (none when empty) went ahead: its question is kept in
  // the stream records, for a page that opens the group's chat meanwhile, and shown to the other
  // open pages.
  void discussion_asked(const WsMessage& question, std::string_view asker_client);
  // A frame of that discussion (naming the group and the question's id): kept in its record, then
  // sent to the asking page (`asker`, null when none; the write's outcome) and to the others
  // without the stored id (the asking page's). Its end, or its error, drops the record first: a page that opens the chat
  // after it draws the history alone.
  Status tell_discussion(WsMessage frame, const net::WebSocketPtr& asker, std::string_view asker_client);
  // The answers of the chat still in the stream records ("stream_resume"), to this page alone.
  void send_stream_resume(const net::WebSocketPtr& ws, const std::string& client_id, const std::string& chat_id);
  void send_first_run_greeting(const net::WebSocketPtr& ws);
  // The busy answer and the (rate-limited) warning: to this page, naming the acknowledged message it
  // refuses when there is one (to every page when this one has gone since).
  void send_busy(const net::WebSocketPtr& ws, const std::string& chat_id, const std::string& message_id);
  // A "chat_response" with `text` to this page alone, for the chat's contact.
  void send_chat_reply(const net::WebSocketPtr& ws, const std::string& chat_id, std::string_view text);
  // Records the event of the answer to `message_id`; an answer that ended is dropped
  // StreamRecords::kKeep later, by one timer for every chat (no thread per answer).
  void update_stream_state(const std::string& chat_id, const std::string& message_id, const std::string& event_type,
                           const std::string& content, const std::string& record_id = {});
  // The chat's history as a JSON list text, oldest first (at most 100 messages, and only the
  // newest whose texts fit in `max_bytes` when it is not 0), with how many it holds; or the store's
  // error.
  struct HistoryJson {
    std::string json;
    std::size_t count = 0;
    bool cut = false;  // older messages were left out to keep within max_bytes
  };
  Result<HistoryJson> load_history_json(const std::string& chat_id, std::size_t max_bytes = 0);

  // "task_update" to every page: the task's fields without its step list, its step count and the
  // step the change added or ended. A task removed, or one whose question the owner deleted, goes
  // as its id and `removed` alone (its texts repeat the deleted words).
  void send_task_update(const core::TaskChange& change);
  bool task_gone(const core::TaskChange& change) const;
  void on_page_event(std::string_view event, const std::string& page_json, const std::string& page_id,
                     const std::string& page_title, const std::map<std::string, std::string>& callback_data);
  void status_loop(const Context& ctx);
  // Spawns a short task; false once the console is shutting down.
  bool spawn(std::string name, std::function<void(const Context&)> task);

  const WebUIOptions options_;
  const WebUIServices services_;
  Clock& clock_;
  Logger& log_;
  FileSystem& fs_;
  std::shared_ptr<AccessPolicy> access_;  // made by start()
  std::shared_ptr<ConsoleUpdater> updater_;  // guarded by mu_

  std::atomic<agent::InboundQueue*> inbound_{nullptr};  // set by start()
  std::atomic<bool> idle_greeting_running_{false};
  // Warnings that pages or strangers can repeat quickly.
  LogLimiter invalid_frame_log_{std::chrono::seconds(10)};
  LogLimiter upgrade_refused_log_{std::chrono::seconds(10)};
  // History pushes built at once: each holds a chat's history in memory while it is encoded.
  Semaphore history_pushes_{4};
  // Chat messages waiting for room in a full inbound queue, in the order they came.
  OfferLine offers_{clock_, [this](std::string name, std::function<void(const Context&)> task) {
                      return spawn(std::move(name), std::move(task));
                    }};
  // Group discussions and first-run greetings running at once; beyond that a discussion is
  // answered busy and a greeting left out (the page greets again when it reconnects).
  Semaphore group_discussions_{4};
  Semaphore greetings_{8};
  LogLimiter busy_log_{std::chrono::seconds(10)};
  Context run_ctx_ = Context::background().with_cancel();  // ends when start() returns or at destruction

  mutable std::mutex routes_mu_;
  std::vector<RecordedRoute> routes_;  // guarded by routes_mu_

  mutable std::mutex serving_mu_;
  mutable std::condition_variable serving_cv_;
  int serving_port_ = 0;  // guarded by serving_mu_

  mutable std::shared_mutex mu_;
  std::map<std::string, Client> clients_;  // guarded by mu_; by client id
  StreamRecords streams_{clock_};  // the answers a page that connects resumes
  // Held while a discussion's frame is kept and sent, and while a resume is read and sent: a page
  // that resumes meanwhile gets each frame once, in the resume or after it.
  std::mutex discussion_mu_;
  std::unique_ptr<UploadCarriers> uploads_;  // null without a data folder
  std::unique_ptr<DelayTimer> stream_sweeper_;  // sweeps streams_; stopped before the members above go
  // Task changes on their way to the pages ("task_update"), sent by a task of the console.
  TaskFeed task_feed_{[this](const core::TaskChange& change) { send_task_update(change); }};

  // Declared last: its tasks end before the members they use go.
  std::unique_ptr<TaskGroup> tasks_;
};

// Puts on the list of copies what the console keeps of the owner's messages, so that a delete
// reaches it: the uploads they alone carried and the answers kept for pages that connect later, once
// the store let go of the messages, or failed to (every delete walks that part of the list, with or
// without a journal of inbound messages; one that finds nothing does not). An upload that could not
// be removed is the delete's failure, and its retry removes it.
void keep_console_copies(agent::QuestionCopies& copies, std::weak_ptr<WebUIGateway> console);

}  // namespace zuvo::gateway::webui
