// The built-in catalog of commercial model vendors (API type, base address, models with context
// size, output limit and price per million tokens, display-only monthly plans and strengths), and
// the default model per capability tier.
//
// The catalog and the tier table are constants built once; every function here is thread-safe.
// Lookups hand out copies, except builtin_catalog(), whose entries never change.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zuvo::llm {

// JSON keys in declared order: id, name, context_window, max_tokens, cost_input, cost_output,
// currency, reasoning.
struct CatalogModel {
  std::string id;
  std::string name;
  int64_t context_window = 0;  // tokens
  int64_t max_tokens = 0;      // output tokens
  double cost_input = 0;       // per million input tokens
  double cost_output = 0;      // per million output tokens
  std::string currency;        // "CNY" or "USD"
  bool reasoning = false;

  bool operator==(const CatalogModel&) const = default;
};

// JSON keys in declared order: name, price, currency, token_quota, rpm, features, recommended
// (left out when false). Shown to the owner only.
struct MonthlyPlan {
  std::string name;
  double price = 0;
  std::string currency;
  int64_t token_quota = 0;
  int64_t rpm = 0;
  std::string features;
  bool recommended = false;

  bool operator==(const MonthlyPlan&) const = default;
};

// One vendor. JSON keys in declared order; signup_url and monthly_plans left out when empty.
struct CatalogEntry {
  std::string id;
  std::string name;
  std::string display_name;
  std::string region;    // "cn" or "global"
  std::string api_type;  // "openai" or "anthropic": which client serves it
  // Ready for the client of that type: OpenAI-type addresses include the version path,
  // Anthropic-type addresses stop before "/v1".
  std::string base_url;
  std::string signup_url;
  std::vector<CatalogModel> models;
  std::vector<MonthlyPlan> monthly_plans;
  std::vector<std::string> strengths;

  bool operator==(const CatalogEntry&) const = default;
};

void to_json(nlohmann::ordered_json& j, const CatalogModel& m);
void to_json(nlohmann::ordered_json& j, const MonthlyPlan& p);
void to_json(nlohmann::ordered_json& j, const CatalogEntry& e);

// Every built-in vendor, in catalog order (the order of every listing).
const std::vector<CatalogEntry>& builtin_catalog();
// The built-in vendors whose region equals `region` exactly, in catalog order.
std::vector<CatalogEntry> get_catalog_by_region(std::string_view region);
// The built-in vendor with that id, or none.
std::optional<CatalogEntry> get_catalog_by_id(std::string_view vendor_id);
// The first built-in model, walking vendors and their models in catalog order, whose id equals
// `model_id` exactly (case counts); null when none. The pointer stays valid for the process.
const CatalogModel* find_builtin_model(std::string_view model_id);

// The model a single provider asks when the settings name none: "gpt-4o" for tiers 2 to 4, else
// "gpt-4o-mini".
std::string default_model_for_tier(int tier);

// The default model per capability tier (0 to 4), used when the settings name no model.
class ModelSelector {
 public:
  ModelSelector();

  // The first preferred model of the tier, or "gpt-4o-mini" when the tier has no list or an
  // empty one.
  std::string select_model(int tier) const;

 private:
  std::map<int, std::vector<std::string>> tiers_;
};

}  // namespace zuvo::llm
