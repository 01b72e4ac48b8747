#include "tools/web_client.h"

#include <algorithm>

namespace zuvo::tools {

std::shared_ptr<const net::HttpClient> make_web_client(Duration timeout, std::size_t body_cap,
                                                       net::RedirectRules rules) {
  net::HttpOptions options;
  options.timeout = timeout;
  options.connect_timeout = std::min<Duration>(timeout, options.connect_timeout);
  options.max_body = body_cap;
  // The rules refuse first; this only backs them up.
  options.max_redirects = std::max(rules.max_requests, 1) + 1;
  net::guard_client(options, std::move(rules));
  return std::make_shared<const net::HttpClient>(options);
}

WebOutcome web_send(const net::HttpClient& client, const Context& ctx, const net::HttpRequest& req) {
  std::optional<net::HttpResponse> head;
  net::HttpRequest sent = req;
  sent.on_head = [&head](const net::HttpResponse& h) { head = h; };
  auto resp = client.send(ctx, sent);
  if (resp) return WebOutcome{std::move(*resp), std::nullopt};
  return WebOutcome{std::move(head), resp.error()};
}

}  // namespace zuvo::tools
