#include "cli/onboard_command.h"

#include <fmt/format.h>

#include "app/agent_builder.h"
#include "app/tool_services.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/files.h"
#include "base/text.h"
#include "cli/internal/command_support.h"
#include "config/config.h"
#include "config/secret_host.h"
#include "core/identity/identity.h"
#include "evolution/hardware_profile.h"
#include "llm/provider_store.h"
#include "llm/router.h"
#include "llm/vendor_catalog.h"

namespace zuvo::cli {

namespace {

namespace fs = std::filesystem;

// The public OpenAI API's base address, offered as the first answer.
constexpr std::string_view kDefaultBaseUrl = "https://api.openai.com/v1";
// The provider the wizard saves (`llm.provider`).
constexpr std::string_view kSavedProvider = "openai_compat";
constexpr mode_t kDataDirMode = 0750;
// The temperature questions ask with when the settings name none (`llm.temperature`).
constexpr double kDefaultTemperature = 0.7;

constexpr std::string_view kWelcome =
    "\n"
    "  /\\_/\\  \n"
    " ( o.o ) \n"
    "  > ^ <  \n"
    "\n"
    "🐱 Meow~ Welcome to ZUVOLANT setup!\n"
    "   Let me check out my new home...\n"
    "\n"
    "📡 Scanning hardware...\n";
constexpr std::string_view kLLMHeader =
    "\n═══ LLM Configuration ═══\nZUVOLANT needs an LLM to think. Any OpenAI-compatible API works.\n\n";
constexpr std::string_view kTelegramHeader = "\n═══ Telegram Setup (optional) ═══\n";
constexpr std::string_view kSaved = "\n✅ Configuration saved!\n";
constexpr std::string_view kDone = "\n🐱 Setup complete! Start me with:\n   zuvolant start\n\n";
// A start in the folder setup ran in would read another settings file than the one just written.
constexpr std::string_view kOtherFileFirst =
    "\n⚠️  A start in this folder reads {} first, not the settings just written. Start me from another "
    "folder, or with:\n   zuvolant start --config {}\n\n";
constexpr std::string_view kRouterAnswersInstead =
    "   ⚠️  The model router holds {} provider(s) ({}): questions go to those, and the model set here is "
    "not used while they are there.\n";
// The agent's name when setup finds none to keep.
constexpr std::string_view kDefaultName = "Zuvo";
// The wizard writes a file with its answers alone: an owner with settings of their own hears so
// before answering, and where the earlier file is kept once it is replaced.
constexpr std::string_view kWillReplace =
    "⚠️  A config.yaml is already here: setup writes a new one with only the answers below, and keeps a copy "
    "of the current one.\n";
constexpr std::string_view kKeptCopy =
    "📦 Your earlier settings are kept in: {}\n"
    "   The new config.yaml holds only the answers above; copy back from the earlier file what you still need.\n";

// The model works only when the address the questions go to answered one, asked and read as a
// question is: through the client the start builds from the settings saved next, asking the model
// it will ask (`model`, else the tier's), offered the tools the start will offer (`model_router`:
// the model router's providers answer instead).
void test_connection(std::ostream& out, const std::string& base_url, const std::string& api_key,
                     const std::string& model, int tier, bool model_router, bool memory_by_meaning, const Env& env) {
  out << "\n🔌 Testing LLM connection...\n";
  config::LLMConfig saved;
  saved.provider = kSavedProvider;
  saved.base_url = base_url;
  saved.api_key = api_key;
  const auto client = app::single_provider(saved, model.empty() ? llm::default_model_for_tier(tier) : model, nullptr,
                                           env.clock, env.log);
  // Asked with what the questions will ask with: the settings written next leave the budget (0:
  // the wire's own) and the temperature at their defaults.
  llm::QuestionLimits limits = llm::question_limits(saved.provider, 0, kDefaultTemperature);
  limits.tools = app::offered_tool_definitions(model_router, memory_by_meaning, env.clock);
  const Context asked = llm::with_question_limits(Context::background(), std::move(limits));
  if (auto st = client->test_connection(asked); !st) {
    out << fmt::format("   ⚠️  Connection failed: {}\n", st.error().text());
    out << "   You can fix this later with: zuvolant config set llm.api_key YOUR_KEY\n";
  } else {
    out << "   ✅ LLM connected!\n";
  }
}

// The start asks the providers of the model router's store whenever it holds any (the console's
// model router page keeps them in the data folder): the model set here is then unused.
fs::path router_store(const fs::path& data_dir) { return data_dir / "llm_router.json"; }
std::size_t router_providers(const fs::path& data_dir) {
  auto held = llm::read_provider_store(router_store(data_dir));
  return held ? held->providers.size() : 0;
}
void tell_router_answers(std::ostream& out, const fs::path& data_dir, std::size_t providers) {
  if (providers == 0) return;
  out << fmt::format(kRouterAnswersInstead, providers, router_store(data_dir).string());
}

// A text the settings file in `data_dir` gives under `key`, trimmed; empty when it gives none.
std::string earlier_setting(const fs::path& data_dir, std::string_view key) {
  config::ConfigStore earlier;
  if (auto text = read_regular_file(data_dir / "config.yaml", config::kConfigMaxFileBytes);
      text && earlier.read_text(*text, config::ConfigFormat::kYaml)) {
    if (auto value = earlier.get(key); value && value->text_if()) return std::string(trim_space(*value->text_if()));
  }
  return {};
}

// The name the agent has now: its identity's, else the settings file's in `data_dir`.
std::string agent_name(const fs::path& data_dir) {
  if (std::string name = core::stored_identity_name(data_dir); !name.empty()) return name;
  if (std::string name = earlier_setting(data_dir, "zuvo.name"); !name.empty()) return name;
  return std::string(kDefaultName);
}

// A key an environment variable gives goes only to the address it came with (the settings the
// start reads now): the file written here would send it to the address typed instead.
Status variable_keys_stay(const CommandContext& ctx, const std::string& base_url) {
  config::LoadConfigOptions options;
  options.explicit_path = ctx.global.config_path;
  // Settings that cannot be read are what this rewrites: the check reads what did load, and the
  // environment.
  (void)config::load_config(config::config_store(), options);
  return config::check_variable_secrets_stay(config::config_store(), "llm.base_url", config::ConfigValue(base_url));
}

Status run_onboard(CommandContext& ctx) {
  std::ostream& out = ctx.out;
  auto log = internal::command_logger(ctx.global.verbose);
  const Env env = ctx.env(*log);
  out << kWelcome;
  auto machine = internal::probe_machine(env);
  if (!machine) return wrap("hardware probe", machine.error());
  out << evolution::format_profile(machine->profile);
  out << fmt::format("\n🐱 Evolution tier: Tier {} {} ({})\n\n", machine->tier, machine->caps.emoji, machine->caps.name);

  const std::filesystem::path data_dir = config::default_data_dir();
  out << fmt::format("📁 Data directory: {}\n", data_dir.string());
  if (auto st = make_dirs(data_dir, kDataDirMode); !st) return wrap("create data dir", st.error());
  std::error_code ec;
  if (fs::exists(data_dir / "config.yaml", ec)) out << kWillReplace;

  out << kLLMHeader;
  const std::string base_url = prompt(ctx.in, out, "API Base URL", kDefaultBaseUrl);
  if (auto st = variable_keys_stay(ctx, base_url); !st) return wrap("save config", st.error());
  const std::string api_key = prompt(ctx.in, out, "API Key", "");
  const std::string model = prompt(ctx.in, out, "Model (empty for auto)", "");
  const std::size_t routed = router_providers(data_dir);
  if (!api_key.empty()) {
    // The memory tool's description says how the start's searches would match, by the settings read.
    config::LoadConfigOptions options;
    options.explicit_path = ctx.global.config_path;
    const auto loaded = config::load_config(config::config_store(), options);
    const bool by_meaning =
        loaded && app::memory_searches_by_meaning(*loaded, machine->tier, app::ProbeSettings{}, env.log);
    test_connection(out, base_url, api_key, model, machine->tier, routed > 0, by_meaning, env);
  }
  tell_router_answers(out, data_dir, routed);

  out << kTelegramHeader;
  const std::string telegram = prompt(ctx.in, out, "Telegram Bot Token (enter to skip)", "");

  // A store of the wizard's keys alone: nothing is loaded, no defaults are registered.
  config::ConfigStore store;
  auto set = [&store](std::string_view key, const std::string& value) {
    return store.set(key, config::ConfigValue(value));
  };
  // The agent keeps its name: the one it runs under, else the one the earlier settings give.
  Status st = set("zuvo.name", agent_name(data_dir));
  // And its persona: the persona file the earlier settings name (a persona saved on the profile
  // page is kept while that file is unchanged).
  const std::string persona_file = earlier_setting(data_dir, "zuvo.persona");
  if (st && !persona_file.empty()) st = set("zuvo.persona", persona_file);
  if (st) st = set("zuvo.data_dir", data_dir.string());
  if (st) st = set("llm.provider", std::string(kSavedProvider));
  if (st) st = set("llm.base_url", base_url);
  if (st) st = set("llm.api_key", api_key);
  if (st && !model.empty()) st = set("llm.model", model);
  if (st && !telegram.empty()) st = set("gateway.telegram.token", telegram);
  if (!st) return wrap("save config", st.error());
  // A fresh file with the wizard's keys alone; an earlier one is kept as a dated copy.
  auto kept = config::replace_config(store, data_dir, env.clock.now());
  if (!kept) return wrap("save config", kept.error());
  out << kSaved;
  if (*kept) out << fmt::format(kKeptCopy, (*kept)->string());
  const fs::path written = data_dir / "config.yaml";
  const auto used = config::settings_file_for_start(fs::current_path(ec));
  if (used && !fs::equivalent(*used, written, ec)) {
    out << fmt::format(kOtherFileFirst, used->string(), written.string());
  } else {
    out << kDone;
  }
  return ok();
}

}  // namespace

std::string prompt(std::istream& in, std::ostream& out, std::string_view label, std::string_view fallback) {
  if (!fallback.empty()) {
    out << fmt::format("  {} [{}]: ", label, fallback);
  } else {
    out << fmt::format("  {}: ", label);
  }
  out.flush();
  std::string line;
  std::getline(in, line);
  std::string answer(trim_space(line));
  return answer.empty() ? std::string(fallback) : answer;
}

CommandSpec make_onboard_command() {
  CommandSpec spec;
  spec.use = "onboard";
  spec.short_help = "Interactive first-run setup wizard";
  spec.run = run_onboard;
  return spec;
}

}  // namespace zuvo::cli
