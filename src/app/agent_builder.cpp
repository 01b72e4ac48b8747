/*
 * Assembles the agent from the configuration in a fixed order, each step feeding later ones. The
 * hardware probe gives a tier, which decides the fall-back model name, the default size of working
 * memory and whether vectors are tried. The model entry point is a router or a single provider;
 * memory is opened before the agent exists and reaches its model later through a shared slot. A
 * failure in identity, hardware probe or memory ends the build, while trouble with the provider,
 * quota or statistics files is logged and the build goes on. Two more functions answer for the
 * configuration alone which providers a start would use and whether memory would search by
 * meaning.
 */
#include "app/agent_builder.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <tuple>

#include "app/adapters.h"
#include "agent/answered_notices.h"
#include "agent/ports/engine_adapters.h"
#include "agent/startup_report.h"
#include "agent/stored_copies.h"
#include "base/env.h"
#include "base/json.h"
#include "base/text.h"
#include "config/config.h"
#include "core/growth/growth_tracker.h"
#include "core/identity/identity.h"
#include "core/tasks/task_coordinator.h"
#include "core/tasks/task_patrol.h"
#include "core/tasks/task_tracker.h"
#include "evolution/hardware_probe.h"
#include "evolution/software_probe.h"
#include "evolution/tier_evaluator.h"
#include "evolution/tiers/tier.h"
#include "llm/catalog_overrides.h"
#include "llm/free_key_store.h"
#include "llm/health_monitor.h"
#include "llm/model_findings.h"
#include "llm/prompt_cache.h"
#include "llm/provider_store.h"
#include "llm/quota_manager.h"
#include "llm/rate_limiter.h"
#include "llm/router.h"
#include "net/http_client.h"
#include "net/url_join.h"
#include "agent/ports/memory_adapter.h"
#include "memory/memory_manager.h"
#include "memory/vectorstore/embedding.h"
#include "memory/vectorstore/vector_store.h"
#include "skills/registry.h"

namespace zuvo::app {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPromptCacheEntries = 100;
constexpr auto kPromptCacheTtl = std::chrono::minutes(5);
constexpr int64_t kMaxInstantTasks = 200;
// Inbound messages not stored yet, kept across a crash.
constexpr std::string_view kPendingFolder = "pending";
constexpr std::string_view kAnsweredNoticesFolder = "answered_notices";
constexpr std::size_t kMaxGrowthRecords = 500;
constexpr auto kStallTimeout = std::chrono::minutes(10);
constexpr auto kPatrolInterval = std::chrono::seconds(60);
constexpr int64_t kMaxConsecFails = 3;
constexpr auto kDefaultCompressionAge = std::chrono::hours(24);

// These lines go to the `out` stream of build_model_entry() beside the log entries, and each
// carries its own line break.
constexpr std::string_view kFreePoolTry = "[llm] no API key found, trying free provider pool...\n";
constexpr std::string_view kFreePoolActive = "[llm] ✅ free provider fallback active\n";
constexpr std::string_view kNoLlmLine1 = "[llm] ⚠️  NO LLM available — agent will not be able to chat\n";
constexpr std::string_view kNoLlmLine2 = "[llm]    Add an API key via WebUI > LLM Router or config.yaml\n";

// The stored profile (the profile's own JSON form) as facts.
std::optional<agent::HardwareFacts> read_stored_profile(const std::string& stored) {
  // Text that is no JSON object gives no facts at all, so it cannot pass for a machine whose
  // figures are all defaults.
  auto parsed = json_parse(stored);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& j = *parsed;
  // Declared outside the lambda because section() returns a reference: an empty object made inside
  // it would be gone by the time the caller reads it.
  const Json empty = Json::object();
  auto section = [&](std::string_view key) -> const Json& {
    const Json* s = json_find(j, key);
    return s != nullptr && s->is_object() ? *s : empty;
  };
  agent::HardwareFacts f;
  // The key names here and below must match the JSON form of the hardware profile, which
  // record_boot_facts() stores and this function reads at the next start. A key renamed on one
  // side only would no longer be found.
  json_read(section("CPU"), "ModelName", f.cpu_model);
  json_read(section("CPU"), "Cores", f.cpu_cores);
  json_read(section("CPU"), "Threads", f.cpu_threads);
  json_read(section("RAM"), "TotalMB", f.ram_total_mb);
  json_read(section("RAM"), "AvailableMB", f.ram_available_mb);
  json_read(section("RAM"), "UsedPercent", f.ram_used_percent);
  json_read(section("GPU"), "Available", f.gpu_available);
  json_read(section("GPU"), "Name", f.gpu_name);
  json_read(section("Storage"), "FreeGB", f.disk_free_gb);
  json_read(section("Network"), "HasInternet", f.internet);
  json_read(j, "Tier", f.tier);
  json_read(j, "Score", f.score);
  json_read(j, "Bottleneck", f.bottleneck);
  json_read(j, "OS", f.os);
  json_read(j, "Arch", f.arch);
  return f;
}

void log_software(const evolution::SoftwareCapabilities& sw, Logger& log) {
  // The vision and embedding models are reported only inside this branch, so neither is logged
  // when ollama was not found.
  if (sw.ollama_available) {
    log.info("ollama detected", {{"url", sw.ollama_url}, {"models", sw.ollama_models.size()}});
    if (!sw.vision_model.empty()) log.info("vision model available", {{"model", sw.vision_model}});
    if (!sw.embedding_model.empty()) log.info("embedding model available", {{"model", sw.embedding_model}});
  }
  if (sw.ffmpeg_available) log.info("ffmpeg detected", {{"path", sw.ffmpeg_path}});
  if (sw.ocr_available) log.info("ocr available", {{"engine", sw.ocr_engine}});
  if (!sw.active_capabilities.empty()) {
    log.info("media capabilities ready", {{"capabilities", join(sw.active_capabilities, ",")}});
  }
  if (!sw.install_suggestions.empty()) {
    log.info("media capabilities can be expanded", {{"suggestions", join(sw.install_suggestions, ",")}});
  }
}

// The provider entries the configuration lists, as the provider store keeps them.
std::vector<llm::ProviderStoreEntry> configured_entries(const config::LLMConfig& c) {
  std::vector<llm::ProviderStoreEntry> out;
  // Disabled providers are copied too, with their flag, so the store gets the whole configured
  // list and not just the entries in use.
  for (const auto& p : c.providers) {
    // `source` is the one field not taken from the configuration: it marks the entry as coming
    // from there. A field added to the store's entry has to be added here as well, or it stays at
    // its default.
    out.push_back({.id = p.id,
                   .name = p.name,
                   .api_type = p.api_type,
                   .base_url = p.base_url,
                   .api_key = p.api_key,
                   .model = p.model,
                   .max_tokens = p.max_tokens,
                   .temperature = p.temperature,
                   .timeout = p.timeout,
                   .enabled = p.enabled,
                   .description = p.description,
                   .daily_token_limit = p.daily_token_limit,
                   .source = "config"});
  }
  return out;
}

// The services every router shares: rate limits, health, free keys, catalog overrides, quotas.
struct RouterParts {
  // These are shared pointers because the router gets the same objects through options(); the free
  // keys and the findings are also handed out with the ModelEntry.
  std::shared_ptr<llm::RateLimiter> limiter;
  std::shared_ptr<llm::HealthMonitor> health;
  std::shared_ptr<llm::FreeKeyStore> free_keys;
  std::shared_ptr<llm::CatalogOverrideStore> overrides;
  std::shared_ptr<llm::QuotaManager> quotas;
  SecretsSource secrets;  // what every request to a model service hides
  std::shared_ptr<llm::ModelFindings> findings;  // what every client's attempts found

  // Copies the pointers as they are at the time of the call. `findings` is set only after
  // make_router_parts() returns, so it must be in place before load_router() asks for the options.
  llm::RouterOptions options() const {
    return {.rate_limiter = limiter,
            .health_monitor = health,
            .free_keys = free_keys,
            .catalog_overrides = overrides,
            .quota_manager = quotas,
            .secrets = secrets,
            .findings = findings};
  }
};

RouterParts make_router_parts(const config::AppConfig& cfg, const fs::path& data_dir, const Env& env,
                              SecretsSource secrets) {
  Clock& clock = env.clock;
  Logger& log = env.log;
  RouterParts p;
  p.secrets = std::move(secrets);
  p.limiter = std::make_shared<llm::RateLimiter>(clock);
  p.health = std::make_shared<llm::HealthMonitor>(clock, log);
  p.free_keys = std::make_shared<llm::FreeKeyStore>(data_dir / "free_llm_keys.json", env);
  // A file that cannot be loaded costs a warning, here and for the two stores below; the store
  // object is still handed to the router.
  if (auto st = p.free_keys->load(); !st) log.warn("could not load free llm keys", {{"error", st.error()}});
  p.overrides = std::make_shared<llm::CatalogOverrideStore>(data_dir / "catalog_overrides.json", env);
  if (auto st = p.overrides->load(); !st) log.warn("could not load catalog overrides", {{"error", st.error()}});
  p.quotas = std::make_shared<llm::QuotaManager>(data_dir / "llm_daily_usage.json", env);
  if (auto st = p.quotas->load(); !st) log.warn("could not load daily quota data", {{"error", st.error()}});
  for (const auto& provider : cfg.llm.providers) {
    // Set after the load, so a configured limit is applied on top of what the file held. A limit
    // of 50000 is set for its provider; one of 0 or less sets nothing and leaves the quotas as
    // loaded.
    if (provider.daily_token_limit > 0) p.quotas->set_quota(provider.id, provider.daily_token_limit, true);
  }
  return p;
}

// The router over `configs` with the shared services, its statistics loaded and its free pool enabled.
std::shared_ptr<llm::Router> load_router(const std::vector<llm::RouterConfig>& configs,
                                         const std::optional<llm::RouteTable>& routes,
                                         std::shared_ptr<llm::PromptCache> cache, const RouterParts& parts,
                                         const fs::path& data_dir, const Env& env) {
  auto router = std::make_shared<llm::Router>(configs, routes, std::move(cache), env, parts.options());
  // The statistics are read before the router is handed out. A failed load does not stop the
  // router from being used.
  if (auto st = router->stats()->load_from(data_dir / "llm_stats.json"); !st) {
    env.log.warn("could not load llm stats", {{"error", st.error()}});
  }
  // Both callers get this, so a router over stored providers has the pool enabled too. For the
  // router built over an empty list, the pool is what can give it a provider by the time
  // build_model_entry() asks.
  router->enable_free_providers();
  return router;
}

// A local LM Studio server answers its model list within the time limit.
Status probe_lmstudio(const std::string& base_url, Duration timeout) {
  net::HttpOptions options;
  // The same limit is set for the whole request and for connecting, so a host that does not answer
  // holds up the start no longer than the probe setting allows.
  options.timeout = timeout;
  options.connect_timeout = timeout;
  options.max_body = 1;  // the body is not read
  auto r = net::HttpClient(options).send(Context::background(), {.method = "GET", .url = net::join_url(base_url, "/v1/models")});
  if (!r) return fail(r.error());
  // Only 200 counts: a redirect or an error status from something else on that port is a failure,
  // and the server is not added.
  if (r->status != 200) return fail(fmt::format("lmstudio returned {}", r->status));
  return ok();
}

}  // namespace

std::shared_ptr<llm::StreamingProvider> single_provider(const config::LLMConfig& c, const std::string& model,
                                                        std::shared_ptr<llm::PromptCache> cache, Clock& clock,
                                                        Logger& log, SecretsSource secrets,
                                                        std::shared_ptr<llm::ModelFindings> findings) {
  // Null is how build_model_entry() learns that there is no single provider and turns to the free
  // pool. The model comes in as a parameter because the caller may have put the tier's default in
  // place of an empty setting.
  if (c.api_key.empty()) return nullptr;
  return llm::build_provider_client(
      llm::single_provider_config(c.provider, c.base_url, c.api_key, model, c.max_tokens, c.timeout), std::move(cache),
      log, clock, std::move(secrets), std::move(findings));
}

int working_memory_size(int64_t configured, int tier_max_working) {
  // With a tier limit of 20, a configured 0 or -5 gives 20, 1 gives 1 and 50 gives 50: the tier's
  // figure is a default, not a ceiling.
  return configured >= 1 ? static_cast<int>(configured) : tier_max_working;
}

namespace {

// The probed machine: its profile (with the software found on it) and its capability tier.
struct MachineProfile {
  // Its `software` pointer is filled by probe_machine() before it returns; build_model_entry()
  // follows that pointer without a check.
  evolution::HardwareProfile profile;
  int tier = 0;
  evolution::tiers::TierCapabilities caps;
};

// The model entry point: the router when there is one, and the provider the agent starts with
// (the router itself, the single provider, or null).
struct ModelEntry {
  // Can be null while `router` is set: the free pool had no provider when it was asked. The agent
  // then starts without a model, though the router is still passed to it.
  std::shared_ptr<llm::Provider> provider;
  // Null when the single provider is used; build_agent() then gives the agent no router adapter.
  std::shared_ptr<llm::Router> router;
  std::shared_ptr<llm::FreeKeyStore> free_keys;
  std::shared_ptr<llm::ModelFindings> findings;
};

// The memory manager and the agent's port onto it.
struct BuiltMemory {
  std::shared_ptr<memory::MemoryManager> manager;
  std::shared_ptr<agent::MemoryService> service;
};

// The task and growth trackers with the patrol and the coordinator over the tracker.
struct TaskParts {
  std::shared_ptr<core::TaskTracker> tasks;
  std::shared_ptr<core::GrowthTracker> growth;
  std::shared_ptr<core::TaskPatrol> patrol;
  std::shared_ptr<core::TaskCoordinator> coordinator;
};

// 2.-4. The hardware probe, the tier, then the software probe.
Result<MachineProfile> probe_machine(const ProbeSettings& probes, const platform::SystemInfo& system, const Env& env) {
  const Context bg = Context::background();
  Logger& log = env.log;
  evolution::HardwareProbeOptions hw_options;
  // An empty setting leaves the probe's own default address in place.
  if (!probes.connectivity_check_url.empty()) hw_options.connectivity_check_url = probes.connectivity_check_url;
  evolution::HardwareProbe hardware(system, env.clock, log, hw_options);
  auto profile = hardware.probe_with_context(bg);
  // Without a hardware profile there is no tier, and the model and memory steps need one, so the
  // build ends here.
  if (!profile) return wrap("hardware probe", profile.error());

  MachineProfile machine;
  machine.profile = std::move(*profile);
  // The tier is settled before the software probe below fills `software`, so what that probe finds
  // cannot change it.
  std::tie(machine.tier, machine.caps) = evolution::evaluate_tier(machine.profile);
  log.info("hardware probed", {{"tier", machine.tier},
                               {"tier_name", machine.caps.name},
                               {"ram_mb", machine.profile.ram.total_mb},
                               {"gpu", machine.profile.gpu.available},
                               {"score", machine.profile.score}});

  evolution::SoftwareProbeOptions sw_options;
  if (!probes.ollama_url.empty()) sw_options.ollama_url = probes.ollama_url;
  sw_options.ollama_timeout = probes.local_server_timeout;
  // This step has no failure path: what is not found shows as flags and empty fields, which
  // log_software() and build_model_entry() test.
  machine.profile.software =
      std::make_shared<evolution::SoftwareCapabilities>(evolution::SoftwareProbe(sw_options).probe_software(bg));
  log_software(*machine.profile.software, log);
  return machine;
}

llm::RouteTable configured_routes(const config::LLMConfig& c) {
  llm::RouteTable routes;
  // The role is the key, so a later route for the same role replaces an earlier one: "chat" to "a"
  // and then "chat" to "b" leaves "b".
  for (const auto& r : c.routes) routes[r.role] = r.provider_id;
  return routes;
}

// open_provider_store() and providers_for_start() both take the path from here, so they look at
// the same file.
fs::path provider_store_path(const config::AppConfig& cfg) { return fs::path(cfg.zuvo.data_dir) / "llm_router.json"; }

// 7. The provider store, brought in line with the configured providers.
std::shared_ptr<llm::ProviderConfigStore> open_provider_store(const config::AppConfig& cfg, const Env& env) {
  Logger& log = env.log;
  auto store = std::make_shared<llm::ProviderConfigStore>(provider_store_path(cfg), env);
  // After a failed load the store is still used, and the configured providers are still brought
  // into it below.
  if (auto st = store->load(); !st) log.warn("could not load provider store", {{"error", st.error()}});
  // Without providers in the configuration there is no sync, so an empty list never meets the
  // stored entries and those added elsewhere stay as they are.
  if (!cfg.llm.providers.empty()) {
    const llm::ConfigSync sync = store->sync_with_config(configured_entries(cfg.llm), configured_routes(cfg.llm));
    // Saving and changing are reported apart, so one sync can log both the failed save and the
    // change.
    if (!sync.saved) log.warn("failed to sync config.yaml with provider store", {{"error", sync.saved.error()}});
    if (sync.changed) {
      log.info("provider store synced from config.yaml", {{"config_providers", cfg.llm.providers.size()}});
    }
  }
  return store;
}

// 5.-6. and 8.-11. The model entry point: the router over the stored providers, else the single
// provider of the llm section's key, else the free-provider pool as the fall-back; local model
// servers join the pool of a router (the agent adopts the router once it has any).
ModelEntry build_model_entry(const config::AppConfig& cfg, const ProbeSettings& probes, const MachineProfile& machine,
                             const llm::ProviderConfigStore& provider_store, const SecretsSource& secrets,
                             const Env& env, std::ostream& out) {
  Clock& clock = env.clock;
  Logger& log = env.log;
  const fs::path data_dir = cfg.zuvo.data_dir;
  // Used only by the single-provider branch below; a router takes its models from the entries it
  // is given.
  const std::string model = cfg.llm.model.empty() ? default_model_for_tier(machine.tier) : cfg.llm.model;
  auto cache = std::make_shared<llm::PromptCache>(kPromptCacheEntries, kPromptCacheTtl, clock);

  ModelEntry entry;
  // These two are references into `entry`, so the assignments in the branches below fill the value
  // that is returned.
  std::shared_ptr<llm::Provider>& provider = entry.provider;
  std::shared_ptr<llm::Router>& router = entry.router;
  RouterParts parts = make_router_parts(cfg, data_dir, env, secrets);
  // One object goes both to the router's parts and to the caller, so what the clients find shows
  // up in the returned entry. It must be set before load_router() copies the parts into the
  // options.
  parts.findings = entry.findings = std::make_shared<llm::ModelFindings>();
  entry.free_keys = parts.free_keys;
  // The order of the branches is the order of preference. With one stored provider and a key in
  // the llm section, the router is built and the single provider is never made. The key counts
  // only when the store is empty, and the free pool only when single_provider() gives null as
  // well.
  if (const auto stored = provider_store.providers(); !stored.empty()) {
    const auto routes = provider_store.routes();
    router = load_router(provider_store.to_router_configs(), routes, cache, parts, data_dir, env);
    // (The router logs "llm router initialized" with what it registered.)
    provider = router;
  } else if ((provider = single_provider(cfg.llm, model, cache, clock, log, secrets, entry.findings))) {
    log.info("llm initialized", {{"provider", provider->name()}, {"model", model}});
  } else {
    log.info("no paid LLM provider configured, attempting free provider fallback...");
    out << kFreePoolTry;
    router = load_router({}, std::nullopt, cache, parts, data_dir, env);
    // If this is false, `provider` stays null but the router stays in `entry`, so local servers
    // can still be added to it below.
    if (router->has_any_provider()) {
      log.info("no LLM providers configured — using free provider pool as fallback");
      out << kFreePoolActive;
      provider = router;
    } else {
      log.warn("no LLM providers configured and no free provider keys available");
      out << kNoLlmLine1 << kNoLlmLine2;
    }
  }

  // With a single provider there is no router to add to, so LM Studio is not even probed.
  if (router) {
    const auto& sw = *machine.profile.software;
    // A running ollama with no models has nothing to offer the pool and is passed over.
    if (sw.ollama_available && !sw.ollama_models.empty()) {
      if (auto st = router->enable_local_free_provider("ollama-local", net::join_url(sw.ollama_url, "/v1"), sw.ollama_models); !st) {
        log.debug("ollama local free provider not enabled", {{"reason", st.error()}});
      }
    }
    // The probe does not read the model list, so the server is registered under the one model name
    // "default" and not under the names of what it has loaded.
    if (probe_lmstudio(probes.lmstudio_url, probes.local_server_timeout)) {
      (void)router->enable_local_free_provider("lmstudio-local", net::join_url(probes.lmstudio_url, "/v1"), {"default"});
    }
  }
  return entry;
}

// The embedding service the settings name (or "auto": the one found), probed within `probes`' limits.
memory::EmbeddingOptions embedding_options(const config::AppConfig& cfg, const ProbeSettings& probes) {
  // Shared by open_memory() and memory_searches_by_meaning(), so the question asked of the
  // configuration and the actual opening look for the same service under the same time limits.
  memory::EmbeddingOptions embedding;
  embedding.provider = cfg.memory.embedding_provider;
  embedding.model = cfg.memory.embedding_model;
  embedding.base_url = cfg.memory.embedding_base_url;
  embedding.api_key = cfg.memory.embedding_api_key;
  embedding.probe_timeout = probes.local_server_timeout;
  embedding.model_test_timeout = probes.embedding_test_timeout;
  return embedding;
}

// 12. Memory, with vector memory from tier 2 up when an embedding service answers. The manager
// asks for the agent's model on every use (a model configured after start is used); the agent is
// built last, so the getter reads `agent_slot`, filled once it exists.
Result<BuiltMemory> open_memory(const config::AppConfig& cfg, const ProbeSettings& probes,
                                const MachineProfile& machine,
                                std::shared_ptr<std::atomic<agent::Agent*>> agent_slot, SecretsSource model_secrets,
                                const Env& env) {
  Clock& clock = env.clock;
  Logger& log = env.log;
  const int tier = machine.tier;
  // A size set in the configuration wins over the tier's.
  const int max_working = working_memory_size(cfg.memory.max_working, machine.caps.max_working_mem);
  std::shared_ptr<memory::VectorStore> vectors;
  // At tier 1 or below the embedding service is not looked for at all, so a small machine spends
  // no start-up time on it.
  if (tier > 1) {
    auto detected = memory::detect_embedding_func(Context::background(), embedding_options(cfg, probes), log);
    // Wrapped before the store is opened, so the store is never given the bare function.
    detected.func = memory::with_secrets_named(std::move(detected.func), model_secrets);
    if (detected.func) {
      auto opened = memory::VectorStore::open(fs::path(cfg.zuvo.data_dir) / "vectors", detected.func, env, model_secrets);
      if (!opened) {
        // `vectors` stays null here, and the manager below is opened without vector search instead
        // of failing the build.
        log.warn("vector store init failed, continuing without vectors", {{"error", opened.error()}});
      } else {
        vectors = std::move(*opened);
        log.info("vector search enabled", {{"provider", detected.label}});
      }
    }
  }
  memory::MemoryManagerOptions memory_options;
  memory_options.db_path = cfg.memory.db_path;
  memory_options.store_type = cfg.memory.store_type.empty() ? "sqlite" : cfg.memory.store_type;
  memory_options.postgres_url = cfg.memory.postgres_url;
  memory_options.max_working = max_working;
  // Zero or a negative age counts as not set and leaves the default of the options in force.
  if (cfg.memory.compression_age > Duration::zero()) memory_options.compression_age = cfg.memory.compression_age;
  // The same threshold as for vectors, but without their second condition: at tier 2 with no
  // embedding service the distiller is on and vector search is off.
  memory_options.use_distiller = tier > 1;
  memory_options.secrets = model_secrets;
  auto model_of_agent = [slot = std::move(agent_slot)]() -> std::shared_ptr<llm::Provider> {
    // The slot holds null until build_agent() stores the agent, so a call before that gets no
    // provider and the memory must cope with null. The lambda owns a share of the slot but not of
    // the agent.
    agent::Agent* a = slot->load();
    return a != nullptr ? a->model() : nullptr;
  };
  auto manager = memory::MemoryManager::open(memory_options, model_of_agent, vectors, log, clock);
  if (!manager) return wrap("init memory", manager.error());
  // Made shared because two holders need it: the agent's port, and the caller, which keeps the
  // manager itself for copies that a delete must reach.
  std::shared_ptr<memory::MemoryManager> opened_manager = std::move(*manager);
  BuiltMemory built{.manager = opened_manager, .service = agent::make_memory_service(opened_manager)};
  log.info("memory initialized", {{"db_path", config::memory_in_use(cfg.memory)},
                                  {"max_working", max_working},
                                  {"vector_enabled", vectors != nullptr && vectors->enabled()}});
  return built;
}

// 14.-18. Tasks, growth, patrol, coordinator.
TaskParts build_task_parts(const fs::path& data_dir, const Env& env, SecretsSource secrets, Time program_started) {
  Clock& clock = env.clock;
  Logger& log = env.log;
  std::shared_ptr<core::TaskTracker> tasks =
      core::TaskTracker::open(data_dir / "tasks.json", env, kMaxInstantTasks, std::move(secrets), program_started);
  std::shared_ptr<core::GrowthTracker> growth =
      core::GrowthTracker::open(data_dir / "growth.json", env, kMaxGrowthRecords);
  // The patrol gets a plain pointer to the tracker and the coordinator a reference. Neither call
  // passes on a share in it, so the tracker must live as long as both; TaskParts carries the
  // shared pointer along with them.
  auto patrol = std::make_shared<core::TaskPatrol>(tasks.get(), clock, log, kStallTimeout, kPatrolInterval);
  patrol->ensure_patrol_scheduled();
  auto coordinator = std::make_shared<core::TaskCoordinator>(*tasks, clock, log, kMaxConsecFails);
  return {.tasks = tasks, .growth = growth, .patrol = patrol, .coordinator = coordinator};
}

// 19.-20. The start-up report, from the previous start's facts; then this start's facts for the
// next one. Gives the report.
std::string record_boot_facts(agent::MemoryService& memory, const MachineProfile& machine, const agent::HardwareFacts& facts,
                              const Env& env) {
  const Context bg = Context::background();
  // Must come before the writes below: they replace the previous start's profile, and a comparison
  // made after them would set this start against itself.
  const std::string report = agent::compute_startup_diff(bg, memory, facts, read_stored_profile);
  // The whole profile is stored, not the shorter facts; read_stored_profile() picks the facts out
  // of it next time. The results of the writes are dropped, since a failure here should not stop
  // the start. The score is kept with one decimal, so 72.46 is stored as "72.5".
  Json profile_json = machine.profile;
  (void)memory.set_kv(bg, std::string(agent::kLastHardwareProfileKey), json_dump(profile_json));
  (void)memory.set_kv(bg, std::string(agent::kLastBootTimeKey), format_rfc3339(env.clock.now()));
  (void)memory.set_kv(bg, "last_tier", std::to_string(machine.tier));
  (void)memory.set_kv(bg, "last_score", fmt::format("{:.1f}", machine.profile.score));
  // Only the length is logged; the text itself goes back to the caller and on into the agent's
  // settings.
  if (!report.empty()) env.log.info("startup diff computed", {{"report_len", report.size()}});
  return report;
}

agent::AgentSettings agent_settings(const config::AppConfig& cfg, const MachineProfile& machine,
                                    const agent::HardwareFacts& facts, std::string report) {
  agent::AgentSettings settings;
  settings.data_dir = cfg.zuvo.data_dir;
  settings.workspace_dir = cfg.zuvo.workspace_dir;
  // The configured name as it stands, which may be empty: the tier's default that
  // build_model_entry() falls back to is not put here.
  settings.llm_model = cfg.llm.model;
  settings.llm_provider = cfg.llm.provider;
  settings.consolidation_hour = static_cast<int>(cfg.memory.consolidation_hour);
  settings.tier = machine.tier;
  settings.tier_name = machine.caps.name;
  settings.tier_emoji = machine.caps.emoji;
  settings.tier_features = machine.caps.features;
  settings.max_concurrency = machine.caps.max_concurrency;
  settings.hardware = facts;
  // The profile and, below, the configuration are copied into const objects of the agent's own, so
  // it does not depend on how long the caller's `cfg` lives or on later changes to it.
  settings.hw_profile = std::make_shared<const evolution::HardwareProfile>(machine.profile);
  settings.config = std::make_shared<const config::AppConfig>(cfg);
  settings.startup_report = std::move(report);
  return settings;
}

}  // namespace

bool memory_searches_by_meaning(const config::AppConfig& cfg, int tier, const ProbeSettings& probes, Logger& log) {
  // The tier is tested first, so at tier 1 or below no service is contacted. No store is opened
  // either: true means that an embedding service was found, not that open_memory() would manage to
  // open its vector store.
  return tier > 1 && memory::detect_embedding_func(Context::background(), embedding_options(cfg, probes), log).func;
}

// Works out the providers from the stored file and the configuration without opening the store
// object; the merged result is only returned, not saved here.
StartProviders providers_for_start(const config::AppConfig& cfg) {
  StartProviders start{.store_file = provider_store_path(cfg)};
  auto stored = llm::read_provider_store(start.store_file);
  // When the file cannot be used, its error is kept for the caller and `data` stays as it began,
  // so the configured providers are still merged in and given.
  if (stored) start.data = std::move(*stored);
  else start.unusable_store = stored.error();
  // As open_provider_store: the configuration is merged in only when it names providers.
  if (!cfg.llm.providers.empty())
    start.data = llm::merge_with_config(start.data, configured_entries(cfg.llm), configured_routes(cfg.llm));
  return start;
}

namespace {

// Puts on the agent's list of copies what the components make of a message outside the agent, so
// that a delete reaches them: the memory's (working memory, compressions, embedding requests,
// vector documents, episodes and their triples) and the task records.
void keep_copies_on_delete(const BuiltAgent& built) {
  // The list belongs to the agent, so this can run only once `built.agent` is set.
  agent::QuestionCopies& copies = built.agent->question_copies();
  if (built.memory_manager) agent::keep_memory_copies(copies, built.memory_manager);
  if (built.agent->components().tasks) agent::keep_task_copies(copies, built.agent->components().tasks);
}

}  // namespace

// Builds the parts in the order of the numbered steps and gives either a complete agent or the
// first error that ends the build. Parts made before such an error are released with `built`, and
// the caller gets none of them.
Result<BuiltAgent> build_agent(const config::AppConfig& cfg, const ProbeSettings& probes,
                               const platform::SystemInfo& system, const Env& env, std::ostream& out,
                               SecretsSource model_secrets, std::optional<Time> program_started) {
  const fs::path data_dir = cfg.zuvo.data_dir;
  // Taken before the probes, which can wait on the network, so that without a given time the task
  // tracker is told when the build began and not when the tracker was opened.
  const Time started = program_started.value_or(env.clock.now());
  Logger& log = env.log;
  BuiltAgent built;

  // 1. Identity.
  auto identity = core::load_identity(data_dir, cfg.zuvo.persona_file, env.clock);
  if (!identity) return wrap("load identity", identity.error());
  built.identity = std::shared_ptr<core::Identity>(std::move(*identity));
  if (built.identity->persona_file_missing()) {
    log.warn(built.identity->page_persona_in_force()
                 ? "persona file missing: the persona saved on the profile page stays in force"
                 : "persona file missing: the built-in persona is used",
             {{"persona_file", cfg.zuvo.persona_file}});
  }
  log.info("identity loaded", {{"zuvo_id", built.identity->zuvo_id()}, {"name", built.identity->name()}});

  // 2.-4. The machine and its tier.
  auto machine = probe_machine(probes, system, env);
  if (!machine) return fail(machine.error());

  // 5.-11. The provider store and the model entry point.
  built.provider_store = open_provider_store(cfg, env);
  // Needs the machine for its tier and its software, and the store after its sync with the
  // configuration, so both steps above come first.
  const ModelEntry model = build_model_entry(cfg, probes, *machine, *built.provider_store, model_secrets, env, out);
  built.router = model.router;
  built.free_keys = model.free_keys;
  built.model_findings = model.findings;

  // 12. Memory.
  built.agent_slot = std::make_shared<std::atomic<agent::Agent*>>(nullptr);
  // Memory gets the slot while it still holds null. Memory must exist before the agent, which
  // takes it as a component, yet it needs the agent's model; the slot breaks that circle.
  auto memory = open_memory(cfg, probes, *machine, built.agent_slot, model_secrets, env);
  if (!memory) return fail(memory.error());
  built.memory_manager = memory->manager;

  // 13. Skills.
  built.skill_registry = std::make_shared<skills::Registry>(data_dir, env);
  log.info("skills loaded", {{"count", built.skill_registry->count()}});

  // 14.-18. Tasks, growth, patrol, coordinator.
  const TaskParts task_parts = build_task_parts(data_dir, env, model_secrets, started);

  // 19.-20. The start-up report and the boot facts.
  const agent::HardwareFacts facts = agent::hardware_facts_of(machine->profile);
  // Reads and writes the memory's key-value entries, so memory has to be open; the report has to
  // be ready before the agent, which takes it in its settings.
  std::string report = record_boot_facts(*memory->service, *machine, facts, env);

  // The agent over all of it.
  agent::AgentComponents components{
      .identity = built.identity,
      .llm = model.provider,
      .router = model.router ? model_router(model.router) : nullptr,
      .memory = memory->service,
      .skills = agent::make_skill_library(built.skill_registry, model_secrets),
      .tasks = task_parts.tasks,
      .growth = task_parts.growth,
      .patrol = task_parts.patrol,
      .coordinator = task_parts.coordinator,
      .pending = std::make_shared<agent::PendingMessages>(data_dir / kPendingFolder, env),
      .answered_notices = agent::open_answered_notices(data_dir / kAnsweredNoticesFolder, env),
  };
  built.agent = std::make_unique<agent::Agent>(agent_settings(cfg, *machine, facts, std::move(report)),
                                               std::move(components), env.clock, log);
  // From here on the memory finds the agent's model. The slot only points at the agent, which
  // `built` owns; returning `built` moves the owning pointer and not the agent, so the stored
  // address stays right. It holds only as long as the agent lives.
  built.agent_slot->store(built.agent.get());
  // Comes last because it needs the finished agent for its list of copies and its task tracker,
  // and the memory manager stored in `built` earlier.
  keep_copies_on_delete(built);
  return built;
}

}  // namespace zuvo::app
