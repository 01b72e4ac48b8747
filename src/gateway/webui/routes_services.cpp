// The service group: the marketplace's catalog and search, the search channels, the security
// namespace's status and audit trail, and the file guard's folder allow-list. A service the agent
// lacks gives an empty answer ([], {"channels": []}, {"status": "not configured"}).
#include "base/json.h"
#include "gateway/webui/internal/route_support.h"
#include "gateway/webui/internal/routes.h"

namespace zuvo::gateway::webui {

namespace {

// A JSON text of the marketplace, written as it came (no line end added).
net::Response services_raw_json(std::string text) {
  // The text is not parsed again, so the content type has to be set by hand here.
  net::Response res;
  res.body = std::move(text);
  res.headers.set("Content-Type", "application/json");
  return res;
}

// Serves both the GET answer and the tail of the POST answer, so the page reads the same two keys
// after a change as after a plain read.
Json services_folder_state(FolderAllowList& folders) {
  Json j;
  j["allowed_dirs"] = folders.allowed_dirs();
  j["enabled"] = folders.is_enabled();
  return j;
}

// POST: a change of the allow-list.
net::Response services_change_folders(FolderAllowList& folders, const net::Request& req) {
  // The whole body is read and checked before the allow-list is touched: one field of the wrong
  // type gives 400 and changes nothing, whatever the action is.
  auto body = body_object(req);
  std::string action;
  std::string dir;
  std::vector<std::string> dirs;
  bool enabled = false;
  bool has_enabled = false;
  bool ok = body.has_value() && BodyReader(*body).text("action", action).text("dir", dir).ok();
  if (ok) {
    // A missing or null "dirs" counts as an empty list, so "set" without it passes an empty list
    // on to set_allowed_dirs.
    if (const Json* list = json_find(*body, "dirs"); list != nullptr && !list->is_null()) {
      ok = list->is_array();
      // When "dirs" is not an array the loop runs over an empty one, and ok stays false. After the
      // first entry that is not a string nothing more is collected.
      for (const auto& d : ok ? *list : Json::array()) {
        if (!d.is_string()) ok = false;
        if (ok) dirs.push_back(d.get<std::string>());
      }
    }
    if (const Json* e = json_find(*body, "enabled"); ok && e != nullptr && !e->is_null()) {
      ok = e->is_boolean();
      // Tells an absent "enabled" from one that is false: "toggle" needs the value, and without it
      // leaves the switch as it was.
      has_enabled = ok;
      if (ok) enabled = e->get<bool>();
    }
  }
  if (!ok) return net::Response::error(400, "invalid JSON");
  // These two actions work on a single folder and need "dir"; "set" and "toggle" ignore it.
  if (action == "add" || action == "remove") {
    if (dir.empty()) return net::Response::error(400, "dir required");
    if (action == "add") {
      folders.add_allowed_dir(dir);
    } else {
      folders.remove_allowed_dir(dir);
    }
  } else if (action == "set") {
    folders.set_allowed_dirs(dirs);
  } else if (action == "toggle") {
    if (has_enabled) folders.set_enabled(enabled);
  } else {
    return net::Response::error(400, "unknown action: " + action);
  }
  Json j;
  j["status"] = "ok";
  // The state is held in a named variable because items() refers to the object it is called on; a
  // temporary could be gone before the loop ran.
  const Json state = services_folder_state(folders);
  // Lays the state beside the status, for example
  // {"status":"ok","allowed_dirs":["/a"],"enabled":true}.
  for (const auto& [k, v] : state.items()) j[k] = v;
  return net::Response::json(j);
}

}  // namespace

// The handlers look at each service when a request comes in, not at registration. They hold a
// reference to the console's services, which must outlive the server's routes.
void register_service_routes(WebUIGateway& console, net::HttpServer& server) {
  const WebUIServices& s = console.services();
  console.add_api_route(server, "/api/market/catalog", {}, [&s](net::Request&) {
    if (!s.market) return net::Response::json(Json::array());
    return services_raw_json(s.market->catalog_json());
  });
  console.add_api_route(server, "/api/market/search", {}, [&s](net::Request& req) {
    if (!s.market) return net::Response::json(Json::array());
    return services_raw_json(s.market->search_json(req.query_value("q")));
  });
  console.add_api_route(server, "/api/reach/channels", {}, [&s](net::Request&) {
    Json j;
    j["channels"] = s.search_channels ? Json(s.search_channels->available_channels()) : Json::array();
    return net::Response::json(j);
  });
  console.add_api_route(server, "/api/security/status", {}, [&s](net::Request&) {
    if (!s.security) return status_answer("not configured");
    return net::Response::json_text(s.security->status_json());
  });
  console.add_api_route(server, "/api/security/audit", {}, [&s](net::Request&) {
    if (!s.security) return net::Response::json(Json::array());
    return net::Response::json_text(s.security->audit_events_json(50));
  });
  // GET reads, POST changes; other methods get an empty answer.
  auto with_folders = [&s](net::Response (*handle)(FolderAllowList&, const net::Request&)) {
    // The function pointer is captured by value, since with_folders has returned long before a
    // request arrives. Lambdas without captures convert to that pointer type, which is why the
    // small handlers below can be written in place.
    return [&s, handle](net::Request& req) {
      // Checked before the method's handler runs, so the handlers can take the allow-list by
      // reference. The answer is a 200 with an error in its body.
      if (!s.folders) return json_error(200, "folder management not available");
      return handle(*s.folders, req);
    };
  };
  console.add_api_route(
      server, "/api/security/folders", {},
      {{"GET", with_folders([](FolderAllowList& f, const net::Request&) { return net::Response::json(services_folder_state(f)); })},
       {"POST", with_folders(services_change_folders)},
       {std::string(WebUIGateway::kAnyMethod),
        with_folders([](FolderAllowList&, const net::Request&) { return net::Response::text(200, ""); })}});
}

}  // namespace zuvo::gateway::webui
