// Router: the model provider the rest of the system talks to. It holds the configured providers
// by id, a table of role routes, a default provider and a pool of free providers; for every
// request it picks one available provider (healthy, within its rate limits and daily quota), calls
// it, fails over once to another on a transient or rate-limit error, and reports each outcome to
// the usage statistics, the health monitor, the rate limiter and the daily quotas.
//
// The failover sends the request as its caller holds it then (request_again), so a message the
// owner deleted during the first attempt is not sent to the second provider.
//
// A failed model call reaches the caller as the provider's own error, never wrapped; the router's
// own refusal is `no provider available for role "<role>"`. The router writes no file and starts
// no task.
//
// Thread-safety: any number of calls may run at once, interleaved with the management and pool
// operations. One reader-writer lock `mu_` guards every table, the default id, the free order and
// flag; the attached objects are fixed at construction. Resolution runs under the read lock,
// calling into the health monitor, rate limiter and quota manager (lock order: the router's lock,
// then the attached object's; no attached object calls back). Provider calls, health checks and
// the recording of outcomes run outside the lock; providers are held as shared_ptr, so one
// replaced or removed during a call stays alive until that call ends. Tables the router keeps are
// ordered by id, so every "any provider" choice is the first id in byte order.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <vector>

#include "base/call_secrets.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/logger.h"
#include "llm/catalog_overrides.h"
#include "llm/client_common.h"
#include "llm/error_kind.h"
#include "llm/free_key_store.h"
#include "llm/free_provider_pool.h"
#include "llm/health_monitor.h"
#include "llm/model_findings.h"
#include "llm/prompt_cache.h"
#include "llm/provider.h"
#include "llm/quota_manager.h"
#include "llm/rate_limiter.h"
#include "llm/router_management.h"
#include "llm/stats_tracker.h"

namespace zuvo::llm {

// The settings of one provider in the form the router takes.
struct RouterConfig {
  std::string id{};
  std::string name{};
  std::string api_type{};  // "anthropic" in any letter case: the Anthropic-compatible client; else OpenAI-compatible
  std::string base_url{};
  std::string api_key{};
  std::string model{};
  int64_t max_tokens = 0;  // reaches only the Anthropic-compatible client (0: 4096)
  double temperature = 0;  // kept for display; requests carry their own
  Duration timeout{0};     // 0: 120 s
  bool enabled = false;
  std::string description{};

  bool operator==(const RouterConfig&) const = default;
};

// Role name -> provider id.
using RouteTable = std::map<std::string, std::string>;

// Builds the client for one provider. The configuration's time-out is already resolved (never 0).
using ProviderFactory = std::function<std::shared_ptr<Provider>(const RouterConfig& config)>;

// The one builder of model clients: what the start asks its questions with, and what every check
// of a model (the router page's test, `doctor`, `onboard`, the console's first-run wizard) asks
// through, so that a check meets the wire, address and limits a question meets. The
// Anthropic-compatible client for api type "anthropic" (any letter case, blanks around it
// ignored), the OpenAI-compatible one otherwise; a time-out of 0 is kDefaultTimeout (120 s). Both
// share `cache` (may be null) and time with `clock`, and hide what `secrets` gathers from every
// request and record each attempt's outcome in `findings` (may be null; ModelClientCore).
std::shared_ptr<StreamingProvider> build_provider_client(const RouterConfig& config,
                                                         std::shared_ptr<PromptCache> cache, Logger& log,
                                                         Clock& clock, SecretsSource secrets = {},
                                                         std::shared_ptr<ModelFindings> findings = {});

// True when `api_type` (an entry's api type, or the `llm.provider` setting) names the
// Anthropic-compatible client: "anthropic" in any letter case, blanks around it ignored.
bool is_anthropic_type(std::string_view api_type);

// The settings of the single provider of the `llm` section (`llm.provider`, `llm.base_url`,
// `llm.api_key`, the model asked, `llm.max_tokens`, `llm.timeout`) in the builder's form, with
// that provider's wire's own defaults for a setting of 0 (what the settings hold when the owner set
// none): a time-out of 60 s (120 s on the Anthropic wire) and a budget of 4096 tokens (8192 on the
// Anthropic wire), which is also the budget its questions ask with.
RouterConfig single_provider_config(std::string provider, std::string base_url, std::string api_key,
                                    std::string model, int64_t max_tokens, Duration timeout);

// What the owner's questions ask with under the `llm` settings `llm.provider`, `llm.max_tokens`
// and `llm.temperature`: the budget single_provider_config resolves and the temperature.
QuestionLimits question_limits(std::string_view provider, int64_t max_tokens, double temperature);

// The role of a request travels in its context; a missing, non-text or empty value is "default".
Context with_task_role(const Context& ctx, std::string role);
std::string task_role_from_context(const Context& ctx);

// What the router is built with besides its providers. Each attached service may be absent.
struct RouterOptions {
  ProviderFactory factory{};  // empty: build_provider_client with the router's cache, logger and clock
  std::shared_ptr<RateLimiter> rate_limiter{};
  std::shared_ptr<HealthMonitor> health_monitor{};
  std::shared_ptr<FreeKeyStore> free_keys{};  // where the free-provider pool keeps its keys
  std::shared_ptr<CatalogOverrideStore> catalog_overrides{};
  std::shared_ptr<QuotaManager> quota_manager{};
  SecretsSource secrets{};  // what the clients build_provider_client makes hide from every request
  std::shared_ptr<ModelFindings> findings{};  // where those clients record each attempt's outcome
};

class Router final : public StreamingProvider {
 public:
  // Registers every enabled configuration (disabled ones are only kept), copies the routes and
  // chooses the default: the route "default" when present (whatever it names), else the first
  // registered id. Creates a fresh statistics tracker. The environment's clock measures call
  // latency; its file system is where the statistics are saved.
  Router(const std::vector<RouterConfig>& configs, const std::optional<RouteTable>& routes,
         std::shared_ptr<PromptCache> cache, const Env& env, RouterOptions options = {});
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // ---- Provider -------------------------------------------------------------------------------
  std::string name() override { return "router"; }
  // The default provider's configured model first, then every configured and free provider's
  // models, each name once.
  std::vector<std::string> models() override;
  // Health checks of every registered configured provider (free ones are not probed):
  // "unhealthy providers: <id>: <error>; ..." when any fails.
  Status health_check(const Context& ctx) override;
  Result<CompletionResponse> complete(const Context& ctx, const CompletionRequest& request) override;
  // An answer that gives nothing (is_no_answer) fails over as a transient error does.
  // Through a provider that cannot stream, a successful reply with content reaches `on_delta` as two
  // deltas: the content, then the finish reason. Before a failover, the pieces the failed attempt
  // sent are withdrawn (one delta with `withdrawn` set), so what the caller was shown is the answer.
  Result<CompletionResponse> complete_stream(const Context& ctx, const CompletionRequest& request,
                                             const StreamCallback& on_delta) override;

  // ---- Attached objects (from the options; each may be null) ----------------------------------
  std::shared_ptr<CatalogOverrideStore> catalog_overrides() const;
  std::shared_ptr<QuotaManager> quota_manager() const;
  // Created with the router; never null.
  const std::shared_ptr<StatsTracker>& stats() const { return stats_; }

  // True when any configured or free provider is registered.
  bool has_any_provider() const;
  std::string default_id() const;
  // The provider a question of `role` is asked of now (the first pick of the resolution: its route,
  // the default, then the routed providers and the free pool), or "" when there is none.
  std::string provider_for(const std::string& role) const;
  // Model, name and description of the default provider's configuration (also when disabled),
  // else of a free provider's (the first in table order), else three empty texts.
  std::tuple<std::string, std::string, std::string> active_model_info() const;

  // ---- Management (console) -------------------------------------------------------------------
  // Registers the configuration enabled (replacing the provider with the same id); the id becomes
  // the default when there is none. "provider ID is required" for an empty id.
  Status add_provider(RouterConfig config);
  // Drops the provider, its configuration and every route to it; a removed default is replaced by
  // the first registered id (or none). An unknown id changes nothing. Records elsewhere stay.
  Status remove_provider(const std::string& id);
  // Replaces the routes; a "default" route also sets the default, otherwise the default stays.
  void update_routes(const RouteTable& routes);
  // The configuration of a configured provider, disabled ones included.
  std::optional<RouterConfig> get_provider_config(const std::string& id) const;
  // One per configuration, by id.
  std::vector<ProviderInfo> providers() const;
  RouteTable routes() const;
  // The provider's connection test through the client its questions go through
  // (Provider::test_connection: streamed, within that client's own limits, ended early only by
  // `ctx`): a configured provider by id, else a free one by its router id or by its table id.
  // Counts in none of the router's statistics; what the test of a configured provider that neither
  // a route nor the default names finds is not recorded as what questions meet
  // (RouterOptions::findings, unrecorded). `provider "<id>" not found or not enabled` when none
  // matches.
  Status test_provider(const Context& ctx, const std::string& id);
  RouterHealth health() const;

  // ---- Free-provider pool ---------------------------------------------------------------------
  // Enables every key-requiring row with a stored key, except rows whose id a configured provider
  // has; marks the pool set up.
  void enable_free_providers();
  // Enables one row with the key (replacing an earlier one) and stores the key.
  Status enable_free_provider(const std::string& id, const std::string& api_key);
  // Enables a local server (no key) with the best chat model among `model_names`.
  Status enable_local_free_provider(const std::string& id, const std::string& base_url,
                                    const std::vector<std::string>& model_names);
  // Removes "free:"+id; its rate-limiter and health records stay.
  void disable_free_provider(const std::string& id);
  // Stores the key first ("save key: ..." when that fails, nothing enabled), then enables the row.
  Status set_free_provider_key(const std::string& id, const std::string& api_key);
  // Disables the row, then deletes its stored key (that deletion's result).
  Status delete_free_provider_key(const std::string& id);
  // The key stored for a free provider's table id (possibly empty); nullopt when none is stored.
  std::optional<std::string> free_provider_key(const std::string& id) const;
  // One per table row, in table order.
  std::vector<FreeProviderInfo> free_providers() const;

  static constexpr Duration kDefaultTimeout = std::chrono::seconds(120);
  static constexpr Duration kFreeKeyTimeout = std::chrono::seconds(60);
  static constexpr Duration kRateLimitCooldown = std::chrono::seconds(60);

 private:
  struct Pick {
    std::string id;
    std::shared_ptr<Provider> provider;
  };
  struct Attached {
    std::shared_ptr<RateLimiter> rate;
    std::shared_ptr<HealthMonitor> health;
    std::shared_ptr<QuotaManager> quota;
    std::shared_ptr<FreeKeyStore> keys;
  };
  enum class CallMode { kComplete, kStream, kCompleteAndEmit };
  struct Attempt {
    Result<CompletionResponse> result;
    Duration latency{0};
  };

  Result<CompletionResponse> route(const Context& ctx, const CompletionRequest& request, bool streaming,
                                   const StreamCallback& on_delta);
  Attempt call(const Context& ctx, Provider& provider, const CompletionRequest& request, CallMode mode,
               const StreamCallback& on_delta);
  std::optional<Pick> resolve(const std::string& role) const;
  std::optional<Pick> resolve_excluding(const std::string& role, const std::string& failed_id) const;

  // REQUIRES: mu_ held (either mode).
  bool is_available_locked(const std::string& id) const;
  // Steps shared by both resolutions: the role's route and the default, each chosen when
  // available and not tried, otherwise marked tried.
  std::optional<Pick> preferred_locked(const std::string& role, std::set<std::string>& tried) const;
  std::vector<std::string> routed_provider_ids_locked() const;
  std::optional<Pick> first_available_locked(const std::vector<std::string>& ids,
                                             const std::set<std::string>& tried) const;
  std::string first_registered_locked() const;

  // Builds the client and registers it with its configuration; never fails.
  void add_provider_from_config(const RouterConfig& config);
  std::shared_ptr<Provider> make_client(const RouterConfig& config) const;
  Attached attached() const;
  std::string configured_model(const std::string& id) const;
  void record_success(const std::string& id, const CompletionResponse& response, Duration latency);
  // `kind`: the failure's class (a rate limit cools the provider down).
  void record_failure(const std::string& id, const Error& error, ErrorKind kind);
  void record_failover_failure(const std::string& id, const Error& error, Duration latency);
  void register_free(const std::string& router_id, const RouterConfig& config);
  void update_free_order();

  Logger& log_;
  Clock& clock_;
  const std::shared_ptr<PromptCache> cache_;
  const ProviderFactory factory_;
  const SecretsSource secrets_;
  const std::shared_ptr<ModelFindings> findings_;
  const std::shared_ptr<StatsTracker> stats_;

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Provider>> providers_;       // guarded by mu_
  std::map<std::string, RouterConfig> configs_;                      // guarded by mu_
  RouteTable routes_;                                                // guarded by mu_
  std::string default_id_;                                           // guarded by mu_
  std::map<std::string, std::shared_ptr<Provider>> free_providers_;  // guarded by mu_
  std::map<std::string, RouterConfig> free_configs_;                 // guarded by mu_
  std::vector<std::string> free_order_;                              // guarded by mu_
  bool free_enabled_ = false;                                        // guarded by mu_; never cleared
  // Fixed at construction: read without the lock.
  const std::shared_ptr<RateLimiter> rate_limiter_;
  const std::shared_ptr<HealthMonitor> health_mon_;
  const std::shared_ptr<FreeKeyStore> free_keys_;
  const std::shared_ptr<CatalogOverrideStore> catalog_overrides_;
  const std::shared_ptr<QuotaManager> quota_mgr_;
};

}  // namespace zuvo::llm
