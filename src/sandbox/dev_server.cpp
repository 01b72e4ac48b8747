#include "sandbox/dev_server.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/secret_equal.h"
#include "base/text.h"
#include "net/cross_site.h"
#include "net/http_server.h"
#include "net/static_files.h"
#include "sandbox/page_storage.h"
#include "sandbox/preview_access.h"

namespace zuvo::sandbox {

namespace {

// Answers carry no body larger than this to the call-back route.
constexpr std::size_t kCallbackBodyLimit = 1u << 20;
constexpr std::string_view kJsonType = "application/json";

// The extension of a path's last element: from its last "." on, "" without one. "/" and "\"
// both separate elements.
std::string_view dev_path_extension(std::string_view path) {
  std::size_t sep = path.find_last_of("/\\");
  std::string_view last = sep == std::string_view::npos ? path : path.substr(sep + 1);
  std::size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : last.substr(dot);
}

// "localhost", "127.0.0.1" or "[::1]", with or without a port. An absent Host (HTTP/1.0) passes:
// browsers always send one.
bool dev_loopback_host(std::string_view host) {
  if (host.empty()) return true;
  std::string_view name = host;
  if (name.starts_with('[')) {
    std::size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = name.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return false;
    name = name.substr(0, close + 1);
  } else if (std::size_t colon = name.find(':'); colon != std::string_view::npos) {
    name = name.substr(0, colon);
  }
  return equal_fold(name, "localhost") || name == "127.0.0.1" || name == "[::1]";
}

// The host and port part of an Origin ("http://localhost:24100" gives "localhost:24100"); "" for
// an origin without one ("null").
std::string_view dev_origin_host(std::string_view origin) {
  std::size_t scheme = origin.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = origin.substr(scheme + 3);
  return rest.substr(0, rest.find('/'));
}

net::Response dev_json_answer(int status, const Json& value) {
  net::Response r;
  r.status = status;
  r.headers.set("Content-Type", kJsonType);
  r.body = json_dump(value) + "\n";
  return r;
}

net::Response dev_error_answer(int status, std::string_view error) {
  Json j = Json::object();
  j["error"] = error;
  j["status"] = "error";
  return dev_json_answer(status, j);
}

// The folder's entry at `sub` ("" or a relative path): a path that names nothing and has no
// extension (or ".html") gets the folder's index.html, so client-side routes load the application.
net::Response dev_folder_answer(const net::StaticFiles& files, std::string_view sub, const net::Request& req) {
  if (!files.exists(sub)) {
    std::string_view ext = dev_path_extension(sub);
    if ((ext.empty() || ext == ".html") && files.exists("index.html")) return files.serve(req, "index.html");
  }
  return files.serve(req, sub);
}

// A project's files, below its preview key only. Its pages run in a sandbox of their own: an
// opaque origin that sends no cookie of localhost (the console's included) and reads no storage
// of it.
net::Response dev_preview_answer(const net::StaticFiles& files, const std::string& key, const net::Request& req) {
  const KeyedPath keyed = split_keyed_path(req.route_rest, key);
  if (!keyed.keyed) {
    if (!net::own_navigation(req)) return net::Response::error(403, kPreviewKeyNeeded);
    std::string_view raw = net::split_target(req.target).first;
    if (raw.starts_with('/')) raw.remove_prefix(1);
    return preview_redirect("/" + key + "/", raw, req);
  }
  if (keyed.bare) return preview_redirect("/" + key + "/", "", req);
  net::Response r = dev_folder_answer(files, keyed.sub.substr(1), req);
  finish_preview_answer(r, req);
  return r;
}

// True for a load of an instant page that is not the owner opening it as a page of its own: any
// frame (no page frames an instant page, the console included: it opens them in a tab, and a
// frame would put the page under another page's clicks), and a read on behalf of another site by
// a script, an image or a style.
bool dev_page_refused(const net::Request& req) {
  const std::string_view dest = trim_space(req.header("Sec-Fetch-Dest"));
  for (std::string_view frame : {"iframe", "frame", "embed", "object", "fencedframe"}) {
    if (equal_fold(dest, frame)) return true;
  }
  return net::cross_site_load(req);
}

// An instant page's folder, in the preview's sandbox: the page the model wrote runs in an opaque
// origin, so it sets no cookie of localhost and reads none, and no other page reads or frames it
// (no allowance for any origin, a frame and a load on another site's behalf are refused, and the
// browser is told that no page may frame it). The owner opens it as a page of its own.
net::Response dev_page_answer(const net::StaticFiles& files, const net::Request& req) {
  static const std::string policy = fmt::format("{}; frame-ancestors 'none'", kPreviewPolicy);
  net::Response r = dev_page_refused(req) ? net::Response::error(403, "an instant page is shown only as a page")
                                          : dev_folder_answer(files, req.route_rest, req);
  r.headers.set("Cache-Control", "no-cache, no-store, must-revalidate");
  r.headers.set("Content-Security-Policy", policy);
  r.headers.set("X-Frame-Options", "DENY");
  r.headers.set("Referrer-Policy", "no-referrer");
  add_page_storage(r);
  return r;
}

// An answer may come from the page's own origin, from a client that is not a browser (no Origin),
// or from the page's sandbox ("Origin: null", like any sandboxed page of another site) with the
// page key its script holds.
bool dev_callback_allowed(const net::Request& req, const std::string& key) {
  const std::string origin(trim_space(req.header("Origin")));
  if (origin.empty() || equal_fold(dev_origin_host(origin), req.header("Host"))) return true;
  return !key.empty() && constant_time_equal(trim_space(req.header(kPageKeyHeader)), key);
}

net::Response dev_callback_answer(const std::string& owner_id, const std::string& key,
                                  const CallbackHandler& on_callback, Logger& log, const net::Request& req) {
  net::Response r;
  if (req.method == "OPTIONS") {
    r.status = 200;
  } else if (req.method != "POST") {
    r = net::Response::error(405, "method not allowed");
  } else if (!dev_callback_allowed(req, key)) {
    r = dev_error_answer(403, "cross-origin call-back refused");
  } else if (auto data = parse_callback_body(req.body); !data) {
    r = dev_error_answer(400, "invalid json");
  } else if (auto named = data->find("page_id"); named != data->end() && !named->second.empty() &&
                                                  named->second != owner_id) {
    // The page's key (and its origin) stand for this page only: an answer is recorded on no other.
    r = dev_error_answer(403, "answer for another page refused");
  } else {
    data->erase("page_id");
    if (Status st = on_callback(owner_id, *data); !st) {
      log.warn("ephemeral callback error", {{"error", st.error()}});
      r = dev_error_answer(200, st.error().text());
    } else {
      Json ok_body = Json::object();
      ok_body["status"] = "ok";
      r = dev_json_answer(200, ok_body);
    }
  }
  // The page's sandbox is an opaque origin: only it ("null") is allowed to read the answer, and
  // only with the key does its answer count.
  if (trim_space(req.header("Origin")) == "null") r.headers.set("Access-Control-Allow-Origin", "null");
  r.headers.set("Access-Control-Allow-Methods", "POST, OPTIONS");
  r.headers.set("Access-Control-Allow-Headers", "Content-Type, " + std::string(kPageKeyHeader));
  r.headers.set("Vary", "Origin");
  return r;
}

}  // namespace

Result<CallbackData> parse_callback_body(std::string_view body) {
  auto parsed = json_parse(body);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object()) return fail("expected a JSON object");
  CallbackData data;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    if (it.value().is_null()) {
      data[it.key()] = "";
    } else if (it.value().is_string()) {
      data[it.key()] = it.value().get<std::string>();
    } else {
      return failf(Errc::kCorrupt, "value of {} is not a string", go_quote(it.key()));
    }
  }
  return data;
}

DevServer::DevServer(std::string owner_id, std::filesystem::path dir, int64_t port, CallbackHandler on_callback,
                     std::string key, Clock& clock, Logger& log)
    : owner_id_(std::move(owner_id)),
      dir_(std::move(dir)),
      port_(port),
      on_callback_(std::move(on_callback)),
      key_(std::move(key)),
      clock_(clock),
      log_(log) {}

DevServer::~DevServer() { (void)stop(); }

std::string DevServer::url() const {
  return on_callback_ ? fmt::format("http://localhost:{}", port_) : dev_server_preview_url(port_, key_);
}

Status DevServer::start() {
  if (server_) return fail("dev server: already started");
  net::HttpServerOptions opts;
  opts.host = "127.0.0.1";
  opts.port = static_cast<int>(port_);
  opts.max_workers = 16;
  opts.name = "dev-server " + owner_id_;
  auto server = std::make_unique<net::HttpServer>(opts, log_);

  auto guard = [](net::Handler next) -> net::Handler {
    return [next = std::move(next)](net::Request& req) {
      if (!dev_loopback_host(req.header("Host"))) return net::Response::error(403, "403 forbidden: unknown host");
      return next(req);
    };
  };
  if (on_callback_) {
    net::RouteOptions ro;
    ro.body_limit = kCallbackBodyLimit;
    server->route(std::string(kEphemeralCallbackPath),
                  guard([this](net::Request& req) { return dev_callback_answer(owner_id_, key_, on_callback_, log_, req); }),
                  ro);
  }
  net::StaticFiles::Options so;
  so.index_html = true;
  so.list_folders = true;
  auto files = std::make_shared<const net::StaticFiles>(net::StaticFiles::from_folder(dir_, so));
  if (on_callback_) {
    server->route("/", guard([files](net::Request& req) { return dev_page_answer(*files, req); }));
  } else {
    server->route("/", guard([files, key = key_](net::Request& req) { return dev_preview_answer(*files, key, req); }));
  }

  if (Status st = server->start(); !st) return st;
  started_at_ = clock_.now();
  server_ = std::move(server);
  log_.info("dev server started", {{"project", owner_id_}, {"port", port_}, {"dir", dir_.string()}});
  return ok();
}

Status DevServer::stop(std::chrono::nanoseconds timeout) {
  if (!server_) return ok();
  return server_->stop(timeout);
}

}  // namespace zuvo::sandbox
