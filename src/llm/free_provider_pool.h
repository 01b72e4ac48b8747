// The built-in table of free and local model services, and how the router picks a model for one:
// a key-requiring service's preferred model, or the best chat model among a local server's
// installed models.
//
// The router's own pool operations (enable, disable, keys, listing) are members of Router
// (router.h). Everything here is a pure function of constant data; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "llm/health_monitor.h"
#include "llm/rate_limiter.h"

namespace zuvo::llm {

// One model of a table row. JSON keys in declared order; context left out when 0, quality when empty.
struct FreeModelEntry {
  std::string id{};    // the model name sent to the service
  std::string name{};
  int64_t context = 0;  // context window in tokens
  std::string quality{};  // "high" marks a preferred model

  bool operator==(const FreeModelEntry&) const = default;
};

// One row of the table. JSON keys in declared order; signup_url and notes left out when empty.
struct FreeProviderEntry {
  std::string id{};
  std::string name{};
  std::string api_type{};
  std::string base_url{};
  std::vector<FreeModelEntry> models{};
  RateLimits limits{};
  bool requires_key = false;
  std::string signup_url{};
  std::string quality_tier{};  // "high", "balanced" or "fast"
  std::string notes{};
};

// The console's view of one row. JSON keys in declared order; signup_url, notes and active_model
// left out when empty, health and rate_status when absent. Never carries the key.
struct FreeProviderInfo {
  std::string id{};  // the table id, without the router's "free:" prefix
  std::string name{};
  std::string api_type{};
  std::string base_url{};
  std::vector<FreeModelEntry> models{};
  std::string quality_tier{};
  RateLimits limits{};
  bool requires_key = false;
  std::string signup_url{};
  std::string notes{};
  bool has_key = false;
  bool enabled = false;
  bool healthy = false;
  std::string active_model{};
  std::optional<ProviderHealth> health{};
  std::optional<RateLimitStatus> rate_status{};
};

void to_json(nlohmann::ordered_json& j, const FreeModelEntry& m);
void to_json(nlohmann::ordered_json& j, const FreeProviderEntry& e);
void to_json(nlohmann::ordered_json& j, const FreeProviderInfo& i);

// The router id of a free provider: "free:" followed by the table id.
inline constexpr std::string_view kFreeIdPrefix = "free:";
std::string free_router_id(std::string_view table_id);

// The eleven rows, in table order.
const std::vector<FreeProviderEntry>& builtin_free_providers();
// A copy of the row with that id.
std::optional<FreeProviderEntry> get_free_provider_by_id(std::string_view id);
// The row's first "high" model, else its first model; none without models.
std::optional<FreeModelEntry> default_free_model(const FreeProviderEntry& entry);

// Models that only reason (they answer slowly and verbosely): deepseek-r1, qwq, o1 variants.
bool is_reasoning_only_model(std::string_view name);
// A preference score for an installed local model: instruction tuning, size tag, family.
int score_local_model(std::string_view name);
// The highest-scored name, the earlier one on equal scores; none for an empty list.
std::optional<std::string> pick_best_local_model(const std::vector<std::string>& names);
// The chat models among a local server's installed models: embedding, vision and reasoning-only
// models are left out; when that leaves nothing, only embedding models are left out.
std::vector<std::string> local_chat_models(const std::vector<std::string>& names);

}  // namespace zuvo::llm
