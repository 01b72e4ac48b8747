/*
 * Registers the console's routes and gives their handlers shared tools for reading input and
 * building answers. A route is first noted in a list kept under a mutex, then handed to the server
 * wrapped in its guard; for API routes the guarded handler is a dispatcher that picks by method.
 * Handlers parse the body into an object, pull typed members from it through a chained reader that
 * remembers a wrong type, and answer with small JSON bodies. The remaining helpers look up
 * settings and mask secrets in JSON before it is shown.
 */
#include "gateway/webui/internal/route_support.h"

#include <charconv>

#include "base/files.h"
#include "base/json.h"
#include "config/config.h"
#include "config/config_store.h"
#include "gateway/webui/web_ui_gateway.h"
#include "net/http_server.h"

namespace zuvo::gateway::webui {

void WebUIGateway::record_route(RecordedRoute route) {
  std::lock_guard lock(routes_mu_);
  routes_.push_back(std::move(route));
}

void WebUIGateway::add_api_route(net::HttpServer& server, std::string path, RouteSpec spec, MethodHandlers handlers,
                                 std::size_t body_limit) {
  std::vector<std::string> methods;
  for (const auto& [method, handler] : handlers) methods.push_back(method);
  record_route({.path = path, .methods = std::move(methods), .kind = RecordedRoute::Kind::kApi});
  // Copied out because the dispatcher needs both values after spec has been moved into the guard.
  const std::string method_error = spec.method_error;
  const bool as_json = spec.method_error_json;
  spec.methods.clear();  // the handlers decide
  net::Handler dispatch = [this, path, handlers = std::move(handlers), method_error, as_json](net::Request& req) {
    // Checked before the method lookup, so while this refuses, even an unsupported method gets the
    // refusal and not a 405.
    if (auto refused = refused_while_restore_waits(path, req)) return std::move(*refused);
    const net::Handler* other = nullptr;
    for (const auto& [method, handler] : handlers) {
      if (method == req.method) return handler(req);
      // Only remembered, not called yet: an exact match later in the list must still win. With
      // handlers for any method and then POST, a POST reaches the second and a DELETE the first.
      if (method == kAnyMethod) other = &handler;
    }
    if (other != nullptr) return (*other)(req);
    return as_json ? json_error(405, method_error) : net::Response::error(405, method_error);
  };
  net::RouteOptions options;
  options.body_limit = body_limit;
  if (spec.uploads) {
    // Uploads are refused on their head, before the body arrives; accepted ones go to disk as they
    // arrive, and only a few at once.
    options.admit = [this, spec](const net::Request& req) { return refuse_head(spec, req); };
    options.max_bodies = kMaxUploadsAtOnce;
    options.spool_folder = (options_.data_dir / kUploadSpoolFolder).string();
    (void)make_dirs(options_.data_dir / kUploadSpoolFolder, 0700);
  }
  // The admit callback holds its own copy of spec, so moving spec into the guard here leaves the
  // upload check intact.
  server.route(std::move(path), guarded(std::move(spec), std::move(dispatch)), std::move(options));
}

void WebUIGateway::add_api_route(net::HttpServer& server, std::string path, RouteSpec spec, net::Handler handler,
                                 std::size_t body_limit) {
  MethodHandlers handlers;
  if (spec.methods.empty()) {
    // A spec without methods accepts them all, through one catch-all entry; otherwise each listed
    // method gets its own copy of the handler.
    handlers.emplace_back(std::string(kAnyMethod), std::move(handler));
  } else {
    for (const std::string& method : spec.methods) handlers.emplace_back(method, handler);
  }
  add_api_route(server, std::move(path), std::move(spec), std::move(handlers), body_limit);
}

void WebUIGateway::add_api_websocket(net::HttpServer& server, std::string path, net::WebSocketAcceptor acceptor,
                                     net::WebSocketOptions options) {
  record_route({.path = path, .methods = {"GET"}, .kind = RecordedRoute::Kind::kWebSocket});
  server.websocket(std::move(path), guarded_websocket(std::move(acceptor)), std::move(options));
}

void WebUIGateway::add_file_route(net::HttpServer& server, std::string prefix, RouteSpec spec, net::Handler handler) {
  record_route({.path = prefix, .methods = {std::string(kAnyMethod)}, .kind = RecordedRoute::Kind::kFiles});
  server.route(std::move(prefix), guarded(std::move(spec), std::move(handler)));
}

// Returns a copy taken under the lock, so callers can walk it while further routes are being
// recorded.
std::vector<WebUIGateway::RecordedRoute> WebUIGateway::routes() const {
  std::lock_guard lock(routes_mu_);
  return routes_;
}

std::vector<std::string> WebUIGateway::api_paths() const {
  std::vector<std::string> out;
  for (const RecordedRoute& r : routes()) {
    if (r.kind == RecordedRoute::Kind::kApi) out.push_back(r.path);
  }
  return out;
}

std::optional<Json> body_object(const net::Request& req) {
  auto parsed = json_parse(req.body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// A null value becomes an empty string, while any other non-string rejects the whole body:
// {"a":null,"b":"x"} gives a="" and b="x", but {"a":1} gives nullopt.
std::optional<std::map<std::string, std::string>> body_text_map(const net::Request& req) {
  auto body = body_object(req);
  if (!body) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : body->items()) {
    if (!v.is_null() && !v.is_string()) return std::nullopt;
    out[k] = v.is_string() ? v.get<std::string>() : std::string();
  }
  return out;
}

// Treats an explicit null like a missing key, so the readers below leave the caller's default in
// place for both.
const Json* BodyReader::member(std::string_view key) const {
  const Json* m = json_find(object_, key);
  return m == nullptr || m->is_null() ? nullptr : m;
}

// A wrong type clears ok_ and leaves out untouched, yet the chain goes on, so the caller must
// check the outcome after the last read. present is only ever set to true; the caller initialises
// it to false.
BodyReader& BodyReader::text(std::string_view key, std::string& out, bool* present) {
  if (const Json* m = member(key)) {
    if (!m->is_string()) {
      ok_ = false;
    } else {
      out = m->get<std::string>();
      if (present != nullptr) *present = true;
    }
  }
  return *this;
}

BodyReader& BodyReader::integer(std::string_view key, int64_t& out, bool* present) {
  if (const Json* m = member(key)) {
    // Values above INT64_MAX are stored unsigned and still count as integers, so without this test
    // 9223372036854775808 would turn negative in the conversion. A fraction such as 2.0 is refused
    // by the type check.
    const bool too_big = m->is_number_unsigned() && m->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX);
    if (!m->is_number_integer() || too_big) {
      ok_ = false;
    } else {
      out = m->get<int64_t>();
      if (present != nullptr) *present = true;
    }
  }
  return *this;
}

BodyReader& BodyReader::number(std::string_view key, double& out) {
  if (const Json* m = member(key)) {
    if (m->is_number()) {
      out = m->get<double>();
    } else {
      ok_ = false;
    }
  }
  return *this;
}

BodyReader& BodyReader::boolean(std::string_view key, bool& out) {
  if (const Json* m = member(key)) {
    if (m->is_boolean()) {
      out = m->get<bool>();
    } else {
      ok_ = false;
    }
  }
  return *this;
}

// Gives nullopt for a missing or empty parameter as well as a malformed one, so callers can't tell
// these apart.
std::optional<int64_t> query_int(const net::Request& req, std::string_view name) {
  auto raw = req.query_param(name);
  if (!raw || raw->empty()) return std::nullopt;
  std::string_view s = *raw;
  // from_chars accepts a minus sign but no plus, so one leading plus is dropped: "+5" reads as 5.
  if (s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check demands that the whole text was used, which refuses "5x"; a lone "+" or a number
  // beyond int64_t fails through ec.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

config::ConfigStore& console_settings(const WebUIServices& s) {
  return s.config_store != nullptr ? *s.config_store : config::config_store();
}

SecretMasker secret_names(const WebUIServices& s) {
  return s.secrets ? SecretMasker(s.secrets(), SecretView::kNames) : SecretMasker();
}

// Walks arrays and objects recursively and masks string values at any depth; object keys, numbers,
// booleans and nulls pass through unchanged.
Json with_secret_names(Json view, const SecretMasker& names) {
  if (names.empty()) return view;
  if (view.is_string()) return names.masked(view.get_ref<const std::string&>());
  if (view.is_structured()) {
    for (Json& item : view) item = with_secret_names(std::move(item), names);
  }
  return view;
}

// Empty when the setting is missing; a value not stored as text, such as a number, is returned in
// its printed form.
std::string program_version(const WebUIServices& s) {
  auto v = console_settings(s).get("version");
  if (!v) return {};
  if (const std::string* t = v->text_if()) return *t;
  return v->to_string();
}

net::Response status_answer(std::string_view status) {
  Json j;
  j["status"] = status;
  return net::Response::json(j);
}

net::Response json_error(int status, std::string_view text) {
  Json j;
  j["error"] = text;
  return net::Response::json(j, status);
}

// Unlike json_error it passes no HTTP status, so the failure is told by the body's "status"
// member, which the page has to read.
net::Response service_error(std::string_view text) {
  Json j;
  j["status"] = "error";
  j["error"] = text;
  return net::Response::json(j);
}

}  // namespace zuvo::gateway::webui
