// The narrow views of the multi-source search router that the agent asks for. Group research uses
// each one that is present and skips its step when one is missing. The composition root fills
// SearchServices from the router it builds (the same object may serve all three).
//
// Implementations must be safe for concurrent calls.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"

namespace zuvo::agent {

class ChannelLister {
 public:
  virtual ~ChannelLister() = default;
  // The sorted names of the search channels that can search now.
  virtual std::vector<std::string> available_channels() = 0;
};

class ChannelSearcher {
 public:
  virtual ~ChannelSearcher() = default;
  // One channel's hits, unranked, as a JSON array of search results (or {"error": ...}).
  virtual std::string search_channel_json(const Context& ctx, const std::string& channel, const std::string& query,
                                          int max_results) = 0;
};

class JsonSearcher {
 public:
  virtual ~JsonSearcher() = default;
  // The ranked hits of every channel as a JSON array of search results (or {"error": ...}).
  virtual std::string search_json(const Context& ctx, const std::string& query, int max_results) = 0;
};

// Each member may be null.
struct SearchServices {
  std::shared_ptr<ChannelLister> lister;
  std::shared_ptr<ChannelSearcher> channel_searcher;
  std::shared_ptr<JsonSearcher> json_searcher;
};

}  // namespace zuvo::agent
