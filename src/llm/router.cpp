/*
 * Picks a model provider for the role carried in a request's context, calls it, and makes at most
 * one further call through another provider when the first fails in a passing way. Control runs
 * from the role to a first pick, the call, the recording of its outcome, a second pick without the
 * failed id, and a second call with a freshly fetched request. What gets recorded feeds the same
 * health, rate and quota objects that the picks consult, so each outcome can steer later requests.
 * The tables are read under the lock, while provider calls and recording work on copied ids and
 * shared pointers after it is released. Functions ending in `_locked` rely on their caller holding
 * that lock.
 */
#include "llm/router.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/text.h"
#include "llm/answer_reading.h"
#include "llm/client_common.h"
#include "llm/anthropic_compat_provider.h"
#include "llm/openai_compat_provider.h"

namespace zuvo::llm {

namespace {

// Writer and reader of the role must share this key: with another key on either side every request
// would fall back to the default role.
constexpr std::string_view kRoleKey = "zuvo.llm.router_role";
// Serves twice: as the role of a request that names none, and as the route name from which the
// constructor takes the default provider.
constexpr std::string_view kDefaultRole = "default";
constexpr int64_t kRoutedAnthropicMaxTokens = 4096;
// The single provider's own defaults (the clients' defaults).
constexpr int64_t kSingleAnthropicMaxTokens = 8192;
constexpr int64_t kSingleOpenAIMaxTokens = 4096;
constexpr Duration kSingleOpenAITimeout = std::chrono::seconds(60);
constexpr Duration kSingleAnthropicTimeout = std::chrono::seconds(120);

// The ids "a" and "b" become "[a b]"; an empty list becomes "[]".
std::string id_list_text(const std::vector<std::string>& ids) { return "[" + join(ids, " ") + "]"; }

// What the health record says of an answer that gives the asker nothing (is_no_answer).
constexpr std::string_view kNoAnswerFormat = "the provider's answer showed nothing ({}, finish reason {})";
// This error is made for the health record only. The caller of the router gets the answer itself,
// not this text.
Error no_answer_error(const CompletionResponse& answer, const std::vector<ToolDef>& offered) {
  return Error(fmt::format(kNoAnswerFormat, reply_kind_name(read_reply(answer, offered)), go_quote(answer.finish_reason)));
}

}  // namespace

Context with_task_role(const Context& ctx, std::string role) {
  return ctx.with_value(std::string(kRoleKey), std::move(role));
}

// An empty role counts as missing, so a caller may pass an unset role through with_task_role and
// still reach the default route.
std::string task_role_from_context(const Context& ctx) {
  std::optional<std::string> role = ctx.value<std::string>(kRoleKey);
  if (!role || role->empty()) return std::string(kDefaultRole);
  return *role;
}

bool is_anthropic_type(std::string_view api_type) { return to_lower(trim_space(api_type)) == "anthropic"; }

// Only a time-out of exactly 0 is replaced here. The budget and the temperature of the
// configuration go to the Anthropic-compatible client alone; the other constructor is not given
// them.
std::shared_ptr<StreamingProvider> build_provider_client(const RouterConfig& config,
                                                         std::shared_ptr<PromptCache> cache, Logger& log,
                                                         Clock& clock, SecretsSource secrets,
                                                         std::shared_ptr<ModelFindings> findings) {
  const Duration timeout = config.timeout == Duration::zero() ? Router::kDefaultTimeout : config.timeout;
  if (is_anthropic_type(config.api_type)) {
    return std::make_shared<AnthropicCompatProvider>(
        config.base_url, config.api_key, config.model,
        config.max_tokens == 0 ? kRoutedAnthropicMaxTokens : config.max_tokens, timeout, std::move(cache),
        config.temperature, log, clock, std::move(secrets), std::move(findings));
  }
  return std::make_shared<OpenAICompatProvider>(config.base_url, config.api_key, config.model, timeout,
                                                std::move(cache), log, clock, std::move(secrets), std::move(findings));
}

// Zero and negative settings both give the wire's default: "Anthropic" with 0 and 0 becomes 8192
// tokens and 120 s, another provider 4096 tokens and 60 s. Both values are therefore above 0 on
// return, so the fallbacks of build_provider_client do not apply to them. `enabled` stays false,
// which means that a Router given this configuration would keep it without building a client.
RouterConfig single_provider_config(std::string provider, std::string base_url, std::string api_key,
                                    std::string model, int64_t max_tokens, Duration timeout) {
  // Must be read before `provider` is moved into the result below.
  const bool anthropic = is_anthropic_type(provider);
  if (timeout <= Duration::zero()) timeout = anthropic ? kSingleAnthropicTimeout : kSingleOpenAITimeout;
  if (max_tokens <= 0) max_tokens = anthropic ? kSingleAnthropicMaxTokens : kSingleOpenAIMaxTokens;
  return RouterConfig{.api_type = std::move(provider),
                      .base_url = std::move(base_url),
                      .api_key = std::move(api_key),
                      .model = std::move(model),
                      .max_tokens = max_tokens,
                      .timeout = timeout};
}

// Takes the budget from single_provider_config instead of choosing it again, so questions and
// client cannot drift apart: provider "anthropic" with `max_tokens` 0 gives 8192. The other
// arguments have no influence on that field.
QuestionLimits question_limits(std::string_view provider, int64_t max_tokens, double temperature) {
  return QuestionLimits{
      .max_tokens = single_provider_config(std::string(provider), "", "", "", max_tokens, Duration::zero()).max_tokens,
      .temperature = temperature};
}

Router::Router(const std::vector<RouterConfig>& configs, const std::optional<RouteTable>& routes,
               std::shared_ptr<PromptCache> cache, const Env& env, RouterOptions options)
    : log_(env.log),
      clock_(env.clock),
      cache_(std::move(cache)),
      factory_(std::move(options.factory)),
      secrets_(std::move(options.secrets)),
      findings_(std::move(options.findings)),
      stats_(std::make_shared<StatsTracker>(env.clock, env.log, env.fs)),
      rate_limiter_(std::move(options.rate_limiter)),
      health_mon_(std::move(options.health_monitor)),
      free_keys_(std::move(options.free_keys)),
      catalog_overrides_(std::move(options.catalog_overrides)),
      quota_mgr_(std::move(options.quota_manager)) {
  for (const RouterConfig& config : configs) {
    if (config.enabled) {
      add_provider_from_config(config);
    } else {
      // The lock is taken in this branch only, because add_provider_from_config takes `mu_` itself
      // and a std::shared_mutex must not be locked twice by one thread.
      std::unique_lock lock(mu_);
      configs_[config.id] = config;
    }
  }
  // Taken after the loop for the same reason. The default has to be chosen after registration,
  // since the fallback looks at the registered providers.
  std::unique_lock lock(mu_);
  if (routes) routes_ = *routes;
  // The target is not checked against the registered providers. If it names none, `default_id_`
  // still holds it and the resolution passes over it.
  if (auto it = routes_.find(std::string(kDefaultRole)); it != routes_.end()) default_id_ = it->second;
  // Reached with an empty id when there is no "default" route or its target is empty. With "b" and
  // "a" enabled in that order the default becomes "a", because the map is sorted by id.
  if (default_id_.empty()) default_id_ = first_registered_locked();
  log_.info("llm router initialized", {{"providers", providers_.size()},
                                       {"routes", routes_.size()},
                                       {"default", default_id_}});
}

// The time-out is resolved on a copy before the branch, since a custom factory is promised a value
// that is never 0 and does not go through build_provider_client.
std::shared_ptr<Provider> Router::make_client(const RouterConfig& config) const {
  RouterConfig resolved = config;
  if (resolved.timeout == Duration::zero()) resolved.timeout = kDefaultTimeout;
  if (factory_) return factory_(resolved);
  return build_provider_client(resolved, cache_, log_, clock_, secrets_, findings_);
}

// The client is built before the lock is taken, so readers wait only for the two table writes. An
// id already present has its client and configuration replaced.
void Router::add_provider_from_config(const RouterConfig& config) {
  std::shared_ptr<Provider> client = make_client(config);
  {
    // Both tables change under one lock, so no reader sees a new client beside the old
    // configuration.
    std::unique_lock lock(mu_);
    providers_[config.id] = std::move(client);
    configs_[config.id] = config;
  }
  log_.info("provider added to router",
            {{"id", config.id}, {"api_type", to_lower(config.api_type)}, {"model", config.model}});
}

// ---- Attached objects ----------------------------------------------------------------------------

std::shared_ptr<CatalogOverrideStore> Router::catalog_overrides() const { return catalog_overrides_; }

std::shared_ptr<QuotaManager> Router::quota_manager() const { return quota_mgr_; }

// Needs no lock, because these pointers are const members set at construction.
Router::Attached Router::attached() const {
  return Attached{rate_limiter_, health_mon_, quota_mgr_, free_keys_};
}

bool Router::has_any_provider() const {
  std::shared_lock lock(mu_);
  return !providers_.empty() || !free_providers_.empty();
}

// Returns a copy, as a reference would be read after the lock is gone.
std::string Router::default_id() const {
  std::shared_lock lock(mu_);
  return default_id_;
}

// Runs the full resolution, so the answer depends on current availability and may differ between
// two calls. It can also log the same warnings as a real request.
std::string Router::provider_for(const std::string& role) const {
  const std::optional<Pick> pick = resolve(role);
  return pick ? pick->id : std::string();
}

std::tuple<std::string, std::string, std::string> Router::active_model_info() const {
  std::shared_lock lock(mu_);
  // Looks in the configurations and not in the clients, which is why a disabled default is still
  // described.
  if (auto it = configs_.find(default_id_); it != configs_.end()) {
    return {it->second.model, it->second.name, it->second.description};
  }
  // Points into `free_configs_` and is valid only while the lock is held; the texts are copied
  // into the result before the lock is released.
  const RouterConfig* chosen = nullptr;
  for (const FreeProviderEntry& row : builtin_free_providers()) {
    if (auto it = free_configs_.find(free_router_id(row.id)); it != free_configs_.end()) {
      chosen = &it->second;
      break;
    }
  }
  // Covers free configurations whose id matches no row of the built-in table: the smallest id is
  // taken.
  if (chosen == nullptr && !free_configs_.empty()) chosen = &free_configs_.begin()->second;
  if (chosen == nullptr) return {};
  return {chosen->model, chosen->name, chosen->description};
}

// ---- Resolution ----------------------------------------------------------------------------------

bool Router::is_available_locked(const std::string& id) const {
  // An object that is not attached raises no objection, so with none attached every id is
  // available. The first refusal ends the check and the remaining objects are not asked.
  if (health_mon_ && !health_mon_->is_healthy(id)) return false;
  if (rate_limiter_ && !rate_limiter_->can_request(id)) return false;
  if (quota_mgr_ && !quota_mgr_->can_use(id)) return false;
  return true;
}

std::string Router::first_registered_locked() const {
  return providers_.empty() ? std::string() : providers_.begin()->first;
}

// Ids found registered but unavailable are added to `tried`, so that the caller's later steps do
// not ask about them again. The caller may also seed the set, as resolve_excluding does with the
// failed id.
std::optional<Router::Pick> Router::preferred_locked(const std::string& role, std::set<std::string>& tried) const {
  // The role's own route: a target that is not registered is passed over without being marked.
  if (auto route = routes_.find(role); route != routes_.end() && !tried.contains(route->second)) {
    if (auto p = providers_.find(route->second); p != providers_.end()) {
      if (is_available_locked(p->first)) return Pick{p->first, p->second};
      tried.insert(p->first);
    }
  }
  // When the role's route and the default name the same provider, the step above has already
  // marked it and this one is skipped.
  if (!default_id_.empty() && !tried.contains(default_id_)) {
    if (auto p = providers_.find(default_id_); p != providers_.end()) {
      if (is_available_locked(p->first)) return Pick{p->first, p->second};
      tried.insert(p->first);
    }
  }
  return std::nullopt;
}

// The order follows the role names, not the ids: the routes chat to "b", default to "a" and plan
// to "b" give "b", "a". The result may contain ids that are not registered, so callers must look
// each one up.
std::vector<std::string> Router::routed_provider_ids_locked() const {
  std::vector<std::string> ids;
  for (const auto& [role, target] : routes_) {
    if (std::find(ids.begin(), ids.end(), target) == ids.end()) ids.push_back(target);
  }
  // The default can be missing from the routes, for example when it was chosen as the first
  // registered id.
  if (!default_id_.empty() && std::find(ids.begin(), ids.end(), default_id_) == ids.end()) ids.push_back(default_id_);
  return ids;
}

std::optional<Router::Pick> Router::first_available_locked(const std::vector<std::string>& ids,
                                                           const std::set<std::string>& tried) const {
  for (const std::string& id : ids) {
    if (tried.contains(id)) continue;
    auto p = providers_.find(id);
    if (p != providers_.end() && is_available_locked(id)) return Pick{p->first, p->second};
  }
  return std::nullopt;
}

// Goes from the most wanted provider to the last resort and returns at the first hit. A configured
// provider that neither a route nor the default names is not picked at any stage.
std::optional<Router::Pick> Router::resolve(const std::string& role) const {
  std::shared_lock lock(mu_);
  std::set<std::string> tried;
  // The role's route and the default win whenever they are available, however little quota they
  // have left; the ranking below concerns only the others.
  if (auto pick = preferred_locked(role, tried)) return pick;

  const std::vector<std::string> candidates = routed_provider_ids_locked();
  // With a quota manager the candidates are ranked by remaining ratio instead of taken in order.
  // If none is available, control goes straight on to the degraded mode.
  if (quota_mgr_) {
    struct Pq {
      std::string id;
      std::shared_ptr<Provider> prov;
      double ratio;
    };
    std::vector<Pq> ordered;
    for (const std::string& id : candidates) {
      if (tried.contains(id)) continue;
      auto p = providers_.find(id);
      if (p == providers_.end() || !is_available_locked(id)) continue;
      ordered.push_back(Pq{id, p->second, quota_mgr_->remaining_ratio(id)});
    }
    // The stable sort keeps candidate order among equals: ratios of 0.2 for "a", 0.7 for "b" and
    // 0.7 for "c" give "b", "c", "a", and "b" is picked.
    std::stable_sort(ordered.begin(), ordered.end(), [](const Pq& a, const Pq& b) { return a.ratio > b.ratio; });
    if (!ordered.empty()) return Pick{ordered.front().id, ordered.front().prov};
  } else if (auto pick = first_available_locked(candidates, tried)) {
    return pick;
  }

  // Degraded mode: a registered candidate is better than a refusal, whatever its state.
  for (const std::string& id : candidates) {
    // Neither `tried` nor availability is consulted here, so a provider rejected above can be
    // returned after all. One registered candidate is thus enough to keep the free pool from being
    // used.
    if (auto p = providers_.find(id); p != providers_.end()) {
      log_.warn("using unhealthy provider in degraded mode", {{"provider", id}, {"role", role}});
      return Pick{p->first, p->second};
    }
  }

  // No configured candidate at all: the free pool, best quality first.
  for (const std::string& id : free_order_) {
    auto p = free_providers_.find(id);
    // Unlike the degraded mode, the pool insists on availability; when no free provider passes,
    // the request is refused.
    if (p != free_providers_.end() && is_available_locked(id)) return Pick{p->first, p->second};
  }

  log_.warn("no routed provider available",
            {{"role", role},
             {"tried", id_list_text(std::vector<std::string>(tried.begin(), tried.end()))},
             {"routed_providers", id_list_text(candidates)}});
  return std::nullopt;
}

// Stricter than resolve: no quota ranking, no degraded mode and no free pool. A second call is
// worth making only to a routed or default provider that is available now, so nullopt is an
// ordinary result that leaves the caller with the first outcome.
std::optional<Router::Pick> Router::resolve_excluding(const std::string& role, const std::string& failed_id) const {
  std::shared_lock lock(mu_);
  std::set<std::string> tried{failed_id};
  if (auto pick = preferred_locked(role, tried)) return pick;
  return first_available_locked(routed_provider_ids_locked(), tried);
}

// ---- Calls ---------------------------------------------------------------------------------------

Result<CompletionResponse> Router::complete(const Context& ctx, const CompletionRequest& request) {
  // The empty callback is never invoked, because route and call test it before use.
  return route(ctx, request, false, {});
}

Result<CompletionResponse> Router::complete_stream(const Context& ctx, const CompletionRequest& request,
                                                   const StreamCallback& on_delta) {
  return route(ctx, request, true, on_delta);
}

// Makes one call in the given mode and measures it; judging and recording the result are left to
// route.
Router::Attempt Router::call(const Context& ctx, Provider& provider, const CompletionRequest& request, CallMode mode,
                             const StreamCallback& on_delta) {
  const Time start = clock_.now();
  // A placeholder that both branches below overwrite.
  Attempt attempt{.result = fail("no call made")};
  if (mode == CallMode::kStream) {
    // The cast is unchecked. route chooses kStream only after can_stream has confirmed the type,
    // and any new caller must do the same.
    attempt.result = static_cast<StreamingProvider&>(provider).complete_stream(ctx, request, on_delta);
  } else {
    attempt.result = provider.complete(ctx, request);
  }
  // Read before the reply is handed on below, so the time the caller's callback takes there does
  // not count as the provider's latency.
  attempt.latency = clock_.now() - start;
  // A whole reply handed to a stream caller: its text, then its finish reason. Tool calls reach
  // the caller in the returned response only.
  if (mode == CallMode::kCompleteAndEmit && attempt.result && on_delta && !attempt.result->content.empty()) {
    on_delta(StreamDelta{.content = attempt.result->content});
    on_delta(StreamDelta{.finish_reason = attempt.result->finish_reason});
  }
  return attempt;
}

// Makes one or two calls, never more. The second is made only after a transient failure, a rate
// limit or an answer that gives nothing, and its result is returned whatever it is; the first
// error then survives only in the records.
Result<CompletionResponse> Router::route(const Context& ctx, const CompletionRequest& request, bool streaming,
                                         const StreamCallback& on_delta) {
  const std::string role = task_role_from_context(ctx);
  std::optional<Pick> first = resolve(role);
  if (!first) return failf(Errc::kNotFound, "no provider available for role {}", go_quote(role));

  const auto can_stream = [](const Pick& p) { return dynamic_cast<StreamingProvider*>(p.provider.get()) != nullptr; };
  CallMode first_mode = CallMode::kComplete;
  // A streaming request to a provider that cannot stream is still served: the whole reply is
  // fetched and then handed on as deltas.
  if (streaming) first_mode = can_stream(*first) ? CallMode::kStream : CallMode::kCompleteAndEmit;

  // Whether the first attempt handed anything on: a failover withdraws it before its own pieces.
  bool delivered = false;
  StreamCallback first_delta;
  // The wrapper is built only around a real callback, since calling an empty std::function throws.
  // It captures locals by reference, so the provider must not use it after its call has returned.
  if (on_delta) {
    first_delta = [&](const StreamDelta& d) {
      delivered = true;
      on_delta(d);
    };
  }
  Attempt a = call(ctx, *first->provider, request, first_mode, first_delta);
  // Success needs both a result and an answer that gives something, judged against the tools this
  // request offered.
  if (a.result && !is_no_answer(*a.result, request.tools)) {
    record_success(first->id, *a.result, a.latency);
    return a.result;
  }
  // No answer is that provider's failure, a passing one (its kind says so, whatever its words): the
  // next one is asked; without one, that answer is what the caller gets.
  const Error first_error = a.result ? no_answer_error(*a.result, request.tools) : a.result.error();
  const ErrorKind kind = a.result ? ErrorKind::kTransient : classify_error(first_error);
  record_failure(first->id, first_error, kind);
  // Other kinds of error end here without a second call, and pieces already handed on are not
  // withdrawn.
  if (kind != ErrorKind::kTransient && kind != ErrorKind::kRateLimit) return a.result;

  std::optional<Pick> second = resolve_excluding(role, first->id);
  // Without a second provider the caller keeps the first result, which may be a successful one
  // holding an answer that gives nothing.
  if (!second) return a.result;

  // A plain request stays plain. A streaming one streams again only if the first attempt streamed
  // and the second provider can; after a first reply fetched whole, the second is fetched whole
  // too, even from a provider that could stream.
  CallMode second_mode = CallMode::kComplete;
  if (!streaming) {
    log_.info("failover", {{"from", first->id}, {"to", second->id}, {"reason", static_cast<int>(kind)}});
  } else if (first_mode == CallMode::kStream) {
    log_.info("failover (stream)", {{"from", first->id}, {"to", second->id}});
    second_mode = can_stream(*second) ? CallMode::kStream : CallMode::kCompleteAndEmit;
  } else {
    log_.info("failover (stream→complete)", {{"from", first->id}, {"to", second->id}});
    second_mode = CallMode::kCompleteAndEmit;
  }
  // `delivered` can be true only if the wrapper ran, so `on_delta` is not empty here. The
  // withdrawal must come before the second call, or the caller would join the pieces of two
  // answers.
  if (delivered) on_delta(StreamDelta{.withdrawn = true});
  // The request as the caller holds it now, not as it was built before the first attempt.
  const Result<CompletionRequest> now = request_again(ctx, request);
  // Nothing is recorded against the second provider, as it has not been asked. Pieces of the first
  // attempt have already been withdrawn by now.
  if (!now) return fail(now.error());
  // Gets the caller's callback directly: no third attempt follows that would need to know whether
  // pieces were delivered.
  Attempt b = call(ctx, *second->provider, *now, second_mode, on_delta);
  // Judged against the tools of the request actually sent, which may differ from those of the
  // first attempt.
  if (b.result && !is_no_answer(*b.result, now->tools)) {
    record_success(second->id, *b.result, b.latency);
  } else if (b.result) {
    record_failure(second->id, no_answer_error(*b.result, now->tools), ErrorKind::kTransient);
  } else {
    record_failover_failure(second->id, b.result.error(), b.latency);
  }
  return b.result;
}

// ---- Recording -----------------------------------------------------------------------------------

std::string Router::configured_model(const std::string& id) const {
  // A free provider is found only if no configured one has the id. The lock is released on return,
  // before the callers start recording.
  std::shared_lock lock(mu_);
  if (auto it = configs_.find(id); it != configs_.end()) return it->second.model;
  if (auto it = free_configs_.find(id); it != free_configs_.end()) return it->second.model;
  return {};
}

// The model named in the response takes precedence over the configured one. Statistics are written
// every time, the other records only where the object is attached.
void Router::record_success(const std::string& id, const CompletionResponse& response, Duration latency) {
  const std::string model = response.model.empty() ? configured_model(id) : response.model;
  const Attached objects = attached();
  stats_->record(id, model, response.usage, latency, std::nullopt);
  // Only successful calls are recorded with the limiter; of the failures it hears only about rate
  // limits, through record_failure.
  if (objects.rate) objects.rate->record(id);
  if (objects.health) objects.health->record_success(id, latency);
  if (objects.quota &&
      objects.quota->record_usage(id, response.usage.prompt_tokens, response.usage.completion_tokens)) {
    log_.info("provider daily quota exhausted", {{"provider", id},
                                                 {"input_tokens", response.usage.prompt_tokens},
                                                 {"output_tokens", response.usage.completion_tokens}});
  }
}

// Leaves the usage statistics untouched. A failure of the second call that came back as an error
// is added to them by record_failover_failure.
void Router::record_failure(const std::string& id, const Error& error, ErrorKind kind) {
  const Attached objects = attached();
  if (objects.health) objects.health->record_failure(id, error);
  // Only a rate limit starts the cooldown of 60 s; other failures are left to the health monitor.
  if (objects.rate && kind == ErrorKind::kRateLimit) objects.rate->set_cooldown(id, kRateLimitCooldown);
}

// The error is classified here because route classifies only the first one. The usage is empty, as
// a failed call returns no token counts.
void Router::record_failover_failure(const std::string& id, const Error& error, Duration latency) {
  stats_->record(id, configured_model(id), TokenUsage{}, latency, error);
  record_failure(id, error, classify_error(error));
}

// ---- Provider operations -------------------------------------------------------------------------

std::vector<std::string> Router::models() {
  std::vector<std::string> names;
  std::vector<std::shared_ptr<Provider>> providers;
  {
    // Only the pointers are gathered under the lock. The providers are asked for their models
    // after it is released, so a slow one does not hold up changes to the tables.
    std::shared_lock lock(mu_);
    if (auto it = configs_.find(default_id_); it != configs_.end() && !it->second.model.empty()) {
      names.push_back(it->second.model);
    }
    for (const auto& [id, p] : providers_) providers.push_back(p);
    for (const auto& [id, p] : free_providers_) providers.push_back(p);
  }
  for (const auto& p : providers) {
    for (std::string& m : p->models()) {
      // The linear search keeps the order of first appearance: a default model "m1" and a provider
      // listing "m1" and "m2" give "m1", "m2". A name is moved out only when it is new.
      if (std::find(names.begin(), names.end(), m) == names.end()) names.push_back(std::move(m));
    }
  }
  return names;
}

// Probes one provider after another on a copied list, outside the lock. A failure does not stop
// the loop, so the message names each failing provider; the findings are not passed to the health
// monitor.
Status Router::health_check(const Context& ctx) {
  std::vector<Pick> providers;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, p] : providers_) providers.push_back(Pick{id, p});
  }
  std::vector<std::string> failures;
  for (const Pick& p : providers) {
    if (Status s = p.provider->health_check(ctx); !s) failures.push_back(p.id + ": " + s.error().text());
  }
  // Also the result when no configured provider is registered.
  if (failures.empty()) return ok();
  return fail("unhealthy providers: " + join(failures, "; "));
}

}  // namespace zuvo::llm
