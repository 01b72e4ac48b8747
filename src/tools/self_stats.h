// self_stats: the model answers questions about its own use of model providers (requests,
// tokens, costs, latency, errors), the configured providers and the routing table, read from the
// model router. Stateless: calls may run in parallel; the router and its statistics hand out copies.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/router_management.h"
#include "llm/stats_tracker.h"
#include "tools/tool.h"

namespace zuvo::tools {

inline constexpr std::string_view kSelfStatsName = "self_stats";

// What the tool needs of the model router. Each listing is nullopt when the router cannot give it
// (no statistics tracker, no provider listing, no route table).
class UsageStatsSource {
 public:
  virtual ~UsageStatsSource() = default;
  // Per provider id; nullopt without a statistics tracker.
  virtual std::optional<std::map<std::string, llm::ProviderStats>> all_stats() = 0;
  virtual std::optional<std::vector<llm::ProviderInfo>> providers() = 0;
  virtual std::optional<std::map<std::string, std::string>> routes() = 0;
};

class SelfStatsTool final : public Tool {
 public:
  // `source` null: "LLM router not configured — unable to retrieve stats.".
  explicit SelfStatsTool(std::shared_ptr<UsageStatsSource> source);

  llm::ToolDef definition() const override;
  Result<std::string> execute(const Context& ctx, std::string_view arguments) const override;
  std::string name() const override { return std::string(kSelfStatsName); }

 private:
  std::shared_ptr<UsageStatsSource> source_;
};

// The summary text over a statistics table: one block per provider in table order, then the
// totals (requests, tokens, and one cost line per currency).
std::string usage_summary_text(const std::map<std::string, llm::ProviderStats>& stats);

}  // namespace zuvo::tools
