/*
 * Sends one HTTP request described by the model's JSON arguments and turns the response into text.
 * The arguments are decoded and checked first, then the request is built with its header names in
 * canonical form, and it is sent only after the form and console address checks have passed.
 * Arguments that cannot be decoded give a failed Result; later refusals and network failures come
 * back as reply text. Between calls only the client and the redirect rules set at construction are
 * kept.
 */
#include "tools/http_request.h"

#include <map>
#include <optional>

#include <fmt/format.h>

#include "base/call_secrets.h"
#include "base/json.h"
#include "base/text.h"

namespace zuvo::tools {
namespace {

constexpr std::string_view kRequestDescription =
    "Make an HTTP request with full control over method, headers, and body.\n"
    "Use this for:\n"
    "- POST/PUT/DELETE API calls (web_fetch only supports GET)\n"
    "- Requests that need Authorization headers or custom headers\n"
    "- Sending JSON payloads to APIs\n"
    "- Webhook and callback calls\n"
    "For simple page reading (GET without auth), prefer web_fetch instead.";

constexpr std::string_view kRequestSchema = R"json({
	"type": "object",
	"properties": {
		"url": {
			"type": "string",
			"description": "The full URL to request (https://...)"
		},
		"method": {
			"type": "string",
			"enum": ["GET", "POST", "PUT", "PATCH", "DELETE", "HEAD"],
			"description": "HTTP method (default: GET)"
		},
		"headers": {
			"type": "object",
			"description": "Custom HTTP headers as key-value pairs. Example: {\"Authorization\": \"Bearer <token>\", \"Content-Type\": \"application/json\"}"
		},
		"body": {
			"type": "string",
			"description": "Request body (typically JSON string for POST/PUT). Will be sent as-is."
		},
		"max_response_length": {
			"type": "integer",
			"description": "Maximum response body length to return in characters (default: 12000, max: 30000)"
		}
	},
	"required": ["url"]
})json";

// Both numbers also stand in the schema's max_response_length text, which only tells the model;
// execute does the limiting, so a change belongs in both places.
constexpr int64_t kRequestDefaultLength = 12000;
constexpr int64_t kRequestMaxLength = 30000;
constexpr std::string_view kRequestMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD"};
constexpr std::string_view kShownHeaders[] = {"Content-Type", "Location", "X-Request-Id"};

// The "headers" argument: an object of texts (null or absent is none).
Result<std::map<std::string, std::string>> request_headers(std::string_view arguments) {
  std::map<std::string, std::string> out;
  auto doc = json_parse(arguments);
  if (!doc || !doc->is_object()) return out;  // decode_args has already judged the text
  const Json* headers = json_find(*doc, "headers");
  if (headers == nullptr || headers->is_null()) return out;
  if (!headers->is_object()) {
    return fail(Error("json: cannot unmarshal into field headers of type map[string]string", Errc::kInvalidArgument));
  }
  // Names are kept as written, so "Host" and "host" are two entries here; execute brings both to
  // one form. A single value that is not a text refuses the whole call.
  for (auto it = headers->begin(); it != headers->end(); ++it) {
    if (!it.value().is_string()) {
      return fail(Error(fmt::format("json: cannot unmarshal into field headers.{} of type string", it.key()),
                        Errc::kInvalidArgument));
    }
    out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

// A Host header names the address's own host and port (the port the scheme implies when it names
// none): a proxy sends a request where its Host header says, so another name there would reach
// another server than the address that was checked. Returns the refusal's text, or nullopt.
std::optional<std::string> foreign_host_header(std::string_view url, std::string_view value) {
  auto target = net::url_target(url);
  if (!target) return std::nullopt;  // check_request_form reports the address itself
  const std::string_view scheme = url.substr(0, url.find("://"));
  const std::string_view trimmed = trim_space(value);
  const bool plain = !trimmed.empty() && trimmed.find_first_of("/?#@\\% \t") == std::string_view::npos;
  if (plain) {
    auto named = net::url_target(fmt::format("{}://{}/", scheme, trimmed));
    if (named && named->host == target->host && named->port == target->port) return std::nullopt;
  }
  return fmt::format("Host header {} names another host than the address ({}:{})", go_quote(value), target->host,
                     target->port);
}

}  // namespace

// The flag `upper` is true at the start and after each "-", so one pass sets the case of every
// ASCII letter: "x-REQUEST-id" becomes "X-Request-Id". Other bytes stay as they are.
std::string canonical_header_name(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (c >= 'a' && c <= 'z' && upper) c = static_cast<char>(c - 'a' + 'A');
    else if (c >= 'A' && c <= 'Z' && !upper) c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

HTTPRequestTool::HTTPRequestTool(const WebToolsOptions& options)
    : client_(make_web_client(options.fetch_timeout, options.body_cap, options.redirects)),
      redirects_(options.redirects) {}

llm::ToolDef HTTPRequestTool::definition() const {
  return make_tool_def(name(), std::string(kRequestDescription), std::string(kRequestSchema));
}

Result<std::string> HTTPRequestTool::execute(const Context& ctx, std::string_view arguments) const {
  std::string url;
  std::string method;
  std::string body;
  int64_t max_length = 0;
  if (auto st = decode_args(arguments,
                            {{"url", &url}, {"method", &method}, {"body", &body}, {"max_response_length", &max_length}});
      !st) {
    return wrap(kParseArgsStep, st.error());
  }
  auto headers = request_headers(arguments);
  if (!headers) return wrap(kParseArgsStep, headers.error());
  if (url.empty()) return error_text("url is required");
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return error_text("url must start with http:// or https://");
  }
  method = method.empty() ? "GET" : to_upper(method);
  if (std::find(std::begin(kRequestMethods), std::end(kRequestMethods), method) == std::end(kRequestMethods)) {
    return error_text("unsupported method {}. Use GET, POST, PUT, PATCH, DELETE, or HEAD", go_quote(method));
  }
  // Absent, zero and negative all mean the default; 50000 is held to 30000.
  if (max_length < 1) max_length = kRequestDefaultLength;
  max_length = std::min(max_length, kRequestMaxLength);

  net::HttpRequest req;
  req.method = method;
  req.url = url;
  req.body = body;
  req.headers.set("User-Agent", kToolUserAgent);
  for (const auto& [name, value] : *headers) {
    // The canonical form comes before the comparison, so "HOST" and "host" meet the Host check as
    // well.
    const std::string canonical = canonical_header_name(name);
    if (canonical == "Host") {
      if (auto refused = foreign_host_header(url, value)) return error_text("invalid request: {}", *refused);
    }
    req.headers.set(canonical, value);
  }
  // Decided after the loop, so that a content type the model gave is seen first; an empty body
  // gets none added.
  if (!body.empty() && !req.headers.has("content-type")) req.headers.set("Content-Type", "application/json");

  if (auto st = net::check_request_form(req); !st) return error_text("invalid request: {}", st.error().text());
  if (auto st = net::check_console_address(redirects_, url); !st) return error_text("request failed: {}", st.error().text());
  WebOutcome outcome = web_send(*client_, ctx, req);
  // No response at all and a response whose reading failed are told apart; in the second case the
  // part of the body that came is not shown.
  if (!outcome.response) {
    return error_text("request failed: {}", outcome.error ? outcome.error->text() : "no response");
  }
  if (outcome.error) return error_text("read response failed: {}", outcome.error->text());
  const net::HttpResponse& resp = *outcome.response;

  std::string text = resp.body;
  // A body of exactly max_length bytes stays whole. A longer one is cut through the masker with
  // the full text at hand, since a secret split by a plain cut might no longer be recognized. The
  // note comes on top of the limit.
  if (static_cast<int64_t>(text.size()) > max_length) {
    text = call_masker(ctx).masked_head(text, static_cast<std::size_t>(max_length)) + "\n\n... (response truncated)";
  }
  std::string out = fmt::format("HTTP {} {}\n", resp.status, net::status_text(resp.status));
  for (std::string_view h : kShownHeaders) {
    if (resp.headers.has(h)) out += fmt::format("{}: {}\n", h, resp.headers.value(h));
  }
  out += "\n";
  out += text.empty() ? "(empty response body)" : text;
  return out;
}

}  // namespace zuvo::tools
