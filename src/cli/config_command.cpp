#include "cli/config_command.h"

#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "config/config.h"
#include "config/secret_host.h"
#include "config/secret_mask.h"
#include "config/sent_settings.h"

namespace zuvo::cli {

namespace {

config::LoadConfigOptions config_load_options(const CommandContext& ctx) {
  config::LoadConfigOptions options;
  options.explicit_path = ctx.global.config_path;
  options.out = &ctx.out;
  return options;
}

Status run_config_get(CommandContext& ctx) {
  auto cfg = config::load_config(config::config_store(), config_load_options(ctx));
  if (!cfg) return fail(cfg.error());
  const std::string& key = ctx.args[0];
  auto value = config::config_store().get(key);
  if (!value || value->is_null()) {
    ctx.out << fmt::format("{}: (not set)\n", key);
  } else {
    ctx.out << fmt::format("{}: {}\n", key, value->to_string());
  }
  return ok();
}

Status run_config_set(CommandContext& ctx) {
  auto cfg = config::load_config(config::config_store(), config_load_options(ctx));
  if (!cfg) return fail(cfg.error());
  const std::string& key = ctx.args[0];
  // A mask or placeholder of the stored secret, as `config show` or the model shows it, keeps that
  // secret; one of anything else is refused.
  auto sent = config::setting_as_sent(config::config_store(), key, config::ConfigValue(ctx.args[1]));
  if (!sent) return wrap("set config", sent.error());
  const std::string value = sent->text_if() != nullptr ? *sent->text_if() : ctx.args[1];
  // A key the environment gives follows no move of its address (the variable would give it again
  // at the next start): refused, naming the variable.
  if (auto st = config::check_variable_secrets_stay(config::config_store(), key, *sent); !st) {
    return wrap("set config", st.error());
  }
  // A key kept for an address goes only where it was given for: an address moved to another
  // scheme, host or port leaves its keys behind, to be set again for the new place.
  const std::vector<std::string_view> left_behind = config::secrets_left_behind(config::config_store(), key, *sent);
  // The value an environment variable gives (a mask of its key sent back, say) is never written
  // to the file: it already holds.
  const bool from_variable = config::config_store().env_variable(key).has_value() &&
                             config::holds_already(config::config_store(), key, *sent);
  if (!from_variable) {
    // The value is checked against the key's type before anything is stored or written.
    if (auto st = config::config_store().set(key, std::move(*sent)); !st) return wrap("set config", st.error());
    for (std::string_view secret : left_behind) {
      if (auto st = config::config_store().set(secret, config::ConfigValue(std::string())); !st)
        return wrap("set config", st.error());
    }
    if (auto st = config::save_config(config::config_store(), cfg->zuvo.data_dir); !st)
      return wrap("save config", st.error());
  }
  // A secret is shown as `config show` shows it, never in the clear. Numbers and switches are
  // not secrets even under a name such as max_tokens.
  const auto type = config::config_store().type_of(key);
  const bool textual = !type || *type == config::ConfigType::kText || *type == config::ConfigType::kTextList ||
                       *type == config::ConfigType::kRecordList;
  const std::string shown = textual ? config::masked_value(key, config::ConfigValue(value)) : value;
  ctx.out << fmt::format("Set {} = {}\n", key, shown);
  for (std::string_view secret : left_behind) {
    ctx.out << fmt::format(
        "Cleared {0}: it is sent only to the address it was given for (scheme, host and port); set it again for "
        "the new address with: zuvolant config set {0} <value>\n",
        secret);
  }
  return ok();
}

Status run_config_show(CommandContext& ctx) {
  auto cfg = config::load_config(config::config_store(), config_load_options(ctx));
  if (!cfg) return fail(cfg.error());
  const auto& store = config::config_store();
  for (const auto& key : store.all_keys()) {
    auto value = store.get(key);
    ctx.out << fmt::format("{:<30} {}\n", key, value ? config::masked_value(key, *value) : std::string());
  }
  return ok();
}

}  // namespace

CommandSpec make_config_command() {
  CommandSpec get;
  get.use = "get [key]";
  get.short_help = "Get a config value";
  get.args = ArgRule::exact(1);
  get.run = run_config_get;

  CommandSpec set;
  set.use = "set [key] [value]";
  set.short_help = "Set a config value";
  set.args = ArgRule::exact(2);
  set.run = run_config_set;

  CommandSpec show;
  show.use = "show";
  show.short_help = "Show full config (secrets redacted)";
  show.args = ArgRule::any();
  show.run = run_config_show;

  CommandSpec config;
  config.use = "config";
  config.short_help = "Manage configuration";
  config.subcommands = {std::move(get), std::move(set), std::move(show)};
  return config;
}

}  // namespace zuvo::cli
