// SearchRouter: answers a free-text query from several search channels at once.
//
// `search` chooses the channels that suit the query by keywords (web always), asks them in
// parallel for `limit` hits each under the caller's context, ranks the merged hits, removes
// duplicate addresses and cuts the list to `limit`; a failing channel is logged at debug level
// and left out. `search_channel` asks one named channel and returns its hits unranked. The JSON
// forms are what the search tool hands to the model unchanged.
//
// Thread-safety: channels are registered during start-up under the write lock; searches hold the
// read lock only while choosing channels, never while a channel works, so any number run at once.
#pragma once

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "reach/channel.h"
#include "reach/result_ranker.h"

namespace zuvo::reach {

struct ChannelState {
  std::string name;
  bool available = false;
};

class SearchRouter {
 public:
  SearchRouter(ResultRanker ranker, Logger& log);

  // Stores the channel under its name, replacing one of the same name. Null is ignored.
  void register_channel(ChannelPtr channel);

  // Errors: "no available search channels".
  Result<std::vector<SearchResult>> search(const Context& ctx, std::string_view query, int64_t limit) const;
  // Errors: "channel not found: <name>", "channel not available: <name>", or the channel's own.
  Result<std::vector<SearchResult>> search_channel(const Context& ctx, std::string_view channel,
                                                   std::string_view query, int64_t limit) const;
  // results_json of the hits, or error_json of the failure.
  std::string search_json(const Context& ctx, std::string_view query, int64_t limit) const;
  std::string search_channel_json(const Context& ctx, std::string_view channel, std::string_view query,
                                  int64_t limit) const;

  std::vector<ChannelState> channels() const;
  // Names of the channels that can search now, in byte order.
  std::vector<std::string> available_channels() const;
  // Every registered name with "ok" or "unavailable".
  std::map<std::string, std::string> doctor() const;
  // doctor() as a compact JSON object, keys in byte order.
  std::string doctor_json() const;

  // The channels `search` would ask for this query.
  std::vector<ChannelPtr> select_channels(std::string_view query) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, ChannelPtr, std::less<>> channels_;  // guarded by mu_
  ResultRanker ranker_;
  Logger& log_;
};

}  // namespace zuvo::reach
