#include "llm/vendor_catalog.h"

#include "base/json.h"

namespace zuvo::llm {

namespace {

constexpr std::string_view kCatalogFallbackModel = "gpt-4o-mini";

CatalogModel cn_model(std::string id, std::string name, int64_t context, int64_t max_tokens, double in, double out,
                      bool reasoning = false) {
  return CatalogModel{std::move(id), std::move(name), context, max_tokens, in, out, "CNY", reasoning};
}

CatalogModel usd_model(std::string id, std::string name, int64_t context, int64_t max_tokens, double in, double out,
                       bool reasoning = false) {
  return CatalogModel{std::move(id), std::move(name), context, max_tokens, in, out, "USD", reasoning};
}

// Plans carry no price; their currency is the one of the vendor's region.
MonthlyPlan cn_plan(std::string name, int64_t quota, int64_t rpm, std::string features, bool recommended) {
  return MonthlyPlan{std::move(name), 0, "CNY", quota, rpm, std::move(features), recommended};
}

MonthlyPlan usd_plan(std::string name, int64_t quota, int64_t rpm, std::string features, bool recommended) {
  return MonthlyPlan{std::move(name), 0, "USD", quota, rpm, std::move(features), recommended};
}

std::vector<CatalogEntry> build_catalog() {
  std::vector<CatalogEntry> c;
  c.push_back({"minimax", "MiniMax", "MiniMax (M2.1)", "cn", "anthropic", "https://api.minimaxi.com/anthropic",
               "https://platform.minimaxi.com",
               {cn_model("MiniMax-M2.1", "MiniMax M2.1", 200000, 8192, 15, 60)},
               {cn_plan("按量付费", 0, 60, "注册赠送 tokens, 按量 ¥15-60/M", true)},
               {"reasoning", "long-context", "multilingual"}});
  c.push_back({"deepseek", "DeepSeek", "DeepSeek (V3/R1)", "cn", "openai", "https://api.deepseek.com/v1",
               "https://platform.deepseek.com/api_keys",
               {cn_model("deepseek-chat", "DeepSeek V3", 128000, 8192, 1, 2),
                cn_model("deepseek-reasoner", "DeepSeek R1", 128000, 8192, 4, 16, true)},
               {cn_plan("按量付费", 0, 60, "注册送 500 万 token, V3 仅 ¥1/M 极致性价比", true)},
               {"coding", "reasoning", "cheap", "math"}});
  c.push_back({"zhipu", "Zhipu/GLM", "智谱 GLM-4", "cn", "openai", "https://open.bigmodel.cn/api/paas/v4",
               "https://open.bigmodel.cn/usercenter/apikeys",
               {cn_model("glm-4-plus", "GLM-4 Plus", 128000, 4096, 50, 50),
                cn_model("glm-4-flash", "GLM-4 Flash", 128000, 4096, 0.1, 0.1)},
               {cn_plan("Flash 免费", 0, 10, "GLM-4-Flash 完全免费, 10 RPM", true),
                cn_plan("按量付费", 0, 60, "Plus ¥50/M, Flash ¥0.1/M, 充值使用", false)},
               {"general", "tools", "Chinese"}});
  c.push_back({"qwen", "Qwen/Tongyi", "通义千问 Qwen", "cn", "openai",
               "https://dashscope.aliyuncs.com/compatible-mode/v1", "https://dashscope.console.aliyun.com/apiKey",
               {cn_model("qwen-max", "Qwen Max", 131072, 8192, 20, 60),
                cn_model("qwen-plus", "Qwen Plus", 131072, 8192, 0.8, 2),
                cn_model("qwen3-max", "Qwen3 Max", 131072, 8192, 20, 60, true)},
               {cn_plan("免费额度", 1000000, 30, "新用户赠送 100 万 token 免费额度", false),
                cn_plan("按量付费", 0, 60, "Plus ¥0.8/M 性价比高, Max ¥20/M", true)},
               {"multilingual", "coding", "tools", "long-context"}});
  c.push_back({"baichuan", "Baichuan", "百川 Baichuan4", "cn", "openai", "https://api.baichuan-ai.com/v1",
               "https://platform.baichuan-ai.com/console/apikey",
               {cn_model("Baichuan4", "Baichuan 4", 128000, 4096, 100, 100),
                cn_model("Baichuan3-Turbo", "Baichuan 3 Turbo", 128000, 4096, 12, 12)},
               {cn_plan("按量付费", 0, 60, "Turbo ¥12/M, Baichuan4 ¥100/M", false)},
               {"Chinese", "creative", "general"}});
  c.push_back({"moonshot", "Moonshot/Kimi", "月之暗面 Kimi", "cn", "openai", "https://api.moonshot.cn/v1",
               "https://platform.moonshot.cn/console/api-keys",
               {cn_model("moonshot-v1-128k", "Moonshot V1 128K", 128000, 4096, 60, 60),
                cn_model("moonshot-v1-32k", "Moonshot V1 32K", 32000, 4096, 24, 24),
                cn_model("moonshot-v1-8k", "Moonshot V1 8K", 8000, 4096, 12, 12)},
               {cn_plan("按量付费", 0, 30, "8K ¥12/M, 32K ¥24/M, 128K ¥60/M", false)},
               {"long-context", "reading", "search"}});
  c.push_back({"yi", "01.AI/Yi", "零一万物 Yi", "cn", "openai", "https://api.lingyiwanwu.com/v1",
               "https://platform.lingyiwanwu.com/apikeys",
               {cn_model("yi-lightning", "Yi Lightning", 16384, 4096, 0.99, 0.99),
                cn_model("yi-large", "Yi Large", 32768, 4096, 20, 20)},
               {cn_plan("按量付费", 0, 60, "Lightning ¥0.99/M 超低价", true)},
               {"fast", "multilingual", "cheap"}});
  c.push_back({"spark", "Spark/iFlytek", "讯飞星火 Spark", "cn", "openai", "https://spark-api-open.xf-yun.com/v1",
               "https://console.xfyun.cn/services/cbm",
               {cn_model("generalv3.5", "Spark Max", 128000, 8192, 30, 30),
                cn_model("4.0Ultra", "Spark 4.0 Ultra", 128000, 8192, 100, 100)},
               {cn_plan("免费体验", 2000000, 10, "新用户 200 万 token 免费体验", false),
                cn_plan("按量付费", 0, 30, "Max ¥30/M, Ultra ¥100/M", false)},
               {"voice", "Chinese", "education"}});
  c.push_back({"doubao", "Doubao/ByteDance", "豆包 Doubao", "cn", "openai", "https://ark.cn-beijing.volces.com/api/v3",
               "https://console.volcengine.com/ark",
               {cn_model("doubao-pro-256k", "Doubao Pro 256K", 256000, 4096, 5, 9),
                cn_model("doubao-lite-128k", "Doubao Lite 128K", 128000, 4096, 0.3, 0.6)},
               {cn_plan("按量付费", 0, 120, "Lite ¥0.3/M 极低价, Pro 256K 长上下文, 120 RPM", true)},
               {"general", "tools", "long-context", "cheap"}});
  c.push_back({"hunyuan", "Hunyuan/Tencent", "腾讯混元 Hunyuan", "cn", "openai",
               "https://api.hunyuan.cloud.tencent.com/v1", "https://console.cloud.tencent.com/hunyuan/api-key",
               {cn_model("hunyuan-pro", "Hunyuan Pro", 32000, 4096, 30, 100),
                cn_model("hunyuan-turbo", "Hunyuan Turbo", 32000, 4096, 15, 50)},
               {cn_plan("按量付费", 0, 60, "Turbo ¥15/M, Pro ¥30/M, 腾讯云生态", false)},
               {"Chinese", "creative", "general"}});
  c.push_back({"stepfun", "StepFun", "阶跃星辰 Step", "cn", "openai", "https://api.stepfun.com/v1",
               "https://platform.stepfun.com/interface-key",
               {cn_model("step-2-16k", "Step 2 16K", 16384, 4096, 38, 120),
                cn_model("step-1-128k", "Step 1 128K", 128000, 4096, 40, 150)},
               {cn_plan("按量付费", 0, 30, "Step-2 ¥38/M, Step-1 128K ¥40/M", false)},
               {"reasoning", "math", "multimodal"}});
  c.push_back({"sensechat", "SenseChat/SenseTime", "商汤日日新 SenseChat", "cn", "openai",
               "https://api.sensenova.cn/compatible-mode/v1", "https://console.sensecore.cn/aistudio",
               {cn_model("SenseChat-5", "SenseChat 5", 131072, 4096, 50, 50)},
               {cn_plan("按量付费", 0, 30, "SenseChat-5 ¥50/M", false)},
               {"vision", "general", "Chinese"}});
  c.push_back({"internlm", "InternLM", "书生·浦语 InternLM", "cn", "openai",
               "https://internlm-chat.intern-ai.org.cn/puyu/api/v1", "https://internlm.intern-ai.org.cn/api/tokens",
               {cn_model("internlm3-latest", "InternLM3 Latest", 32768, 4096, 0, 0)},
               {cn_plan("完全免费", 0, 20, "开源模型, API 完全免费, 20 RPM", true)},
               {"research", "tools", "open-source"}});
  c.push_back({"openai", "OpenAI", "OpenAI GPT-4o", "global", "openai", "https://api.openai.com/v1",
               "https://platform.openai.com/api-keys",
               {usd_model("gpt-4o", "GPT-4o", 128000, 16384, 2.5, 10),
                usd_model("gpt-4o-mini", "GPT-4o Mini", 128000, 16384, 0.15, 0.6),
                usd_model("o1", "o1", 200000, 100000, 15, 60, true)},
               {usd_plan("Free", 0, 3, "GPT-4o-mini only, 3 RPM, $5 credit", false),
                usd_plan("Tier 1", 0, 500, "充值 $5 解锁, 500 RPM, 全模型可用", true),
                usd_plan("Tier 5", 0, 10000, "累计消费 $1000+, 10K RPM, 最高限额", false)},
               {"general", "coding", "reasoning", "tools"}});
  c.push_back({"anthropic", "Anthropic", "Anthropic Claude", "global", "anthropic", "https://api.anthropic.com",
               "https://console.anthropic.com/settings/keys",
               {usd_model("claude-sonnet-4-20250514", "Claude Sonnet 4", 200000, 8192, 3, 15),
                usd_model("claude-3-5-haiku-20241022", "Claude 3.5 Haiku", 200000, 8192, 0.8, 4)},
               {usd_plan("Build", 0, 50, "按量付费, Haiku $0.8/M 起, 50 RPM", true),
                usd_plan("Scale", 0, 1000, "企业级 1000 RPM, 需联系销售", false)},
               {"reasoning", "safety", "coding", "long-context"}});
  c.push_back({"google", "Google", "Google Gemini", "global", "openai",
               "https://generativelanguage.googleapis.com/v1beta/openai", "https://aistudio.google.com/apikey",
               {usd_model("gemini-2.0-flash", "Gemini 2.0 Flash", 1048576, 8192, 0.075, 0.3),
                usd_model("gemini-2.0-flash-thinking-exp", "Gemini 2.0 Flash Thinking", 1048576, 8192, 0, 0, true)},
               {usd_plan("Free", 0, 15, "免费 15 RPM, Flash Thinking 免费, 1M 上下文", true),
                usd_plan("Pay-as-you-go", 0, 2000, "Flash $0.075/M 极低价, 2000 RPM", false)},
               {"multimodal", "speed", "long-context", "cheap"}});
  c.push_back({"mistral", "Mistral", "Mistral AI", "global", "openai", "https://api.mistral.ai/v1",
               "https://console.mistral.ai/api-keys",
               {usd_model("mistral-large-latest", "Mistral Large", 128000, 8192, 2, 6),
                usd_model("mistral-small-latest", "Mistral Small", 128000, 8192, 0.1, 0.3)},
               {usd_plan("Free", 0, 1, "实验用 1 RPM, Small $0.1/M", false),
                usd_plan("按量付费", 0, 300, "Small $0.1/M, Large $2/M, 300 RPM", true)},
               {"European", "multilingual", "coding"}});
  c.push_back({"xai", "xAI", "xAI Grok", "global", "openai", "https://api.x.ai/v1", "https://console.x.ai",
               {usd_model("grok-2", "Grok 2", 131072, 8192, 2, 10)},
               {usd_plan("Free", 0, 60, "注册送 $25 免费额度/月, 60 RPM", true)},
               {"real-time", "creative", "humor"}});
  c.push_back({"cohere", "Cohere", "Cohere Command", "global", "openai", "https://api.cohere.ai/compatibility/v1",
               "https://dashboard.cohere.com/api-keys",
               {usd_model("command-r-plus", "Command R+", 128000, 4096, 2.5, 10),
                usd_model("command-r", "Command R", 128000, 4096, 0.15, 0.6)},
               {usd_plan("Free", 0, 20, "免费试用 20 RPM, Command R $0.15/M", false),
                usd_plan("Production", 0, 10000, "R+ $2.5/M, 10K RPM, RAG 优化", true)},
               {"RAG", "enterprise", "multilingual"}});
  return c;
}

}  // namespace

void to_json(Json& j, const CatalogModel& m) {
  j = Json::object();
  j["id"] = m.id;
  j["name"] = m.name;
  j["context_window"] = m.context_window;
  j["max_tokens"] = m.max_tokens;
  j["cost_input"] = m.cost_input;
  j["cost_output"] = m.cost_output;
  j["currency"] = m.currency;
  j["reasoning"] = m.reasoning;
}

void to_json(Json& j, const MonthlyPlan& p) {
  j = Json::object();
  j["name"] = p.name;
  j["price"] = p.price;
  j["currency"] = p.currency;
  j["token_quota"] = p.token_quota;
  j["rpm"] = p.rpm;
  j["features"] = p.features;
  if (p.recommended) j["recommended"] = true;
}

void to_json(Json& j, const CatalogEntry& e) {
  j = Json::object();
  j["id"] = e.id;
  j["name"] = e.name;
  j["display_name"] = e.display_name;
  j["region"] = e.region;
  j["api_type"] = e.api_type;
  j["base_url"] = e.base_url;
  if (!e.signup_url.empty()) j["signup_url"] = e.signup_url;
  j["models"] = e.models.empty() ? Json(nullptr) : Json(e.models);
  if (!e.monthly_plans.empty()) j["monthly_plans"] = e.monthly_plans;
  j["strengths"] = json_string_list(e.strengths);
}

const std::vector<CatalogEntry>& builtin_catalog() {
  static const std::vector<CatalogEntry> catalog = build_catalog();
  return catalog;
}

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

const CatalogModel* find_builtin_model(std::string_view model_id) {
  for (const auto& e : builtin_catalog()) {
    for (const auto& m : e.models) {
      if (m.id == model_id) return &m;
    }
  }
  return nullptr;
}

ModelSelector::ModelSelector()
    : tiers_{{0, {"gpt-4o-mini"}},
             {1, {"gpt-4o-mini", "deepseek-chat"}},
             {2, {"gpt-4o", "deepseek-chat", "qwen-plus"}},
             {3, {"gpt-4o", "claude-sonnet-4-20250514"}},
             {4, {"gpt-4o", "claude-sonnet-4-20250514"}}} {}

std::string ModelSelector::select_model(int tier) const {
  auto it = tiers_.find(tier);
  if (it == tiers_.end() || it->second.empty()) return std::string(kCatalogFallbackModel);
  return it->second.front();
}

}  // namespace zuvo::llm
