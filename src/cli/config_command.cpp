#include "cli/config_command.h"

#include <fmt/format.h>

#include "base/text.h"
#include "core/config.h"

namespace zuvo::cli {

namespace {

constexpr std::string_view kConfigMask = "****";
constexpr std::size_t kShowPrefixFrom = 16;  // shorter secrets are hidden completely
constexpr std::size_t kShowPrefixBytes = 4;

// Masks every scalar below a secret name (and the password of any address).
core::ConfigValue masked_config_tree(const core::ConfigValue& v, bool secret) {
  if (const auto* m = v.map_if()) {
    core::ConfigValue::Map out;
    for (const auto& [k, item] : *m) out.emplace_back(k, masked_config_tree(item, secret || is_secret_key(k)));
    return core::ConfigValue(std::move(out));
  }
  if (const auto* l = v.list_if()) {
    core::ConfigValue::List out;
    for (const auto& item : *l) out.push_back(masked_config_tree(item, secret));
    return core::ConfigValue(std::move(out));
  }
  if (v.is_null()) return v;
  if (secret) return core::ConfigValue(mask_secret(v.to_string()));
  if (const auto* s = v.text_if()) return core::ConfigValue(mask_url_password(*s));
  return v;
}

core::LoadConfigOptions config_load_options(const CommandContext& ctx) {
  core::LoadConfigOptions options;
  options.explicit_path = ctx.global.config_path;
  options.out = &ctx.out;
  return options;
}

Status run_config_get(CommandContext& ctx) {
  auto cfg = core::load_config(core::config_store(), config_load_options(ctx));
  if (!cfg) return std::unexpected(cfg.error());
  const std::string& key = ctx.args[0];
  auto value = core::config_store().get(key);
  if (!value || value->is_null()) {
    ctx.out << fmt::format("{}: (not set)\n", key);
  } else {
    ctx.out << fmt::format("{}: {}\n", key, value->to_string());
  }
  return {};
}

Status run_config_set(CommandContext& ctx) {
  auto cfg = core::load_config(core::config_store(), config_load_options(ctx));
  if (!cfg) return std::unexpected(cfg.error());
  const std::string& key = ctx.args[0];
  const std::string& value = ctx.args[1];
  // The value is checked against the key's type before anything is stored or written.
  if (auto st = core::config_store().set(key, core::ConfigValue(value)); !st) return wrap("set config", st.error());
  if (auto st = core::save_config(core::config_store(), cfg->zuvo.data_dir); !st)
    return wrap("save config", st.error());
  ctx.out << fmt::format("Set {} = {}\n", key, value);
  return {};
}

Status run_config_show(CommandContext& ctx) {
  auto cfg = core::load_config(core::config_store(), config_load_options(ctx));
  if (!cfg) return std::unexpected(cfg.error());
  const auto& store = core::config_store();
  for (const auto& key : store.all_keys()) {
    auto value = store.get(key);
    ctx.out << fmt::format("{:<30} {}\n", key, value ? shown_value(key, *value) : std::string());
  }
  return {};
}

}  // namespace

bool is_secret_key(std::string_view key) {
  const std::string lower = to_lower(key);
  for (std::string_view word : {"key", "token", "secret", "password"})
    if (contains(lower, word)) return true;
  return false;
}

std::string mask_secret(std::string_view secret) {
  if (secret.empty()) return {};
  if (secret.size() < kShowPrefixFrom) return std::string(kConfigMask);
  // Keep whole characters only.
  std::size_t keep = 0;
  while (keep < secret.size()) {
    Rune r = decode_rune(secret, keep);
    if (keep + r.size > kShowPrefixBytes) break;
    keep += r.size;
  }
  return std::string(secret.substr(0, keep)) + std::string(kConfigMask);
}

std::string mask_url_password(std::string_view text) {
  const std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::string(text);
  const std::size_t auth_start = scheme_end + 3;
  const std::size_t auth_end = std::min(text.find_first_of("/?#", auth_start), text.size());
  const std::size_t at = text.rfind('@', auth_end == text.size() ? std::string_view::npos : auth_end);
  if (at == std::string_view::npos || at < auth_start) return std::string(text);
  const std::size_t colon = text.find(':', auth_start);
  if (colon == std::string_view::npos || colon > at) return std::string(text);
  return std::string(text.substr(0, colon + 1)) + std::string(kConfigMask) + std::string(text.substr(at));
}

std::string shown_value(std::string_view key, const core::ConfigValue& value) {
  return masked_config_tree(value, is_secret_key(key)).to_string();
}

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
