// reach_search: the multi-source search of the search router for the model: a ranked search over
// the channels that suit the query, one named channel, the channel list and the channels' health.
// The router's JSON texts reach the model unchanged. Stateless; the router allows concurrent
// searches.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "reach/search_router.h"
#include "tools/tool.h"

namespace zuvo::tools {

inline constexpr std::string_view kReachSearchName = "reach_search";

class ReachTool final : public Tool {
 public:
  // A null router answers "Search system is not configured."
  explicit ReachTool(std::shared_ptr<const reach::SearchRouter> router);

  llm::ToolDef definition() const override;
  // Errors: "invalid parameters: <decoder error>".
  Result<std::string> execute(const Context& ctx, std::string_view arguments) const override;
  std::string name() const override { return std::string(kReachSearchName); }

 private:
  std::shared_ptr<const reach::SearchRouter> router_;
};

}  // namespace zuvo::tools
