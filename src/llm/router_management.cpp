/*
 * Changes and reports the router's set of providers while requests keep running. Configured
 * providers live in configs_ and providers_ under the same ids, routes_ and default_id_ point at
 * those ids, and removal brings all four into line under one exclusive hold of mu_. Reads take mu_
 * shared and return copies, so the caller needs no lock afterwards. A connection test takes its
 * own reference to the provider under the lock and runs after releasing it.
 */
#include "llm/router_management.h"

#include <algorithm>
#include <mutex>

#include "base/json.h"
#include "base/json_fields.h"
#include "base/text.h"
#include "llm/router.h"

namespace zuvo::llm {

namespace {

constexpr JsonField<ProviderInfo> kProviderInfoFields[] = {
    json_field<&ProviderInfo::id>("id"),
    json_field<&ProviderInfo::name>("name"),
    json_field<&ProviderInfo::api_type>("api_type"),
    json_field<&ProviderInfo::base_url>("base_url"),
    json_field<&ProviderInfo::model>("model"),
    json_field<&ProviderInfo::max_tokens>("max_tokens"),
    json_field<&ProviderInfo::temperature>("temperature"),
    json_field<&ProviderInfo::enabled>("enabled"),
    json_field<&ProviderInfo::healthy>("healthy"),
    json_field<&ProviderInfo::description>("description", JsonOmit::kWhenEmpty),
};

constexpr JsonField<RouterHealth> kRouterHealthFields[] = {
    json_field<&RouterHealth::paid_total>("paid_total"),
    json_field<&RouterHealth::paid_healthy>("paid_healthy"),
    json_field<&RouterHealth::free_total>("free_total"),
    json_field<&RouterHealth::free_healthy>("free_healthy"),
    json_field<&RouterHealth::free_enabled>("free_enabled"),
    json_field<&RouterHealth::default_id>("default_id"),
    json_field<&RouterHealth::has_any_provider>("has_any_provider"),
};

}  // namespace

void to_json(Json& j, const ProviderInfo& p) { j = json_object(p, kProviderInfoFields); }

void to_json(Json& j, const RouterHealth& h) { j = json_object(h, kRouterHealthFields); }

Status Router::add_provider(RouterConfig config) {
  if (config.id.empty()) return fail("provider ID is required", Errc::kInvalidArgument);
  // Whatever the caller passed, an added provider starts enabled; config came by value, so the
  // caller's own copy keeps its flag.
  config.enabled = true;
  add_provider_from_config(config);
  // A request may run between registration and this step and see the provider without a default.
  std::unique_lock lock(mu_);
  // Only an empty default is filled: adding a and then b to a router without a default leaves a as
  // the default.
  if (default_id_.empty()) default_id_ = config.id;
  return ok();
}

// An unknown id is no error: the erases find nothing and the result is still ok.
Status Router::remove_provider(const std::string& id) {
  std::shared_ptr<Provider> removed;  // released after the lock: a call in flight keeps its own reference
  std::unique_lock lock(mu_);
  if (auto it = providers_.find(id); it != providers_.end()) {
    removed = std::move(it->second);
    providers_.erase(it);
  }
  configs_.erase(id);
  std::erase_if(routes_, [&](const auto& route) { return route.second == id; });
  // Done after the erases, so the tables no longer hold the removed id when a successor is sought.
  if (default_id_ == id) default_id_ = first_registered_locked();
  lock.unlock();
  return ok();
}

// Replaces the whole table rather than merging into it. Without a "default" route the current
// default stays.
void Router::update_routes(const RouteTable& routes) {
  std::unique_lock lock(mu_);
  routes_ = routes;
  if (auto it = routes_.find("default"); it != routes_.end()) default_id_ = it->second;
}

std::optional<RouterConfig> Router::get_provider_config(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = configs_.find(id);
  if (it == configs_.end()) return std::nullopt;
  return it->second;
}

// Lists what is configured, not what is registered: a config with no entry in providers_ still
// appears, with enabled and healthy both false. Without a health monitor, being registered is
// enough to count as healthy.
std::vector<ProviderInfo> Router::providers() const {
  std::shared_lock lock(mu_);
  std::vector<ProviderInfo> out;
  out.reserve(configs_.size());
  for (const auto& [id, c] : configs_) {
    const bool registered = providers_.contains(id);
    out.push_back(ProviderInfo{
        .id = id,
        .name = c.name,
        .api_type = c.api_type,
        .base_url = c.base_url,
        .model = c.model,
        .max_tokens = c.max_tokens,
        .temperature = c.temperature,
        .enabled = registered && c.enabled,
        .healthy = registered && (!health_mon_ || health_mon_->is_healthy(id)),
        .description = c.description,
    });
  }
  return out;
}

RouteTable Router::routes() const {
  std::shared_lock lock(mu_);
  return routes_;
}

// Looks among the configured providers first, then among the free ones under the id as given, then
// under free_router_id(id), so a configured provider wins over a free one of the same id. A free
// provider is tested with the caller's ctx unchanged.
Status Router::test_provider(const Context& ctx, const std::string& id) {
  std::shared_ptr<Provider> provider;
  bool unrouted = false;  // a configured provider no question goes to
  {
    std::shared_lock lock(mu_);
    if (auto it = providers_.find(id); it != providers_.end()) {
      provider = it->second;
      const std::vector<std::string> routed = routed_provider_ids_locked();
      unrouted = std::find(routed.begin(), routed.end(), id) == routed.end();
    } else if (auto f = free_providers_.find(id); f != free_providers_.end()) {
      provider = f->second;
    } else if (auto g = free_providers_.find(free_router_id(id)); g != free_providers_.end()) {
      provider = g->second;
    }
  }
  // The lock is released by now, so a slow test does not hold up changes to the router, and the
  // shared pointer keeps the provider alive if it is removed meanwhile.
  if (!provider) return failf(Errc::kNotFound, "provider {} not found or not enabled", go_quote(id));
  // What a test of a provider no question goes to finds says nothing of what questions meet.
  return provider->test_connection(unrouted ? unrecorded(ctx) : ctx);
}

RouterHealth Router::health() const {
  std::shared_lock lock(mu_);
  RouterHealth h;
  const auto healthy = [&](const std::string& id) { return !health_mon_ || health_mon_->is_healthy(id); };
  for (const auto& [id, p] : providers_) {
    ++h.paid_total;
    h.paid_healthy += healthy(id) ? 1 : 0;
  }
  for (const auto& [id, p] : free_providers_) {
    ++h.free_total;
    h.free_healthy += healthy(id) ? 1 : 0;
  }
  h.free_enabled = free_enabled_;
  h.default_id = default_id_;
  h.has_any_provider = !providers_.empty() || !free_providers_.empty();
  return h;
}

}  // namespace zuvo::llm
