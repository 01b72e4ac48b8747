// The growth and sandbox group: the growth record with its statistics and Markdown export; the
// sandbox's projects, runtimes, development servers, port pool, folder opening and deletion; the
// instant pages and their answers.
#include <algorithm>

#include <fmt/format.h>

#include "base/json.h"
#include "core/growth/growth_tracker.h"
#include "gateway/webui/internal/json_list.h"
#include "gateway/webui/internal/route_support.h"
#include "gateway/webui/internal/routes.h"
#include "sandbox/sandbox_manager.h"

namespace zuvo::gateway::webui {

namespace {

// Answered with status 400 by the sandbox routes that act on a project or a page. The routes that
// list or report give an empty result instead when there is no sandbox.
constexpr std::string_view kNoSandbox = "sandbox not initialized";
// A fmt template: the first placeholder takes the record count and the second the output
// directory, in the order sandbox_growth_export passes them.
constexpr std::string_view kExportMessage = "Exported {} growth records to {}";
constexpr int64_t kGrowthDefaultLimit = 50;

// Without a tracker the answer is an empty array, so the page reads the same shape either way.
// With one, the records keep the tracker's order and are cut from the end.
net::Response sandbox_growth_list(const WebUIServices& s, const net::Request& req) {
  if (!s.growth) return net::Response::json(Json::array());
  // When the query yields no number the limit is 50. A negative one is raised to 0, so limit=-5
  // gives an empty list and not a huge size after the cast below.
  const int64_t limit = std::max<int64_t>(0, query_int(req, "limit").value_or(kGrowthDefaultLimit));
  auto all = s.growth->records();
  // The size test keeps resize to shrinking: 120 records with limit 50 keep the first 50, while 10
  // records stay 10 and are not padded with blank ones.
  if (static_cast<int64_t>(all.size()) > limit) all.resize(static_cast<std::size_t>(limit));
  return net::Response::json(json_list(all));
}

// Writes the records first and the summary second, into the same directory. Failures come back as
// status 200 with an error in the body.
net::Response sandbox_growth_export(WebUIGateway& console) {
  const auto& growth = console.services().growth;
  if (!growth) return json_error(200, "growth tracker not available");
  const std::string out_dir = console.options().data_dir.string() + "/growth_md";
  auto written = growth->export_to_markdown(out_dir);
  if (!written) return json_error(200, written.error().text());
  const std::string summary = out_dir + "/GROWTH_SUMMARY.md";
  // A failed summary is logged and does not turn the answer into an error, because the records
  // themselves are already written by then.
  if (auto st = growth->export_summary_markdown(summary); !st) {
    console.logger().warn("failed to export growth summary", {{"error", st.error().text()}});
  }
  Json j;
  j["exported"] = *written;
  j["output_dir"] = out_dir;
  j["summary_path"] = summary;
  j["message"] = fmt::format(kExportMessage, *written, out_dir);
  return net::Response::json(j);
}

// {"project_id", "action"}; nullopt for a body that does not decode.
struct SandboxProjectRequest {
  std::string project_id;
  std::string action;
};
// Both optional steps fold into one result: a body that is no object and a field that cannot be
// read as text give the same nullopt, which the callers answer with 400.
std::optional<SandboxProjectRequest> sandbox_project_request(const net::Request& req) {
  auto body = body_object(req);
  SandboxProjectRequest r;
  if (!body || !BodyReader(*body).text("project_id", r.project_id).text("action", r.action).ok()) return std::nullopt;
  return r;
}

// The caller has already checked that the sandbox exists, hence the plain reference. A manager
// failure goes through service_error with the manager's own text.
net::Response sandbox_serve(sandbox::SandboxManager& manager, const net::Request& req) {
  auto r = sandbox_project_request(req);
  if (!r) return net::Response::error(400, "invalid json");
  // "stop" is the one action told apart. Any other value, an empty one included, goes on to start
  // the server.
  if (r->action == "stop") {
    if (auto st = manager.stop_dev_server(r->project_id); !st) return service_error(st.error().text());
    return status_answer("stopped");
  }
  auto url = manager.start_dev_server(r->project_id);
  if (!url) return service_error(url.error().text());
  Json j;
  j["status"] = "serving";
  // The console's preview address comes relative: it names the host this request came in on (an
  // allowed name, checked before any handler), so opening it is never another site's navigation.
  j["url"] = url->starts_with('/') ? "http://" + req.header("Host") + *url : *url;
  return net::Response::json(j);
}

net::Response sandbox_open_folder(sandbox::SandboxManager& manager, const net::Request& req) {
  auto r = sandbox_project_request(req);
  if (!r) return net::Response::error(400, "invalid json");
  if (auto st = manager.open_folder(r->project_id); !st) return service_error(st.error().text());
  return status_answer("ok");
}

// Takes the services and not the manager, since its route calls it directly: the check for a
// missing sandbox is made here, while the serve and open-folder routes make it in their lambdas.
net::Response sandbox_delete(const WebUIServices& s, const net::Request& req) {
  if (!s.sandbox) return net::Response::error(400, kNoSandbox);
  auto r = sandbox_project_request(req);
  if (!r) return net::Response::error(400, "invalid json");
  // An empty id is stopped here, before the manager is asked to delete anything.
  if (r->project_id.empty()) return net::Response::error(400, "project_id required");
  if (auto st = s.sandbox->delete_project(r->project_id); !st) return service_error(st.error().text());
  return status_answer("deleted");
}

// The body is one flat map of texts in which page_id travels beside the page's own fields. It is
// taken out, and what is left is handed to the page's callback.
net::Response sandbox_page_answer(const WebUIServices& s, const net::Request& req) {
  if (!s.sandbox) return net::Response::error(400, kNoSandbox);
  auto parsed = body_text_map(req);
  if (!parsed) return net::Response::error(400, "invalid json");
  sandbox::CallbackData fields = std::move(*parsed);
  auto id = fields.find("page_id");
  if (id == fields.end() || id->second.empty()) return net::Response::error(400, "missing page_id");
  // Copied before the erase below, which destroys the map entry that id points to.
  const std::string page_id = id->second;
  fields.erase(id);
  if (auto page = s.sandbox->handle_ephemeral_callback(page_id, fields); !page) {
    return service_error(page.error().text());
  }
  return status_answer("ok");
}

}  // namespace

// The handlers hold references to the console and its services, so both must outlive the routes
// registered on the server.
void register_sandbox_routes(WebUIGateway& console, net::HttpServer& server) {
  const WebUIServices& s = console.services();
  WebUIGateway::RouteSpec any;
  console.add_api_route(server, "/api/growth", any, [&s](net::Request& req) { return sandbox_growth_list(s, req); });
  console.add_api_route(server, "/api/growth/stats", any, [&s](net::Request&) {
    if (!s.growth) return net::Response::json(Json::object());
    Json j;
    to_json(j, s.growth->stats());
    return net::Response::json(j);
  });
  console.add_api_route(server, "/api/sandbox/projects", any, [&s](net::Request&) {
    if (!s.sandbox) return net::Response::json(Json::array());
    return net::Response::json(json_list(s.sandbox->list_projects_counted()));
  });
  console.add_api_route(server, "/api/sandbox/runtimes", any, [&s](net::Request&) {
    Json list = Json::array();
    if (s.sandbox) {
      // The name each runtime is keyed by is dropped: the answer is a plain array of the runtime
      // objects.
      for (const auto& [name, runtime] : s.sandbox->runtimes()) {
        Json one;
        to_json(one, runtime);
        list.push_back(std::move(one));
      }
    }
    return net::Response::json(list);
  });
  // What acts takes a POST: no GET (another page's image or link included) writes or starts anything.
  WebUIGateway::RouteSpec post{.methods = {"POST"}};
  console.add_api_route(server, "/api/growth/export", post, [&console](net::Request&) {
    return sandbox_growth_export(console);
  });
  console.add_api_route(server, "/api/sandbox/serve", post, [&s](net::Request& req) {
    if (!s.sandbox) return net::Response::error(400, kNoSandbox);
    return sandbox_serve(*s.sandbox, req);
  });
  console.add_api_route(server, "/api/sandbox/open-folder", post, [&s](net::Request& req) {
    if (!s.sandbox) return net::Response::error(400, kNoSandbox);
    return sandbox_open_folder(*s.sandbox, req);
  });
  console.add_api_route(server, "/api/sandbox/port-info", any, [&s](net::Request&) {
    // Without a sandbox a default PortPoolInfo stands in, so the answer has the same three keys in
    // both cases.
    const sandbox::PortPoolInfo info = s.sandbox ? s.sandbox->port_pool_info() : sandbox::PortPoolInfo{};
    Json j;
    j["port_min"] = info.min;
    j["port_max"] = info.max;
    j["allocated"] = info.allocated;
    return net::Response::json(j);
  });
  console.add_api_route(server, "/api/sandbox/delete", post, [&s](net::Request& req) { return sandbox_delete(s, req); });
  console.add_api_route(server, "/api/ephemeral/pages", any, [&s](net::Request&) {
    if (!s.sandbox) return net::Response::json(Json::array());
    return net::Response::json(json_list(s.sandbox->list_ephemeral()));
  });
  console.add_api_route(server, "/api/ephemeral/callback", post, [&s](net::Request& req) {
    return sandbox_page_answer(s, req);
  });
}

}  // namespace zuvo::gateway::webui
