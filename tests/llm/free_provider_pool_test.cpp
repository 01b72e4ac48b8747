/*
 * Tests the built-in table of free providers, the choice among locally installed models, and the
 * router's pool of free providers. The pool tests enable rows by id and then look at the client
 * configs the router built, the scripted providers' call counts, the stored keys and the listing.
 * A row has a bare id such as groq in the table and the key store, while the router, rate limiter
 * and health monitor know it as free:groq. Mixing up the two forms is the easiest mistake to make
 * here.
 */
#include "llm/free_provider_pool.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "router_fixture.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace zuvo::llm {
namespace {

using namespace std::chrono_literals;

// Pins the size and both ends of the table. Its order matters beyond this test: the listing
// follows it, and later tests pick rows by index.
TEST(FreeProviderTable, ElevenRowsWithTheirPreferredModels) {
  const auto& table = builtin_free_providers();
  ASSERT_EQ(table.size(), 11u);
  EXPECT_EQ(table.front().id, "ollama-local");
  EXPECT_EQ(table.back().id, "cohere");
  struct Case {
    std::string id;
    std::string model;  // empty: none
  };
  // The local row has no default model, since its models depend on what is installed; the lookup
  // gives an empty optional, compared here as an empty string.
  const Case cases[] = {{"gemini-free", "gemini-2.0-flash"},
                        {"openrouter", "deepseek/deepseek-chat-v3-0324:free"},
                        {"github-models", "gpt-4o-mini"},
                        {"cohere", "command-r-plus"},
                        {"groq", "llama-3.3-70b-versatile"},
                        {"ollama-local", ""}};
  for (const Case& c : cases) {
    std::optional<FreeProviderEntry> row = get_free_provider_by_id(c.id);
    ASSERT_TRUE(row) << c.id;
    std::optional<FreeModelEntry> m = default_free_model(*row);
    EXPECT_EQ(m ? m->id : "", c.model) << c.id;
  }
  // The lookup takes bare ids only; the prefixed form used inside the router is not found.
  EXPECT_FALSE(get_free_provider_by_id("free:groq"));
  EXPECT_EQ(get_free_provider_by_id("gemini-free")->base_url.back(), '/');
  EXPECT_EQ(get_free_provider_by_id("groq")->limits, (RateLimits{30, 14400, 6000}));
}

TEST(FreeProviderTable, LocalModelScoresAndChoice) {
  struct Score {
    std::string name;
    int score;
  };
  // Scores only rank models against each other, and they may be negative. Dropping models that
  // cannot chat is a separate step, done by local_chat_models.
  const Score scores[] = {{"qwen2.5:7b-instruct", 220},  {"llama3.1:8b", 175},      {"llama3.2:1b", 95},
                          {"qwen3:235b", 30},            {"codellama:13b", 205},    {"deepseek-r1:14b", -270},
                          {"default", 0},                {"Mistral-7B-Chat", 210},  {"phi3:mini", 15}};
  for (const Score& s : scores) EXPECT_EQ(score_local_model(s.name), s.score) << s.name;

  struct Pick {
    std::vector<std::string> installed;
    std::vector<std::string> chat;
    std::string best;
  };
  // Filtering keeps the installed order and drops names such as nomic-embed-text, bge-m3 and
  // llava. In the first row 220 beats 175, so qwen2.5 wins; in the second, deepseek-r1 is picked
  // despite its score of -270, being the only one left.
  const Pick picks[] = {
      {{"nomic-embed-text", "llava:7b", "qwen2.5:7b-instruct", "llama3.1:8b"},
       {"qwen2.5:7b-instruct", "llama3.1:8b"},
       "qwen2.5:7b-instruct"},
      {{"deepseek-r1:14b", "nomic-embed-text"}, {"deepseek-r1:14b"}, "deepseek-r1:14b"},
      {{"mistral:7b", "gemma:7b"}, {"mistral:7b", "gemma:7b"}, "mistral:7b"},  // equal scores: the earlier
      {{"nomic-embed-text", "bge-m3"}, {}, ""},
  };
  for (const Pick& p : picks) {
    EXPECT_EQ(local_chat_models(p.installed), p.chat);
    // The pick runs on the filtered list, not on the installed one; an empty list gives no model.
    EXPECT_EQ(pick_best_local_model(p.chat).value_or(""), p.best);
  }
}

// The key store is shared with the router through its options, so a test can see what the router
// stored. dir_ must be declared before keys_, whose path lies in it.
class FreePoolTest : public testing::RouterFixture {
 protected:
  zuvo::testing::TempDir dir_;
  std::shared_ptr<FreeKeyStore> keys_ =
      std::make_shared<FreeKeyStore>(dir_ / "free_llm_keys.json", zuvo::testing::test_env(clock_, log_.logger()));
};

TEST_F(FreePoolTest, EnablingBuildsTheEntryRegistersLimitsAndStoresTheKey) {
  RouterOptions options = attached();
  options.free_keys = keys_;
  auto router = make_router({}, std::nullopt, options);

  // A row that needs a key refuses an empty one, and an unknown id is refused even with a key.
  // Neither attempt may leave a provider behind.
  EXPECT_EQ(router->enable_free_provider("groq", "").error().text(), "provider groq requires an API key");
  EXPECT_EQ(router->enable_free_provider("nope", "k").error().text(), "unknown free provider: nope");
  EXPECT_FALSE(router->has_any_provider());

  ASSERT_TRUE(router->enable_free_provider("groq", "gsk-SECRET"));
  const RouterConfig made = built().back();
  // The id gains its free: prefix here, and the model is the row's default. The limits are then
  // registered under the prefixed id, but the key is stored under the bare one.
  EXPECT_EQ(made, (RouterConfig{.id = "free:groq",
                                .name = "Groq",
                                .api_type = "openai",
                                .base_url = get_free_provider_by_id("groq")->base_url,
                                .api_key = "gsk-SECRET",
                                .model = "llama-3.3-70b-versatile",
                                .timeout = 60s,
                                .enabled = true}));
  EXPECT_EQ(rate_->get_status("free:groq").minute_limit, 30);
  EXPECT_EQ(keys_->get("groq"), "gsk-SECRET");
  EXPECT_TRUE(log_.has("free provider enabled"));
  for (const std::string& line : log_.lines()) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;

  // Local servers take their address and models from the caller, need no key and get 120 seconds
  // instead of 60.
  ASSERT_TRUE(router->enable_local_free_provider("lmstudio-local", "http://127.0.0.1:1234/v1", {"default"}));
  const RouterConfig local = built().back();
  EXPECT_EQ(local.model, "default");
  EXPECT_EQ(local.name, "LM Studio (本地)");
  EXPECT_EQ(local.timeout, 120s);
  EXPECT_EQ(local.api_key, "");
  EXPECT_EQ(rate_->statuses().size(), 1u);  // local servers have no limits
  // An id outside the table is accepted for a local server, and the id then serves as its name;
  // enable_free_provider refuses such ids.
  ASSERT_TRUE(router->enable_local_free_provider("my-box", "http://127.0.0.1:9/v1", {"gemma:2b"}));
  EXPECT_EQ(built().back().name, "my-box");

  // An empty model list and a list without a chat model fail with different words, so the user can
  // tell which it was.
  EXPECT_EQ(router->enable_local_free_provider("ollama-local", "http://x/v1", {}).error().text(),
            "no models available for local provider ollama-local");
  EXPECT_EQ(router->enable_local_free_provider("ollama-local", "http://x/v1", {"nomic-embed-text"}).error().text(),
            "no chat models found for local provider ollama-local (only embedding models detected)");
}

TEST_F(FreePoolTest, StartUpEnablesRowsWithStoredKeysUnlessConfigured) {
  ASSERT_TRUE(keys_->set("groq", "k1"));
  ASSERT_TRUE(keys_->set("cohere", "k2"));
  // Three entries are stored but one row comes up: groq is already configured as a paid provider,
  // and an empty key does not count as a key, which leaves cohere.
  ASSERT_TRUE(keys_->set("cerebras", ""));
  auto router = make_router({cfg("groq")}, std::nullopt, RouterOptions{.free_keys = keys_});
  router->enable_free_providers();

  EXPECT_TRUE(log_.has({"free provider skipped (already in paid router)", "id=groq"}));
  EXPECT_TRUE(log_.has({"free providers enabled", "enabled=1", "total=11"}));
  EXPECT_TRUE(router->health().free_enabled);
  std::vector<std::string> enabled;
  for (const FreeProviderInfo& info : router->free_providers()) {
    if (info.enabled) enabled.push_back(info.id);
  }
  EXPECT_EQ(enabled, std::vector<std::string>{"cohere"});

  auto empty = make_router({});
  empty->enable_free_providers();  // no key store: nothing to enable, the pool still counts as set up
  EXPECT_TRUE(empty->health().free_enabled);
  EXPECT_FALSE(empty->has_any_provider());
}

TEST_F(FreePoolTest, FreeOrderPutsHighQualityFirstAndFastLast) {
  auto router = make_router({});
  // The enabling order differs from the expected serving order (gemini-free, ollama-local, groq),
  // so the test cannot pass by serving in the order of enabling.
  ASSERT_TRUE(router->enable_free_provider("groq", "k"));
  ASSERT_TRUE(router->enable_free_provider("gemini-free", "k"));
  ASSERT_TRUE(router->enable_local_free_provider("ollama-local", "http://127.0.0.1:11434/v1", {"llama3:8b"}));

  std::vector<std::string> served;
  for (const char* id : {"free:gemini-free", "free:ollama-local"}) {
    ASSERT_TRUE(router->complete(Context::background(), hello()));
    // Call counts add up over the rounds, so exactly 1 means this provider served this request and
    // no earlier one. Otherwise a question mark lands in the list and the comparison below fails.
    served.push_back(script(id)->calls() == 1 ? id : "?");
    // Disabling takes the bare id, so the five characters of the prefix are cut off. With this
    // provider gone, the next request has to go to the next in order.
    router->disable_free_provider(std::string(id).substr(5));
  }
  ASSERT_TRUE(router->complete(Context::background(), hello()));
  EXPECT_EQ(script("free:groq")->calls(), 1);
  EXPECT_EQ(served, (std::vector<std::string>{"free:gemini-free", "free:ollama-local"}));
  // The active model shown is the first free provider in table order.
  EXPECT_EQ(std::get<0>(router->active_model_info()), "llama-3.3-70b-versatile");
}

TEST_F(FreePoolTest, KeysAreStoredBeforeEnablingAndDeletedAfterDisabling) {
  auto router = make_router({}, std::nullopt,
                            RouterOptions{.rate_limiter = rate_, .health_monitor = health_, .free_keys = keys_});

  // The key is stored even for an id outside the table.
  EXPECT_EQ(router->set_free_provider_key("nope", "k").error().text(), "unknown free provider: nope");
  // The same call again, to check the error code; storing the same key twice is harmless.
  EXPECT_EQ(router->set_free_provider_key("nope", "k").error().code(), Errc::kNotFound);
  EXPECT_EQ(keys_->get("nope"), "k");

  // Setting a key stores it and enables the row in one call; deleting undoes both.
  ASSERT_TRUE(router->set_free_provider_key("cerebras", "ck"));
  EXPECT_TRUE(router->has_any_provider());
  ASSERT_TRUE(router->delete_free_provider_key("cerebras"));
  EXPECT_FALSE(router->has_any_provider());
  EXPECT_EQ(keys_->get("cerebras"), std::nullopt);
  EXPECT_TRUE(log_.has({"free provider disabled", "id=free:cerebras"}));

  // A row never enabled: nothing to disable, the deletion's result comes back.
  ASSERT_TRUE(router->delete_free_provider_key("huggingface"));

  const std::vector<FreeProviderInfo> infos = router->free_providers();
  const FreeProviderInfo& hf = infos[9];
  // Guards the fixed index: if the table's order changes, the test stops here instead of checking
  // another row.
  ASSERT_EQ(hf.id, "huggingface");
  EXPECT_FALSE(hf.enabled);
  EXPECT_TRUE(hf.healthy);  // the monitor has no record of it
  // With a limiter attached, even a row never registered there has a rate status, with default
  // fields and marked available.
  ASSERT_TRUE(hf.rate_status);
  EXPECT_EQ(*hf.rate_status, (RateLimitStatus{.provider_id = "free:huggingface", .available = true}));
  const Json j = Json(hf);
  EXPECT_FALSE(j.contains("active_model"));
  EXPECT_TRUE(j.contains("health"));
  EXPECT_EQ(j["rate_status"]["available"], true);
}

// Without a health monitor, healthy simply follows enabled: true for the row just enabled, false
// for the untouched first row.
TEST_F(FreePoolTest, ListingWithoutAttachedObjectsShowsEnabledAsHealthy) {
  auto router = make_router({});
  ASSERT_TRUE(router->enable_free_provider("mistral-free", "mk"));
  const std::vector<FreeProviderInfo> infos = router->free_providers();
  ASSERT_EQ(infos.size(), 11u);
  const FreeProviderInfo& mistral = infos[7];
  ASSERT_EQ(mistral.id, "mistral-free");
  EXPECT_TRUE(mistral.enabled && mistral.healthy);
  EXPECT_FALSE(mistral.has_key);  // no key store attached
  EXPECT_EQ(mistral.active_model, "mistral-small-latest");
  EXPECT_FALSE(infos[0].healthy);
  const Json local = Json(infos[0]);
  // A row without models writes null, not an empty array, while absent optional fields are left
  // out of the JSON altogether.
  EXPECT_TRUE(local["models"].is_null());
  EXPECT_FALSE(local.contains("signup_url"));
  EXPECT_FALSE(local.contains("health"));
  EXPECT_FALSE(local.contains("rate_status"));
  EXPECT_EQ(local["notes"], "本地运行，无需注册，无需Key。模型由 `ollama pull` 安装。");
}

}  // namespace
}  // namespace zuvo::llm
