// What the agent runtime needs of the model router beyond the Provider contract: whether any
// provider is registered yet, what model answers by default, the usage figures, and the saves of
// the daily quotas and usage statistics at shut-down. The LLM area's router is reached through an adapter.
// Implementations must be safe for concurrent calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "llm/provider.h"

namespace zuvo::agent {

struct ActiveModelInfo {
  std::string model{};
  std::string provider_name{};
  std::string description{};

  bool operator==(const ActiveModelInfo&) const = default;
};

// One provider's usage figures.
struct ProviderUsage {
  std::string provider_id{};
  int64_t total_requests = 0;
  int64_t success_count = 0;
  int64_t error_count = 0;
  int64_t total_input_tokens = 0;
  int64_t total_output_tokens = 0;
  double total_cost = 0;
  std::string cost_currency{};
  double avg_latency_ms = 0;

  bool operator==(const ProviderUsage&) const = default;
};

class ModelRouter {
 public:
  virtual ~ModelRouter() = default;
  // The router itself as the model entry point (fails over between its providers).
  virtual std::shared_ptr<llm::Provider> as_provider() = 0;
  // True when any paid or free provider is registered.
  virtual bool has_any_provider() = 0;
  // The default provider's model, name and description; empty texts when there is none.
  virtual ActiveModelInfo active_model_info() = 0;
  // False when no quota manager is attached.
  virtual bool has_quota_manager() = 0;
  virtual Status save_quotas() = 0;
  // False when no statistics tracker exists.
  virtual bool has_stats() = 0;
  // Writes the usage statistics to `path`.
  virtual Status save_stats(const std::filesystem::path& path) = 0;
  // Input plus output tokens over all providers; 0 without statistics.
  virtual int64_t total_tokens() = 0;
  // Every provider's figures, in no fixed order; empty without statistics.
  virtual std::vector<ProviderUsage> provider_usage() = 0;
};

}  // namespace zuvo::agent
