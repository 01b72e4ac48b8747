// The model router group: configured providers (never their keys), the vendor catalog with prices,
// routes, statistics, the free pool, health, price updates, quotas and daily usage. Changes go to
// the running router at once and to the provider store (llm_router.json) for the next start.
#include <algorithm>

#include <fmt/format.h>

#include "base/json.h"
#include "base/time_text.h"
#include "base/unicode_text.h"
#include "config/app_config.h"
#include "config/config_store.h"
#include "config/secret_host.h"
#include "config/secret_mask.h"
#include "gateway/webui/internal/json_list.h"
#include "gateway/webui/internal/route_support.h"
#include "gateway/webui/internal/router_persister.h"
#include "gateway/webui/internal/routes.h"
#include "llm/catalog_overrides.h"
#include "llm/free_provider_pool.h"
#include "llm/provider_store.h"
#include "llm/quota_manager.h"
#include "llm/router.h"
#include "llm/stats_tracker.h"
#include "llm/vendor_catalog.h"

namespace zuvo::gateway::webui {

namespace {

constexpr std::string_view kNoRouterMulti = "router not initialized (use multi-provider config)";
// An edit of a provider the owner removed from the file by hand since it was read.
constexpr std::string_view kProviderRemovedFromFile =
    "provider {} is no longer in llm_router.json (removed by hand): enter its API key again to add it back";
constexpr std::string_view kNoRouter = "router not initialized";
constexpr std::string_view kFromMarketplace = " — added from marketplace";
constexpr std::string_view kFromFreePool = " — added from free pool";
constexpr int64_t kAutoMaxTokens = 4096;
constexpr double kAutoTemperature = 0.7;

Json router_routes_json(const llm::RouteTable& routes) {
  Json j = Json::object();
  for (const auto& [role, id] : routes) j[role] = id;
  return j;
}

// Whether the settings file lists a provider with this id (llm.providers): every start makes that
// provider from its record again, so a change made on this page would not outlive the run.
// The page's edit or removal of a provider the settings file lists would be undone at the next start.
net::Response set_in_settings_file(std::string_view id) {
  return net::Response::error(
      409, fmt::format("provider {} is set in config.yaml (llm.providers), which makes it again at every start: "
                       "change it there",
                       go_quote(id)));
}

bool settings_list_provider(const config::ConfigStore& store, std::string_view id) {
  const auto listed = store.get("llm.providers");
  const config::ConfigValue::List* records = listed ? listed->list_if() : nullptr;
  if (records == nullptr) return false;
  return std::ranges::any_of(*records, [id](const config::ConfigValue& record) {
    const config::ConfigValue::Map* fields = record.map_if();
    if (fields == nullptr) return false;
    return std::ranges::any_of(*fields, [id](const auto& field) {
      return field.first == "id" && field.second.text_if() != nullptr && *field.second.text_if() == id;
    });
  });
}

// After a provider was added: it becomes the default route when there is none, in the running
// router and in llm_router.json as it is now (a default the owner set there by hand stays).
Status router_default_route(llm::Router& router, RouterPersister& persist, const std::string& id) {
  const llm::RouteTable running = router.routes();
  if (running.contains("default")) return ok();
  std::optional<llm::RouteTable> held;
  Status st = persist.route_if_unset(running, "default", id, held);
  llm::RouteTable routes = running;
  routes.try_emplace("default", held && held->contains("default") ? held->at("default") : id);
  router.update_routes(routes);
  return st;
}

net::Response router_providers(const WebUIServices& s) {
  if (!s.router) return net::Response::json(Json::array());
  Json out = Json::array();
  for (const auto& p : s.router->providers()) {
    Json one;
    to_json(one, p);
    auto cfg = s.router->get_provider_config(p.id);
    one["has_key"] = cfg && !cfg->api_key.empty();
    // Made again from config.yaml at every start: the page offers no edit or removal of it.
    one["in_settings_file"] = settings_list_provider(console_settings(s), p.id);
    // A password inside the address is a secret like the key.
    if (auto base = one.find("base_url"); base != one.end() && base->is_string()) {
      *base = config::mask_url_password(base->get<std::string>());
    }
    out.push_back(std::move(one));
  }
  return net::Response::json(out);
}

net::Response router_catalog(const WebUIServices& s, const net::Request& req) {
  const auto region = req.query_param("region");
  const bool by_region = region && !region->empty();
  auto overrides = s.router ? s.router->catalog_overrides() : nullptr;
  if (overrides) {
    return net::Response::json(
        json_list(by_region ? overrides->get_merged_catalog_by_region(*region) : overrides->merged_catalog()));
  }
  return net::Response::json(
      json_list(by_region ? llm::get_catalog_by_region(*region) : llm::builtin_catalog()));
}

// The page sends the roles it shows: a provider's id, or null (or "") for a role it shows unset.
// Only a role whose target differs from the running router's is a change (one sent unset that the
// router runs is dropped), made over llm_router.json as it is now: a route the owner set there by
// hand since the program read it, or a role the page does not show, stays as it is.
net::Response router_put_routes(const WebUIServices& s, RouterPersister& persist, const net::Request& req) {
  auto routes = body_text_map(req);
  if (!routes) return net::Response::error(400, "invalid json");
  const llm::RouteTable running = s.router->routes();
  llm::RouteTable set;
  std::vector<std::string> dropped;
  for (const auto& [role, id] : *routes) {
    const auto at = running.find(role);
    if (id.empty()) {
      if (at != running.end()) dropped.push_back(role);
    } else if (at == running.end() || at->second != id) {
      set[role] = id;
    }
  }
  std::optional<llm::RouteTable> held;
  Status st = persist.change_routes(running, set, dropped, held);
  if (held) s.router->update_routes(*held);
  if (!st) return net::Response::error(500, st.error().text());
  return status_answer("updated");
}

net::Response provider_added(const std::string& id) {
  Json j;
  j["status"] = "added";
  j["id"] = id;
  return net::Response::json(j);
}

// An edit of a provider the router runs, as the page sends it: the fields present, each read as
// what the owner typed (a masked key or address password sent back stands for the stored one).
struct ProviderEditSent {
  std::optional<std::string> name, api_type, base_url, api_key, model, description;
  std::optional<int64_t> max_tokens;
  std::optional<double> temperature;
};

Result<ProviderEditSent> provider_edit_sent(const Json& body, const llm::RouterConfig& running) {
  ProviderEditSent sent;
  BodyReader reader(body);
  auto text = [&](std::string_view key, std::optional<std::string>& out) {
    if (json_find(body, key) == nullptr) return;
    out.emplace();
    reader.text(key, *out);
  };
  text("name", sent.name);
  text("api_type", sent.api_type);
  text("base_url", sent.base_url);
  text("api_key", sent.api_key);
  text("model", sent.model);
  text("description", sent.description);
  if (json_find(body, "max_tokens") != nullptr) reader.integer("max_tokens", sent.max_tokens.emplace());
  if (json_find(body, "temperature") != nullptr) reader.number("temperature", sent.temperature.emplace());
  if (!reader.ok()) return fail("invalid json");
  if (sent.base_url) {
    auto base_url = config::unmask_url_password(*sent.base_url, running.base_url, fmt::format("provider.{}.base_url", running.id));
    if (!base_url) return fail(base_url.error());
    sent.base_url = std::move(*base_url);
  }
  if (sent.api_key) {
    const std::string key_name = fmt::format("provider.{}.api_key", running.id);
    auto api_key = config::unmask_secret(*sent.api_key, running.api_key, key_name);
    if (!api_key) return fail(api_key.error());
    // Empty or the stored key's mask: the key is kept.
    if (api_key->empty() || config::is_mask_of(*sent.api_key, running.api_key, key_name)) {
      sent.api_key.reset();
    } else {
      sent.api_key = std::move(*api_key);
    }
  }
  // An empty description keeps the stored one.
  if (sent.description && sent.description->empty()) sent.description.reset();
  return sent;
}

// Sets `field` to what was sent when that differs from what the running router holds: a field the
// page shows and sends back unchanged leaves the file's value, also one the owner wrote by hand.
template <typename T>
void apply_changed(T& field, const std::optional<T>& sent, const T& running) {
  if (sent && *sent != running) field = *sent;
}

// `base` (the provider as llm_router.json holds it now) with the fields the owner changed on the
// page; a kept key goes only to the host it was given for.
Result<llm::ProviderStoreEntry> provider_with_changes(llm::ProviderStoreEntry base, const ProviderEditSent& sent,
                                                      const llm::RouterConfig& running) {
  const std::string stored_base_url = base.base_url;
  apply_changed(base.name, sent.name, running.name);
  apply_changed(base.api_type, sent.api_type, running.api_type);
  apply_changed(base.base_url, sent.base_url, running.base_url);
  apply_changed(base.model, sent.model, running.model);
  apply_changed(base.description, sent.description, running.description);
  apply_changed(base.max_tokens, sent.max_tokens, running.max_tokens);
  apply_changed(base.temperature, sent.temperature, running.temperature);
  if (sent.api_key) {
    base.api_key = *sent.api_key;
  } else if (auto st = config::check_secret_stays_with_host("key", base.api_key, stored_base_url, base.base_url); !st) {
    return fail(Error::wrap("api_key", st.error()));
  }
  return base;
}

// The edit of a provider the router runs: only what the owner changed on the page, over the
// provider as the file holds it now.
net::Response router_update_provider(llm::Router& router, RouterPersister& persist, const Json& body,
                                     const llm::RouterConfig& running) {
  auto sent = provider_edit_sent(body, running);
  if (!sent) return net::Response::error(400, sent.error().text());
  std::optional<std::string> refused;
  auto edited = persist.edit(running.id, [&](const std::optional<llm::ProviderStoreEntry>& stored)
                                              -> Result<llm::ProviderStoreEntry> {
    llm::ProviderStoreEntry base = stored ? *stored : runtime_entry(running);
    // One the owner removed from llm_router.json by hand takes no key from memory back there.
    if (!stored && persist.has_store() && !running.api_key.empty()) {
      if (!sent->api_key) {
        refused = fmt::format(kProviderRemovedFromFile, running.id);
        return fail(Error(*refused, Errc::kInvalidArgument));
      }
      base.api_key.clear();
    }
    auto changed = provider_with_changes(std::move(base), *sent, running);
    if (!changed) refused = changed.error().text();
    return changed;
  });
  if (refused) return net::Response::error(400, *refused);
  if (!edited.entry) return net::Response::error(500, edited.status.error().text());
  llm::RouterConfig c = llm::to_router_config(*edited.entry);
  if (auto st = router.add_provider(c); !st) return net::Response::error(500, st.error().text());
  if (!edited.status) return net::Response::error(500, edited.status.error().text());
  if (auto st = router_default_route(router, persist, c.id); !st) return net::Response::error(500, st.error().text());
  return provider_added(c.id);
}

net::Response router_add_provider(const WebUIServices& s, RouterPersister& persist, const net::Request& req) {
  llm::Router& router = *s.router;
  auto body = body_object(req);
  llm::RouterConfig c;
  if (!body || !BodyReader(*body).text("id", c.id).ok()) return net::Response::error(400, "invalid json");
  if (settings_list_provider(console_settings(s), c.id)) return set_in_settings_file(c.id);
  if (const auto existing = router.get_provider_config(c.id)) return router_update_provider(router, persist, *body, *existing);
  if (!BodyReader(*body)
           .text("name", c.name)
           .text("api_type", c.api_type)
           .text("base_url", c.base_url)
           .text("api_key", c.api_key)
           .text("model", c.model)
           .integer("max_tokens", c.max_tokens)
           .number("temperature", c.temperature)
           .text("description", c.description)
           .ok()) {
    return net::Response::error(400, "invalid json");
  }
  // A new provider has no stored key: a mask is refused.
  auto api_key = config::unmask_secret(c.api_key, std::string(), fmt::format("provider.{}.api_key", c.id));
  if (!api_key) return net::Response::error(400, api_key.error().text());
  c.timeout = Duration{0};
  c.enabled = true;
  if (auto st = router.add_provider(c); !st) return net::Response::error(500, st.error().text());
  if (auto st = persist.provider(c); !st) return net::Response::error(500, st.error().text());
  if (auto st = router_default_route(router, persist, c.id); !st) return net::Response::error(500, st.error().text());
  return provider_added(c.id);
}

net::Response router_remove_provider(const WebUIServices& s, RouterPersister& persist, const net::Request& req) {
  if (!s.router) return net::Response::error(400, kNoRouterMulti);
  auto body = body_object(req);
  std::string id;
  if (!body || !BodyReader(*body).text("id", id).ok()) return net::Response::error(400, "invalid json");
  if (settings_list_provider(console_settings(s), id)) return set_in_settings_file(id);
  (void)s.router->remove_provider(id);
  if (auto st = persist.remove(id); !st) return net::Response::error(500, st.error().text());
  return status_answer("removed");
}

// Reads {"id"} or {"id", "api_key"} for the test and free-pool endpoints.
struct RouterIdRequest {
  std::string id;
  std::string api_key;
};
std::optional<RouterIdRequest> router_id_request(const net::Request& req) {
  auto body = body_object(req);
  RouterIdRequest r;
  if (!body || !BodyReader(*body).text("id", r.id).text("api_key", r.api_key).ok()) return std::nullopt;
  return r;
}

// A free provider's key as sent: a mask of the key stored for it keeps that key; another mask is
// refused (the error's text).
Result<std::string> router_free_key_sent(const llm::Router& router, const RouterIdRequest& r) {
  return config::unmask_secret(r.api_key, router.free_provider_key(r.id).value_or(""), fmt::format("free.{}", r.id));
}

net::Response router_test(const WebUIServices& s, const net::Request& req) {
  if (!s.router) return net::Response::error(400, kNoRouter);
  auto r = router_id_request(req);
  if (!r) return net::Response::error(400, "invalid json");
  // Asked with the budget, temperature and tools the questions ask with.
  Context asked = req.ctx;
  if (s.agent) {
    const auto cfg = s.agent->config();
    llm::QuestionLimits limits =
        cfg ? llm::question_limits(cfg->llm.provider, cfg->llm.max_tokens, cfg->llm.temperature) : llm::QuestionLimits{};
    limits.tools = s.agent->tool_definitions();
    asked = llm::with_question_limits(req.ctx, std::move(limits));
  }
  if (auto st = s.router->test_provider(asked, r->id); !st) return service_error(st.error().text());
  return status_answer("ok");
}

net::Response router_free_toggle(const WebUIServices& s, const net::Request& req, bool enable) {
  if (!s.router) return net::Response::error(400, kNoRouter);
  auto r = router_id_request(req);
  if (!r) return net::Response::error(400, "invalid json");
  if (r->id.empty()) return net::Response::error(400, "id required");
  if (!enable) {
    if (auto st = s.router->delete_free_provider_key(r->id); !st) return service_error(st.error().text());
    return status_answer("ok");
  }
  auto key = router_free_key_sent(*s.router, *r);
  if (!key) return service_error("api_key: " + key.error().text());
  Status st = s.router->set_free_provider_key(r->id, *key);
  if (!st) return service_error(st.error().text());
  return status_answer("ok");
}

// The vendor of a free key as a main provider: from the catalog when it lists the vendor, else
// from the free table; nullopt when neither has it with a model.
std::optional<llm::RouterConfig> router_auto_config(const std::string& id, const std::string& key) {
  llm::RouterConfig c{.id = id, .api_key = key, .temperature = kAutoTemperature, .enabled = true};
  if (auto entry = llm::get_catalog_by_id(id); entry && !entry->models.empty()) {
    c.name = entry->name;
    c.api_type = entry->api_type;
    c.base_url = entry->base_url;
    c.model = entry->models.front().id;
    c.max_tokens = entry->models.front().max_tokens > 0 ? entry->models.front().max_tokens : kAutoMaxTokens;
    c.description = entry->display_name + std::string(kFromMarketplace);
    return c;
  }
  if (auto entry = llm::get_free_provider_by_id(id); entry && !entry->models.empty()) {
    c.name = entry->name;
    c.api_type = entry->api_type;
    c.base_url = entry->base_url;
    c.model = entry->models.front().id;
    c.max_tokens = kAutoMaxTokens;
    c.description = entry->name + std::string(kFromFreePool);
    return c;
  }
  return std::nullopt;
}

net::Response router_free_key(const WebUIServices& s, RouterPersister& persist, Logger& log,
                              const net::Request& req) {
  if (!s.router) return net::Response::error(400, kNoRouter);
  auto r = router_id_request(req);
  if (!r) return net::Response::error(400, "invalid json");
  if (r->id.empty() || r->api_key.empty()) return net::Response::error(400, "id and api_key required");
  llm::Router& router = *s.router;
  auto key = router_free_key_sent(router, *r);
  if (!key) return service_error("api_key: " + key.error().text());
  r->api_key = std::move(*key);
  if (auto st = router.set_free_provider_key(r->id, r->api_key); !st) return service_error(st.error().text());
  if (auto c = router_auto_config(r->id, r->api_key)) {
    if (auto st = router.add_provider(*c); !st) {
      log.warn("auto-register provider to router failed", {{"id", r->id}, {"error", st.error().text()}});
    } else {
      Status saved = persist.provider(*c);
      if (saved) saved = router_default_route(router, persist, c->id);
      if (!saved) return service_error(saved.error().text());
      log.info("auto-registered provider to main router", {{"id", c->id}, {"model", c->model}});
    }
  }
  Json j;
  j["status"] = "ok";
  j["id"] = r->id;
  return net::Response::json(j);
}

net::Response router_health(const WebUIServices& s) {
  if (s.router) {
    Json j;
    to_json(j, s.router->health());
    return net::Response::json(j);
  }
  Json j;
  j["paid_total"] = 0;
  j["paid_healthy"] = 0;
  j["free_total"] = 0;
  j["free_healthy"] = 0;
  j["free_enabled"] = false;
  j["has_any_provider"] = false;
  return net::Response::json(j);
}

// {"providers": {vendor: {"models": {model: {"cost_input", "cost_output"}}}}}; the error names what
// did not fit.
Result<llm::CatalogOverrideStore::Batch> router_price_batch(const std::string& body) {
  auto parsed = json_parse(body);
  if (!parsed) return fail(parsed.error());
  auto wrong = [](std::string_view where) { return fail(fmt::format("{}: unexpected value type", where)); };
  if (!parsed->is_object()) return wrong("body");
  llm::CatalogOverrideStore::Batch batch;
  const Json* providers = json_find(*parsed, "providers");
  if (providers == nullptr || providers->is_null()) return batch;
  if (!providers->is_object()) return wrong("providers");
  for (const auto& [vendor, entry] : providers->items()) {
    if (!entry.is_object()) return wrong("providers." + vendor);
    auto& models = batch[vendor];
    const Json* list = json_find(entry, "models");
    if (list == nullptr || list->is_null()) continue;
    if (!list->is_object()) return wrong("providers." + vendor + ".models");
    for (const auto& [model, prices] : list->items()) {
      llm::CatalogModelOverride o;
      if (!prices.is_object() || !BodyReader(prices).number("cost_input", o.cost_input).number("cost_output", o.cost_output).ok()) {
        return wrong("providers." + vendor + ".models." + model);
      }
      models[model] = o;
    }
  }
  return batch;
}

net::Response router_price_update(const WebUIServices& s, const net::Request& req) {
  if (!s.router) return net::Response::error(503, "router not available");
  auto overrides = s.router->catalog_overrides();
  if (!overrides) return net::Response::error(503, "catalog overrides not configured");
  auto batch = router_price_batch(req.body);
  if (!batch) {
    std::string text = batch.error().text();
    if (!text.starts_with("invalid JSON: ")) text = "invalid JSON: " + text;
    return net::Response::error(400, text);
  }
  if (batch->empty()) return net::Response::error(400, "no updates provided");
  if (auto st = overrides->update_batch(*batch); !st) return service_error(st.error().text());
  Json j;
  j["status"] = "ok";
  j["updated_at"] = format_time(overrides->updated_at(), "2006-01-02 15:04:05");
  j["count"] = batch->size();
  return net::Response::json(j);
}

net::Response router_quotas(const WebUIServices& s) {
  auto quotas = s.router ? s.router->quota_manager() : nullptr;
  if (!quotas) return net::Response::json(Json::object());
  return net::Response::json(json_record_map(quotas->quotas()));
}

net::Response router_set_quota(const WebUIServices& s, const net::Request& req) {
  auto quotas = s.router ? s.router->quota_manager() : nullptr;
  if (!quotas) return net::Response::json(Json::object());
  auto body = body_object(req);
  std::string id;
  int64_t limit = 0;
  bool enabled = false;
  if (!body || !BodyReader(*body).text("id", id).integer("daily_token_limit", limit).boolean("enabled", enabled).ok()) {
    return net::Response::error(400, "invalid json");
  }
  quotas->set_quota(id, limit, enabled);
  if (auto st = quotas->save(); !st) return net::Response::error(500, "quota not saved: " + st.error().text());
  return status_answer("ok");
}

}  // namespace

void register_router_routes(WebUIGateway& console, net::HttpServer& server) {
  const WebUIServices& s = console.services();
  auto persist = std::make_shared<RouterPersister>(s.provider_store, console.logger());
  WebUIGateway::RouteSpec any;
  console.add_api_route(server, "/api/router/providers", any, [&s](net::Request&) { return router_providers(s); });
  console.add_api_route(server, "/api/router/catalog", any, [&s](net::Request& req) { return router_catalog(s, req); });
  console.add_api_route(server, "/api/router/routes", any,
                        {{"PUT",
                          [&s, persist](net::Request& req) {
                            if (!s.router) return net::Response::json(Json::object());
                            return router_put_routes(s, *persist, req);
                          }},
                         {std::string(WebUIGateway::kAnyMethod), [&s](net::Request&) {
                            if (!s.router) return net::Response::json(Json::object());
                            return net::Response::json(router_routes_json(s.router->routes()));
                          }}});
  console.add_api_route(server, "/api/router/stats", any, [&s](net::Request&) {
    if (!s.router || !s.router->stats()) return net::Response::json(Json::object());
    return net::Response::json(json_record_map(s.router->stats()->all_stats()));
  });
  // What acts takes a POST (or PUT, DELETE): no GET changes a setting or calls a provider.
  WebUIGateway::RouteSpec post{.methods = {"POST"}};
  net::Handler add_provider = [&s, persist](net::Request& req) {
    if (!s.router) return net::Response::error(400, kNoRouterMulti);
    return router_add_provider(s, *persist, req);
  };
  console.add_api_route(
      server, "/api/router/provider", any,
      {{"DELETE", [&s, persist](net::Request& req) { return router_remove_provider(s, *persist, req); }},
       {"POST", add_provider},
       {"PUT", add_provider}});
  console.add_api_route(server, "/api/router/test", post, [&s](net::Request& req) { return router_test(s, req); });
  console.add_api_route(server, "/api/router/free-providers", any, [&s](net::Request&) {
    if (!s.router) return net::Response::json(Json::array());
    return net::Response::json(json_list(s.router->free_providers()));
  });
  console.add_api_route(server, "/api/router/free-provider/enable", post, [&s](net::Request& req) {
    return router_free_toggle(s, req, true);
  });
  console.add_api_route(server, "/api/router/free-provider/disable", post, [&s](net::Request& req) {
    return router_free_toggle(s, req, false);
  });
  console.add_api_route(server, "/api/router/free-provider/key", post, [&console, &s, persist](net::Request& req) {
    return router_free_key(s, *persist, console.logger(), req);
  });
  console.add_api_route(server, "/api/router/health", any, [&s](net::Request&) { return router_health(s); });
  console.add_api_route(server, "/api/router/catalog/update", {.methods = {"POST"}, .method_error = "POST only"},
                        [&s](net::Request& req) { return router_price_update(s, req); });
  console.add_api_route(server, "/api/router/quotas", any,
                        {{"PUT", [&s](net::Request& req) { return router_set_quota(s, req); }},
                         {std::string(WebUIGateway::kAnyMethod), [&s](net::Request&) { return router_quotas(s); }}});
  console.add_api_route(server, "/api/router/daily-usage", any, [&s](net::Request&) {
    auto quotas = s.router ? s.router->quota_manager() : nullptr;
    if (!quotas) return net::Response::json(Json::object());
    return net::Response::json(json_record_map(quotas->usage()));
  });
}

}  // namespace zuvo::gateway::webui
