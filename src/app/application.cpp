#include "app/application.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/media/media_describer.h"
#include "agent/group/group_discussion.h"
#include "agent/jobs/alive_loop.h"
#include "agent/jobs/autonomous_learning.h"
#include "agent/ports/engine_adapters.h"
#include "agent/jobs/experience_review.h"
#include "agent/jobs/heartbeat.h"
#include "agent/jobs/idle_greeting.h"
#include "agent/jobs/scheduled_task_runner.h"
#include "agent/jobs/status_record.h"
#include "agent/jobs/task_callbacks.h"
#include "agent/jobs/task_titles.h"
#include "agent/pipeline/request_preparation.h"
#include "app/adapters.h"
#include "app/agent_builder.h"
#include "app/console_channels.h"
#include "app/data_folder_lock.h"
#include "app/log_secrets.h"
#include "app/markers.h"
#include "app/search_setup.h"
#include "app/shutdown_watchdog.h"
#include "app/update_service.h"
#include "app/signal_watcher.h"
#include "app/staged_memory.h"
#include "app/tool_services.h"
#include "app/setting_secret_hosts.h"
#include "base/clock.h"
#include "base/env.h"
#include "base/files.h"
#include "base/json.h"
#include "base/logger.h"
#include "base/unicode_text.h"
#include "config/config.h"
#include "config/secret_mask.h"
#include "core/contacts/contact_manager.h"
#include "core/identity/identity.h"
#include "core/tasks/task_coordinator.h"
#include "core/tasks/task_tracker.h"
#include "documents/attachments.h"
#include "eq/eq_engine.h"
#include "gateway/common/chat_channels.h"
#include "gateway/webui/access_policy.h"
#include "gateway/webui/agent_adapter.h"
#include "gateway/webui/group_chat.h"
#include "gateway/webui/web_ui_gateway.h"
#include "evolution/hardware_profile.h"
#include "evolution/software_probe.h"
#include "evolution/tiers/tier.h"
#include "platform/opener.h"
#include "platform/allocator_tuning.h"
#include "platform/ocr.h"
#include "platform/process.h"
#include "platform/video_frames.h"
#include "platform/secret_files.h"
#include "genome/gene_registry.h"
#include "llm/router.h"
#include "market/marketplace.h"
#include "memory/store/postgres_store.h"
#include "platform/system_info.h"
#include "reach/search_router.h"
#include "sandbox/sandbox_manager.h"
#include "security/security_namespace.h"
#include "skills/builtin.h"
#include "skills/hub_registry.h"
#include "skills/registry.h"
#include "tools/register_tools.h"
#include "tools/security_file_guard.h"
#include "tools/registry.h"
#include "updater/data_backup.h"
#include "updater/updater.h"
#include "workspace/workspace.h"

namespace zuvo::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBanner =
    "\n"
    "╔══════════════════════════════════════════════╗\n"
    "║          ZUVOLANT — Starting Up              ║\n"
    "╚══════════════════════════════════════════════╝\n"
    "\n";
constexpr std::string_view kDataFolderLockFailed = "❌ Start refused: {}\n";
constexpr std::string_view kRule = "────────────────────────────────────────────────";

// The memory database file the settings name; empty when the memory lives in PostgreSQL.
fs::path memory_database_file(const config::AppConfig& cfg) {
  return cfg.memory.store_type != memory::kPostgresStoreType ? fs::path(cfg.memory.db_path) : fs::path();
}
// Settings read from the store beside the configuration tree: where the probes look.
constexpr std::string_view kConnectivityUrlKey = "probe.connectivity_url";
constexpr std::string_view kOllamaUrlKey = "probe.ollama_url";
constexpr std::string_view kLmStudioUrlKey = "probe.lmstudio_url";
// The sign-up address of the relay service that the no-model reply names; empty when not set.
constexpr std::string_view kRelaySignupKey = "relay.signup_url";
// The base address of the market registry (the maker's service): empty means not configured.
constexpr std::string_view kMarketRegistryKey = "market.registry_url";
// The base address of the skill-hub service (the first seed hub): empty means not configured.
constexpr std::string_view kSkillHubServiceKey = "skill_hub.tovalux_url";
// Where the skill pages reach GitHub; empty: the public addresses.
constexpr std::string_view kGitHubApiKey = "skills.github_api_url";
constexpr std::string_view kGitHubRawKey = "skills.github_raw_url";

std::string store_text(std::string_view key) {
  auto v = config::config_store().get(key);
  if (!v) return {};
  if (const std::string* s = v->text_if()) return *s;
  return {};
}

void print_llm_status(std::ostream& out, const std::shared_ptr<llm::Provider>& provider) {
  out << "[startup] agent created successfully\n";
  if (provider) {
    out << fmt::format("[startup] ✅ LLM active: {}\n", provider->name());
  } else {
    out << "[startup] ⚠️  LLM is nil — no API provider configured!\n"
           "[startup]    Visit WebUI > LLM Router to add a provider,\n"
           "[startup]    or set ZUVO_LLM_API_KEY environment variable.\n";
  }
  out << "\n";
}

void print_summary(std::ostream& out, const config::AppConfig& cfg, const agent::Agent& agent,
                   const core::Identity& identity, std::size_t gateways, const std::shared_ptr<llm::Provider>& llm,
                   bool webui) {
  const auto& s = agent.settings();
  out << "\n" << kRule << "\n";
  out << fmt::format("🐱 {} is starting... (Tier {}: {})\n", identity.name(), s.tier, s.tier_name);
  out << fmt::format("   Zuvo ID:     {}\n", identity.zuvo_id());
  out << fmt::format("   Data Dir:    {}\n", cfg.zuvo.data_dir);
  out << fmt::format("   Config File: {}\n", config::config_store().file_used().string());
  out << fmt::format("   Gateways:    {} registered\n", gateways);
  if (llm) {
    out << fmt::format("   LLM:         {}\n", llm->name());
  } else {
    out << "   LLM:         ⚠️  NOT configured\n";
  }
  if (webui) out << fmt::format("   WebUI:       http://localhost:{}\n", cfg.gateway.webui.port);
  out << fmt::format("   Update:      auto-check={} channel={}\n", cfg.update.auto_check, cfg.update.channel);
  out << kRule << "\n\n";
}

}  // namespace

std::string welcome_url(std::string_view soft_url, std::string_view console_url) {
  if (soft_url.empty()) return std::string(console_url);
  std::string base(soft_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/welcome.html";
}

// The services the agent, its tools and the console share, built after the agent.
struct SharedServices {
  std::shared_ptr<reach::SearchRouter> search_router;
  std::shared_ptr<security::SecurityNamespace> security;
  std::shared_ptr<sandbox::SandboxManager> sandbox;
  std::shared_ptr<skills::HubRegistry> hubs;
  std::shared_ptr<genome::GeneRegistry> genome;
  std::shared_ptr<market::Marketplace> market;
  std::shared_ptr<eq::EQEngine> eq;
  std::shared_ptr<core::ContactManager> contacts;
};

// The model's tools and the text recognition they share with the images in chat.
struct AgentTools {
  std::shared_ptr<tools::Registry> registry;
  std::shared_ptr<platform::OcrEngine> ocr;
};

// The message pipeline with what it runs attachments through.
struct MessagePipelineParts {
  std::shared_ptr<agent::MediaDescriber> media;
  std::shared_ptr<documents::AttachmentPreprocessor> attachments;
  std::shared_ptr<agent::ExperienceLog> experience;  // the reviews' log, which deletes forget from
  std::unique_ptr<agent::MessagePipeline> pipeline;
};

struct Application::State {
  State(std::ostream& o, LogLevel level)
      : out(o),
        log(std::make_unique<Logger>(level, Logger::Shape::kStructured, hiding_sink(log_secrets, write_log_line),
                                     log_hider(log_secrets))),
        env(real_env(*log)),
        started(env.clock.now()) {}

  std::ostream& out;
  FileLock data_lock;  // first in, last out: held until every store has flushed
  std::shared_ptr<LogSecrets> log_secrets = std::make_shared<LogSecrets>();  // what `log` hides
  LaterSecretValues model_secrets;  // what every request to a model service hides, set once gathered
  std::unique_ptr<Logger> log;
  Env env;  // the real clock and file system with `log`: every component below takes it
  // The secrets bound to their addresses (the variables' to those in use at start); gone before the
  // environment the stores it reads were made with.
  std::optional<BoundSettingSecrets> setting_secrets;
  Time started;  // when this run began, before the settings are read
  config::AppConfig cfg;
  platform::LinuxSystemInfo system;
  BuiltAgent built;
  SharedServices shared;
  AgentTools tools;
  MessagePipelineParts messages;
  std::optional<workspace::Workspace> workspace;
  std::shared_ptr<gateway::webui::WebUIGateway> console;
  bool webui = false;
  fs::path program_path;  // the folder of the change log
  std::shared_ptr<gateway::webui::UpdaterSlot> updater_slot;  // filled once the updater exists
  std::string version;
  std::unique_ptr<UpdateService> updates;  // from the run's start to its end
};

namespace {

// How long destroying the components may take after the run ended (each step inside is bounded
// by a few seconds already).
constexpr auto kTeardownLimit = std::chrono::seconds(30);

// A temporary file this old belongs to no write still running.
constexpr auto kStaleTemporaryAge = std::chrono::minutes(10);

// Images and videos in chat: the local Ollama server's vision model (where the probe found the
// server, else the configured address) and OCR by tesseract; video frames by ffmpeg.
std::shared_ptr<agent::MediaDescriber> media_describer(const agent::Agent& agent,
                                                       std::shared_ptr<platform::OcrEngine> ocr,
                                                       const std::string& configured_ollama_url, Logger& log) {
  agent::MediaOptions media;
  media.ollama_url = configured_ollama_url.empty() ? std::string(evolution::kDefaultOllamaUrl) : configured_ollama_url;
  if (const auto& hw = agent.hw_profile(); hw && hw->software) {
    if (!hw->software->ollama_url.empty()) media.ollama_url = hw->software->ollama_url;
    media.vision_model = hw->software->vision_model;
    media.ocr_available = hw->software->ocr_available;
  }
  while (!media.ollama_url.empty() && media.ollama_url.back() == '/') media.ollama_url.pop_back();
  media.video = platform::find_video_tools();
  if (!ocr) ocr = std::make_shared<platform::TesseractOcr>();
  return std::make_shared<agent::MediaDescriber>(std::move(media), std::move(ocr), log);
}

documents::AttachmentHooks media_hooks(const std::shared_ptr<agent::MediaDescriber>& media) {
  // Under the handling's context (each step inside has its own time limit too): a stop or a delete
  // of the question ends a description under way, and none is asked for after it.
  return documents::AttachmentHooks{
      .process_video = [media](const Context& ctx, const fs::path& video, const std::string& display) {
        return media->process_video(ctx, video, display);
      },
      .describe_image = [media](const Context& ctx, const fs::path& image, const std::string& prompt) {
        return media->describe_image(ctx, image, prompt);
      },
  };
}

// The search router's channel names for the console.
class SearchChannelView final : public gateway::webui::SearchChannels {
 public:
  explicit SearchChannelView(std::shared_ptr<reach::SearchRouter> router) : router_(std::move(router)) {}
  std::vector<std::string> available_channels() override { return router_->available_channels(); }

 private:
  std::shared_ptr<reach::SearchRouter> router_;
};

// The web console: its workspace view, the console itself over the agent, its memory, task changes
// and the sandbox, registered as a gateway.
// What the owner is shown of a text that may quote a service (an error answer): the secrets hidden
// as the log hides them.
std::function<std::string(std::string_view)> shown_hidden(const Application::State& s) {
  return [hidden = s.log_secrets](std::string_view text) { return hidden->hidden(text); };
}

void add_web_console(Application::State& s) {
  const auto& w = s.cfg.gateway.webui;
  agent::Agent& agent = *s.built.agent;
  s.out << fmt::format("[startup] initializing WebUI gateway on {}:{}...\n", w.host, w.port);
  if (auto ws = workspace::Workspace::create(s.cfg.zuvo.workspace_dir)) {
    s.workspace = std::move(*ws);
  } else {
    s.env.log.warn("workspace init failed", {{"error", ws.error()}});
    s.out << fmt::format("[startup] ⚠️  workspace init warning: {}\n", ws.error().text());
  }
  gateway::webui::WebUIOptions options;
  options.host = w.host;
  options.port = static_cast<int>(w.port);
  options.data_dir = s.cfg.zuvo.data_dir;
  options.db_path = s.cfg.memory.db_path;
  options.memory_in_file = s.cfg.memory.store_type != memory::kPostgresStoreType;
  options.config_file = config::config_store().file_used();
  options.workspace_dir = s.cfg.zuvo.workspace_dir;
  gateway::webui::WebUIServices services;
  services.agent = std::make_shared<gateway::webui::AgentConsoleAdapter>(agent, agent::idle_greeter(agent));
  services.identity = s.built.identity;
  services.memory_manager = s.built.memory_manager;
  // A delete of messages (or a clear of a chat) that the stores let go of: the copies that could
  // only go then go (episodes, triples, task records, experience entries), and the system prompts
  // of the handlings under way are built again.
  services.forget_copies = [copies = agent.question_copies_handle()](const Context& ctx,
                                                                     const agent::DeletedMessages& deleted) {
    const auto list = copies.lock();
    return list ? list->settled(ctx, deleted) : agent::QuestionCopies::Settled{};
  };
  services.router = s.built.router;
  services.provider_store = s.built.provider_store;
  services.model_findings = s.built.model_findings;
  services.tasks = agent.components().tasks;
  services.task_coordinator = agent.components().coordinator;
  services.task_patrol = agent.components().patrol;
  services.growth = agent.components().growth;
  if (s.workspace) services.workspace = std::make_shared<const workspace::Workspace>(*s.workspace);
  services.config_store = &config::config_store();
  services.program_path = s.program_path;
  s.updater_slot = std::make_shared<gateway::webui::UpdaterSlot>();
  services.self_updater = s.updater_slot;
  if (s.shared.search_router) services.search_channels = std::make_shared<SearchChannelView>(s.shared.search_router);
  services.memory = agent.components().memory;
  services.sandbox = s.shared.sandbox;
  services.security = security_reports(s.shared.security);
  services.folders = folder_allow_list(s.shared.security);
  if (s.shared.contacts) {
    agent::Agent* running = &agent;
    services.contacts = s.shared.contacts;
    // Nothing of a discussion is asked, stored or shown once the owner deleted its question.
    auto discuss = [running](const Context& ctx, const agent::Message& m, const std::vector<core::Contact>& members,
                             const agent::StreamCallback& on_event) {
      return agent::discuss_question(*running, ctx, m, members, on_event);
    };
    services.group_discussion = gateway::webui::make_group_chat_runner({.contacts = s.shared.contacts,
                                                                        .memory = services.memory,
                                                                        .discuss = std::move(discuss),
                                                                        .hide_secrets = shown_hidden(s),
                                                                        .clock = s.env.clock,
                                                                        .log = s.env.log});
  }
  services.model = [running = &agent] { return running->model(); };
  services.market = console_market_catalog(s.shared.market);
  services.skills = s.built.skill_registry;
  services.hubs = s.shared.hubs;
  services.secrets = s.model_secrets.source();
  if (auto api = store_text(kGitHubApiKey); !api.empty()) services.github.api_base = api;
  if (auto raw = store_text(kGitHubRawKey); !raw.empty()) services.github.raw_base = raw;
  services.skill_hub_service_url = store_text(kSkillHubServiceKey);
  if (s.built.router) services.translation_model = [router = s.built.router]() -> std::shared_ptr<llm::Provider> { return router; };
  services.channels = console_channels(agent, s.cfg.gateway, s.cfg.zuvo.data_dir);
  s.console = std::make_shared<gateway::webui::WebUIGateway>(std::move(options), std::move(services), s.env);
  gateway::webui::keep_console_copies(agent.question_copies(), s.console);
  agent.add_gateway(s.console);
  s.out << fmt::format("[startup] ✅ WebUI registered: http://{}:{}\n", w.host, w.port);
  s.out << fmt::format("🌐 WebUI: http://localhost:{}\n", w.port);
}

// One chat gateway when its key setting is set; a constructor error is a warning and start goes on.
// One its platform kept from being built is built again while the program runs.
void add_chat_gateway(Application::State& s, std::string_view platform) {
  if (!gateway::chat_gateway_configured(platform, s.cfg.gateway)) return;
  auto built = gateway::build_chat_gateway_or_later(platform, s.cfg.gateway, {.env = s.env, .data_dir = s.cfg.zuvo.data_dir});
  const std::string warning = platform == "qq" ? std::string("qq onebot gateway failed")
                                               : fmt::format("{} gateway failed", platform);
  if (!built) {
    s.env.log.warn(warning, {{"error", built.error()}});
    return;
  }
  if (built->deferred) s.env.log.warn(warning, {{"error", *built->deferred}, {"then", "built again while the program runs"}});
  if (platform == "feishu" && s.cfg.gateway.feishu) {
    s.out << fmt::format("📱 Feishu: WebSocket long connection mode (app_id: {})\n", s.cfg.gateway.feishu->app_id);
  }
  s.built.agent->add_gateway(std::move(built->gateway));
}

// 3. The configuration tree, loaded into the process-wide settings store.
Result<config::AppConfig> load_configuration(const StartOptions& options, std::ostream& out) {
  config::LoadConfigOptions load_options;
  load_options.explicit_path = options.config_path;
  load_options.out = &out;
  load_options.home = options.home;
  auto loaded = config::load_config(config::config_store(), load_options);
  if (!loaded) {
    out << fmt::format("❌ Config load FAILED: {}\n", loaded.error().text());
    return wrap("load config", loaded.error());
  }
  return std::move(*loaded);
}

struct PreparedDataFolder {
  FileLock lock;
  bool settings_restored = false;  // a restore put its settings file in place: read them again
};

// The data folder, locked for this program alone (a second start would poll the same channels
// and write the same files), then made ready: its markers, the leftovers of a killed run swept,
// a console restore or an imported brain applied and missing data restored from the latest
// backup. Gives the lock.
Result<PreparedDataFolder> prepare_data_folder(const config::AppConfig& cfg, const StartOptions& options, const Env& env,
                                               std::ostream& out) {
  Logger& log = env.log;
  const fs::path data_dir = cfg.zuvo.data_dir;
  auto data_lock = lock_data_folder(data_dir);
  if (!data_lock) {
    out << fmt::format(kDataFolderLockFailed, data_lock.error().text());
    return fail(data_lock.error());
  }

  // 4. Where the data lives, for whoever looks for it later.
  MarkerPlaces places = options.markers;
  if (!places.home) places.home = options.home;
  save_data_dir_marker(data_dir, log, places);
  // Temporary files and work folders of writes, backups, restores and installs that a killed run
  // left behind.
  const Time stale = env.clock.now() - kStaleTemporaryAge;
  if (const std::size_t swept = updater::sweep_data_leftovers({.data_dir = data_dir, .db_path = cfg.memory.db_path}, stale);
      swept > 0) {
    log.info("removed stale temporary files", {{"folder", data_dir.string()}, {"count", static_cast<int64_t>(swept)}});
  }
  if (const fs::path program = platform::running_executable_path(); !program.empty()) {
    std::error_code ec;
    const fs::path resolved = fs::canonical(program, ec);
    if (const std::size_t swept = updater::sweep_install_leftovers(ec ? program : resolved, stale); swept > 0)
      log.info("removed stale temporary files", {{"folder", program.parent_path().string()}, {"count", static_cast<int64_t>(swept)}});
  }

  // A restore waits until nothing has read what it replaces, and a restored or imported memory
  // until no store has it open: now.
  const std::vector<std::string> restored = apply_staged_restore(data_dir, env);
  const bool memory_placed = apply_staged_memory(data_dir, cfg.memory.db_path, env);
  if (const std::string report = restore_report(restored, memory_placed && !restored.empty()); !report.empty()) {
    out << report;
    log.info("restore from a backup finished", {{"files", static_cast<int64_t>(restored.size())}, {"memory", memory_placed ? "replaced" : "kept"}});
  } else {
    // Data the owner's restore just put in place is what it is: what its backup did not hold is not
    // taken from an older one.
    restore_missing_data(data_dir, memory_database_file(cfg), env, out);
  }
  return PreparedDataFolder{.lock = std::move(*data_lock),
                            .settings_restored = std::ranges::find(restored, "config.yaml") != restored.end()};
}

// Where the probes look, from the settings store.
ProbeSettings probe_settings() {
  ProbeSettings probes;
  probes.connectivity_check_url = store_text(kConnectivityUrlKey);
  probes.ollama_url = store_text(kOllamaUrlKey);
  if (auto lmstudio = store_text(kLmStudioUrlKey); !lmstudio.empty()) probes.lmstudio_url = lmstudio;
  return probes;
}

SharedServices build_shared_services(const config::AppConfig& cfg, const std::string& zuvo_id, const Env& env) {
  Logger& log = env.log;
  const fs::path data_dir = cfg.zuvo.data_dir;
  SharedServices shared;
  shared.search_router = build_search_router(search_hosts(store_text), cfg.gateway.webui, log);
  shared.security = std::make_shared<security::SecurityNamespace>(data_dir, env);
  log.info("security system initialized", {{"file_guard", shared.security->is_enabled()},
                                           {"prompt_patterns", shared.security->prompt_guard().pattern_count()}});
  sandbox::SandboxOptions sandbox_options;
  sandbox_options.base_dir = cfg.sandbox.base_dir;
  sandbox_options.port_min = cfg.sandbox.port_min;
  sandbox_options.port_max = cfg.sandbox.port_max;
  shared.sandbox = std::make_shared<sandbox::SandboxManager>(std::move(sandbox_options), env);
  // Previews point at the console's preview route only when there is a console to serve it.
  if (cfg.gateway.webui.enabled) shared.sandbox->set_web_ui_port(cfg.gateway.webui.port);
  log.info("sandbox ready", {{"projects", shared.sandbox->list_projects().size()}});
  shared.hubs = std::make_shared<skills::HubRegistry>(data_dir, store_text(kSkillHubServiceKey), env);
  if (auto loaded = shared.hubs->load(); !loaded) log.warn("failed to load hub registry", {{"error", loaded.error()}});
  log.info("skill hub registry loaded", {{"hubs", shared.hubs->count()}});
  shared.genome = std::make_shared<genome::GeneRegistry>(data_dir, env);
  log.info("genome registry initialized", {{"genes", shared.genome->count()}});
  shared.market = std::make_shared<market::Marketplace>(
      market::MarketplaceOptions{.registry_url = store_text(kMarketRegistryKey),
                                 .zuvo_id = zuvo_id,
                                 .data_dir = data_dir,
                                 .redirects = console_rules(cfg.gateway.webui)},
      env);
  log.info("skill marketplace initialized", {{"registry_configured", shared.market->registry_configured()}});
  shared.eq = std::make_shared<eq::EQEngine>(nullptr, log, env.clock);
  log.info("eq engine initialized");
  shared.contacts = std::make_shared<core::ContactManager>(data_dir, env);
  log.info("contact manager initialized",
           {{"contacts", shared.contacts->list_contacts().size()}, {"groups", shared.contacts->list_groups().size()}});
  return shared;
}

// The model's tools over the shared services, the agent's trackers and its memory.
AgentTools build_agent_tools(Application::State& s) {
  const config::AppConfig& cfg = s.cfg;
  const SharedServices& shared = s.shared;
  agent::Agent& agent = *s.built.agent;
  Logger& log = s.env.log;
  const auto& parts = agent.components();
  const SearchHosts hosts = search_hosts(store_text);
  tools::ToolsOptions tool_options{
      .workspace_dir = cfg.zuvo.workspace_dir,
      .data_dir = cfg.zuvo.data_dir,
      .secret_files = {config::config_store().file_used(), cfg.memory.db_path},
      .file_guard = std::make_shared<tools::NamespaceFileGuard>(shared.security),
      .search_file_guard = std::make_shared<tools::NamespaceFileGuard>(shared.security, /*record_allowed_reads=*/false),
      .documents = office_documents(),
      .web = web_tools_options(hosts, cfg.gateway.webui),
      .search_router = shared.search_router,
      .sandbox_projects = sandbox_projects(shared.sandbox),
      .sandbox = shared.sandbox,
      .skills = s.built.skill_registry,
      .skill_hubs = skill_hubs(shared.hubs),
      .on_skill_created =
          [&agent](const std::string& id, const std::string& name, const std::string& category,
                   const std::string& source) { agent::record_skill_growth(agent, id, name, category, source); },
      .market = market_catalog_view(shared.market),
  };
  if (parts.tasks) {
    tool_options.task_tracker = task_scheduler_tracker(parts.tasks);
    if (parts.coordinator) tool_options.task_coordinator = task_scheduler_coordinator(parts.coordinator);
    tool_options.request_contact_id = context_contact_id;
    tool_options.request_origin = context_request_origin;
  }
  // One text recognition for the screen capture and the images in chat.
  AgentTools built{.registry = std::make_shared<tools::Registry>(), .ocr = std::make_shared<platform::TesseractOcr>()};
  tool_options.ocr = built.ocr;
  if (offers_usage_stats(s.built.router != nullptr)) tool_options.usage_stats = usage_stats_source(s.built.router);
  if (s.built.memory_manager) tool_options.memory = memory_searcher(s.built.memory_manager);
  tools::register_tools(*built.registry, tool_options, s.env.clock);
  if (tool_options.task_tracker) log.info("task_scheduler tool registered with coordinator (dedup + trial run)");
  if (tool_options.usage_stats) log.info("self_stats tool registered (API usage tracking)");
  if (tool_options.memory) log.info("memory_search tool registered (long-term memory recall)");
  return built;
}

// The shared services and the tools, handed to the agent.
void attach_to_agent(Application::State& s) {
  agent::Agent& agent = *s.built.agent;
  const SharedServices& shared = s.shared;
  agent.attach_services({
      .sandbox = sandbox_service(shared.sandbox),
      .contacts = shared.contacts,
      .reach = agent_search_services(shared.search_router),
      .eq = agent::make_emotion_advisor(shared.eq),
      .genome = shared.genome,
      .market = shared.market,
      .security = shared.security,
      .hide_secrets = shown_hidden(s),
      .secrets = s.model_secrets.source(),
  });
  SecretGathering secrets = gather_secrets({.settings = config::config_store(),
                                                   .providers = s.built.provider_store,
                                                   .free_keys = s.built.free_keys,
                                                   .token_file = fs::path(s.cfg.zuvo.data_dir) / gateway::webui::kTokenFile,
                                                   .environment = process_environment(),
                                                   .hubs = shared.hubs,
                                                   .data_dir = s.cfg.zuvo.data_dir});
  s.setting_secrets->follow(std::move(secrets.changed));
  SecretValues gathered = logged_secret_values(std::move(secrets.values), s.log_secrets);
  s.model_secrets.set(gathered);
  agent.set_tools(tool_executor(s.tools.registry, std::move(gathered)));
}

// The message pipeline: attachments, memory, prompt, the model and tool loop.
MessagePipelineParts build_message_pipeline(Application::State& s, const std::string& configured_ollama_url) {
  const config::AppConfig& cfg = s.cfg;
  const fs::path data_dir = cfg.zuvo.data_dir;
  agent::Agent& agent = *s.built.agent;
  MessagePipelineParts built;
  built.media = media_describer(agent, s.tools.ocr, configured_ollama_url, s.env.log);
  built.attachments = std::make_shared<documents::AttachmentPreprocessor>(
      documents::AttachmentOptions{
          .uploads_dir = data_dir / "uploads",
          .screenshots_dir = fs::path(cfg.zuvo.workspace_dir) / "screenshots",
          .secret_files = platform::secret_files_of(data_dir, {config::config_store().file_used(), cfg.memory.db_path}),
          .secrets = s.model_secrets.source()},
      media_hooks(built.media), s.env.log);
  agent::PipelineSettings pipeline_settings;
  pipeline_settings.overall_timeout = cfg.llm.overall_timeout;
  pipeline_settings.active_recall_top_k = static_cast<int>(cfg.memory.active_recall_top_k);
  // A budget the owner did not set is the single provider's wire's own.
  pipeline_settings.max_tokens =
      llm::question_limits(cfg.llm.provider, cfg.llm.max_tokens, cfg.llm.temperature).max_tokens;
  pipeline_settings.temperature = cfg.llm.temperature;
  pipeline_settings.relay_signup_url = store_text(kRelaySignupKey);
  agent::PipelineHooks pipeline_hooks;
  pipeline_hooks.preprocess_attachments = [attachments = built.attachments](const Context& ctx, const std::string& text) {
    return attachments->preprocess_attachments(ctx, text);
  };
  pipeline_hooks.generate_task_title = agent::make_title_hook(agent);
  built.experience = std::make_shared<agent::ExperienceLog>(data_dir / agent::kExperienceLogFile, s.env);
  // Its entries go with the messages they were made from; its rewrite can fail, and the delete
  // then says so.
  agent.question_copies().keep_checked(
      "experience log entries", [experience = std::weak_ptr<agent::ExperienceLog>(built.experience)](
                                    const Context&, const agent::DeletedMessages& deleted) -> Result<std::size_t> {
        const auto log_file = experience.lock();
        if (!log_file) return 0;
        auto removed = log_file->forget(deleted.ids, deleted.chat_id);
        if (!removed) return fail(removed.error());
        return static_cast<std::size_t>(*removed);
      });
  pipeline_hooks.experience_review = agent::make_review_hook(agent, built.experience);
  pipeline_hooks.screen_prompt = [security = s.shared.security](const std::string& text) {
    (void)security->check_prompt(text);
  };
  built.pipeline = std::make_unique<agent::MessagePipeline>(agent, std::move(pipeline_settings),
                                                            std::move(pipeline_hooks), s.env.clock, s.env.log);
  return built;
}

// The background jobs on the agent's timers, and the coordinator's and patrol's callbacks.
void install_background_jobs(agent::Agent& agent) {
  agent::install_alive_loop(agent, agent::install_scheduled_task_runner(agent));
  agent::install_heartbeat(agent);
  agent::install_status_record(agent);
  agent::install_autonomous_learning(agent);
  agent::install_task_callbacks(agent);
}

// Telegram first, then the web console, then the other chat platforms.
void add_gateways(Application::State& s) {
  add_chat_gateway(s, "telegram");
  s.webui = s.cfg.gateway.webui.enabled;
  if (s.webui) {
    add_web_console(s);
  } else {
    s.out << "[startup] ⚠️  WebUI is DISABLED in config\n";
  }
  for (const std::string& platform : gateway::chat_platforms()) {
    if (platform != "telegram") add_chat_gateway(s, platform);
  }
}

}  // namespace

Application::Application(std::unique_ptr<State> state) : s_(std::move(state)) {}

Application::~Application() {
  // Reverse order of building: the agent (its remaining workers joined), the pipeline's follow-ups,
  // and the stores flushed last so that late changes are kept.
  if (!s_ || !s_->built.agent) return;
  const auto coordinator = s_->built.agent->components().coordinator;
  const auto tasks = s_->built.agent->components().tasks;
  // The pipeline's follow-ups (task titles, reviews) use the agent: their model calls are cut
  // and they are joined before the agent goes.
  s_->built.agent->detached_context().cancel();
  if (s_->messages.pipeline) s_->messages.pipeline->close();
  if (s_->built.agent_slot) s_->built.agent_slot->store(nullptr);
  s_->built.agent.reset();
  s_->messages.pipeline.reset();
  if (coordinator) coordinator->close();
  if (tasks) tasks->close();
}

agent::Agent& Application::agent() { return *s_->built.agent; }
Logger& Application::log() { return *s_->log; }

Result<std::unique_ptr<Application>> Application::create(const StartOptions& options, std::ostream& out) {
  // 1.-2. Logger and banner.
  auto s = std::make_unique<State>(out, options.verbose ? LogLevel::kDebug : LogLevel::kInfo);
  out << kBanner;

  // 3. Configuration, and the data folder held for this program alone.
  auto loaded = load_configuration(options, out);
  if (!loaded) return fail(loaded.error());
  s->cfg = std::move(*loaded);
  // Bound before a restore can name other addresses: a variable's secret keeps the one in use.
  s->setting_secrets.emplace(config::config_store());
  auto prepared = prepare_data_folder(s->cfg, options, s->env, out);
  if (!prepared) return fail(prepared.error());
  s->data_lock = std::move(prepared->lock);
  if (prepared->settings_restored) {
    // The settings a restore put in place, read afresh (they keep the locations in use).
    out << "[startup] settings restored from a backup: reading them again\n";
    auto reloaded = load_configuration(options, out);
    if (!reloaded) return fail(reloaded.error());
    s->cfg = std::move(*reloaded);
  }

  // 5. The build version, for the console, and where the program lives (its change log).
  s->version = options.version;
  (void)config::config_store().set("version", options.version);
  s->program_path = platform::running_executable_path();

  // 6. The agent.
  out << "[startup] config loaded successfully\n\n[startup] creating agent...\n";
  const ProbeSettings probes = probe_settings();
  auto built = build_agent(s->cfg, probes, s->system, s->env, out, s->model_secrets.source(), s->started);
  if (!built) {
    out << fmt::format("❌ Agent creation FAILED: {}\n", built.error().text());
    return wrap("create agent", built.error());
  }
  s->built = std::move(*built);
  agent::Agent& agent = *s->built.agent;
  print_llm_status(out, agent.components().llm);

  // 7. The services the agent, its tools and the console share, and the tools.
  s->shared = build_shared_services(s->cfg, s->built.identity->zuvo_id(), s->env);
  s->tools = build_agent_tools(*s);
  skills::BuiltinLoader(*s->built.skill_registry, s->env.log).load_builtins();
  attach_to_agent(*s);

  // The message pipeline, then the background jobs on the agent's timers.
  s->messages = build_message_pipeline(*s, probes.ollama_url);
  agent.set_message_handler(s->messages.pipeline->handler());
  install_background_jobs(agent);

  // 8. Gateways, in the order the run loop starts them.
  add_gateways(*s);
  return std::unique_ptr<Application>(new Application(std::move(s)));
}

Status Application::run(const Context& root) {
  State& s = *s_;
  agent::Agent& agent = *s.built.agent;
  const fs::path data_dir = s.cfg.zuvo.data_dir;

  // 10. Instant pages are closed when their time is up; the runtimes' version probes run beside
  // the start, not before it.
  s.shared.sandbox->start_ephemeral_cleanup(root);
  s.shared.sandbox->detect_runtimes_in_background();

  // 11.-12. The updater with its checker, and the restart watcher.
  s.updates = std::make_unique<UpdateService>(s.cfg.update, s.version, data_dir, memory_database_file(s.cfg), s.env,
                                              s.out, s.console.get(), root);
  if (s.updater_slot) s.updater_slot->updater.store(s.updates->updater());

  // 13. First run.
  if (is_first_run(data_dir)) {
    s.out << "\n🎉 欢迎使用 ZUVOLANT 青石团！首次启动！\n";
    const std::string console_url =
        s.webui ? fmt::format("http://localhost:{}/", s.cfg.gateway.webui.port) : std::string();
    if (std::string url = welcome_url(s.cfg.update.soft_url, console_url); !url.empty()) {
      s.out << fmt::format("🌐 开箱引导: {}\n", config::mask_url_password(url));
    }
    s.out << "\n";
    (void)mark_initialized(data_dir, s.env.clock);
  }

  // 14. Summary.
  print_summary(s.out, s.cfg, agent, *s.built.identity, agent.gateways().size(), agent.components().llm, s.webui);
  s.out.flush();

  // 15. Run until the root context ends, handing the memory a burst freed back to the system.
  const platform::FreeMemoryReturner returner(root, s.env.clock, s.env.log);
  Status result = agent.run(root);
  s.updates.reset();
  root.cancel();
  return result;
}

Status run_start(const StartOptions& options, std::ostream& out) {
  // Before any thread exists: only the signal watcher takes the stop signals.
  block_stop_signals();
  // Large short-lived blocks on many worker threads must not stay resident once freed: few arenas
  // (here), their free memory handed back while running (Application::run).
  (void)platform::limit_allocator_arenas();
  // Keys live in this process's environment and memory: nothing it starts may read them there.
  if (!platform::make_process_undumpable()) out << "[startup] warning: could not protect the process memory\n";
  auto app = Application::create(options, out);
  if (!app) return fail(app.error());
  // 9. Root context and the signal watcher.
  const Context root = Context::background().with_cancel();
  SignalWatcher signals(root, (*app)->log());
  Status result = (*app)->run(root);
  // The stores flush as they are destroyed; a thread stuck in a system call must not hold the
  // process beyond this.
  ShutdownWatchdog watchdog(kTeardownLimit);
  app->reset();
  return result;
}

}  // namespace zuvo::app
