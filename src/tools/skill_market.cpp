/*
 * Answers marketplace questions by passing catalog and search requests to a MarketCatalogView and
 * returning its JSON text unchanged. The other actions are answered here without calling it, after
 * a check that the id they need was given. The class keeps nothing but the pointer to the view.
 */
#include "tools/skill_market.h"

#include <utility>

#include <fmt/format.h>

#include "base/json.h"

namespace zuvo::tools {
namespace {

constexpr std::string_view kMarketDescription =
    "Browse, search, install, and publish skills on the ZUVOLANT Skill Market. Actions: browse, search, install, "
    "publish, earnings, catalog";

// Each id argument belongs to one action, gene_id to install and skill_id to publish. The enum
// must be kept in step with the comparisons in execute and with its last message.
Json market_schema() {
  Json action = schema_property("string", "The marketplace action to perform");
  action["enum"] = {"browse", "search", "install", "publish", "earnings", "catalog"};
  return Json{
      {"type", "object"},
      {"properties",
       {{"action", action},
        {"query", schema_property("string", "Search query (for search action)")},
        {"gene_id", schema_property("string", "Gene ID of skill to install (for install action)")},
        {"skill_id", schema_property("string", "Skill ID to publish (for publish action)")},
        {"category", schema_property("string", "Category filter (for browse action)")}}},
      {"required", {"action"}},
  };
}

}  // namespace

SkillMarketTool::SkillMarketTool(std::shared_ptr<MarketCatalogView> market) : market_(std::move(market)) {}

llm::ToolDef SkillMarketTool::definition() const {
  return make_tool_def(name(), std::string(kMarketDescription), schema_text(market_schema()));
}

// Arguments are decoded before the marketplace is looked at, so malformed ones give an error
// result even when none is configured.
Result<std::string> SkillMarketTool::execute(const Context&, std::string_view arguments) const {
  std::string action, query, gene_id, skill_id, category;
  if (auto s = decode_args(arguments, {{"action", &action},
                                       {"query", &query},
                                       {"gene_id", &gene_id},
                                       {"skill_id", &skill_id},
                                       {"category", &category}});
      !s) {
    return wrap(kInvalidParametersStep, s.error());
  }
  // Stands before all actions, so without a marketplace install, publish and earnings get this
  // answer too.
  if (!market_) return std::string("Skill marketplace is not configured.");
  // The category is accepted and not used: browsing always gives the whole catalog.
  if (action == "browse" || action == "catalog") return market_->catalog_json();
  if (action == "search") {
    // An empty query is not forwarded; browse is the way to get everything.
    if (query.empty()) return std::string("Please provide a search query.");
    return market_->search_json(query);
  }
  if (action == "install") {
    if (gene_id.empty()) return std::string("Please provide a gene_id to install.");
    // Only repeats the id in a text; the view is not called.
    return fmt::format("Install request received for: {} (marketplace integration pending)", gene_id);
  }
  if (action == "publish") {
    if (skill_id.empty()) return std::string("Please provide a skill_id to publish.");
    return fmt::format("Publish request received for: {} (marketplace integration pending)", skill_id);
  }
  if (action == "earnings") return std::string("Earnings: No marketplace transactions yet.");
  // A missing action ends here too, with an empty name in the message.
  return fmt::format("Unknown action: {}. Available: browse, search, install, publish, earnings, catalog", action);
}

}  // namespace zuvo::tools
