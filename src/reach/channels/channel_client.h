// The HTTP client a search channel owns: the whole request (connection, redirects, body) bounded by
// one time limit, redirects and connections checked by the shared redirect rules.
#pragma once

#include <chrono>
#include <memory>

#include "base/clock.h"
#include "net/http_client.h"
#include "net/redirect_guard.h"

namespace zuvo::reach {

inline constexpr std::chrono::seconds kChannelTimeout{15};
// Body bytes read from the search page, and from the GitHub and arXiv answers.
inline constexpr std::size_t kWebPageReadCap = 204800;
inline constexpr std::size_t kFeedReadCap = 512000;

std::shared_ptr<const net::HttpClient> make_channel_client(Duration timeout = kChannelTimeout,
                                                           net::RedirectRules rules = {});

}  // namespace zuvo::reach
