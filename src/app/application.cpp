#include "app/application.h"

#include <fmt/format.h>

#include <memory>
#include <optional>

#include "agent/agent.h"
#include "app/adapters.h"
#include "app/agent_builder.h"
#include "app/markers.h"
#include "app/signal_watcher.h"
#include "base/clock.h"
#include "base/logger.h"
#include "core/config.h"
#include "core/contact_manager.h"
#include "core/identity.h"
#include "core/task_coordinator.h"
#include "core/task_tracker.h"
#include "eq/eq_engine.h"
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

std::string store_text(std::string_view key) {
  auto v = core::config_store().get(key);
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

void print_summary(std::ostream& out, const core::AppConfig& cfg, const agent::Agent& agent,
                   const core::Identity& identity, std::size_t gateways, const std::shared_ptr<llm::Provider>& llm,
                   bool webui) {
  const auto& s = agent.settings();
  out << "\n" << kRule << "\n";
  out << fmt::format("🐱 {} is starting... (Tier {}: {})\n", identity.name(), s.tier, s.tier_name);
  out << fmt::format("   Zuvo ID:     {}\n", identity.zuvo_id());
  out << fmt::format("   Data Dir:    {}\n", cfg.zuvo.data_dir);
  out << fmt::format("   Config File: {}\n", core::config_store().file_used().string());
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

Status run_start(const StartOptions& options, std::ostream& out) {
  // Before any thread exists: only the signal watcher takes the stop signals.
  block_stop_signals();
  Clock& clock = real_clock();

  // 1.-2. Logger and banner.
  Logger log(options.verbose ? LogLevel::kDebug : LogLevel::kInfo, Logger::Shape::kStructured);
  out << kBanner;

  // 3. Configuration.
  core::LoadConfigOptions load_options;
  load_options.explicit_path = options.config_path;
  load_options.out = &out;
  auto loaded = core::load_config(core::config_store(), load_options);
  if (!loaded) {
    out << fmt::format("❌ Config load FAILED: {}\n", loaded.error().text());
    return wrap("load config", loaded.error());
  }
  const core::AppConfig cfg = std::move(*loaded);
  const fs::path data_dir = cfg.zuvo.data_dir;

  // 4. Where the data lives, for whoever looks for it later.
  save_data_dir_marker(data_dir, log);

  // 5. The build version, for the console.
  (void)core::config_store().set("version", options.version);

  // 6. The agent.
  out << "[startup] config loaded successfully\n\n[startup] creating agent...\n";
  const platform::LinuxSystemInfo system;
  ProbeSettings probes;
  probes.connectivity_check_url = store_text(kConnectivityUrlKey);
  probes.ollama_url = store_text(kOllamaUrlKey);
  auto built = build_agent(cfg, probes, system, clock, log, out);
  if (!built) {
    out << fmt::format("❌ Agent creation FAILED: {}\n", built.error().text());
    return wrap("create agent", built.error());
  }
  agent::Agent& agent = *built->agent;
  const std::shared_ptr<llm::Provider> llm = agent.components().llm;
  print_llm_status(out, llm);

  // 7. Tools and the services the agent, its tools and the console share.
  auto tool_registry = std::make_shared<tools::Registry>();
  tools::register_tools(*tool_registry, {
                                            .workspace_dir = cfg.zuvo.workspace_dir,
                                            .data_dir = data_dir,
                                            .secret_files = {core::config_store().file_used(), cfg.memory.db_path},
                                        });
  sandbox::SandboxOptions sandbox_options;
  sandbox_options.base_dir = cfg.sandbox.base_dir;
  sandbox_options.port_min = cfg.sandbox.port_min;
  sandbox_options.port_max = cfg.sandbox.port_max;
  auto sandbox = std::make_shared<sandbox::SandboxManager>(std::move(sandbox_options), clock, log);
  sandbox->set_web_ui_port(cfg.gateway.webui.port);
  auto eq = std::make_shared<eq::EQEngine>(nullptr, log, clock);
  log.info("eq engine initialized");
  auto contacts = std::make_shared<core::ContactManager>(data_dir, clock, log);
  log.info("contact manager initialized",
           {{"contacts", contacts->list_contacts().size()}, {"groups", contacts->list_groups().size()}});
  skills::BuiltinLoader(*built->skill_registry, log).load_builtins();
  agent.attach_services({
      .sandbox = sandbox_service(sandbox),
      .contacts = contacts,
      .eq = emotion_advisor(eq),
  });
  agent.set_tools(tool_executor(tool_registry));

  // 8. Gateways. The workspace view is built for the console.
  std::optional<workspace::Workspace> workspace;
  const bool webui = cfg.gateway.webui.enabled;
  if (webui) {
    if (auto ws = workspace::Workspace::create(cfg.zuvo.workspace_dir)) {
      workspace = std::move(*ws);
    } else {
      log.warn("workspace init failed", {{"error", ws.error()}});
      out << fmt::format("[startup] ⚠️  workspace init warning: {}\n", ws.error().text());
    }
  } else {
    out << "[startup] ⚠️  WebUI is DISABLED in config\n";
  }
  const std::size_t gateway_count = agent.gateways().size();

  // 9. Root context and the signal watcher.
  const Context root = Context::background().with_cancel();
  SignalWatcher signals(root, log);

  // 10. Instant pages are closed when their time is up.
  sandbox->start_ephemeral_cleanup(root);

  // 13. First run.
  if (is_first_run(data_dir)) {
    out << "\n🎉 欢迎使用 ZUVOLANT 青石团！首次启动！\n";
    out << fmt::format("🌐 开箱引导: {}\n", welcome_url(cfg.update.soft_url));
    out << "\n";
    (void)mark_initialized(data_dir, clock);
  }

  // 14. Summary.
  print_summary(out, cfg, agent, *built->identity, gateway_count, llm, webui);
  out.flush();

  // 15. Run until a signal ends it; then the stores are flushed, in reverse order of building.
  Status result = agent.run(root);
  root.cancel();
  if (auto& coordinator = agent.components().coordinator) coordinator->close();
  if (auto& tasks = agent.components().tasks) tasks->close();
  return result;
}

}  // namespace zuvo::app
