/*
 * Passes one search request from the model to the shared search router and returns the router's
 * answer. execute() decodes the arguments, settles the limit and picks the router call by action;
 * the two searches first test their own fields, while channels and doctor need none. Incomplete
 * requests and unknown actions are answered with plain sentences rather than an error Result.
 */
#include "tools/reach_search.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"

namespace zuvo::tools {
namespace {

constexpr std::string_view kReachDescription =
    "Search across multiple platforms (web, GitHub, arXiv, RSS, etc). Use this for research, finding code, "
    "papers, news, and information.";
constexpr std::string_view kNeedQuery = "Please provide a search query.";
constexpr std::string_view kNeedChannel = "Please specify a channel (web, github, arxiv, rss).";

// Built with ordered_json so the keys keep the order written here. In a braced list, items that
// are all pairs starting with a string make an object and other lists an array, which is why the
// four action names become an array.
nlohmann::ordered_json reach_schema() {
  using J = nlohmann::ordered_json;
  J props = J::object();
  props["action"] = {{"type", "string"},
                     {"enum", {"search", "search_channel", "channels", "doctor"}},
                     {"description", "The search action to perform"}};
  props["query"] = {{"type", "string"}, {"description", "Search query"}};
  props["channel"] = {{"type", "string"},
                      {"description", "Specific channel to search (for search_channel action): web, github, arxiv, rss"}};
  props["limit"] = {{"type", "number"}, {"description", "Maximum results to return (default: 10)"}};
  return J{{"type", "object"}, {"properties", props}, {"required", {"action"}}};
}

}  // namespace

ReachTool::ReachTool(std::shared_ptr<const reach::SearchRouter> router) : router_(std::move(router)) {}

llm::ToolDef ReachTool::definition() const {
  return make_tool_def(name(), std::string(kReachDescription), schema_text(reach_schema()));
}

Result<std::string> ReachTool::execute(const Context& ctx, std::string_view arguments) const {
  std::string action;
  std::string query;
  std::string channel;
  int64_t limit = 0;
  if (auto st = decode_args(arguments, {{"action", &action}, {"query", &query}, {"channel", &channel}, {"limit", &limit}});
      !st) {
    return wrap("invalid parameters", st.error());
  }
  // Tested after decoding, so bad arguments are reported even without a router, and before the
  // branches, which call through the pointer.
  if (!router_) return std::string("Search system is not configured.");
  // A limit that was left out is still 0 and so takes the default, as does a negative one.
  if (limit <= 0) limit = reach::kDefaultSearchLimit;
  if (action == "doctor") return router_->doctor_json();
  if (action == "search") {
    if (query.empty()) return std::string(kNeedQuery);
    return router_->search_json(ctx, query, limit);
  }
  if (action == "channels") return "Available search channels: " + join(router_->available_channels(), ", ");
  if (action == "search_channel") {
    if (query.empty()) return std::string(kNeedQuery);
    if (channel.empty()) return std::string(kNeedChannel);
    return router_->search_channel_json(ctx, channel, query, limit);
  }
  return fmt::format("Unknown action: {}. Available: search, search_channel, channels, doctor", action);
}

}  // namespace zuvo::tools
