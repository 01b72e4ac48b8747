// Building the agent: identity, hardware and software probes with the capability tier, the model
// entry point, memory, skills, the task and growth trackers, the task patrol and coordinator, the
// start-up report and the boot facts, in that order.
//
// Only four failures end the build ("load identity: ...", "hardware probe: ...",
// "init llm router: ...", "init memory: ..."); every other failure is logged and the agent is
// built without that piece. Runs once on the start command's thread, before any task starts.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "agent/agent.h"
#include "base/call_secrets.h"
#include "base/clock.h"
#include "base/env.h"
#include "base/error.h"
#include "config/app_config.h"
#include "llm/provider_store.h"
#include "llm/vendor_catalog.h"
#include "platform/system_info.h"

namespace zuvo::core {
class Identity;
}
namespace zuvo::llm {
class FreeKeyStore;
class ModelFindings;
class PromptCache;
class StreamingProvider;
class ProviderConfigStore;
class Router;
}
namespace zuvo::memory {
class MemoryManager;
}
namespace zuvo::skills {
class Registry;
}

namespace zuvo::app {

// Where the probes look: outside addresses are settings, so tests point them at loopback fakes.
struct ProbeSettings {
  std::string connectivity_check_url{};  // empty: the public check
  std::string ollama_url{};              // empty: the local default
  std::string lmstudio_url{"http://127.0.0.1:1234"};
  // The local model and embedding servers must never hold the start up for long.
  Duration local_server_timeout = std::chrono::seconds(2);
  // The one test embedding, which may have to load the model first.
  Duration embedding_test_timeout = std::chrono::seconds(30);
};

// The single provider of the llm section, built by llm::build_provider_client from
// llm::single_provider_config (one reading of `llm.provider`), asking `model`, or null without a
// key. `findings` (may be null) records what its attempts found.
std::shared_ptr<llm::StreamingProvider> single_provider(const config::LLMConfig& c, const std::string& model,
                                                        std::shared_ptr<llm::PromptCache> cache, Clock& clock,
                                                        Logger& log, SecretsSource secrets = {},
                                                        std::shared_ptr<llm::ModelFindings> findings = {});

// The model chosen when `llm.model` is empty (llm::default_model_for_tier).
using llm::default_model_for_tier;
// `max_working` when at least 1, else the tier's working-memory size.
int working_memory_size(int64_t configured, int tier_max_working);

// The providers and routes the next start's router gets: the configured providers merged into the
// provider store of the data folder (where the console's model router page keeps what it adds) as
// the start merges them. The store's file is read and left as it is; one that cannot be used is
// named in `unusable_store`, and the configured providers are used alone, as the start does.
struct StartProviders {
  llm::ProviderStoreData data{};
  std::filesystem::path store_file{};
  std::optional<Error> unusable_store{};
};
StartProviders providers_for_start(const config::AppConfig& cfg);

// Everything the build made; the agent holds shared references to the components.
struct BuiltAgent {
  std::shared_ptr<core::Identity> identity;
  std::shared_ptr<skills::Registry> skill_registry;
  std::shared_ptr<memory::MemoryManager> memory_manager;
  // The agent as seen by the memory manager's model getter; cleared before the agent goes.
  std::shared_ptr<std::atomic<agent::Agent*>> agent_slot;
  std::shared_ptr<llm::ProviderConfigStore> provider_store;
  std::shared_ptr<llm::Router> router;  // null with a single provider
  std::shared_ptr<llm::FreeKeyStore> free_keys;  // the free providers' keys, with or without a router
  // What the model's last answer or connection test found (the console's health report).
  std::shared_ptr<llm::ModelFindings> model_findings;
  std::unique_ptr<agent::Agent> agent;
};

// Whether the start's memory search would find memories by meaning: from tier 2 up, when the
// embedding service of the settings answers (probed as the start probes it).
bool memory_searches_by_meaning(const config::AppConfig& cfg, int tier, const ProbeSettings& probes, Logger& log);

// `out` receives the "[llm]" lines; what `env` refers to must outlive the agent. Every model client
// built (the single provider, the router's) hides what `model_secrets` gathers from each request.
// `program_started` (now when not given) is when this run began: scheduled runs due since then are
// kept due when the task file is loaded.
Result<BuiltAgent> build_agent(const config::AppConfig& cfg, const ProbeSettings& probes,
                               const platform::SystemInfo& system, const Env& env, std::ostream& out,
                               SecretsSource model_secrets = {}, std::optional<Time> program_started = std::nullopt);

}  // namespace zuvo::app
