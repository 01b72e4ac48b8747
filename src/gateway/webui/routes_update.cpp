// The update group: check for a program update, apply it (then every open page is told and the
// program restarts 3 s later), and report the update state.
#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "base/json.h"
#include "base/task_group.h"
#include "base/time_text.h"
#include "config/config_store.h"
#include "gateway/webui/internal/route_support.h"
#include "gateway/webui/internal/routes.h"
#include "updater/update_info.h"
#include "updater/updater.h"

namespace zuvo::gateway::webui {

namespace {

constexpr auto kCheckLimit = std::chrono::seconds(30);
constexpr auto kDownloadLimit = std::chrono::minutes(5);
constexpr auto kRestartDelay = std::chrono::seconds(3);
constexpr std::string_view kNoUpdater = "updater not initialized";
// The 3 in this text is fixed and not taken from kRestartDelay, so the two have to change
// together; only the version is filled in.
constexpr std::string_view kRestartingNotice = "已更新到 v{}，3 秒后自动重启...";
constexpr std::string_view kInstalled = "更新已安装，即将自动重启";

// Null covers both a missing slot and a slot not yet filled, so handlers test once. The returned
// shared pointer keeps the updater alive for as long as the handler uses it.
std::shared_ptr<updater::Updater> update_source(const WebUIServices& s) {
  return s.self_updater ? s.self_updater->updater.load() : nullptr;
}

// Without a patch the key is left out altogether, so a page tells the two cases apart by the
// presence of "delta_patch".
void update_delta(Json& j, const updater::UpdateInfo& info) {
  if (!info.delta_patch) return;
  Json d;
  d["from_version"] = info.delta_patch->from_version;
  d["patch_size"] = info.delta_patch->patch_size;
  d["available"] = true;
  j["delta_patch"] = std::move(d);
}

net::Response update_check(const WebUIServices& s, const net::Request& req) {
  Json j;
  // Set before anything can fail, so every early return still carries the flag next to its
  // "error".
  j["has_update"] = false;
  auto u = update_source(s);
  if (!u) {
    j["error"] = kNoUpdater;
    return net::Response::json(j);
  }
  auto found = u->check(req.ctx.with_timeout(kCheckLimit));
  if (!found) {
    j["error"] = found.error().text();
    return net::Response::json(j);
  }
  j["has_update"] = found->has_update;
  j["last_check"] = format_rfc3339(u->last_check());
  if (found->has_update) {
    j["version"] = found->version;
    j["channel"] = found->channel;
    j["filesize"] = found->filesize;
    j["release_notes"] = found->release_notes;
    j["published_at"] = found->published_at;
    j["download_url"] = found->download_url;
    update_delta(j, *found);
  }
  return net::Response::json(j);
}

// Starts no check of its own: it reports what the updater already holds. With no updater it
// answers a bare has_update of false and, unlike the check, no error.
net::Response update_status(const WebUIServices& s) {
  Json j;
  j["has_update"] = false;
  auto u = update_source(s);
  if (!u) return net::Response::json(j);
  j["current_version"] = program_version(s);
  // A zero time means no check has been recorded, and the key is then left out instead of showing
  // a meaningless date.
  if (u->last_check() != Time{}) j["last_check"] = format_rfc3339(u->last_check());
  if (auto latest = u->latest(); latest && latest->has_update) {
    j["has_update"] = true;
    j["version"] = latest->version;
    j["channel"] = latest->channel;
    j["release_notes"] = latest->release_notes;
    j["filesize"] = latest->filesize;
    update_delta(j, *latest);
  }
  return net::Response::json(j);
}

// The delayed restart runs on these tasks; they end (cancelled and joined) with the routes.
struct UpdateTasks {
  explicit UpdateTasks(Logger& log) : tasks(ctx, log) {}
  // Cancelling comes first, in the destructor's body; the members then go in reverse order, tasks
  // before ctx. A restart still waiting is thus woken instead of holding up the join for the rest
  // of its delay.
  ~UpdateTasks() { ctx.cancel(); }
  // Must stay declared above tasks, which is built from it and has to be destroyed before it.
  Context ctx = Context::background().with_cancel();
  TaskGroup tasks;
};

// Runs download, apply, notice and restart strictly in that order; a failure returns at once with
// success false, and "step" names the stage that failed. Nothing is announced or scheduled until
// apply has succeeded.
net::Response update_apply(WebUIGateway& console, UpdateTasks& tasks, const net::Request& req) {
  Json j;
  j["success"] = false;
  auto u = update_source(console.services());
  if (!u) {
    j["error"] = kNoUpdater;
    return net::Response::json(j);
  }
  // One result serves the whole call: the download, the checksum given to apply and the version
  // shown all come from it.
  auto latest = u->latest();
  if (!latest || !latest->has_update) {
    j["error"] = "no update available, run check first";
    return net::Response::json(j);
  }
  // The five minutes cover the download alone; apply below gets the request's context without an
  // added limit.
  auto staged = u->smart_download(req.ctx.with_timeout(kDownloadLimit), *latest);
  if (!staged) {
    j["step"] = "download";
    j["error"] = staged.error().text();
    return net::Response::json(j);
  }
  if (auto st = u->apply(req.ctx, *staged, latest->sha256); !st) {
    j["step"] = "apply";
    j["error"] = st.error().text();
    return net::Response::json(j);
  }
  console.broadcast(WsMessage{.type = "update_restarting", .text = fmt::format(kRestartingNotice, latest->version)});
  Clock& clock = console.clock();
  // Waiting on a separate task lets this request return its answer before the restart. The task
  // holds its own share of the updater, but the clock only by reference, so the clock must outlive
  // the tasks. A sleep cut short skips the restart.
  tasks.tasks.spawn("update restart", [u, &clock](const Context& ctx) {
    if (clock.sleep_for(ctx, kRestartDelay)) u->trigger_restart();
  });
  Json done;
  done["success"] = true;
  done["version"] = latest->version;
  done["message"] = kInstalled;
  done["restarting"] = true;
  return net::Response::json(done);
}

}  // namespace

void register_update_routes(WebUIGateway& console, net::HttpServer& server) {
  const WebUIServices& s = console.services();
  // The apply handler's capture keeps this alive after the function returns, so the tasks last as
  // long as that handler. The services are captured by reference and must outlive the routes.
  auto tasks = std::make_shared<UpdateTasks>(console.logger());
  console.add_api_route(server, "/api/update/check", {}, [&s](net::Request& req) { return update_check(s, req); });
  console.add_api_route(server, "/api/update/status", {}, [&s](net::Request&) { return update_status(s); });
  WebUIGateway::RouteSpec post{.methods = {"POST"}};
  console.add_api_route(server, "/api/update/apply", post, [&console, tasks](net::Request& req) {
    return update_apply(console, *tasks, req);
  });
}

}  // namespace zuvo::gateway::webui
