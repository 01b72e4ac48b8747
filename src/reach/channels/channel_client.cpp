/*
 * Builds a channel's HTTP client, holding the connect limit within the request's time limit and
 * adding the redirect guard before the client is made.
 */
#include "reach/channels/channel_client.h"

namespace zuvo::reach {

std::shared_ptr<const net::HttpClient> make_channel_client(Duration timeout, net::RedirectRules rules) {
  net::HttpOptions options;
  options.timeout = timeout;
  options.connect_timeout = std::min<Duration>(timeout, options.connect_timeout);
  net::guard_client(options, std::move(rules));
  return std::make_shared<const net::HttpClient>(options);
}

}  // namespace zuvo::reach
