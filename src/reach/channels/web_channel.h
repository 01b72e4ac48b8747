// WebChannel ("web"): hits scraped from the DuckDuckGo HTML search page. A keyed search API is
// reached instead only when a key is set (nothing in the program sets one; that path asks the API
// and returns no hits).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "net/http_client.h"
#include "reach/channel.h"

namespace zuvo::reach {

// The text after the first `start` up to the next `end` (all of it when `end` is missing); "" when
// `start` is missing.
std::string_view extract_between(std::string_view text, std::string_view start, std::string_view end);
// Drops tags ("<...>"), trims the ends; character references stay as they are.
std::string clean_html(std::string_view text);
// The hits of a search page, at most `limit`.
std::vector<SearchResult> parse_search_page(std::string_view html, int64_t limit);

struct WebChannelOptions {
  std::string api_key{};
  // The keyed API's endpoint, used only with a key.
  std::string keyed_url{};
  // Scheme and host of the HTML search page ("https://html.duckduckgo.com").
  std::string page_url{};
};

class WebChannel final : public Channel {
 public:
  WebChannel(WebChannelOptions options, std::shared_ptr<const net::HttpClient> client);

  bool is_available() const override { return true; }
  std::string name() const override { return "web"; }
  // Errors: "duckduckgo search: <request error>" (keyed: "brave search: ...").
  Result<std::vector<SearchResult>> search(const Context& ctx, std::string_view query, int64_t limit) const override;

 private:
  Result<std::vector<SearchResult>> keyed_search(const Context& ctx, std::string_view query, int64_t limit) const;

  WebChannelOptions options_;
  std::shared_ptr<const net::HttpClient> client_;
};

}  // namespace zuvo::reach
