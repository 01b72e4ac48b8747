// skill_market: the model looks at the skill marketplace's catalog (whole, or searched).
// Installing, publishing and earnings are offered in the schema but answer with fixed texts;
// nothing is installed or published through this tool. Stateless: calls may run in parallel.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "tools/tool.h"

namespace zuvo::tools {

inline constexpr std::string_view kSkillMarketName = "skill_market";

// What the tool needs of the marketplace: its catalog entries as a JSON array indented by two
// spaces, or null when there is none.
class MarketCatalogView {
 public:
  virtual ~MarketCatalogView() = default;
  virtual std::string catalog_json() = 0;
  virtual std::string search_json(const std::string& query) = 0;
};

class SkillMarketTool final : public Tool {
 public:
  // `market` null: "Skill marketplace is not configured.".
  explicit SkillMarketTool(std::shared_ptr<MarketCatalogView> market);

  llm::ToolDef definition() const override;
  Result<std::string> execute(const Context& ctx, std::string_view arguments) const override;
  std::string name() const override { return std::string(kSkillMarketName); }

 private:
  std::shared_ptr<MarketCatalogView> market_;
};

}  // namespace zuvo::tools
