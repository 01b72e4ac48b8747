// ArxivChannel ("arxiv"): papers from the arXiv export API's Atom feed, by relevance.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "net/http_client.h"
#include "reach/channel.h"

namespace zuvo::reach {

// One entry of the feed as read.
struct AtomLink {
  std::string href;
  std::string type;
};
struct AtomEntry {
  std::string title;
  std::string summary;
  std::string published;
  std::vector<AtomLink> links;
  std::vector<std::string> authors;
};

// Reads an Atom feed (root element "feed"); errors for malformed XML or another root element.
Result<std::vector<AtomEntry>> parse_atom_feed(std::string_view xml);
// The hit of one entry: the abstract page address, up to three authors (then "et al.") before the
// summary cut to 300 bytes, the publication time (zero when it does not parse).
SearchResult arxiv_result(const AtomEntry& entry);

class ArxivChannel final : public Channel {
 public:
  // `base_url`: scheme and host of the export API ("http://export.arxiv.org").
  ArxivChannel(std::string base_url, std::shared_ptr<const net::HttpClient> client);

  bool is_available() const override { return true; }
  std::string name() const override { return "arxiv"; }
  // Errors: "arxiv search: <request error>", "arxiv parse: <decoder error>".
  Result<std::vector<SearchResult>> search(const Context& ctx, std::string_view query, int64_t limit) const override;

 private:
  std::string base_url_;
  std::shared_ptr<const net::HttpClient> client_;
};

}  // namespace zuvo::reach
