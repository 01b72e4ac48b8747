/*
 * Pins the built-in vendor table and the model selector to exact values, so an edit to the table
 * fails here until the expected numbers are changed with it. The lookups by region, vendor id and
 * model id are driven by case tables. A sweep over the whole catalog then checks the rules that
 * hold for each vendor, and one vendor is turned into JSON to fix the written form. The tests
 * share no state and need no order, as they read built-in data or change their own copies.
 */
#include "llm/vendor_catalog.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/json.h"

namespace zuvo::llm {
namespace {

// Region names match exactly: "CN" finds nothing although "cn" holds 13 vendors, and an unknown or
// empty region gives an empty list, not the whole catalog.
TEST(VendorCatalog, RegionsHoldTheirVendorsInCatalogOrder) {
  struct Case {
    std::string region;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"cn",
       {"minimax", "deepseek", "zhipu", "qwen", "baichuan", "moonshot", "yi", "spark", "doubao", "hunyuan", "stepfun",
        "sensechat", "internlm"}},
      {"global", {"openai", "anthropic", "google", "mistral", "xai", "cohere"}},
      {"CN", {}},
      {"", {}},
      {"eu", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> ids;
    for (const auto& e : get_catalog_by_region(c.region)) ids.push_back(e.id);
    EXPECT_EQ(ids, c.ids) << c.region;
  }
  // The lists above hold 13 and 6 ids, which makes 19. A vendor added under a third region would
  // slip past the cases but break this total.
  EXPECT_EQ(builtin_catalog().size(), 19u);
}

TEST(VendorCatalog, EveryVendorIsCompleteAndConsistentWithItsRegion) {
  std::size_t models = 0;
  std::size_t plans = 0;
  std::set<std::string> ids;
  for (const auto& e : builtin_catalog()) {
    SCOPED_TRACE(e.id);
    // insert().second is false for an id already seen, so a duplicate fails here; lookup by id
    // relies on ids being unique.
    EXPECT_TRUE(ids.insert(e.id).second);
    EXPECT_TRUE(e.api_type == "openai" || e.api_type == "anthropic");
    EXPECT_TRUE(e.base_url.starts_with("https://"));
    EXPECT_FALSE(e.base_url.ends_with("/"));
    EXPECT_FALSE(e.signup_url.empty());
    EXPECT_FALSE(e.strengths.empty());
    // Currency follows from the region: "cn" means CNY and any other region is held to USD, for
    // models and plans alike.
    const std::string currency = e.region == "cn" ? "CNY" : "USD";
    for (const auto& m : e.models) EXPECT_EQ(m.currency, currency) << m.id;
    for (const auto& p : e.monthly_plans) {
      EXPECT_EQ(p.currency, currency) << p.name;
      EXPECT_EQ(p.price, 0) << p.name;
    }
    models += e.models.size();
    plans += e.monthly_plans.size();
  }
  // The loops above pass without a check for a vendor with no models or plans, so the totals are
  // what catches a lost row.
  EXPECT_EQ(models, 37u);
  EXPECT_EQ(plans, 28u);
}

TEST(VendorCatalog, BaseAddressesEndWithTheirVersionPath) {
  struct Case {
    std::string id;
    std::string suffix;
    std::string api_type;
  };
  // Just the end of each address is pinned. The api_type does not follow from the vendor's id:
  // minimax is listed as "anthropic".
  const Case cases[] = {
      {"minimax", "/anthropic", "anthropic"},    {"zhipu", "/api/paas/v4", "openai"},
      {"qwen", "/compatible-mode/v1", "openai"}, {"doubao", "/api/v3", "openai"},
      {"internlm", "/puyu/api/v1", "openai"},    {"anthropic", ".com", "anthropic"},
      {"google", "/v1beta/openai", "openai"},    {"cohere", "/compatibility/v1", "openai"},
  };
  for (const auto& c : cases) {
    auto e = get_catalog_by_id(c.id);
    ASSERT_TRUE(e) << c.id;
    EXPECT_TRUE(e->base_url.ends_with(c.suffix)) << e->base_url;
    EXPECT_EQ(e->api_type, c.api_type) << c.id;
  }
  EXPECT_FALSE(get_catalog_by_id("DeepSeek"));
  EXPECT_FALSE(get_catalog_by_id(""));
}

TEST(VendorCatalog, ModelLookupIsExactAndFindsTheTablePrices) {
  struct Case {
    std::string id;
    bool found;
    double in, out;
    std::string currency;
    bool reasoning;
  };
  // Rows with found set to false stop at the null check, so their prices and flags are fillers.
  // "gpt-4o " shows that a trailing space is not trimmed.
  const Case cases[] = {
      {"deepseek-chat", true, 1, 2, "CNY", false},
      {"deepseek-reasoner", true, 4, 16, "CNY", true},
      {"glm-4-flash", true, 0.1, 0.1, "CNY", false},
      {"yi-lightning", true, 0.99, 0.99, "CNY", false},
      {"gpt-4o", true, 2.5, 10, "USD", false},
      {"o1", true, 15, 60, "USD", true},
      {"gemini-2.0-flash", true, 0.075, 0.3, "USD", false},
      {"internlm3-latest", true, 0, 0, "CNY", false},
      {"GPT-4o", false, 0, 0, "", false},
      {"gpt-4o ", false, 0, 0, "", false},
      {"llama3", false, 0, 0, "", false},
  };
  for (const auto& c : cases) {
    const CatalogModel* m = find_builtin_model(c.id);
    ASSERT_EQ(m != nullptr, c.found) << c.id;
    if (!m) continue;
    // Exact comparison of doubles works because prices are expected to be the table's own
    // literals; a price computed at run time could differ in the last bit.
    EXPECT_EQ(m->cost_input, c.in) << c.id;
    EXPECT_EQ(m->cost_output, c.out) << c.id;
    EXPECT_EQ(m->currency, c.currency) << c.id;
    EXPECT_EQ(m->reasoning, c.reasoning) << c.id;
  }
}

TEST(VendorCatalog, JsonFormKeepsKeyOrderAndLeavesOutEmptyParts) {
  auto deepseek = get_catalog_by_id("deepseek");
  ASSERT_TRUE(deepseek);
  Json j = *deepseek;
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // Sorted keys would put "api_type" first, so this fails if Json ever stops keeping insertion
  // order.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "display_name", "region", "api_type", "base_url",
                                            "signup_url", "models", "monthly_plans", "strengths"}));
  // Comparing the whole text also fixes how numbers look: a cost of 1 is written as 1, not 1.0.
  EXPECT_EQ(json_dump(j["models"][0]),
            R"({"id":"deepseek-chat","name":"DeepSeek V3","context_window":128000,"max_tokens":8192,)"
            R"("cost_input":1,"cost_output":2,"currency":"CNY","reasoning":false})");
  EXPECT_EQ(json_dump(j["monthly_plans"][0]),
            R"({"name":"按量付费","price":0,"currency":"CNY","token_quota":0,"rpm":60,)"
            R"("features":"注册送 500 万 token, V3 仅 ¥1/M 极致性价比","recommended":true})");

  // Emptied parts must vanish from the JSON rather than appear as "" or []. The edits are made on
  // a copy.
  CatalogEntry bare = *deepseek;
  bare.signup_url.clear();
  bare.monthly_plans.clear();
  Json b = bare;
  EXPECT_FALSE(b.contains("signup_url"));
  EXPECT_FALSE(b.contains("monthly_plans"));
  Json plan = get_catalog_by_id("qwen")->monthly_plans[0];
  EXPECT_FALSE(plan.contains("recommended"));
  EXPECT_EQ(plan["token_quota"], 1000000);
}

TEST(ModelSelector, PicksTheFirstPreferredModelOfTheTier) {
  struct Case {
    int tier;
    std::string model;
  };
  // Tiers outside the known range are not clamped to the nearest one: 7 gives gpt-4o-mini, as -1
  // does, and not the gpt-4o of tier 4.
  const Case cases[] = {{0, "gpt-4o-mini"}, {1, "gpt-4o-mini"},
                        {2, "gpt-4o"},      {3, "gpt-4o"},
                        {4, "gpt-4o"},      {7, "gpt-4o-mini"},
                        {-1, "gpt-4o-mini"}};
  ModelSelector selector;
  for (const auto& c : cases) EXPECT_EQ(selector.select_model(c.tier), c.model) << c.tier;
}

}  // namespace
}  // namespace zuvo::llm
