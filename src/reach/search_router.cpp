/*
 * Sends a query to the registered channels and returns their hits as a list or as JSON text. A
 * search copies the chosen channel pointers under the read lock, runs one thread per channel,
 * gathers the hits under a mutex of its own, and ranks them once the threads have joined. Asking a
 * single named channel skips the choice, the threads and the ranking.
 */
#include "reach/search_router.h"

#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"

namespace zuvo::reach {
namespace {

struct ChannelKeywords {
  std::string_view channel;
  std::vector<std::string_view> words;
};

// Channels chosen only when the query holds one of their words ("web" is always chosen; any other
// name fills the choice up to kOtherChannelsBelow).
const std::vector<ChannelKeywords>& channel_keywords() {
  // Built on first use; the language makes that initialisation thread-safe, so parallel searches
  // may meet here. The words must be lower case, because they are compared with the lower-cased
  // query.
  static const std::vector<ChannelKeywords> table = {
      {"rss", {"news", "feed", "blog", "新闻", "博客"}},
      {"arxiv", {"paper", "research", "arxiv", "study", "论文", "研究"}},
      {"github", {"github", "repo", "code", "library", "package", "开源", "代码"}},
      {"reddit", {"reddit", "discussion", "opinion", "community", "讨论"}},
      {"youtube", {"video", "tutorial", "youtube", "视频", "教程"}},
  };
  return table;
}

constexpr std::size_t kOtherChannelsBelow = 3;

// Matches substrings, not whole words: "code" is also found in "decode", and Chinese words are
// found without spaces around them.
bool contains_any(std::string_view text, const std::vector<std::string_view>& words) {
  for (std::string_view w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

SearchRouter::SearchRouter(ResultRanker ranker, Logger& log) : ranker_(std::move(ranker)), log_(log) {}

void SearchRouter::register_channel(ChannelPtr channel) {
  if (!channel) return;
  // Read before the pointer is moved into the map; the log line below still needs it.
  std::string name = channel->name();
  {
    std::unique_lock lock(mu_);
    channels_.insert_or_assign(name, std::move(channel));
  }
  log_.info("registered search channel", {{"name", name}});
}

std::vector<ChannelPtr> SearchRouter::select_channels(std::string_view query) const {
  const std::string lower = to_lower(query);
  std::shared_lock lock(mu_);
  std::vector<ChannelPtr> chosen;
  std::vector<ChannelPtr> available;
  for (const auto& [name, channel] : channels_) {
    if (!channel->is_available()) continue;
    available.push_back(channel);
    bool take = false;
    if (name == "web") {
      take = true;
    } else {
      const ChannelKeywords* row = nullptr;
      for (const ChannelKeywords& k : channel_keywords()) {
        if (k.channel == name) row = &k;
      }
      // A name without a row is taken only while fewer than three channels are chosen, counted in
      // the map's name order. "web" and keyword matches are not held to that limit, so the choice
      // can grow past three.
      take = row != nullptr ? contains_any(lower, row->words) : chosen.size() < kOtherChannelsBelow;
    }
    if (take) chosen.push_back(channel);
  }
  // If "web" is unavailable and nothing else was taken, all available channels are asked. With
  // only "github" available, the query "weather" still goes there.
  return chosen.empty() ? available : chosen;
}

Result<std::vector<SearchResult>> SearchRouter::search(const Context& ctx, std::string_view query,
                                                       int64_t limit) const {
  const std::vector<ChannelPtr> chosen = select_channels(query);
  if (chosen.empty()) return fail("no available search channels");
  // Done before the threads start, so the channels get the default too, and the size casts below
  // see a positive number.
  if (limit <= 0) limit = kDefaultSearchLimit;

  // The mutex and the list are declared outside the block because the workers use them by
  // reference until they are joined at its end.
  std::mutex mu;
  std::vector<SearchResult> merged;
  {
    std::vector<std::jthread> workers;
    workers.reserve(chosen.size());
    for (const ChannelPtr& channel : chosen) {
      workers.emplace_back([&, channel] {
        // Runs without the mutex, so channels work in parallel and only the merging takes turns.
        auto found = channel->search(ctx, query, limit);
        std::lock_guard lock(mu);
        if (!found) {
          // A failure adds nothing to the list; if every channel fails, the search succeeds with
          // an empty list.
          log_.debug("channel search error", {{"channel", channel->name()}, {"error", found.error()}});
          return;
        }
        // Batches arrive in order of completion, so hits with equal scores can change places
        // between runs.
        for (SearchResult& r : *found) merged.push_back(std::move(r));
      });
    }
  }  // joins every channel task
  std::vector<SearchResult> ranked = ranker_.rank(std::move(merged), query);
  // Cut after duplicates are gone, so they take no places: 15 merged hits with 2 repeats and a
  // limit of 5 give the best 5 of 13.
  if (ranked.size() > static_cast<std::size_t>(limit)) ranked.resize(static_cast<std::size_t>(limit));
  return ranked;
}

Result<std::vector<SearchResult>> SearchRouter::search_channel(const Context& ctx, std::string_view channel,
                                                               std::string_view query, int64_t limit) const {
  // Copied out under the lock, so the channel's search runs without it.
  ChannelPtr found;
  {
    std::shared_lock lock(mu_);
    if (auto it = channels_.find(channel); it != channels_.end()) found = it->second;
  }
  if (!found) return failf(Errc::kNotFound, "channel not found: {}", channel);
  if (!found->is_available()) return failf(Errc::kNotFound, "channel not available: {}", channel);
  // The limit is passed on as given; zero or less is not replaced by the default here.
  return found->search(ctx, query, limit);
}

std::string SearchRouter::search_json(const Context& ctx, std::string_view query, int64_t limit) const {
  auto r = search(ctx, query, limit);
  return r ? results_json(*r) : error_json(r.error().text());
}

std::string SearchRouter::search_channel_json(const Context& ctx, std::string_view channel, std::string_view query,
                                              int64_t limit) const {
  auto r = search_channel(ctx, channel, query, limit);
  return r ? results_json(*r) : error_json(r.error().text());
}

// is_available runs under the read lock, so an implementation must not call register_channel,
// which needs the same lock for writing.
std::vector<ChannelState> SearchRouter::channels() const {
  std::shared_lock lock(mu_);
  std::vector<ChannelState> out;
  for (const auto& [name, channel] : channels_) out.push_back({name, channel->is_available()});
  return out;
}

std::vector<std::string> SearchRouter::available_channels() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [name, channel] : channels_) {
    if (channel->is_available()) out.push_back(name);
  }
  return out;  // the map keeps byte order
}

std::map<std::string, std::string> SearchRouter::doctor() const {
  std::shared_lock lock(mu_);
  std::map<std::string, std::string> out;
  for (const auto& [name, channel] : channels_) out[name] = channel->is_available() ? "ok" : "unavailable";
  return out;
}

std::string SearchRouter::doctor_json() const {
  Json obj = Json::object();
  // doctor() takes and releases the lock itself, so none is held here; the loop walks its returned
  // copy.
  for (const auto& [name, state] : doctor()) obj[name] = state;
  return json_dump(obj);
}

}  // namespace zuvo::reach
