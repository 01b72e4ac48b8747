/*
 * Fetches a search result page and picks hits out of its HTML by plain text markers, without
 * building a document tree. parse_search_page cuts the page at the marker of a title link,
 * extract_between takes title, address and snippet out of the piece that follows, and clean_html
 * strips the tags left inside. A configured API key sends the search to keyed_search instead,
 * under a smaller body cap.
 */
#include "reach/channels/web_channel.h"

#include <fmt/format.h>

#include "base/text.h"
#include "net/query_escape.h"
#include "reach/channels/channel_client.h"

namespace zuvo::reach {
namespace {

constexpr std::string_view kResultMarker = "result__a";
constexpr std::size_t kKeyedReadCap = 102400;

}  // namespace

std::string_view extract_between(std::string_view text, std::string_view start, std::string_view end) {
  const std::size_t at = text.find(start);
  if (at == std::string_view::npos) return {};
  std::string_view rest = text.substr(at + start.size());
  const std::size_t stop = rest.find(end);
  // Without the end mark the rest of the text is taken, which lets a value stand last, as uddg
  // does when no & follows it.
  return stop == std::string_view::npos ? rest : rest.substr(0, stop);
}

std::string clean_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_tag = false;
  for (std::size_t i = 0; i < text.size();) {
    const Rune r = decode_rune(text, i);
    i += r.size;
    // A > outside a tag is dropped too, and an unclosed < swallows the rest: "2 < 3" gives "2".
    if (r.value == U'<') {
      in_tag = true;
    } else if (r.value == U'>') {
      in_tag = false;
    } else if (!in_tag) {
      append_rune(out, r.value);
    }
  }
  return std::string(trim_space(out));
}

std::vector<SearchResult> parse_search_page(std::string_view html, int64_t limit) {
  std::vector<SearchResult> out;
  const std::vector<std::string> pieces = split(html, kResultMarker);
  // Piece 0 is the page before the first marker. Each later piece runs to the next marker, so what
  // is found in it belongs to one hit.
  for (std::size_t i = 1; i < pieces.size() && static_cast<int64_t>(out.size()) < limit; ++i) {
    const std::string_view piece = pieces[i];
    const std::string_view title = extract_between(piece, ">", "</a>");
    std::string link(extract_between(piece, "href=\"", "\""));
    const std::string_view snippet = extract_between(piece, "result__snippet\">", "</");
    // A piece without title or address is skipped and does not use up the limit; an empty snippet
    // is accepted.
    if (title.empty() || link.empty()) continue;
    if (link.find("uddg=") != std::string::npos) {
      // The target sits escaped inside a redirect address: uddg=a%2Fb&x=1 yields a%2Fb, then a/b.
      // If it cannot be unescaped, the link stays as found.
      if (auto decoded = net::query_unescape(extract_between(link, "uddg=", "&"))) link = std::move(*decoded);
    }
    SearchResult r;
    r.title = clean_html(title);
    r.url = std::move(link);
    r.snippet = clean_html(snippet);
    r.source = "web";
    out.push_back(std::move(r));
  }
  return out;
}

WebChannel::WebChannel(WebChannelOptions options, std::shared_ptr<const net::HttpClient> client)
    : options_(std::move(options)), client_(std::move(client)) {}

Result<std::vector<SearchResult>> WebChannel::search(const Context& ctx, std::string_view query, int64_t limit) const {
  if (limit <= 0) limit = kDefaultSearchLimit;
  if (!options_.api_key.empty()) return keyed_search(ctx, query, limit);
  net::HttpRequest req;
  req.url = fmt::format("{}/html/?q={}", options_.page_url, net::query_escape(query));
  req.headers.set("User-Agent", "ZUVOLANT/1.0");
  net::HttpOptions options = client_->defaults();
  options.max_body = kWebPageReadCap;
  auto resp = client_->send(ctx, req, options);
  if (!resp) return wrap("duckduckgo search", resp.error());
  return parse_search_page(resp->body, limit);
}

Result<std::vector<SearchResult>> WebChannel::keyed_search(const Context& ctx, std::string_view query,
                                                           int64_t limit) const {
  net::HttpRequest req;
  req.url = fmt::format("{}?q={}&count={}", options_.keyed_url, net::query_escape(query), limit);
  req.headers.set("Accept", "application/json");
  req.headers.set("X-Subscription-Token", options_.api_key);
  net::HttpOptions options = client_->defaults();
  options.max_body = kKeyedReadCap;
  auto resp = client_->send(ctx, req, options);
  if (!resp) return wrap("brave search", resp.error());
  if (resp->status != 200) return failf(Errc::kGeneric, "brave search: status {}", resp->status);
  return std::vector<SearchResult>{};
}

}  // namespace zuvo::reach
