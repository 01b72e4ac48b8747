// The file group: uploaded files, screenshots, previews of sandbox projects and the embedded front
// end. Every file is served from inside its folder only: sub-paths are cleaned, joined without a
// leading "/" and checked on canonical paths, so ".." and symbolic links cannot lead out.
#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "base/text.h"
#include "config/app_config.h"
#include "gateway/webui/embedded_frontend.h"
#include "gateway/webui/internal/routes.h"
#include "net/cross_site.h"
#include "net/static_files.h"
#include "sandbox/preview_access.h"
#include "sandbox/sandbox_manager.h"

namespace zuvo::gateway::webui {

namespace {

namespace fs = std::filesystem;

// The console page loads scripts, styles, images and connections from its own origin only (images
// also as data: and blob: addresses), so nothing it draws can send what it shows to another host.
// Inline styles stay allowed: the page sets widths in style attributes and adds the maker's cleaned
// style text as a style element; there is no inline script. No other site may frame it.
constexpr std::string_view kPagePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "connect-src 'self'; font-src 'self'; media-src 'self' blob:; object-src 'none'; base-uri 'none'; "
    "form-action 'self'; frame-ancestors 'self'";

// Files shown inline, by extension, with the type they are served as: raster images and PDF, which
// run no script. Everything else (SVG and every other "+xml" image, HTML, text) is a download in a
// sandbox, so a script in an uploaded file never runs in the console's origin.
struct InlineKind {
  std::string_view extension;
  std::string_view content_type;
};
constexpr std::array<InlineKind, 9> kInlineKinds = {{
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".bmp", "image/bmp"},
    {".ico", "image/x-icon"},
    {".avif", "image/avif"},
    {".pdf", "application/pdf"},
}};

const InlineKind* files_inline_kind(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return nullptr;
  const std::string ext = to_lower(name.substr(dot));
  for (const InlineKind& kind : kInlineKinds) {
    if (kind.extension == ext) return &kind;
  }
  return nullptr;
}

// Fetch destinations under which a browser runs or applies what it gets in the page that asked
// for it (the console page allows scripts and styles from its own origin).
constexpr std::array<std::string_view, 8> kCodeDestinations = {
    "script", "style", "worker", "sharedworker", "serviceworker", "audioworklet", "paintworklet", "xslt"};

bool files_wanted_as_code(const net::Request& req) {
  const std::string dest = to_lower(trim_space(req.header("Sec-Fetch-Dest")));
  return std::ranges::find(kCodeDestinations, dest) != kCodeDestinations.end();
}

net::Response files_refuse_as_code() { return net::Response::error(403, "not served as a script or style"); }

// Uploaded files may be anything: never sniffed, inline only as the table says, and everything
// else typed as plain bytes, which no browser runs as a script or applies as a style.
net::Response files_harden_upload(net::Response res, std::string_view rest) {
  res.headers.set("X-Content-Type-Options", "nosniff");
  if (res.status != 200 && res.status != 206) return res;
  // A folder listing is the server's own page; it needs no script either.
  if (rest.empty() || rest.ends_with('/')) {
    res.headers.set("Content-Security-Policy", "sandbox");
    return res;
  }
  if (const InlineKind* kind = files_inline_kind(rest)) {
    res.headers.set("Content-Type", std::string(kind->content_type));
    return res;
  }
  res.headers.set("Content-Type", "application/octet-stream");
  res.headers.set("Content-Disposition", "attachment");
  res.headers.set("Content-Security-Policy", "sandbox");
  return res;
}

// "https://host[:port]" of an http(s) address; "" for anything else.
std::string files_origin(std::string_view url) {
  url = trim_space(url);
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  const std::string_view name = url.substr(0, scheme);
  if (name != "http" && name != "https") return {};
  const std::size_t end = url.find_first_of("/?#", scheme + 3);
  const std::string_view origin = url.substr(0, end);
  if (origin.size() == scheme + 3) return {};
  // Only characters an origin may hold: nothing that could end or extend the policy.
  for (char c : origin.substr(scheme + 3)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != ':' && c != '[' && c != ']') return {};
  }
  return std::string(origin);
}

net::Handler files_folder_handler(fs::path folder) {
  return [folder = std::move(folder)](net::Request& req) {
    // Nobody loads what the model or the owner put here as code: browsers that do not say what
    // they load still get the non-script type above.
    if (files_wanted_as_code(req)) return files_refuse_as_code();
    net::StaticFiles::Options o;
    o.list_folders = true;
    // Built per request: the folder may appear after start (the first upload makes it).
    return files_harden_upload(net::StaticFiles::from_folder(folder, o).serve(req, req.route_rest), req.route_rest);
  };
}

// True when `file` is `root` or lies below it. Both are absolute and canonical (or, for a file that
// does not exist, canonical as far as it exists).
bool files_inside(const fs::path& root, const fs::path& file) {
  const std::string r = root.string();
  const std::string f = file.string();
  return f == r || (f.size() > r.size() && f.starts_with(r) && f[r.size()] == '/');
}

// "/project/<id>/<key>/<sub-path>". Under the project's preview key the request is the preview's
// own (its sandboxed pages send no Referer and an opaque Origin), and the key stands in for the
// access token, which a sandboxed page's loads do not carry. Without the key only the owner's own
// navigation (from the console's page, or typed) is answered: sent on to the keyed address.
net::Response files_project_preview(WebUIGateway& console, net::Request& req) {
  const std::string& rest = req.route_rest;  // "<id>/<key>/<sub-path>"
  const auto slash = rest.find('/');
  const std::string id = rest.substr(0, slash);
  if (id.empty()) return net::Response::error(400, "missing project id");
  if (slash == std::string::npos) {
    std::string_view query = net::split_target(req.target).second;
    std::string location = "/project/" + id + "/";
    if (!query.empty()) location += "?" + std::string(query);
    return net::Response::redirect(301, location);
  }
  const auto& manager = console.services().sandbox;
  const std::optional<std::string> key = manager ? manager->preview_key(id) : std::nullopt;
  const sandbox::KeyedPath keyed = sandbox::split_keyed_path(std::string_view(rest).substr(slash + 1), key.value_or(""));
  if (!keyed.keyed && !console.authorised(req)) return net::Response::error(401, "unauthorized");
  if (!manager) return net::Response::error(500, "sandbox not initialized");
  if (!key) return net::Response::error(404, "project not found: " + id);
  const std::string keyed_root = sandbox::console_preview_path(id, *key);
  if (!keyed.keyed) {
    if (!net::own_navigation(req)) return net::Response::error(403, sandbox::kPreviewKeyNeeded);
    // The raw path below "/project/<id>/", so an older link to a page of the preview opens that page.
    const std::string_view raw = net::split_target(req.target).first;
    const std::string unkeyed_root = "/project/" + id + "/";
    return sandbox::preview_redirect(keyed_root, raw.starts_with(unkeyed_root) ? raw.substr(unkeyed_root.size()) : "",
                                     req);
  }
  if (keyed.bare) return sandbox::preview_redirect(keyed_root, "", req);
  // A preview's own pages (an opaque origin) load its scripts and styles marked cross-site; a load
  // from the console's own origin would run the project's code as the console's page.
  const std::string site = to_lower(trim_space(req.header("Sec-Fetch-Site")));
  if (files_wanted_as_code(req) && site != "cross-site" && site != "same-site") return files_refuse_as_code();
  auto add_headers = [&req](net::Response res) {
    sandbox::finish_preview_answer(res, req);
    return res;
  };
  auto root = manager->project_root(id);
  if (!root && root.error().code() == Errc::kNotFound) return net::Response::error(404, "project not found: " + id);
  if (!root) return add_headers(net::Response::error(403, "forbidden"));
  std::string sub(keyed.sub);  // starts with "/"
  if (sub == "/") sub = "/index.html";
  const std::string rel = net::clean_relative_path(sub);

  std::error_code ec;
  const fs::path file = fs::weakly_canonical(*root / rel, ec);
  if (ec || !files_inside(*root, file)) return add_headers(net::Response::error(403, "forbidden"));

  net::StaticFiles::Options o;
  o.list_folders = true;
  const auto files = net::StaticFiles::from_folder(*root, o);
  if (!fs::exists(file, ec)) {
    if (!files.exists("index.html")) return add_headers(net::not_found_response());
    return add_headers(files.serve(req, "index.html"));
  }
  return add_headers(files.serve(req, rel));
}

}  // namespace

void register_file_routes(WebUIGateway& console, net::HttpServer& server) {
  const fs::path data_dir = console.options().data_dir;
  WebUIGateway::RouteSpec files_spec;
  console.add_file_route(server, "/api/uploads/", files_spec, files_folder_handler(data_dir / "uploads"));
  // Always below the data folder, whatever the workspace setting says.
  console.add_file_route(server, "/api/screenshots/", files_spec,
                         files_folder_handler(data_dir / "workspace" / "screenshots"));

  WebUIGateway::RouteSpec preview_spec;
  preview_spec.cors = false;          // previews set their own headers
  preview_spec.needs_token = false;   // the preview key or the token: the handler checks
  // A preview's own pages are sandboxed (an opaque origin, like any other site's): its key tells.
  preview_spec.callers = WebUIGateway::RouteSpec::Callers::kHandler;
  console.add_file_route(server, "/project/", preview_spec,
                         [&console](net::Request& req) { return files_project_preview(console, req); });

  WebUIGateway::RouteSpec page_spec;
  page_spec.cors = false;
  page_spec.needs_token = false;  // the page itself holds nothing; what it loads is guarded
  // The console's page, script and style are its own: another page, a project's preview included
  // (whose root-relative addresses resolve here), opens the console only as a page in a tab.
  page_spec.callers = WebUIGateway::RouteSpec::Callers::kPageLink;
  // The maker's update service the owner configured (its release notes and blog) is the one other
  // host the page may reach and frame.
  std::string policy(kPagePolicy);
  const auto cfg = console.services().agent ? console.services().agent->config() : nullptr;
  if (const std::string maker = cfg ? files_origin(cfg->update.soft_url) : std::string(); !maker.empty()) {
    policy = replace_all(policy, "connect-src 'self'", "connect-src 'self' " + maker);
    policy += "; frame-src " + maker;
  }
  console.add_file_route(server, "/", page_spec, [policy](net::Request& req) {
    static const auto files = net::StaticFiles::from_embedded(embedded_frontend());
    net::Response res = files.serve(req, req.route_rest);
    res.headers.set("Content-Security-Policy", policy);
    res.headers.set("X-Frame-Options", "SAMEORIGIN");
    return res;
  });
}

}  // namespace zuvo::gateway::webui
