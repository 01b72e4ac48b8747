#include "app/application.h"

#include <fmt/format.h>

#include <memory>
#include <optional>

#include "agent/agent.h"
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
#include "app/markers.h"
#include "app/update_service.h"
#include "portable/brain_bundle.h"
#include "app/signal_watcher.h"
#include "base/clock.h"
#include "base/env.h"
#include "base/logger.h"
#include "config/config.h"
#include "core/contacts/contact_manager.h"
#include "core/identity/identity.h"
#include "core/tasks/task_coordinator.h"
#include "core/tasks/task_tracker.h"
#include "documents/attachments.h"
#include "eq/eq_engine.h"
#include "gateway/webui/agent_adapter.h"
#include "gateway/webui/web_ui_gateway.h"
#include "evolution/tiers/tier.h"
#include "platform/system_info.h"
#include "sandbox/sandbox_manager.h"
#include "skills/builtin.h"
#include "skills/registry.h"
#include "tools/register_tools.h"
#include "tools/registry.h"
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
constexpr std::string_view kRule = "────────────────────────────────────────────────";
// The update service's base address when `update.soft_url` is empty; the maker's service is not
// configured here, so the welcome page is a local one.
constexpr std::string_view kBuiltinSoftUrl = "http://localhost";

// Settings read from the store beside the configuration tree: where the probes look.
constexpr std::string_view kConnectivityUrlKey = "probe.connectivity_url";
constexpr std::string_view kOllamaUrlKey = "probe.ollama_url";
constexpr std::string_view kLmStudioUrlKey = "probe.lmstudio_url";
// The sign-up address of the relay service that the no-model reply names; empty when not set.
constexpr std::string_view kRelaySignupKey = "relay.signup_url";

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

std::string welcome_url(std::string_view soft_url) {
  std::string base(soft_url.empty() ? kBuiltinSoftUrl : soft_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/welcome.html";
}

struct Application::State {
  explicit State(std::ostream& o) : out(o) {}

  std::ostream& out;
  Clock& clock = real_clock();
  std::unique_ptr<Logger> log;
  config::AppConfig cfg;
  platform::LinuxSystemInfo system;
  BuiltAgent built;
  std::shared_ptr<tools::Registry> tool_registry;
  std::shared_ptr<sandbox::SandboxManager> sandbox;
  std::shared_ptr<eq::EQEngine> eq;
  std::shared_ptr<core::ContactManager> contacts;
  std::shared_ptr<documents::AttachmentPreprocessor> attachments;
  std::unique_ptr<agent::MessagePipeline> pipeline;
  std::optional<workspace::Workspace> workspace;
  std::shared_ptr<gateway::webui::WebUIGateway> console;
  bool webui = false;
  std::string version;
  std::unique_ptr<UpdateService> updates;  // from the run's start to its end
};

namespace {

// The web console: its workspace view, the console itself over the agent, its memory, task changes
// and the sandbox, registered as a gateway.
void add_web_console(Application::State& s) {
  const auto& w = s.cfg.gateway.webui;
  agent::Agent& agent = *s.built.agent;
  s.out << fmt::format("[startup] initializing WebUI gateway on {}:{}...\n", w.host, w.port);
  if (auto ws = workspace::Workspace::create(s.cfg.zuvo.workspace_dir)) {
    s.workspace = std::move(*ws);
  } else {
    s.log->warn("workspace init failed", {{"error", ws.error()}});
    s.out << fmt::format("[startup] ⚠️  workspace init warning: {}\n", ws.error().text());
  }
  gateway::webui::WebUIOptions options;
  options.host = w.host;
  options.port = static_cast<int>(w.port);
  options.data_dir = s.cfg.zuvo.data_dir;
  gateway::webui::WebUIServices services;
  services.agent = std::make_shared<gateway::webui::AgentConsoleAdapter>(agent, agent::idle_greeter(agent));
  services.memory = agent.components().memory;
  if (s.built.router) services.router = router_reports(s.built.router);
  if (agent.components().tasks) services.tasks = task_change_source(agent.components().tasks);
  services.sandbox = s.sandbox;
  s.console = std::make_shared<gateway::webui::WebUIGateway>(std::move(options), std::move(services), s.clock, *s.log);
  agent.add_gateway(s.console);
  s.out << fmt::format("[startup] ✅ WebUI registered: http://{}:{}\n", w.host, w.port);
  s.out << fmt::format("🌐 WebUI: http://localhost:{}\n", w.port);
}

}  // namespace

Application::Application(std::unique_ptr<State> state) : s_(std::move(state)) {}

Application::~Application() {
  // Reverse order of building: the agent (its remaining workers joined), the pipeline's follow-ups,
  // and the stores flushed last so that late changes are kept.
  if (!s_ || !s_->built.agent) return;
  const auto coordinator = s_->built.agent->components().coordinator;
  const auto tasks = s_->built.agent->components().tasks;
  if (s_->built.agent_slot) s_->built.agent_slot->store(nullptr);
  s_->built.agent.reset();
  s_->pipeline.reset();
  if (coordinator) coordinator->close();
  if (tasks) tasks->close();
}

agent::Agent& Application::agent() { return *s_->built.agent; }
Logger& Application::log() { return *s_->log; }

Result<std::unique_ptr<Application>> Application::create(const StartOptions& options, std::ostream& out) {
  auto s = std::make_unique<State>(out);
  Clock& clock = s->clock;

  // 1.-2. Logger and banner.
  s->log = std::make_unique<Logger>(options.verbose ? LogLevel::kDebug : LogLevel::kInfo, Logger::Shape::kStructured);
  Logger& log = *s->log;
  out << kBanner;

  // 3. Configuration.
  config::LoadConfigOptions load_options;
  load_options.explicit_path = options.config_path;
  load_options.out = &out;
  load_options.home = options.home;
  auto loaded = config::load_config(config::config_store(), load_options);
  if (!loaded) {
    out << fmt::format("❌ Config load FAILED: {}\n", loaded.error().text());
    return wrap("load config", loaded.error());
  }
  s->cfg = std::move(*loaded);
  const config::AppConfig& cfg = s->cfg;
  const fs::path data_dir = cfg.zuvo.data_dir;

  // 4. Where the data lives, for whoever looks for it later.
  MarkerPlaces places = options.markers;
  if (!places.home) places.home = options.home;
  save_data_dir_marker(data_dir, log, places);

  // An imported brain waits beside the data until no store has it open: now.
  if (auto applied = portable::apply_staged_brain(data_dir, log); !applied)
    log.error("imported memory not applied", {{"error", applied.error()}});
  restore_missing_data(data_dir, Env{.clock = clock, .log = log, .fs = real_file_system()}, out);
  s->version = options.version;

  // 5. The build version, for the console.
  (void)config::config_store().set("version", options.version);

  // 6. The agent.
  out << "[startup] config loaded successfully\n\n[startup] creating agent...\n";
  ProbeSettings probes;
  probes.connectivity_check_url = store_text(kConnectivityUrlKey);
  probes.ollama_url = store_text(kOllamaUrlKey);
  if (auto lmstudio = store_text(kLmStudioUrlKey); !lmstudio.empty()) probes.lmstudio_url = lmstudio;
  auto built = build_agent(cfg, probes, s->system, clock, log, out);
  if (!built) {
    out << fmt::format("❌ Agent creation FAILED: {}\n", built.error().text());
    return wrap("create agent", built.error());
  }
  s->built = std::move(*built);
  agent::Agent& agent = *s->built.agent;
  print_llm_status(out, agent.components().llm);

  // 7. Tools and the services the agent, its tools and the console share.
  s->tool_registry = std::make_shared<tools::Registry>();
  tools::register_tools(*s->tool_registry, {
                                               .workspace_dir = cfg.zuvo.workspace_dir,
                                               .data_dir = data_dir,
                                               .secret_files = {config::config_store().file_used(), cfg.memory.db_path},
                                               .documents = office_documents(),
                                           });
  sandbox::SandboxOptions sandbox_options;
  sandbox_options.base_dir = cfg.sandbox.base_dir;
  sandbox_options.port_min = cfg.sandbox.port_min;
  sandbox_options.port_max = cfg.sandbox.port_max;
  s->sandbox = std::make_shared<sandbox::SandboxManager>(std::move(sandbox_options), clock, log);
  s->sandbox->set_web_ui_port(cfg.gateway.webui.port);
  s->eq = std::make_shared<eq::EQEngine>(nullptr, log, clock);
  log.info("eq engine initialized");
  s->contacts = std::make_shared<core::ContactManager>(
      data_dir, Env{.clock = clock, .log = log, .fs = real_file_system()});
  log.info("contact manager initialized",
           {{"contacts", s->contacts->list_contacts().size()}, {"groups", s->contacts->list_groups().size()}});
  skills::BuiltinLoader(*s->built.skill_registry, log).load_builtins();
  agent.attach_services({
      .sandbox = sandbox_service(s->sandbox),
      .contacts = s->contacts,
      .eq = agent::make_emotion_advisor(s->eq),
  });
  agent.set_tools(tool_executor(s->tool_registry));

  // The message pipeline: attachments, memory, prompt, the model and tool loop.
  s->attachments = std::make_shared<documents::AttachmentPreprocessor>(
      documents::AttachmentOptions{.uploads_dir = data_dir / "uploads",
                                   .screenshots_dir = fs::path(cfg.zuvo.workspace_dir) / "screenshots"},
      documents::AttachmentHooks{}, log);
  agent::PipelineSettings pipeline_settings;
  pipeline_settings.overall_timeout = cfg.llm.overall_timeout;
  pipeline_settings.active_recall_top_k = static_cast<int>(cfg.memory.active_recall_top_k);
  pipeline_settings.max_tokens = cfg.llm.max_tokens;
  pipeline_settings.temperature = cfg.llm.temperature;
  pipeline_settings.relay_signup_url = store_text(kRelaySignupKey);
  agent::PipelineHooks pipeline_hooks;
  pipeline_hooks.preprocess_attachments = [attachments = s->attachments](const Context&, const std::string& text) {
    return attachments->preprocess_attachments(text);
  };
  pipeline_hooks.generate_task_title = agent::make_title_hook(agent);
  pipeline_hooks.experience_review = agent::make_review_hook(agent);
  s->pipeline = std::make_unique<agent::MessagePipeline>(agent, std::move(pipeline_settings),
                                                         std::move(pipeline_hooks), clock, log);
  agent.set_message_handler(s->pipeline->handler());

  // The background jobs on the agent's timers, and the coordinator's and patrol's callbacks.
  agent::install_alive_loop(agent, agent::install_scheduled_task_runner(agent));
  agent::install_heartbeat(agent);
  agent::install_status_record(agent);
  agent::install_autonomous_learning(agent);
  agent::install_task_callbacks(agent);

  // 8. Gateways, in the order the run loop starts them.
  s->webui = cfg.gateway.webui.enabled;
  if (s->webui) {
    add_web_console(*s);
  } else {
    out << "[startup] ⚠️  WebUI is DISABLED in config\n";
  }
  return std::unique_ptr<Application>(new Application(std::move(s)));
}

Status Application::run(const Context& root) {
  State& s = *s_;
  agent::Agent& agent = *s.built.agent;
  const fs::path data_dir = s.cfg.zuvo.data_dir;

  // 10. Instant pages are closed when their time is up.
  s.sandbox->start_ephemeral_cleanup(root);

  // 11.-12. The updater with its checker, and the restart watcher.
  s.updates = std::make_unique<UpdateService>(s.cfg.update, s.version, data_dir,
                                              Env{.clock = s.clock, .log = *s.log, .fs = real_file_system()}, s.out,
                                              s.console.get(), root);

  // 13. First run.
  if (is_first_run(data_dir)) {
    s.out << "\n🎉 欢迎使用 ZUVOLANT 青石团！首次启动！\n";
    s.out << fmt::format("🌐 开箱引导: {}\n", welcome_url(s.cfg.update.soft_url));
    s.out << "\n";
    (void)mark_initialized(data_dir, s.clock);
  }

  // 14. Summary.
  print_summary(s.out, s.cfg, agent, *s.built.identity, agent.gateways().size(), agent.components().llm, s.webui);
  s.out.flush();

  // 15. Run until the root context ends.
  Status result = agent.run(root);
  s.updates.reset();
  root.cancel();
  return result;
}

Status run_start(const StartOptions& options, std::ostream& out) {
  // Before any thread exists: only the signal watcher takes the stop signals.
  block_stop_signals();
  auto app = Application::create(options, out);
  if (!app) return fail(app.error());
  // 9. Root context and the signal watcher.
  const Context root = Context::background().with_cancel();
  SignalWatcher signals(root, (*app)->log());
  return (*app)->run(root);
}

}  // namespace zuvo::app
