/*
 * Supplies the built-in table of free model providers, the rules that choose a model from a list,
 * and the Router methods that run the free pool. Enabling a provider picks its model, registers a
 * client and configuration under a prefixed router id, marks it healthy and rebuilds the try order
 * by quality tier. Providers with keys take their model from the table; local ones take it from
 * the names the caller passes in. The pool's maps and order are guarded by mu_, which the helpers
 * lock themselves, so they must be called without it held.
 */
#include "llm/free_provider_pool.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

#include "base/json.h"
#include "base/json_fields.h"
#include "base/text.h"
#include "llm/router.h"

namespace zuvo::llm {

namespace {

// Row ids must be unique, because a lookup stops at the first match, and they also serve as
// key-store ids. Within a row the model order matters: the first model is the default unless one
// is marked "high". The local rows list no models, since theirs depend on what is installed. A
// limit left out keeps its default value. The row's quality_tier ranks the provider, while the
// fourth field of a model concerns that model alone.
std::vector<FreeProviderEntry> build_free_table() {
  return {
      {.id = "ollama-local",
       .name = "Ollama (本地)",
       .api_type = "openai",
       .base_url = "http://127.0.0.1:11434/v1",
       .requires_key = false,
       .quality_tier = "balanced",
       .notes = "本地运行，无需注册，无需Key。模型由 `ollama pull` 安装。"},
      {.id = "lmstudio-local",
       .name = "LM Studio (本地)",
       .api_type = "openai",
       .base_url = "http://127.0.0.1:1234/v1",
       .requires_key = false,
       .quality_tier = "balanced",
       .notes = "本地运行，无需注册。需先在 LM Studio 中加载模型。"},
      {.id = "openrouter",
       .name = "OpenRouter Free",
       .api_type = "openai",
       .base_url = "https://openrouter.ai/api/v1",
       .models = {{"deepseek/deepseek-chat-v3-0324:free", "DeepSeek V3", 131072, ""},
                  {"google/gemma-3-27b-it:free", "Gemma 3 27B", 96000, ""},
                  {"meta-llama/llama-3.3-70b-instruct:free", "Llama 3.3 70B", 131072, ""},
                  {"qwen/qwen-2.5-72b-instruct:free", "Qwen 2.5 72B", 32768, ""},
                  {"mistralai/mistral-small-24b-instruct-2501:free", "Mistral Small 24B", 32768, ""},
                  {"google/gemini-2.0-flash-exp:free", "Gemini 2.0 Flash", 1048576, ""}},
       .limits = {.rpm = 20, .rpd = 50},
       .requires_key = true,
       .signup_url = "https://openrouter.ai/keys",
       .quality_tier = "balanced",
       .notes = "Free tier models have :free suffix. 20 req/min, 50 req/day. "
                "Up to 1000 req/day with $10 lifetime topup."},
      {.id = "groq",
       .name = "Groq",
       .api_type = "openai",
       .base_url = "https://api.groq.com/openai/v1",
       .models = {{"llama-3.3-70b-versatile", "Llama 3.3 70B", 128000, ""},
                  {"gemma2-9b-it", "Gemma 2 9B", 8192, ""},
                  {"llama-3.1-8b-instant", "Llama 3.1 8B", 128000, ""},
                  {"mixtral-8x7b-32768", "Mixtral 8x7B", 32768, ""}},
       .limits = {.rpm = 30, .rpd = 14400, .tpm = 6000},
       .requires_key = true,
       .signup_url = "https://console.groq.com/keys",
       .quality_tier = "fast",
       .notes = "Ultra-fast inference on custom LPU hardware. Per-model rate limits apply."},
      {.id = "cerebras",
       .name = "Cerebras",
       .api_type = "openai",
       .base_url = "https://api.cerebras.ai/v1",
       .models = {{"llama-3.3-70b", "Llama 3.3 70B", 128000, ""},
                  {"llama-3.1-8b", "Llama 3.1 8B", 128000, ""}},
       .limits = {.rpm = 30, .rpd = 1000},
       .requires_key = true,
       .signup_url = "https://cloud.cerebras.ai",
       .quality_tier = "fast",
       .notes = "Very fast inference on Cerebras wafer-scale chips."},
      {.id = "github-models",
       .name = "GitHub Models",
       .api_type = "openai",
       .base_url = "https://models.inference.ai.azure.com",
       .models = {{"gpt-4o-mini", "GPT-4o Mini", 128000, "high"},
                  {"Meta-Llama-3.1-405B-Instruct", "Llama 3.1 405B", 128000, "high"},
                  {"Mistral-Large-2411", "Mistral Large", 128000, ""}},
       .limits = {.rpm = 15, .rpd = 150},
       .requires_key = true,
       .signup_url = "https://github.com/settings/tokens",
       .quality_tier = "high",
       .notes = "Uses GitHub Personal Access Token (PAT). Good model quality. 15 req/min."},
      {.id = "nvidia-nim",
       .name = "NVIDIA NIM",
       .api_type = "openai",
       .base_url = "https://integrate.api.nvidia.com/v1",
       .models = {{"meta/llama-3.3-70b-instruct", "Llama 3.3 70B", 128000, ""},
                  {"deepseek-ai/deepseek-r1", "DeepSeek R1", 32768, ""},
                  {"nvidia/llama-3.1-nemotron-70b-instruct", "Nemotron 70B", 32768, ""}},
       .limits = {.rpm = 40},
       .requires_key = true,
       .signup_url = "https://build.nvidia.com",
       .quality_tier = "balanced",
       .notes = "Phone number verification required. Models tend to be context window limited."},
      {.id = "mistral-free",
       .name = "Mistral Free",
       .api_type = "openai",
       .base_url = "https://api.mistral.ai/v1",
       .models = {{"mistral-small-latest", "Mistral Small", 32768, ""},
                  {"open-mistral-nemo", "Mistral Nemo 12B", 128000, ""}},
       .limits = {.rpm = 30, .tpm = 500000},
       .requires_key = true,
       .signup_url = "https://console.mistral.ai/api-keys",
       .quality_tier = "balanced",
       .notes = "Mistral's free tier API with generous token limits."},
      {.id = "gemini-free",
       .name = "Google AI Studio",
       .api_type = "openai",
       .base_url = "https://generativelanguage.googleapis.com/v1beta/openai/",
       .models = {{"gemini-2.0-flash", "Gemini 2.0 Flash", 1048576, "high"},
                  {"gemini-1.5-flash", "Gemini 1.5 Flash", 1048576, ""},
                  {"gemini-1.5-pro", "Gemini 1.5 Pro", 2097152, "high"}},
       .limits = {.rpm = 15, .rpd = 1500, .tpm = 1000000},
       .requires_key = true,
       .signup_url = "https://aistudio.google.com/apikey",
       .quality_tier = "high",
       .notes = "Google AI Studio free tier. Data may be used for training outside UK/CH/EEA/EU."},
      {.id = "huggingface",
       .name = "HuggingFace Inference",
       .api_type = "openai",
       .base_url = "https://api-inference.huggingface.co/v1",
       .models = {{"meta-llama/Llama-3.3-70B-Instruct", "Llama 3.3 70B", 128000, ""},
                  {"Qwen/Qwen2.5-72B-Instruct", "Qwen 2.5 72B", 32768, ""},
                  {"mistralai/Mistral-Small-24B-Instruct-2501", "Mistral Small 24B", 32768, ""}},
       .limits = {.rpm = 30},
       .requires_key = true,
       .signup_url = "https://huggingface.co/settings/tokens",
       .quality_tier = "balanced",
       .notes = "HuggingFace serverless inference API. Various open models available."},
      {.id = "cohere",
       .name = "Cohere",
       .api_type = "openai",
       .base_url = "https://api.cohere.ai/v1",
       .models = {{"command-r-plus", "Command R+", 128000, "high"},
                  {"command-r", "Command R", 128000, ""}},
       .limits = {.rpm = 20, .rpd = 1000},
       .requires_key = true,
       .signup_url = "https://dashboard.cohere.com/api-keys",
       .quality_tier = "balanced",
       .notes = "Cohere free tier. 20 req/min, 1000 req/month for trial keys."},
  };
}

// A plain substring test that respects case, so callers pass lower-cased text and lower-case
// markers. An empty marker list gives false.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> markers) {
  return std::any_of(markers.begin(), markers.end(),
                     [&](std::string_view m) { return text.find(m) != std::string_view::npos; });
}

// `lower` must already be lower-cased: "BGE-M3" would not match "bge-". The same holds for
// is_vision_model.
bool is_embedding_model(std::string_view lower) {
  return contains_any(lower, {"embed", "bge-", "nomic-embed", "all-minilm"});
}

bool is_vision_model(std::string_view lower) {
  return contains_any(lower, {"moondream", "llava", "bakllava", "cogvlm"});
}

// Smaller ranks come first in the pool: "high" 0, "balanced" 1, "fast" 2, so gemini-free stands
// before cohere and cohere before groq. The id must carry the free prefix, which is cut off before
// the table lookup; substr throws on an id shorter than the prefix. A local provider registered
// under an id the table lacks ranks 1, in the middle.
int tier_rank(const std::string& router_id) {
  std::optional<FreeProviderEntry> row = get_free_provider_by_id(std::string_view(router_id).substr(kFreeIdPrefix.size()));
  if (!row) return 1;
  if (row->quality_tier == "high") return 0;
  if (row->quality_tier == "fast") return 2;
  return 1;
}

// The table's rows and the console's view of them are only ever written: the limits, health and
// rate status go through their own to_json.
constexpr JsonField<FreeModelEntry> kFreeModelFields[] = {
    json_field<&FreeModelEntry::id>("id"),
    json_field<&FreeModelEntry::name>("name"),
    json_field<&FreeModelEntry::context>("context", JsonOmit::kWhenEmpty),
    json_field<&FreeModelEntry::quality>("quality", JsonOmit::kWhenEmpty),
};

// Binds members to their JSON keys. A member added to the struct has to be listed here as well to
// appear in the output.
constexpr JsonField<FreeProviderEntry> kFreeProviderEntryFields[] = {
    json_field<&FreeProviderEntry::id>("id"),
    json_field<&FreeProviderEntry::name>("name"),
    json_field<&FreeProviderEntry::api_type>("api_type"),
    json_field<&FreeProviderEntry::base_url>("base_url"),
    json_nested<&FreeProviderEntry::models, kFreeModelFields>("models", JsonOmit::kNullWhenEmpty),
    json_written<&FreeProviderEntry::limits>("limits"),
    json_field<&FreeProviderEntry::requires_key>("requires_key"),
    json_field<&FreeProviderEntry::signup_url>("signup_url", JsonOmit::kWhenEmpty),
    json_field<&FreeProviderEntry::quality_tier>("quality_tier"),
    json_field<&FreeProviderEntry::notes>("notes", JsonOmit::kWhenEmpty),
};

// Repeats the row's own fields and adds the live state of the pool. The key itself is not among
// them; has_key just tells whether one is stored.
constexpr JsonField<FreeProviderInfo> kFreeProviderInfoFields[] = {
    json_field<&FreeProviderInfo::id>("id"),
    json_field<&FreeProviderInfo::name>("name"),
    json_field<&FreeProviderInfo::api_type>("api_type"),
    json_field<&FreeProviderInfo::base_url>("base_url"),
    json_nested<&FreeProviderInfo::models, kFreeModelFields>("models", JsonOmit::kNullWhenEmpty),
    json_field<&FreeProviderInfo::quality_tier>("quality_tier"),
    json_written<&FreeProviderInfo::limits>("limits"),
    json_field<&FreeProviderInfo::requires_key>("requires_key"),
    json_field<&FreeProviderInfo::signup_url>("signup_url", JsonOmit::kWhenEmpty),
    json_field<&FreeProviderInfo::notes>("notes", JsonOmit::kWhenEmpty),
    json_field<&FreeProviderInfo::has_key>("has_key"),
    json_field<&FreeProviderInfo::enabled>("enabled"),
    json_field<&FreeProviderInfo::healthy>("healthy"),
    json_field<&FreeProviderInfo::active_model>("active_model", JsonOmit::kWhenEmpty),
    json_written<&FreeProviderInfo::health>("health"),
    json_written<&FreeProviderInfo::rate_status>("rate_status"),
};

}  // namespace

// ---- The table -----------------------------------------------------------------------------------

void to_json(Json& j, const FreeModelEntry& m) { j = json_object(m, kFreeModelFields); }

void to_json(Json& j, const FreeProviderEntry& e) { j = json_object(e, kFreeProviderEntryFields); }

void to_json(Json& j, const FreeProviderInfo& i) { j = json_object(i, kFreeProviderInfoFields); }

// The prefixed id names a provider in the router's free maps, the rate limits and the health
// records. The table and the key store use the bare id, so passing one form where the other
// belongs finds nothing.
std::string free_router_id(std::string_view table_id) { return std::string(kFreeIdPrefix) + std::string(table_id); }

// Built once on the first call, which C++ makes thread-safe for a static local. The reference
// stays valid until the program ends, so callers may keep it.
const std::vector<FreeProviderEntry>& builtin_free_providers() {
  static const std::vector<FreeProviderEntry> table = build_free_table();
  return table;
}

// Returns a copy of the row, so the caller may change it without touching the shared table.
std::optional<FreeProviderEntry> get_free_provider_by_id(std::string_view id) {
  for (const FreeProviderEntry& e : builtin_free_providers()) {
    if (e.id == id) return e;
  }
  return std::nullopt;
}

// Takes the first model marked "high", else the first in the list, else nullopt. For github-models
// that is gpt-4o-mini, marked "high" and listed first; for groq, where no model is marked, it is
// llama-3.3-70b-versatile.
std::optional<FreeModelEntry> default_free_model(const FreeProviderEntry& entry) {
  for (const FreeModelEntry& m : entry.models) {
    if (m.quality == "high") return m;
  }
  if (entry.models.empty()) return std::nullopt;
  return entry.models.front();
}

// Lower-cases the name itself, so callers may pass it in any case. The match is anywhere in the
// name, so "deepseek-r1:7b" and a longer name built around it both count.
bool is_reasoning_only_model(std::string_view name) {
  return contains_any(to_lower(name), {"deepseek-r1", "qwq", "o1-mini", "o1-preview", "marco-o1", "skywork-o1"});
}

// Adds up points for a chat-tuned name, a size and a family, then takes points off for code and
// reasoning models. "qwen2.5-coder:32b-instruct" gives 50 + 290 + 30 - 10 = 360; "llama3.1:8b"
// gives 150 + 25 = 175. A name with none of the tags scores 0. The scores serve to compare names
// with each other and have no meaning alone.
int score_local_model(std::string_view name) {
  struct Tag {
    std::string_view text;
    int score;
  };
  // Tested from the top, and the first hit ends the search. Longer tags must stay ahead of the
  // short ones they contain: "32b" holds "2b", "27b" holds "7b" and "270b" holds "70b", so a short
  // tag placed earlier would give a large model a small score.
  static constexpr std::array<Tag, 20> kSizes{{{"405b", 500}, {"270b", 480}, {"236b", 470}, {"120b", 400},
                                               {"72b", 350},  {"70b", 340},  {"34b", 300},  {"33b", 295},
                                               {"32b", 290},  {"27b", 280},  {"24b", 270},  {"22b", 260},
                                               {"14b", 200},  {"13b", 190},  {"12b", 185},  {"8b", 150},
                                               {"7b", 140},   {"3b", 100},   {"2b", 90},    {"1b", 70}}};
  static constexpr std::array<Tag, 8> kFamilies{{{"qwen", 30},
                                                 {"deepseek", 30},
                                                 {"llama", 25},
                                                 {"mistral", 20},
                                                 {"gemma", 20},
                                                 {"phi", 15},
                                                 {"codellama", 10},
                                                 {"wizardcoder", 10}}};
  const std::string lower = to_lower(name);
  const auto has = [&](std::string_view s) { return lower.find(s) != std::string::npos; };
  int score = has("instruct") || has("chat") ? 50 : 0;
  for (const Tag& t : kSizes) {
    if (has(t.text)) {
      score += t.score;
      break;
    }
  }
  // One family counts at most: "deepseek-r1-distill-llama" gets 30 for "deepseek" and nothing more
  // for "llama".
  for (const Tag& t : kFamilies) {
    if (has(t.text)) {
      score += t.score;
      break;
    }
  }
  if (has("code")) score -= 10;
  // As large as the highest size score, so that size seldom makes up for it: "deepseek-r1:70b"
  // ends at 340 + 30 - 500 = -130, below even a name without any tag.
  if (is_reasoning_only_model(lower)) score -= 500;
  return score;
}

std::optional<std::string> pick_best_local_model(const std::vector<std::string>& names) {
  std::optional<std::string> best;
  int best_score = 0;
  for (const std::string& n : names) {
    const int s = score_local_model(n);
    // Testing `best` first lets the first name in even when its score is negative, which the
    // starting best_score of 0 would otherwise shut out. The strict comparison keeps the earlier
    // name on a tie. An empty list leaves nullopt.
    if (!best || s > best_score) {
      best = n;
      best_score = s;
    }
  }
  return best;
}

// Filters in two passes and keeps the order and spelling of the names. The first pass drops
// embedding, vision and reasoning models. When that leaves nothing, the second drops embedding
// models alone, so {"nomic-embed-text", "llava:7b"} still yields "llava:7b". The result is empty
// when the input is empty or holds embedding models alone.
std::vector<std::string> local_chat_models(const std::vector<std::string>& names) {
  std::vector<std::string> chat;
  for (const std::string& n : names) {
    const std::string lower = to_lower(n);
    if (!is_embedding_model(lower) && !is_vision_model(lower) && !is_reasoning_only_model(lower)) chat.push_back(n);
  }
  if (!chat.empty()) return chat;
  for (const std::string& n : names) {
    if (!is_embedding_model(to_lower(n))) chat.push_back(n);
  }
  return chat;
}

// ---- The router's pool ---------------------------------------------------------------------------

void Router::register_free(const std::string& router_id, const RouterConfig& config) {
  // Made before the lock is taken, so other users of the router do not wait while a client is
  // built.
  std::shared_ptr<Provider> client = make_client(config);
  std::unique_lock lock(mu_);
  // Client and configuration change under one lock, so a reader holding mu_ sees a matching pair.
  // Registering an id again replaces both, which is how a new key or model takes effect.
  free_providers_[router_id] = std::move(client);
  free_configs_[router_id] = config;
  free_enabled_ = true;
}

// Rebuilds the order from the registered clients, so it has to run after a client is added or
// erased. It locks mu_ alone, and the callers below have let go of the lock by then.
void Router::update_free_order() {
  std::unique_lock lock(mu_);
  std::vector<std::pair<int, std::string>> ranked;
  for (const auto& [id, p] : free_providers_) ranked.emplace_back(tier_rank(id), id);
  // Compares ranks only; being stable, the sort leaves providers of equal rank in the order the
  // map gave them.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  free_order_.clear();
  for (auto& [rank, id] : ranked) free_order_.push_back(std::move(id));
}

// Goes through the table and enables the rows that have a stored key. Rows that need no key are
// passed over, as they have no models here and come in through enable_local_free_provider. One
// row's failure is logged and the loop goes on with the next.
void Router::enable_free_providers() {
  int enabled = 0;
  const std::vector<FreeProviderEntry>& table = builtin_free_providers();
  for (const FreeProviderEntry& row : table) {
    if (!row.requires_key) continue;
    bool configured = false;
    {
      // Held for this lookup alone: enable_free_provider below locks mu_ exclusively, and the same
      // thread must not still hold it shared.
      std::shared_lock lock(mu_);
      // providers_ is searched by the bare table id, so a provider configured there under the same
      // id takes precedence over its free entry.
      configured = providers_.contains(row.id);
    }
    if (configured) {
      log_.info("free provider skipped (already in paid router)", {{"id", row.id}});
      continue;
    }
    // A missing key store, an id without an entry and an entry with an empty key all end as an
    // empty text, and the row is skipped without a log line.
    const std::string key = free_keys_ ? free_keys_->get(row.id).value_or("") : std::string();
    if (key.empty()) continue;
    if (Status s = enable_free_provider(row.id, key); !s) {
      log_.warn("failed to enable free provider", {{"id", row.id}, {"error", s.error()}});
    } else {
      ++enabled;
    }
  }
  {
    std::unique_lock lock(mu_);
    // Set even when no row was enabled, so the flag alone does not mean that the pool has a
    // provider.
    free_enabled_ = true;
  }
  log_.info("free providers enabled", {{"enabled", enabled}, {"total", table.size()}});
}

// Checks the row, the key and the model before it changes anything, so a refused call leaves the
// pool as it was. A local row passes the key check but is refused for having no models. Enabling a
// provider that is already enabled replaces its client and configuration.
Status Router::enable_free_provider(const std::string& id, const std::string& api_key) {
  std::optional<FreeProviderEntry> row = get_free_provider_by_id(id);
  if (!row) return failf(Errc::kNotFound, "unknown free provider: {}", id);
  if (row->requires_key && api_key.empty()) return failf(Errc::kInvalidArgument, "provider {} requires an API key", id);
  std::optional<FreeModelEntry> model = default_free_model(*row);
  if (!model) return failf(Errc::kNotFound, "provider {} has no models", id);

  const std::string router_id = free_router_id(id);
  const RouterConfig config{.id = router_id,
                            .name = row->name,
                            .api_type = row->api_type,
                            .base_url = row->base_url,
                            .api_key = api_key,
                            .model = model->id,
                            .timeout = kFreeKeyTimeout,
                            .enabled = true};
  register_free(router_id, config);
  const Attached objects = attached();
  // On a first enabling the id is not yet in free_order_; its limits and health are set before
  // update_free_order adds it. The rate and health objects are optional, and without them these
  // steps are skipped.
  if (objects.rate) objects.rate->register_limits(router_id, row->limits);
  if (objects.health) objects.health->mark_healthy(router_id);
  update_free_order();
  // Stored under the bare id, since enable_free_providers looks it up that way. A failed save does
  // not undo the enabling, so the provider works on with the key held in its configuration.
  if (objects.keys && !api_key.empty()) (void)objects.keys->set(id, api_key);  // the key store logs its own failure
  log_.info("free provider enabled", {{"id", router_id}, {"model", model->id}, {"base_url", row->base_url}});
  return ok();
}

// Registers a local server with a model picked from the names the caller found there. The id need
// not be in the table: an unknown one serves as its own display name. No key and no rate limits
// are set, and the timeout differs from that of the keyed providers.
Status Router::enable_local_free_provider(const std::string& id, const std::string& base_url,
                                          const std::vector<std::string>& model_names) {
  if (model_names.empty()) return failf(Errc::kNotFound, "no models available for local provider {}", id);
  const std::vector<std::string> chat = local_chat_models(model_names);
  if (chat.empty()) return failf(Errc::kNotFound, "no chat models found for local provider {} (only embedding models detected)", id);
  // From {"nomic-embed-text", "qwen2.5:7b", "llama3.1:8b"} the filter drops the first; the others
  // score 140 + 30 = 170 and 150 + 25 = 175, so "llama3.1:8b" is used. `chat` is not empty here,
  // which makes front() valid.
  const std::string model = pick_best_local_model(chat).value_or(chat.front());
  std::optional<FreeProviderEntry> row = get_free_provider_by_id(id);

  const std::string router_id = free_router_id(id);
  const RouterConfig config{.id = router_id,
                            .name = row ? row->name : id,
                            .api_type = "openai",
                            .base_url = base_url,
                            .model = model,
                            .timeout = kDefaultTimeout,
                            .enabled = true};
  register_free(router_id, config);
  if (const Attached objects = attached(); objects.health) objects.health->mark_healthy(router_id);
  update_free_order();
  log_.info("local free provider enabled",
            {{"id", router_id}, {"model", model}, {"models_available", chat.size()}, {"base_url", base_url}});
  return ok();
}

// Takes the provider out of the pool but leaves its stored key, so enable_free_providers would
// bring it back. An id that is not registered changes no client, and the order is simply rebuilt.
void Router::disable_free_provider(const std::string& id) {
  const std::string router_id = free_router_id(id);
  std::shared_ptr<Provider> removed;  // released after the lock; a call in flight keeps its own reference
  {
    std::unique_lock lock(mu_);
    if (auto it = free_providers_.find(router_id); it != free_providers_.end()) {
      removed = std::move(it->second);
      free_providers_.erase(it);
    }
    free_configs_.erase(router_id);
  }
  // Called after the block above has released mu_, because it takes the same lock again.
  update_free_order();
  log_.info("free provider disabled", {{"id", router_id}});
}

// Saves first: when the key cannot be written, the error is returned as "save key" and the running
// provider keeps its former key. Without a key store the key lives just in the provider's
// configuration.
Status Router::set_free_provider_key(const std::string& id, const std::string& api_key) {
  if (const Attached objects = attached(); objects.keys) {
    if (Status s = objects.keys->set(id, api_key); !s) return wrap("save key", s.error());
  }
  return enable_free_provider(id, api_key);
}

// The provider leaves the pool before its key is removed, so it stays disabled even when the
// removal fails and that error is returned.
Status Router::delete_free_provider_key(const std::string& id) {
  disable_free_provider(id);
  if (const Attached objects = attached(); objects.keys) return objects.keys->remove(id);
  return ok();
}

// nullopt means either that no key store is attached or that the id has no entry; an entry may
// also hold an empty text.
std::optional<std::string> Router::free_provider_key(const std::string& id) const {
  if (const Attached objects = attached(); objects.keys) return objects.keys->get(id);
  return std::nullopt;
}

// Builds one record per table row, enabled or not, in table order. A local provider registered
// under an id outside the table therefore does not appear.
std::vector<FreeProviderInfo> Router::free_providers() const {
  std::map<std::string, std::string> active_models;  // router id -> model of the enabled ones
  const Attached objects = attached();
  {
    // Copies the model names and lets go of the lock before the key, health and rate objects are
    // asked, so mu_ is not held during their calls. The parts of a record may thus come from
    // slightly different moments.
    std::shared_lock lock(mu_);
    for (const auto& [id, c] : free_configs_) active_models[id] = c.model;
  }
  std::vector<FreeProviderInfo> out;
  for (const FreeProviderEntry& row : builtin_free_providers()) {
    const std::string router_id = free_router_id(row.id);
    FreeProviderInfo info{.id = row.id,
                          .name = row.name,
                          .api_type = row.api_type,
                          .base_url = row.base_url,
                          .models = row.models,
                          .quality_tier = row.quality_tier,
                          .limits = row.limits,
                          .requires_key = row.requires_key,
                          .signup_url = row.signup_url,
                          .notes = row.notes};
    info.has_key = objects.keys && objects.keys->has_key(row.id);
    // Having a configuration is what counts as enabled, since register_free adds it and
    // disable_free_provider erases it. A provider can therefore show has_key true and enabled
    // false.
    if (auto it = active_models.find(router_id); it != active_models.end()) {
      info.enabled = true;
      info.active_model = it->second;
    }
    if (objects.health) {
      info.healthy = objects.health->is_healthy(router_id);
      info.health = objects.health->get_health(router_id);
    } else {
      // With no health object to ask, an enabled provider is reported as healthy and a disabled
      // one is not.
      info.healthy = info.enabled;
    }
    if (objects.rate) info.rate_status = objects.rate->get_status(router_id);
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace zuvo::llm
