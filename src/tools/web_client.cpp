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

WebOutcome web_send(const net::HttpClient& client, const Context& ctx, const net::HttpRequest& req,
                    std::size_t read_beyond_cap) {
  std::optional<net::HttpResponse> head;
  net::HttpRequest sent = req;
  sent.on_head = [&head](const net::HttpResponse& h) { head = h; };
  net::HttpOptions options = client.defaults();
  if (options.max_body > 0) options.max_body += read_beyond_cap;
  auto resp = client.send(ctx, sent, options);
  if (resp) return WebOutcome{std::move(*resp), std::nullopt};
  return WebOutcome{std::move(head), resp.error()};
}

std::size_t cap_margin(const SecretMasker& masker) {
  // A form that starts before the cap ends within its length; as much again settles which of two
  // overlapping forms wins, as for the masked head of a text.
  return 2 * masker.longest_form();
}

std::string shown_body(std::string_view body, std::size_t cap, const SecretMasker& masker) {
  MaskedText masked = masker.mask(body);
  if (body.size() > cap) masked.text.resize(masked.masked_offset(cap));
  return std::move(masked.text);
}

}  // namespace zuvo::tools
