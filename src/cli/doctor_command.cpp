#include "cli/doctor_command.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "base/clock.h"
#include "app/agent_builder.h"
#include "app/tool_services.h"
#include "base/context.h"
#include "base/redact.h"
#include "cli/internal/command_support.h"
#include "config/config.h"
#include "config/secret_mask.h"
#include "evolution/hardware_probe.h"
#include "llm/provider_store.h"
#include "llm/router.h"
#include "memory/store/postgres_store.h"
#include "platform/system_info.h"

namespace zuvo::cli {

namespace {

// An address as the report shows it: its password masked, however it is written.
std::string shown_address(std::string_view address) { return config::mask_url_password(address); }
// An error about an address with what the address holds as secrets hidden.
Error hidden_in(const Error& e, std::string_view address) {
  return Error(replace_secret_values(e.text(), config::secrets_in_address(address, "address")), e.code());
}

constexpr std::string_view kNotMadeYet = "{} (not made yet: the first start makes it; 0 messages, 0 episodes)";
constexpr std::string_view kTip = "💡 Tip: Run 'zuvolant onboard' for guided setup\n";
// The router's check names the provider it asked: the one the default route's questions go to.
constexpr std::string_view kDefaultRole = "default";
constexpr std::string_view kDefaultRouteAnswered = "default route: {} ({}) — {}";
constexpr std::string_view kDefaultRouteFailed = "default route: {} ({})";

// The model works only when the address the questions go to answers one, asked and read as a
// question is (the connection test: streamed, within the client's own limits); a models list or a
// status alone says nothing of it.
Status connection_test(llm::Provider& provider, const Context& ctx) { return provider.test_connection(ctx); }

// The context of a check: it asks with the budget, temperature and tools the questions ask with
// (the tools the start would offer; `model_router`: the start answers through the model router).
Context question_context(const config::LLMConfig& llm, bool model_router, bool memory_by_meaning, Clock& clock) {
  llm::QuestionLimits limits = llm::question_limits(llm.provider, llm.max_tokens, llm.temperature);
  limits.tools = app::offered_tool_definitions(model_router, memory_by_meaning, clock);
  return llm::with_question_limits(Context::background(), std::move(limits));
}

// The providers the start would use: those of the settings and those the console's model router
// page stored, merged as the start merges them. `tier` chooses the model when the settings name none.
void check_providers(std::ostream& out, const config::AppConfig& cfg, int tier, const Env& env) {
  const config::LLMConfig& llm = cfg.llm;
  // The memory tool's description says how the start's searches would match.
  const bool by_meaning = app::memory_searches_by_meaning(cfg, tier, app::ProbeSettings{}, env.log);
  const app::StartProviders start = app::providers_for_start(cfg);
  if (start.unusable_store) print_check(out, "LLM provider store", start.store_file.string(), &*start.unusable_store);
  if (const auto& providers = start.data.providers; !providers.empty()) {
    int usable = 0;
    for (const auto& p : providers) usable += p.enabled && !p.api_key.empty() ? 1 : 0;
    if (usable == 0) {
      const Error e("configure llm.providers");
      print_check(out, "LLM providers", "no enabled provider with API key", &e);
      return;
    }
    print_check(out, "LLM providers", fmt::format("{} provider(s) configured, {} enabled", providers.size(), usable),
                nullptr);
    // The router the start builds from them: the provider its default route asks, through the
    // client and limits questions meet there.
    std::vector<llm::RouterConfig> configs;
    for (const auto& p : providers) configs.push_back(llm::to_router_config(p));
    llm::Router router(configs, start.data.routes, nullptr, env);
    const std::string asked = router.provider_for(std::string(kDefaultRole));
    const auto entry = std::find_if(providers.begin(), providers.end(), [&](const auto& p) { return p.id == asked; });
    if (entry == providers.end()) {
      const Error e("configure llm.routes");
      print_check(out, "LLM connectivity", "no provider for the default route", &e);
    } else if (auto st = router.test_provider(question_context(llm, true, by_meaning, env.clock), asked); !st) {
      const Error hidden = hidden_in(st.error(), entry->base_url);
      print_check(out, "LLM connectivity",
                  fmt::format(kDefaultRouteFailed, entry->name, shown_address(entry->base_url)), &hidden);
    } else {
      print_check(out, "LLM connectivity",
                  fmt::format(kDefaultRouteAnswered, entry->name, entry->model, shown_address(entry->base_url)),
                  nullptr);
    }
    print_check(out, "LLM routes", fmt::format("{} route(s)", start.data.routes.size()), nullptr);
    return;
  }
  if (!llm.api_key.empty()) {
    // The single provider the start builds, asking the model it would ask.
    const auto client = app::single_provider(llm, llm.model.empty() ? app::default_model_for_tier(tier) : llm.model,
                                             nullptr, env.clock, env.log);
    if (auto st = connection_test(*client, question_context(llm, false, by_meaning, env.clock)); !st) {
      const Error hidden = hidden_in(st.error(), llm.base_url);
      print_check(out, "LLM connectivity", shown_address(llm.base_url), &hidden);
    } else {
      print_check(out, "LLM connectivity", fmt::format("{} ({})", shown_address(llm.base_url), client->name()), nullptr);
    }
    return;
  }
  const Error e("set llm.providers or llm.api_key");
  print_check(out, "LLM provider", "no API key configured", &e);
}

Status run_doctor(CommandContext& ctx) {
  std::ostream& out = ctx.out;
  auto log = internal::command_logger(ctx.global.verbose);
  const Env env = ctx.env(*log);
  out << "🐱 ZUVOLANT System Diagnostics\n" << internal::rule(34) << "\n";
  print_check(out, "C++ runtime",
              fmt::format("{} ({}/{})", platform::toolchain_version(), platform::os_name(), platform::arch_name()), nullptr);
  platform::LinuxSystemInfo system;
  print_check(out, "OS", evolution::host_info(system), nullptr);

  auto machine = internal::probe_machine(env);
  if (!machine) {
    print_check(out, "Hardware probe", "", &machine.error());
  } else {
    const auto& p = machine->profile;
    print_check(out, "Hardware probe",
                fmt::format("{} cores, {} MB RAM, GPU: {}", p.cpu.threads, p.ram.total_mb, p.gpu.available),
                nullptr);
    print_check(out, "Evolution tier", fmt::format("Tier {} ({}) - Score: {:.0f}", machine->tier, machine->caps.name, p.score),
                nullptr);
  }

  config::LoadConfigOptions options;
  options.explicit_path = ctx.global.config_path;
  options.make_folders = false;  // a report changes nothing on disk
  options.out = &out;
  auto cfg = config::load_config(config::config_store(), options);
  if (!cfg) {
    print_check(out, "Config file", "", &cfg.error());
    return ok();
  }
  const auto used = config::config_store().file_used();
  print_check(out, "Config file", used.empty() ? "using defaults (no config file found)" : used.string(), nullptr);

  if (auto db = internal::read_database(cfg->memory, cfg->zuvo.data_dir, env); !db) {
    print_check(out, cfg->memory.store_type == memory::kPostgresStoreType ? "PostgreSQL database" : "SQLite database", "", &db.error());
  } else if (db->not_made_yet) {
    print_check(out, db->label, fmt::format(kNotMadeYet, db->place), nullptr);
  } else {
    print_check(out, db->label,
                fmt::format("{} ({} messages, {} episodes, {})", db->place,
                            internal::count_text(db->stats.message_count),
                            internal::count_text(db->stats.episode_count),
                            internal::megabytes_text(db->stats.db_size_bytes)),
                nullptr);
  }
  check_providers(out, *cfg, machine ? machine->tier : 0, env);
  print_check(out, "Telegram gateway", cfg->gateway.telegram.token.empty() ? "not configured" : "token configured",
              nullptr);
  if (machine) {
    if (machine->profile.network.has_internet) {
      print_check(out, "Internet connectivity", "connected", nullptr);
    } else {
      const Error e("no internet");
      print_check(out, "Internet connectivity", "", &e);
    }
  }
  out << "\n" << kTip;
  return ok();
}

}  // namespace

void print_check(std::ostream& out, std::string_view label, std::string_view detail, const Error* error) {
  if (error != nullptr) {
    out << fmt::format("  [FAIL] {:<22} {} ({})\n", label, detail, error->text());
  } else if (!detail.empty()) {
    out << fmt::format("  [OK]   {:<22} {}\n", label, detail);
  } else {
    out << fmt::format("  [OK]   {}\n", label);
  }
}

CommandSpec make_doctor_command() {
  CommandSpec spec;
  spec.use = "doctor";
  spec.short_help = "Run system health checks";
  spec.run = run_doctor;
  return spec;
}

}  // namespace zuvo::cli
