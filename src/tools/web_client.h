// What the web tools share: their settings (outside hosts, time limits, caps), the HTTP client
// they build from them, and one request that tells "no answer" from "an answer whose body broke
// off".
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/secret_masker.h"
#include "net/http_client.h"
#include "net/redirect_guard.h"

namespace zuvo::tools {

inline constexpr std::size_t kWebBodyCap = 2 * 1024 * 1024;
inline constexpr std::string_view kToolUserAgent = "ZUVOLANT-Agent/1.0";

struct WebToolsOptions {
  // web_fetch and http_request: the whole request, redirects and body included.
  Duration fetch_timeout = std::chrono::seconds(30);
  // github_search.
  Duration github_timeout = std::chrono::seconds(15);
  // Body bytes read by web_fetch and http_request.
  std::size_t body_cap = kWebBodyCap;
  // Redirect rules of web_fetch and http_request (at most 4 redirects, the console protected).
  net::RedirectRules redirects{};
  // GitHub's web host name, its raw-content and API addresses (scheme and host).
  std::string github_web_host = "github.com";
  std::string github_raw_url = "https://raw.githubusercontent.com";
  std::string github_api_url = "https://api.github.com";
};

// A client whose every request is bounded by `timeout`, whose redirects follow `rules` and which
// never sends a request to the console (net::guard_client).
std::shared_ptr<const net::HttpClient> make_web_client(Duration timeout, std::size_t body_cap,
                                                       net::RedirectRules rules);

// The outcome of one request: no answer (`error` without `response`), an answer (`response`), or
// an answer whose body could not be read whole (`response` with its status and `error`).
struct WebOutcome {
  std::optional<net::HttpResponse> response;
  std::optional<Error> error;
};
// `read_beyond_cap` bytes more than the client's body cap are read (see shown_body).
WebOutcome web_send(const net::HttpClient& client, const Context& ctx, const net::HttpRequest& req,
                    std::size_t read_beyond_cap = 0);

// How far beyond its body cap a tool reads so that a secret standing across the cap is recognised
// whole when the body is masked.
std::size_t cap_margin(const SecretMasker& masker);
// The body of an answer read up to `cap` + cap_margin(masker) bytes, as a tool may show it: masked
// whole, then cut where the raw byte at `cap` landed, so a secret standing across the cap is never
// shown in part (its mask goes with the cut). Exactly the first `cap` bytes of the body, masked as
// the whole body would be.
std::string shown_body(std::string_view body, std::size_t cap, const SecretMasker& masker);

}  // namespace zuvo::tools
