/*
 * Exercises changing a router after it is built: adding, editing and removing providers, replacing
 * the route table, and reading back what the router reports about itself. The default id is the
 * state that ties these together, since an add, a removal or a route update may move it, so most
 * tests check it after each step. Each router gets fake providers from the fixture's factory.
 * Failures are fed into the fixture's shared health monitor, which the router sees only when it is
 * passed in the options.
 */
#include "llm/router_management.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "router_fixture.h"

namespace zuvo::llm {
namespace {

class RouterManagementTest : public testing::RouterFixture {};

TEST_F(RouterManagementTest, AddingMakesTheFirstProviderTheDefaultAndEditsReplace) {
  auto router = make_router({});
  // An empty config is refused before anything is stored, so the router still has no provider
  // afterwards.
  EXPECT_EQ(router->add_provider(RouterConfig{}).error().text(), "provider ID is required");
  EXPECT_FALSE(router->has_any_provider());

  RouterConfig a = cfg("a", false);  // added providers are always enabled
  ASSERT_TRUE(router->add_provider(a));
  EXPECT_EQ(router->default_id(), "a");
  EXPECT_TRUE(router->get_provider_config("a")->enabled);
  ASSERT_TRUE(router->add_provider(cfg("b")));
  // A second add leaves the default alone: only the first provider added to an empty router takes
  // that place. No route is written for it either.
  EXPECT_EQ(router->default_id(), "a");
  EXPECT_TRUE(router->routes().empty());

  // Adding under an existing id replaces that entry. The count stays at 2, and the new model comes
  // first in models() because "a" is still the default.
  RouterConfig edited = cfg("a");
  edited.model = "model-new";
  ASSERT_TRUE(router->add_provider(edited));
  EXPECT_EQ(router->get_provider_config("a")->model, "model-new");
  EXPECT_EQ(router->providers().size(), 2u);
  EXPECT_EQ(router->models().front(), "model-new");
}

TEST_F(RouterManagementTest, RemovingDropsRoutesToItAndReplacesTheDefault) {
  // Two of the three routes name "a". Removing it must erase both and leave only "control", and
  // the default has to move to "b", the one provider left.
  auto router = make_router({cfg("a"), cfg("b")},
                            RouteTable{{"default", "a"}, {"coding", "a"}, {"control", "b"}});
  ASSERT_TRUE(router->remove_provider("a"));
  EXPECT_EQ(router->routes(), (RouteTable{{"control", "b"}}));
  EXPECT_EQ(router->default_id(), "b");
  EXPECT_FALSE(router->get_provider_config("a"));

  ASSERT_TRUE(router->remove_provider("nobody"));  // unknown ids change nothing
  EXPECT_EQ(router->default_id(), "b");

  ASSERT_TRUE(router->remove_provider("b"));
  // With nothing left to promote, the default becomes an empty string rather than keeping the
  // removed id.
  EXPECT_EQ(router->default_id(), "");
  EXPECT_FALSE(router->has_any_provider());
}

TEST_F(RouterManagementTest, UpdatingRoutesSetsTheDefaultOnlyThroughADefaultRoute) {
  auto router = make_router({cfg("a"), cfg("b")}, RouteTable{{"default", "a"}});
  // The new table replaces the old one as a whole: the earlier "default" entry is gone, not merged
  // with "coding".
  router->update_routes(RouteTable{{"coding", "b"}});
  EXPECT_EQ(router->default_id(), "a");  // kept although no route names it any more
  EXPECT_EQ(router->routes(), (RouteTable{{"coding", "b"}}));
  router->update_routes(RouteTable{{"default", "b"}});
  EXPECT_EQ(router->default_id(), "b");
}

TEST_F(RouterManagementTest, ProvidersListShowsStateWithoutKeys) {
  RouterConfig a = cfg("a");
  // The key is set so that the exact JSON comparison below would fail if it were ever written out.
  a.api_key = "sk-SECRET";
  a.description = "main";
  a.api_type = "Anthropic";
  auto router = make_router({a, cfg("b"), cfg("off", false)}, std::nullopt, RouterOptions{.health_monitor = health_});
  // The monitor is the same object the router holds, so failures recorded here show up in the next
  // providers() call.
  make_unhealthy("b");

  const std::vector<ProviderInfo> list = router->providers();
  ASSERT_EQ(list.size(), 3u);
  struct Expect {
    std::string id;
    bool enabled, healthy;
  };
  // "off" has no recorded failure yet must be listed as not healthy, because a disabled provider
  // cannot serve.
  const Expect expect[] = {{"a", true, true}, {"b", true, false}, {"off", false, false}};
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].id, expect[i].id);
    EXPECT_EQ(list[i].enabled, expect[i].enabled) << list[i].id;
    EXPECT_EQ(list[i].healthy, expect[i].healthy) << list[i].id;
  }
  // Comparing the whole string also fixes the field order and shows that api_type keeps its
  // capital letter.
  EXPECT_EQ(json_dump(Json(list[0])),
            R"({"id":"a","name":"Name a","api_type":"Anthropic","base_url":"","model":"model-a","max_tokens":0,)"
            R"("temperature":0,"enabled":true,"healthy":true,"description":"main"})");
  // cfg() sets no description, and an empty one is left out of the JSON instead of being written
  // as "".
  EXPECT_FALSE(Json(list[1]).contains("description"));
  EXPECT_EQ(router->get_provider_config("off")->enabled, false);
}

TEST_F(RouterManagementTest, TestProviderFindsConfiguredThenFreeProviders) {
  auto router = make_router({});
  ASSERT_TRUE(router->enable_free_provider("groq", "gsk-1"));
  // Free providers are built under the id "free:" plus their name, so that is the script to set.
  // The provider shares the script, so changing it after enabling still takes effect.
  script("free:groq")->set_health(fail("health check: invalid API key"));
  EXPECT_EQ(router->test_provider(Context::background(), "groq").error().text(), "health check: invalid API key");
  EXPECT_EQ(router->test_provider(Context::background(), "free:groq").error().text(), "health check: invalid API key");
  EXPECT_EQ(router->test_provider(Context::background(), "nope").error().text(), R"(provider "nope" not found or not enabled)");

  ASSERT_TRUE(router->add_provider(cfg("groq")));  // a configured provider with the same id wins
  // Success proves which provider was asked: the script for "groq" has no failure set, while the
  // one for "free:groq" still fails.
  EXPECT_TRUE(router->test_provider(Context::background(), "groq"));

  RouterConfig off = cfg("off", false);
  auto with_disabled = make_router({off});
  EXPECT_EQ(with_disabled->test_provider(Context::background(), "off").error().text(), R"(provider "off" not found or not enabled)");
  // The test records nothing.
  EXPECT_FALSE(router->stats()->get_by_provider("groq"));
}

TEST_F(RouterManagementTest, RouterHealthCountsProvidersByKindAndState) {
  auto router = make_router({});
  EXPECT_EQ(json_dump(Json(router->health())),
            R"({"paid_total":0,"paid_healthy":0,"free_total":0,"free_healthy":0,"free_enabled":false,)"
            R"("default_id":"","has_any_provider":false})");

  router = make_router({cfg("a"), cfg("b")}, std::nullopt, RouterOptions{.health_monitor = health_});
  ASSERT_TRUE(router->enable_local_free_provider("ollama-local", "http://127.0.0.1:1/v1", {"llama3"}));
  // One of the two configured providers is now down, giving paid_healthy 1 of 2. The default id
  // stays "a", because health does not change the default.
  make_unhealthy("a");
  EXPECT_EQ(router->health(), (RouterHealth{.paid_total = 2,
                                                       .paid_healthy = 1,
                                                       .free_total = 1,
                                                       .free_healthy = 1,
                                                       .free_enabled = true,
                                                       .default_id = "a",
                                                       .has_any_provider = true}));
}

}  // namespace
}  // namespace zuvo::llm
