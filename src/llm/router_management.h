// The records the console reads when it manages the running router: one configured provider with
// its state, and the router's overall health. The operations themselves are members of Router
// (router.h). Plain values.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace zuvo::llm {

// One configured provider as the console shows it; never carries the API key. JSON keys in
// declared order; description left out when empty.
struct ProviderInfo {
  std::string id{};
  std::string name{};
  std::string api_type{};  // as configured
  std::string base_url{};
  std::string model{};
  int64_t max_tokens = 0;
  double temperature = 0;
  bool enabled = false;  // registered in the router and configured enabled
  bool healthy = false;  // registered and healthy by the health monitor (if any)
  std::string description{};

  bool operator==(const ProviderInfo&) const = default;
};

// JSON keys in declared order.
struct RouterHealth {
  int64_t paid_total = 0;  // registered configured providers
  int64_t paid_healthy = 0;
  int64_t free_total = 0;  // registered free providers
  int64_t free_healthy = 0;
  bool free_enabled = false;
  std::string default_id{};
  bool has_any_provider = false;

  bool operator==(const RouterHealth&) const = default;
};

void to_json(nlohmann::ordered_json& j, const ProviderInfo& p);
void to_json(nlohmann::ordered_json& j, const RouterHealth& h);

}  // namespace zuvo::llm
