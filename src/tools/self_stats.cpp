/*
 * Answers one statistics question per call by turning what the usage source returns into text.
 * execute decodes the action, checks that a source exists and runs the matching branch: the
 * summary goes through usage_summary_text, while provider details, the provider list and the
 * routes are printed as indented JSON. A listing the source cannot give gets its own message,
 * apart from one that is merely empty. Apart from arguments that do not decode, problems are
 * answered with reply text, not an error.
 */
#include "tools/self_stats.h"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"

namespace zuvo::tools {
namespace {

constexpr std::string_view kStatsDescription =
    "Query your own API usage statistics, token consumption, costs, and LLM provider configuration. Use this when the "
    "user asks about API call volume, token usage, costs, or provider status.";
constexpr std::string_view kNoRouter = "LLM router not configured — unable to retrieve stats.";
constexpr std::string_view kNoTracker = "Stats tracker not available.";
constexpr std::string_view kNoCalls = "No API calls recorded yet.";
constexpr std::string_view kNeedProvider = "Please provide a provider_id.";
// Used as a format string, like the unknown-action text below, so its placeholder must match the
// single argument passed in execute.
constexpr std::string_view kNoProviderStats = "No stats found for provider: {}";
constexpr std::string_view kNoProviderListing = "Provider listing not available.";
constexpr std::string_view kNoRouteListing = "Route listing not available.";
constexpr std::string_view kStatsUnknownAction =
    "Unknown action: {}. Available: summary, provider_detail, providers_list, routes";

// The enum values must stay equal to the strings execute compares against. Only action is
// required; provider_id matters to one action, so execute checks for it there.
Json stats_schema() {
  Json action =
      schema_property("string",
                      "Action: summary (overall stats), provider_detail (specific provider), providers_list (all "
                      "providers), routes (routing table)");
  action["enum"] = {"summary", "provider_detail", "providers_list", "routes"};
  return Json{
      {"type", "object"},
      {"properties",
       {{"action", action}, {"provider_id", schema_property("string", "Provider ID for provider_detail action")}}},
      {"required", {"action"}},
  };
}

}  // namespace

// Builds the provider blocks and adds up the totals in the same pass. Providers with 100 input +
// 20 output and 50 input + 10 output tokens give a total line of 150 input + 30 output = 180. An
// empty table would still print the totals, all zero; execute answers that case before calling.
std::string usage_summary_text(const std::map<std::string, llm::ProviderStats>& stats) {
  std::string out = "📊 API Usage Summary\n\n";
  int64_t requests = 0, input = 0, output = 0;
  std::map<std::string, double> cost_by_currency;
  for (const auto& [id, s] : stats) {
    out += fmt::format("Provider: {}\n", id);
    out += fmt::format("  Requests: {} (success: {}, errors: {})\n", s.total_requests, s.success_count, s.error_count);
    out += fmt::format("  Tokens: {} input + {} output = {} total\n", s.total_input_tokens, s.total_output_tokens,
                       s.total_input_tokens + s.total_output_tokens);
    // A provider without cost prints no cost line and adds no currency to the totals, which avoids
    // a "0.0000" total for it.
    if (s.total_cost > 0) {
      out += fmt::format("  Cost: {:.4f} {}\n", s.total_cost, s.cost_currency);
      // The unrounded cost is summed; four decimals apply only to the printed text. Costs of 0.5
      // and 0.25 USD plus 1.2 CNY end as 1.2000 CNY and 0.7500 USD, in the map's key order.
      cost_by_currency[s.cost_currency] += s.total_cost;
    }
    out += fmt::format("  Avg Latency: {:.0f} ms\n", s.avg_latency_ms);
    out += fmt::format("  Last Used: {}\n", format_rfc3339(s.last_used));
    if (!s.last_error.empty()) out += fmt::format("  Last Error: {}\n", s.last_error);
    out += "\n";
    requests += s.total_requests;
    input += s.total_input_tokens;
    output += s.total_output_tokens;
  }
  out += "─── Totals ───\n";
  out += fmt::format("Total Requests: {}\n", requests);
  out += fmt::format("Total Tokens: {} input + {} output = {}\n", input, output, input + output);
  // Costs in different currencies are never added together: one total per currency.
  for (const auto& [currency, cost] : cost_by_currency) out += fmt::format("Total Cost: {:.4f} {}\n", cost, currency);
  return out;
}

SelfStatsTool::SelfStatsTool(std::shared_ptr<UsageStatsSource> source) : source_(std::move(source)) {}

llm::ToolDef SelfStatsTool::definition() const {
  return make_tool_def(name(), std::string(kStatsDescription), schema_text(stats_schema()));
}

Result<std::string> SelfStatsTool::execute(const Context&, std::string_view arguments) const {
  std::string action, provider_id;
  if (auto s = decode_args(arguments, {{"action", &action}, {"provider_id", &provider_id}}); !s) {
    return wrap(kInvalidParametersStep, s.error());
  }
  // Tested after decoding, so malformed arguments are reported as such even without a source. The
  // branches below rely on it when they use source_.
  if (!source_) return std::string(kNoRouter);
  if (action == "summary") {
    auto stats = source_->all_stats();
    // No value means there is no tracker; an empty table means the tracker has nothing recorded
    // yet. The two get different replies.
    if (!stats) return std::string(kNoTracker);
    if (stats->empty()) return std::string(kNoCalls);
    return usage_summary_text(*stats);
  }
  if (action == "provider_detail") {
    if (provider_id.empty()) return std::string(kNeedProvider);
    auto stats = source_->all_stats();
    if (!stats) return std::string(kNoTracker);
    // The id must match a key exactly. An empty table also ends in the "no stats found" reply
    // here, unlike in the summary.
    auto it = stats->find(provider_id);
    if (it == stats->end()) return fmt::format(kNoProviderStats, provider_id);
    return json_dump_pretty(Json(it->second));
  }
  if (action == "providers_list") {
    auto providers = source_->providers();
    if (!providers) return std::string(kNoProviderListing);
    // Starting from an explicit array makes an empty provider list print as [] instead of null;
    // the routes below start from an object for the same reason.
    Json list = Json::array();
    for (const llm::ProviderInfo& p : *providers) list.push_back(p);
    return json_dump_pretty(list);
  }
  if (action == "routes") {
    auto routes = source_->routes();
    if (!routes) return std::string(kNoRouteListing);
    Json table = Json::object();
    for (const auto& [route, provider] : *routes) table[route] = provider;  // std::map: ascending keys
    return json_dump_pretty(table);
  }
  // Reached by an empty or missing action too, since action starts out empty and matches no
  // branch.
  return fmt::format(kStatsUnknownAction, action);
}

}  // namespace zuvo::tools
