// Channel: one back end of the multi-source search (a web search page, GitHub, arXiv).
//
// Implementations keep no mutable state and allow concurrent searches.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "reach/search_result.h"

namespace zuvo::reach {

class Channel {
 public:
  virtual ~Channel() = default;
  // True when the channel can be asked now.
  virtual bool is_available() const = 0;
  // Lower case; the key it is registered under and the source of its results.
  virtual std::string name() const = 0;
  // About `limit` hits (0 or less: the channel's default of 10) with source set and score 0.
  // Ends when `ctx` ends.
  virtual Result<std::vector<SearchResult>> search(const Context& ctx, std::string_view query, int64_t limit) const = 0;
};

using ChannelPtr = std::shared_ptr<const Channel>;

// The default number of hits when a caller asks for 0 or fewer.
inline constexpr int64_t kDefaultSearchLimit = 10;

}  // namespace zuvo::reach
