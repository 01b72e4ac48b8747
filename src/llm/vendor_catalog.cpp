/*
 * Holds the built-in list of model vendors with their endpoints, models, prices and plans, and
 * picks a model name for a numbered tier. The list is built once, on first use, and then only
 * read; the lookups walk it in order, by region, vendor id or model id. Region and vendor lookups
 * hand out copies, while the model lookup returns a pointer into the list itself.
 * StatsTracker::record prices calls through that pointer, so the prices here feed directly into
 * the recorded costs. The tier table refers to models by id string, so ids must agree in both
 * places.
 */
#include "llm/vendor_catalog.h"

#include "base/json_fields.h"

namespace zuvo::llm {

namespace {

// Answer of select_model for a tier it does not know or whose list is empty. The id is also a
// catalog row, so calls made with it can be priced.
constexpr std::string_view kFallbackModel = "gpt-4o-mini";

// in and out are prices in yuan per million prompt and completion tokens. The two sit side by side
// as plain doubles, so swapping them still compiles and only shows up as wrong costs.
CatalogModel cn_model(std::string id, std::string name, int64_t context, int64_t max_tokens, double in, double out,
                      bool reasoning = false) {
  return CatalogModel{.id = std::move(id), .name = std::move(name), .context_window = context, .max_tokens = max_tokens,
                      .cost_input = in, .cost_output = out, .currency = "CNY", .reasoning = reasoning};
}

// Same as cn_model but priced in dollars. The helper chosen decides the currency that StatsTracker
// stores with the cost; no conversion between currencies takes place.
CatalogModel usd_model(std::string id, std::string name, int64_t context, int64_t max_tokens, double in, double out,
                       bool reasoning = false) {
  return CatalogModel{.id = std::move(id), .name = std::move(name), .context_window = context, .max_tokens = max_tokens,
                      .cost_input = in, .cost_output = out, .currency = "USD", .reasoning = reasoning};
}

// Plans carry no price; their currency is the one of the vendor's region.
MonthlyPlan cn_plan(std::string name, int64_t quota, int64_t rpm, std::string features, bool recommended) {
  return MonthlyPlan{.name = std::move(name), .price = 0, .currency = "CNY", .token_quota = quota, .rpm = rpm,
                     .features = std::move(features), .recommended = recommended};
}

// quota and rpm are neighbouring integers of the same type, so their order matters: the quota in
// tokens comes first, then the requests per minute.
MonthlyPlan usd_plan(std::string name, int64_t quota, int64_t rpm, std::string features, bool recommended) {
  return MonthlyPlan{.name = std::move(name), .price = 0, .currency = "USD", .token_quota = quota, .rpm = rpm,
                     .features = std::move(features), .recommended = recommended};
}

// The order of the entries is visible outside: region lists keep it, and a model id present twice
// would resolve to the earlier entry. Costs are computed from the model rows alone. The plan texts
// quote many of the same prices for display, so a price change usually has to be made in both.
std::vector<CatalogEntry> build_catalog() {
  std::vector<CatalogEntry> c;
  // One of the two entries with api_type "anthropic"; their base URLs carry no version segment,
  // while those of the "openai" entries do. 200,000 prompt and 10,000 completion tokens cost 3 +
  // 0.6 = 3.6 yuan.
  c.push_back({.id = "minimax",
               .name = "MiniMax",
               .display_name = "MiniMax (M2.1)",
               .region = "cn",
               .api_type = "anthropic",
               .base_url = "https://api.minimaxi.com/anthropic",
               .signup_url = "https://platform.minimaxi.com",
               .models = {cn_model("MiniMax-M2.1", "MiniMax M2.1", 200000, 8192, 15, 60)},
               .monthly_plans = {cn_plan("按量付费", 0, 60, "注册赠送 tokens, 按量 ¥15-60/M", true)},
               .strengths = {"reasoning", "long-context", "multilingual"}});
  // The tier table names deepseek-chat in tiers 1 and 2, so renaming that row means changing it
  // there too. The trailing true marks deepseek-reasoner as a reasoning model; the default is
  // false.
  c.push_back({.id = "deepseek",
               .name = "DeepSeek",
               .display_name = "DeepSeek (V3/R1)",
               .region = "cn",
               .api_type = "openai",
               .base_url = "https://api.deepseek.com/v1",
               .signup_url = "https://platform.deepseek.com/api_keys",
               .models = {cn_model("deepseek-chat", "DeepSeek V3", 128000, 8192, 1, 2),
                cn_model("deepseek-reasoner", "DeepSeek R1", 128000, 8192, 4, 16, true)},
               .monthly_plans = {cn_plan("按量付费", 0, 60, "注册送 500 万 token, V3 仅 ¥1/M 极致性价比", true)},
               .strengths = {"coding", "reasoning", "cheap", "math"}});
  // The two models differ 500-fold in price, 50 against 0.1, so a call recorded under the wrong id
  // distorts the cost badly. The first plan is the recommended one here.
  c.push_back({.id = "zhipu",
               .name = "Zhipu/GLM",
               .display_name = "智谱 GLM-4",
               .region = "cn",
               .api_type = "openai",
               .base_url = "https://open.bigmodel.cn/api/paas/v4",
               .signup_url = "https://open.bigmodel.cn/usercenter/apikeys",
               .models = {cn_model("glm-4-plus", "GLM-4 Plus", 128000, 4096, 50, 50),
                cn_model("glm-4-flash", "GLM-4 Flash", 128000, 4096, 0.1, 0.1)},
               .monthly_plans = {cn_plan("Flash 免费", 0, 10, "GLM-4-Flash 完全免费, 10 RPM", true),
                cn_plan("按量付费", 0, 60, "Plus ¥50/M, Flash ¥0.1/M, 充值使用", false)},
               .strengths = {"general", "tools", "Chinese"}});
  // The quota 1000000 is the figure the plan text gives as 100 万, 万 being ten thousand. This entry
  // and spark are the ones with a quota other than 0. The tier table uses qwen-plus in tier 2.
  c.push_back({.id = "qwen",
               .name = "Qwen/Tongyi",
               .display_name = "通义千问 Qwen",
               .region = "cn",
               .api_type = "openai",
               .base_url = "https://dashscope.aliyuncs.com/compatible-mode/v1",
               .signup_url = "https://dashscope.console.aliyun.com/apiKey",
               .models = {cn_model("qwen-max", "Qwen Max", 131072, 8192, 20, 60),
                cn_model("qwen-plus", "Qwen Plus", 131072, 8192, 0.8, 2),
                cn_model("qwen3-max", "Qwen3 Max", 131072, 8192, 20, 60, true)},
               .monthly_plans = {cn_plan("免费额度", 1000000, 30, "新用户赠送 100 万 token 免费额度", false),
                cn_plan("按量付费", 0, 60, "Plus ¥0.8/M 性价比高, Max ¥20/M", true)},
               .strengths = {"multilingual", "coding", "tools", "long-context"}});
  // Model ids are compared exactly, capitals included: "baichuan4" would not find the row
  // "Baichuan4", and its calls would be recorded without a cost. The one plan is not marked as
  // recommended.
  c.push_back({.id = "baichuan",
               .name = "Baichuan",
               .display_name = "百川 Baichuan4",
               .region = "cn",
               .api_type = "openai",
               .base_url = "https://api.baichuan-ai.com/v1",
               .signup_url = "https://platform.baichuan-ai.com/console/apikey",
               .models = {cn_model("Baichuan4", "Baichuan 4", 128000, 4096, 100, 100),
                cn_model("Baichuan3-Turbo", "Baichuan 3 Turbo", 128000, 4096, 12, 12)},
               .monthly_plans = {cn_plan("按量付费", 0, 60, "Turbo ¥12/M, Baichuan4 ¥100/M", false)},
               .strengths = {"Chinese", "creative", "general"}});
  // The same model family in three context sizes, priced by size. A call of 6,000 prompt and 1,000
  // completion tokens costs 0.084 yuan on the 8k row and 0.42 on the 128k row, so the full id
  // matters for pricing.
  c.push_back({.id = "moonshot",
               .name = "Moonshot/Kimi",
               .display_name = "月之暗面 Kimi",
               .region = "cn",
               .api_type = "openai",
               .base_url = "https://api.moonshot.cn/v1",
               .signup_url = "https://platform.moonshot.cn/console/api-keys",
               .models = {cn_model("moonshot-v1-128k", "Moonshot V1 128K", 128000, 4096, 60, 60),
                cn_model("moonshot-v1-32k", "Moonshot V1 32K", 32000, 4096, 24, 24),
                cn_model("moonshot-v1-8k", "Moonshot V1 8K", 8000, 4096, 12, 12)},
               .monthly_plans = {cn_plan("按量付费", 0, 30, "8K ¥12/M, 32K ¥24/M, 128K ¥60/M", false)},
               .strengths = {"long-context", "reading", "search"}});
  // Input and output cost the same in both rows, so the cost depends only on the sum of tokens:
  // 1,000,000 on yi-lightning come to 0.99 yuan however they are split.
  c.push_back({.id = "yi",
               .name = "01.AI/Yi",
               .display_name = "零一万物 Yi",
               .region = "cn",
               .api_type = "openai",
               .base_url = "https://api.lingyiwanwu.com/v1",
               .signup_url = "https://platform.lingyiwanwu.com/apikeys",
               .models = {cn_model("yi-lightning", "Yi Lightning", 16384, 4096, 0.99, 0.99),
                cn_model("yi-large", "Yi Large", 32768, 4096, 20, 20)},
               .monthly_plans = {cn_plan("按量付费", 0, 60, "Lightning ¥0.99/M 超低价", true)},
               .strengths = {"fast", "multilingual", "cheap"}});
  // The ids look nothing like the names: lookups match "generalv3.5", not "Spark Max". The free
  // plan's quota of 2000000 is the 200 万 of its text.
  c.push_back({.id = "spark",
               .name = "Spark/iFlytek",
               .display_name = "讯飞星火 Spark",
               .region = "cn",
               .api_type = "openai",
               .base_url = "https://spark-api-open.xf-yun.com/v1",
               .signup_url = "https://console.xfyun.cn/services/cbm",
               .models = {cn_model("generalv3.5", "Spark Max", 128000, 8192, 30, 30),
                cn_model("4.0Ultra", "Spark 4.0 Ultra", 128000, 8192, 100, 100)},
               .monthly_plans = {cn_plan("免费体验", 2000000, 10, "新用户 200 万 token 免费体验", false),
                cn_plan("按量付费", 0, 30, "Max ¥30/M, Ultra ¥100/M", false)},
               .strengths = {"voice", "Chinese", "education"}});
  // Has the largest context window and the highest request rate among the "cn" entries. The rate
  // stands both in the rpm argument and in the plan text, so the two have to be changed together.
  c.push_back({.id = "doubao",
               .name = "Doubao/ByteDance",
               .display_name = "豆包 Doubao",
               .region = "cn",
               .api_type = "openai",
               .base_url = "https://ark.cn-beijing.volces.com/api/v3",
               .signup_url = "https://console.volcengine.com/ark",
               .models = {cn_model("doubao-pro-256k", "Doubao Pro 256K", 256000, 4096, 5, 9),
                cn_model("doubao-lite-128k", "Doubao Lite 128K", 128000, 4096, 0.3, 0.6)},
               .monthly_plans = {cn_plan("按量付费", 0, 120, "Lite ¥0.3/M 极低价, Pro 256K 长上下文, 120 RPM", true)},
               .strengths = {"general", "tools", "long-context", "cheap"}});
  // Output costs over three times as much as input: 20,000 prompt and 5,000 completion tokens on
  // hunyuan-pro come to 0.6 + 0.5 = 1.1 yuan, and to half of that on hunyuan-turbo.
  c.push_back({.id = "hunyuan",
               .name = "Hunyuan/Tencent",
               .display_name = "腾讯混元 Hunyuan",
               .region = "cn",
               .api_type = "openai",
               .base_url = "https://api.hunyuan.cloud.tencent.com/v1",
               .signup_url = "https://console.cloud.tencent.com/hunyuan/api-key",
               .models = {cn_model("hunyuan-pro", "Hunyuan Pro", 32000, 4096, 30, 100),
                cn_model("hunyuan-turbo", "Hunyuan Turbo", 32000, 4096, 15, 50)},
               .monthly_plans = {cn_plan("按量付费", 0, 60, "Turbo ¥15/M, Pro ¥30/M, 腾讯云生态", false)},
               .strengths = {"Chinese", "creative", "general"}});
  // The newer-numbered model has the smaller window, 16384 against 128000 tokens, so the rows
  // cannot be ranked by the number in their ids.
  c.push_back({.id = "stepfun",
               .name = "StepFun",
               .display_name = "阶跃星辰 Step",
               .region = "cn",
               .api_type = "openai",
               .base_url = "https://api.stepfun.com/v1",
               .signup_url = "https://platform.stepfun.com/interface-key",
               .models = {cn_model("step-2-16k", "Step 2 16K", 16384, 4096, 38, 120),
                cn_model("step-1-128k", "Step 1 128K", 128000, 4096, 40, 150)},
               .monthly_plans = {cn_plan("按量付费", 0, 30, "Step-2 ¥38/M, Step-1 128K ¥40/M", false)},
               .strengths = {"reasoning", "math", "multimodal"}});
  // A single model with one price for both directions: 30,000 prompt and 10,000 completion tokens
  // cost 40,000 / 1e6 * 50 = 2 yuan.
  c.push_back({.id = "sensechat",
               .name = "SenseChat/SenseTime",
               .display_name = "商汤日日新 SenseChat",
               .region = "cn",
               .api_type = "openai",
               .base_url = "https://api.sensenova.cn/compatible-mode/v1",
               .signup_url = "https://console.sensecore.cn/aistudio",
               .models = {cn_model("SenseChat-5", "SenseChat 5", 131072, 4096, 50, 50)},
               .monthly_plans = {cn_plan("按量付费", 0, 30, "SenseChat-5 ¥50/M", false)},
               .strengths = {"vision", "general", "Chinese"}});
  // A price of 0 is not the same as a missing row: the model is found, so a successful call adds
  // nothing to the cost but still sets the currency to CNY.
  c.push_back({.id = "internlm",
               .name = "InternLM",
               .display_name = "书生·浦语 InternLM",
               .region = "cn",
               .api_type = "openai",
               .base_url = "https://internlm-chat.intern-ai.org.cn/puyu/api/v1",
               .signup_url = "https://internlm.intern-ai.org.cn/api/tokens",
               .models = {cn_model("internlm3-latest", "InternLM3 Latest", 32768, 4096, 0, 0)},
               .monthly_plans = {cn_plan("完全免费", 0, 20, "开源模型, API 完全免费, 20 RPM", true)},
               .strengths = {"research", "tools", "open-source"}});
  // The first "global" entry, and the one the tier table leans on most: gpt-4o heads tiers 2 to 4,
  // and gpt-4o-mini heads tiers 0 and 1 and is the fallback. Removing either row would leave those
  // calls without a cost.
  c.push_back({.id = "openai",
               .name = "OpenAI",
               .display_name = "OpenAI GPT-4o",
               .region = "global",
               .api_type = "openai",
               .base_url = "https://api.openai.com/v1",
               .signup_url = "https://platform.openai.com/api-keys",
               .models = {usd_model("gpt-4o", "GPT-4o", 128000, 16384, 2.5, 10),
                usd_model("gpt-4o-mini", "GPT-4o Mini", 128000, 16384, 0.15, 0.6),
                usd_model("o1", "o1", 200000, 100000, 15, 60, true)},
               .monthly_plans = {usd_plan("Free", 0, 3, "GPT-4o-mini only, 3 RPM, $5 credit", false),
                usd_plan("Tier 1", 0, 500, "充值 $5 解锁, 500 RPM, 全模型可用", true),
                usd_plan("Tier 5", 0, 10000, "累计消费 $1000+, 10K RPM, 最高限额", false)},
               .strengths = {"general", "coding", "reasoning", "tools"}});
  // The model ids carry a date suffix and are matched whole, so a shorter alias finds no price.
  // The Sonnet id is repeated in tiers 3 and 4 of the selector and must stay identical there.
  c.push_back({.id = "anthropic",
               .name = "Anthropic",
               .display_name = "Anthropic Claude",
               .region = "global",
               .api_type = "anthropic",
               .base_url = "https://api.anthropic.com",
               .signup_url = "https://console.anthropic.com/settings/keys",
               .models = {usd_model("claude-sonnet-4-20250514", "Claude Sonnet 4", 200000, 8192, 3, 15),
                usd_model("claude-3-5-haiku-20241022", "Claude 3.5 Haiku", 200000, 8192, 0.8, 4)},
               .monthly_plans = {usd_plan("Build", 0, 50, "按量付费, Haiku $0.8/M 起, 50 RPM", true),
                usd_plan("Scale", 0, 1000, "企业级 1000 RPM, 需联系销售", false)},
               .strengths = {"reasoning", "safety", "coding", "long-context"}});
  // Listed with api_type "openai" because the base URL is the vendor's OpenAI-compatible endpoint.
  // The window of 1048576 is 1024 * 1024 tokens. The thinking model costs 0 and behaves in the
  // statistics like the free model of internlm.
  c.push_back({.id = "google",
               .name = "Google",
               .display_name = "Google Gemini",
               .region = "global",
               .api_type = "openai",
               .base_url = "https://generativelanguage.googleapis.com/v1beta/openai",
               .signup_url = "https://aistudio.google.com/apikey",
               .models = {usd_model("gemini-2.0-flash", "Gemini 2.0 Flash", 1048576, 8192, 0.075, 0.3),
                usd_model("gemini-2.0-flash-thinking-exp", "Gemini 2.0 Flash Thinking", 1048576, 8192, 0, 0, true)},
               .monthly_plans = {usd_plan("Free", 0, 15, "免费 15 RPM, Flash Thinking 免费, 1M 上下文", true),
                usd_plan("Pay-as-you-go", 0, 2000, "Flash $0.075/M 极低价, 2000 RPM", false)},
               .strengths = {"multimodal", "speed", "long-context", "cheap"}});
  // The second plan has a Chinese name meaning pay as you go, the same as in the "cn" entries, yet
  // is in dollars: the currency comes from the helper, not from the name.
  c.push_back({.id = "mistral",
               .name = "Mistral",
               .display_name = "Mistral AI",
               .region = "global",
               .api_type = "openai",
               .base_url = "https://api.mistral.ai/v1",
               .signup_url = "https://console.mistral.ai/api-keys",
               .models = {usd_model("mistral-large-latest", "Mistral Large", 128000, 8192, 2, 6),
                usd_model("mistral-small-latest", "Mistral Small", 128000, 8192, 0.1, 0.3)},
               .monthly_plans = {usd_plan("Free", 0, 1, "实验用 1 RPM, Small $0.1/M", false),
                usd_plan("按量付费", 0, 300, "Small $0.1/M, Large $2/M, 300 RPM", true)},
               .strengths = {"European", "multilingual", "coding"}});
  // The monthly credit is mentioned only in the plan text; price and quota stay 0, so code reading
  // those fields does not see it.
  c.push_back({.id = "xai",
               .name = "xAI",
               .display_name = "xAI Grok",
               .region = "global",
               .api_type = "openai",
               .base_url = "https://api.x.ai/v1",
               .signup_url = "https://console.x.ai",
               .models = {usd_model("grok-2", "Grok 2", 131072, 8192, 2, 10)},
               .monthly_plans = {usd_plan("Free", 0, 60, "注册送 $25 免费额度/月, 60 RPM", true)},
               .strengths = {"real-time", "creative", "humor"}});
  // On command-r, 2,000,000 prompt and 500,000 completion tokens cost 0.3 + 0.3 = 0.6 dollars. Of
  // the two plans, the paid one is recommended.
  c.push_back({.id = "cohere",
               .name = "Cohere",
               .display_name = "Cohere Command",
               .region = "global",
               .api_type = "openai",
               .base_url = "https://api.cohere.ai/compatibility/v1",
               .signup_url = "https://dashboard.cohere.com/api-keys",
               .models = {usd_model("command-r-plus", "Command R+", 128000, 4096, 2.5, 10),
                usd_model("command-r", "Command R", 128000, 4096, 0.15, 0.6)},
               .monthly_plans = {usd_plan("Free", 0, 20, "免费试用 20 RPM, Command R $0.15/M", false),
                usd_plan("Production", 0, 10000, "R+ $2.5/M, 10K RPM, RAG 优化", true)},
               .strengths = {"RAG", "enterprise", "multilingual"}});
  return c;
}

}  // namespace

namespace {

// These keys describe a model inside its vendor's entry as well as on its own, since kEntryFields
// nests this same table; a change here shows in both outputs.
constexpr JsonField<CatalogModel> kModelFields[] = {
    json_field<&CatalogModel::id>("id"),
    json_field<&CatalogModel::name>("name"),
    json_field<&CatalogModel::context_window>("context_window"),
    json_field<&CatalogModel::max_tokens>("max_tokens"),
    json_field<&CatalogModel::cost_input>("cost_input"),
    json_field<&CatalogModel::cost_output>("cost_output"),
    json_field<&CatalogModel::currency>("currency"),
    json_field<&CatalogModel::reasoning>("reasoning"),
};

constexpr JsonField<MonthlyPlan> kPlanFields[] = {
    json_field<&MonthlyPlan::name>("name"),
    json_field<&MonthlyPlan::price>("price"),
    json_field<&MonthlyPlan::currency>("currency"),
    json_field<&MonthlyPlan::token_quota>("token_quota"),
    json_field<&MonthlyPlan::rpm>("rpm"),
    json_field<&MonthlyPlan::features>("features"),
    json_field<&MonthlyPlan::recommended>("recommended", JsonOmit::kWhenEmpty),
};

// Empty lists are treated differently: models keeps its key with a null value, while monthly_plans
// loses its key altogether. A reader must therefore cope with null for the one and absence for the
// other. Both nested tables have to be defined above this one.
constexpr JsonField<CatalogEntry> kEntryFields[] = {
    json_field<&CatalogEntry::id>("id"),
    json_field<&CatalogEntry::name>("name"),
    json_field<&CatalogEntry::display_name>("display_name"),
    json_field<&CatalogEntry::region>("region"),
    json_field<&CatalogEntry::api_type>("api_type"),
    json_field<&CatalogEntry::base_url>("base_url"),
    json_field<&CatalogEntry::signup_url>("signup_url", JsonOmit::kWhenEmpty),
    json_nested<&CatalogEntry::models, kModelFields>("models", JsonOmit::kNullWhenEmpty),
    json_nested<&CatalogEntry::monthly_plans, kPlanFields>("monthly_plans", JsonOmit::kWhenEmpty),
    json_field<&CatalogEntry::strengths>("strengths"),
};

}  // namespace

// The JSON library finds these overloads by argument-dependent lookup, so they must stay in the
// namespace of the types they convert.
void to_json(Json& j, const CatalogModel& m) { j = json_object(m, kModelFields); }
void to_json(Json& j, const MonthlyPlan& p) { j = json_object(p, kPlanFields); }
void to_json(Json& j, const CatalogEntry& e) { j = json_object(e, kEntryFields); }

// A function-local static is initialised on the first call, and the language makes that happen
// once even when several threads arrive together. Nothing changes the list afterwards, so it can
// be read without a lock, and references into it hold until static objects are destroyed at exit.
const std::vector<CatalogEntry>& builtin_catalog() {
  static const std::vector<CatalogEntry> catalog = build_catalog();
  return catalog;
}

// The match is exact: "cn" and "global" are the regions in use, and another string gives an empty
// list rather than an error. Catalog order is kept.
std::vector<CatalogEntry> get_catalog_by_region(std::string_view region) {
  std::vector<CatalogEntry> out;
  for (const auto& e : builtin_catalog()) {
    if (e.region == region) out.push_back(e);
  }
  return out;
}

std::optional<CatalogEntry> get_catalog_by_id(std::string_view vendor_id) {
  for (const auto& e : builtin_catalog()) {
    if (e.id == vendor_id) return e;
  }
  return std::nullopt;
}

// The pointer belongs to the static catalog: the caller must not free it and may keep it while the
// program runs. Null means the model is not listed, which StatsTracker::record takes as a call
// without a price. The search covers all vendors, so a model id should be unique across the whole
// catalog.
const CatalogModel* find_builtin_model(std::string_view model_id) {
  for (const auto& e : builtin_catalog()) {
    for (const auto& m : e.models) {
      if (m.id == model_id) return &m;
    }
  }
  return nullptr;
}

// The order within a tier matters, since select_model takes the first id: tier 2 yields gpt-4o,
// and the other two ids are not consulted there.
ModelSelector::ModelSelector()
    : tiers_{{0, {"gpt-4o-mini"}},
             {1, {"gpt-4o-mini", "deepseek-chat"}},
             {2, {"gpt-4o", "deepseek-chat", "qwen-plus"}},
             {3, {"gpt-4o", "claude-sonnet-4-20250514"}},
             {4, {"gpt-4o", "claude-sonnet-4-20250514"}}} {}

// Works without the tier table but gives the same answers as the built-in one: tiers 2 to 4 get
// gpt-4o, while 0, 1 and anything outside, such as -1 or 5, get gpt-4o-mini. A change to the head
// of a tier must be repeated here to keep them equal.
std::string default_model_for_tier(int tier) { return tier >= 2 && tier <= 4 ? "gpt-4o" : "gpt-4o-mini"; }

std::string ModelSelector::select_model(int tier) const {
  auto it = tiers_.find(tier);
  // The emptiness check has to come before front(), which is undefined on an empty list.
  if (it == tiers_.end() || it->second.empty()) return std::string(kFallbackModel);
  return it->second.front();
}

}  // namespace zuvo::llm
