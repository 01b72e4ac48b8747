/*
 * Maps dotted setting keys to fields of the AppConfig tree. One table gives each tree key its
 * type, optional default and target field, and both directions of use walk it: registration tells
 * a ConfigStore what keys exist, decoding later pulls the store's values into a fresh AppConfig.
 * Registration has to come first, because decoding skips keys the store does not know. Conversion
 * is picked at compile time from the C++ type of the target field, through a set of overloads. The
 * first value that fails to convert or lies outside its range ends the decode with an error, and
 * no partly filled tree is returned.
 */
#include "config/app_config.h"

#include <chrono>
#include <functional>

#include "config/config_store.h"
#include "config/config_value.h"
#include "config/secret_host.h"

namespace zuvo::config {

namespace {

// The decode_into overloads are chosen by the type of the destination field, not by the ConfigType
// in the table. A row's ConfigType and its field therefore have to be kept in agreement by hand.
// In the scalar and plain list overloads a failed conversion leaves out as it was.
Status decode_into(const ConfigValue& v, std::string& out) {
  auto r = config_to_text(v);
  if (!r) return fail(r.error());
  out = std::move(*r);
  return ok();
}
Status decode_into(const ConfigValue& v, int64_t& out) {
  auto r = config_to_int(v);
  if (!r) return fail(r.error());
  out = *r;
  return ok();
}
Status decode_into(const ConfigValue& v, double& out) {
  auto r = config_to_real(v);
  if (!r) return fail(r.error());
  out = *r;
  return ok();
}
Status decode_into(const ConfigValue& v, bool& out) {
  auto r = config_to_bool(v);
  if (!r) return fail(r.error());
  out = *r;
  return ok();
}
Status decode_into(const ConfigValue& v, Duration& out) {
  auto r = config_to_duration(v);
  if (!r) return fail(r.error());
  out = *r;
  return ok();
}
Status decode_into(const ConfigValue& v, std::vector<std::string>& out) {
  auto r = config_to_text_list(v);
  if (!r) return fail(r.error());
  out = std::move(*r);
  return ok();
}
// Separate from the text list because Telegram's allow_from holds numeric ids, while the other
// channels keep theirs as text.
Status decode_into(const ConfigValue& v, std::vector<int64_t>& out) {
  auto r = config_to_int_list(v);
  if (!r) return fail(r.error());
  out = std::move(*r);
  return ok();
}

// One field of a record inside a list, matched by name without regard to case.
template <typename T>
Status decode_record_field(const ConfigValue::Map& record, std::string_view name, T& out) {
  // The lookup by name is a member of ConfigValue, so the bare map is wrapped first. The wrapper
  // has to stay alive until v has been decoded.
  ConfigValue holder(record);
  const ConfigValue* v = holder.find(name);
  // A missing field is not an error: the member keeps its initializer from the struct. A provider
  // record without "enabled" thus comes out disabled, and one without "max_tokens" has 0.
  if (v == nullptr) return ok();
  if (auto st = decode_into(*v, out); !st) return wrap(fmt::format("field {}", name), st.error());
  return ok();
}

// Turns a list of records into providers, all or nothing from the caller's view: one bad field
// fails the whole list.
Status decode_into(const ConfigValue& v, std::vector<LLMProviderConfig>& out) {
  auto records = config_to_record_list(v);
  if (!records) return fail(records.error());
  // Starting from empty also makes out.size() the zero-based index of the record being read, which
  // the error text below relies on.
  out.clear();
  for (const auto& r : *records) {
    LLMProviderConfig p;
    // The braced list is built in full before the loop body runs, so all the fields are decoded,
    // in the order written, and the first failure among them is the one reported.
    for (Status st : {decode_record_field(r, "id", p.id), decode_record_field(r, "name", p.name),
                      decode_record_field(r, "api_type", p.api_type), decode_record_field(r, "base_url", p.base_url),
                      decode_record_field(r, "api_key", p.api_key), decode_record_field(r, "model", p.model),
                      decode_record_field(r, "max_tokens", p.max_tokens), decode_record_field(r, "temperature", p.temperature),
                      decode_record_field(r, "timeout", p.timeout), decode_record_field(r, "enabled", p.enabled),
                      decode_record_field(r, "description", p.description),
                      decode_record_field(r, "daily_token_limit", p.daily_token_limit)}) {
      // Errors gain context on the way out. A bad timeout in the third record is wrapped as "field
      // timeout", then "entry 2" here, then with the key llm.providers in decode_with_prefix.
      if (!st) return wrap(fmt::format("entry {}", out.size()), st.error());
    }
    out.push_back(std::move(p));
  }
  return ok();
}

// Works like the provider list above. Whether provider_id names an existing provider is not
// checked at this point.
Status decode_into(const ConfigValue& v, std::vector<LLMRouteConfig>& out) {
  auto records = config_to_record_list(v);
  if (!records) return fail(records.error());
  out.clear();
  for (const auto& r : *records) {
    LLMRouteConfig route;
    for (Status st : {decode_record_field(r, "role", route.role), decode_record_field(r, "provider_id", route.provider_id)}) {
      if (!st) return wrap(fmt::format("entry {}", out.size()), st.error());
    }
    out.push_back(std::move(route));
  }
  return ok();
}

template <typename T>
T& ensure_section(std::optional<T>& section) {
  // Creates the section on first use and keeps it afterwards. Several keys share one section, so
  // replacing it on each call would wipe what was decoded before: guild_id would erase the Discord
  // token.
  if (!section) section.emplace();
  return *section;
}

// One key of the tree: its type, its default (none for keys taken only from the file) and the
// field it decodes into.
struct ConfigField {
  // Not owned: it must point to text that lives as long as the table, as the string literals do.
  const char* key;
  // Used for registration and for the wording of a failed parse; it does not steer the conversion.
  ConfigType type;
  // Empty means the key is declared with a type but no default, which differs from a default of
  // empty text.
  std::optional<ConfigValue> fallback;
  // Type-erased so that rows with destinations of different types fit in one vector.
  std::function<Status(AppConfig&, const ConfigValue&)> assign;
};

// Ties the accessor and the matching decode_into overload together. A new destination type needs
// its overload declared above this template, since the call is resolved among those visible here.
template <typename Access>
ConfigField config_field(const char* key, ConfigType type, std::optional<ConfigValue> fallback, Access access) {
  // The accessor runs at decode time, and only for a key that has a value. This is what keeps an
  // optional channel section absent until one of its keys is set.
  return ConfigField{key, type, std::move(fallback),
               [access](AppConfig& c, const ConfigValue& v) { return decode_into(v, access(c)); }};
}

// The auto& return type matters: it hands back the field inside c, so decoding writes into the
// tree and not into a copy.
#define ZUVO_CFG(expr) [](AppConfig& c) -> auto& { return expr; }

const std::vector<ConfigField>& config_fields() {
  using T = ConfigType;
  using V = ConfigValue;
  // Rows of the optional channels need this in place of V(""). A default is itself a value to
  // decode, so even an empty one would run ensure_section and make the channel present on each
  // load.
  const auto none = std::nullopt;
  // Built once, on the first call, so computed defaults are fixed from then on. Row order is also
  // decode order, which decides which of several bad values is reported.
  static const std::vector<ConfigField> kFields = {
      config_field("zuvo.name", T::kText, V("Zuvo"), ZUVO_CFG(c.zuvo.name)),
      config_field("zuvo.data_dir", T::kText, V(""), ZUVO_CFG(c.zuvo.data_dir)),
      config_field("zuvo.persona", T::kText, V(""), ZUVO_CFG(c.zuvo.persona_file)),
      config_field("zuvo.workspace_dir", T::kText, none, ZUVO_CFG(c.zuvo.workspace_dir)),

      config_field("llm.provider", T::kText, V("openai_compat"), ZUVO_CFG(c.llm.provider)),
      // The maker's relay service is not operated here: no default address.
      config_field("llm.base_url", T::kText, V(""), ZUVO_CFG(c.llm.base_url)),
      config_field("llm.api_key", T::kText, V(""), ZUVO_CFG(c.llm.api_key)),
      config_field("llm.model", T::kText, V(""), ZUVO_CFG(c.llm.model)),
      // 0: the single provider's wire decides (llm::single_provider_config): 4096 tokens on the
      // OpenAI-compatible wire, 8192 on the Anthropic one; 60 s and 120 s for the time limit.
      config_field("llm.max_tokens", T::kInt, V(0), ZUVO_CFG(c.llm.max_tokens)),
      config_field("llm.temperature", T::kReal, V(0.7), ZUVO_CFG(c.llm.temperature)),
      config_field("llm.timeout", T::kDuration, V(Duration::zero()), ZUVO_CFG(c.llm.timeout)),
      config_field("llm.overall_timeout", T::kDuration, none, ZUVO_CFG(c.llm.overall_timeout)),
      config_field("llm.providers", T::kRecordList, none, ZUVO_CFG(c.llm.providers)),
      config_field("llm.routes", T::kRecordList, none, ZUVO_CFG(c.llm.routes)),

      config_field("gateway.telegram.token", T::kText, V(""), ZUVO_CFG(c.gateway.telegram.token)),
      config_field("gateway.telegram.allow_from", T::kIntList, V(V::List{}), ZUVO_CFG(c.gateway.telegram.allow_from)),
      config_field("gateway.telegram.debug", T::kBool, V(false), ZUVO_CFG(c.gateway.telegram.debug)),
      config_field("gateway.telegram.api_base", T::kText, V(address_in_use("gateway.telegram.api_base", "")), ZUVO_CFG(c.gateway.telegram.api_base)),
      config_field("gateway.webui.enabled", T::kBool, V(true), ZUVO_CFG(c.gateway.webui.enabled)),
      config_field("gateway.webui.port", T::kInt, V(24088), ZUVO_CFG(c.gateway.webui.port)),
      // The console fronts a shell tool and has no login of its own: loopback unless told otherwise.
      config_field("gateway.webui.host", T::kText, V("127.0.0.1"), ZUVO_CFG(c.gateway.webui.host)),
      config_field("gateway.discord.token", T::kText, none, ZUVO_CFG(ensure_section(c.gateway.discord).token)),
      config_field("gateway.discord.guild_id", T::kText, none, ZUVO_CFG(ensure_section(c.gateway.discord).guild_id)),
      config_field("gateway.discord.allow_from", T::kTextList, none, ZUVO_CFG(ensure_section(c.gateway.discord).allow_from)),
      config_field("gateway.discord.api_base", T::kText, none, ZUVO_CFG(ensure_section(c.gateway.discord).api_base)),
      config_field("gateway.feishu.app_id", T::kText, none, ZUVO_CFG(ensure_section(c.gateway.feishu).app_id)),
      config_field("gateway.feishu.app_secret", T::kText, none, ZUVO_CFG(ensure_section(c.gateway.feishu).app_secret)),
      config_field("gateway.feishu.allow_from", T::kTextList, none, ZUVO_CFG(ensure_section(c.gateway.feishu).allow_from)),
      config_field("gateway.feishu.api_base", T::kText, none, ZUVO_CFG(ensure_section(c.gateway.feishu).api_base)),
      config_field("gateway.dingtalk.app_key", T::kText, none, ZUVO_CFG(ensure_section(c.gateway.dingtalk).app_key)),
      config_field("gateway.dingtalk.app_secret", T::kText, none, ZUVO_CFG(ensure_section(c.gateway.dingtalk).app_secret)),
      config_field("gateway.dingtalk.robot_code", T::kText, none, ZUVO_CFG(ensure_section(c.gateway.dingtalk).robot_code)),
      config_field("gateway.dingtalk.allow_from", T::kTextList, none, ZUVO_CFG(ensure_section(c.gateway.dingtalk).allow_from)),
      config_field("gateway.dingtalk.api_base", T::kText, none, ZUVO_CFG(ensure_section(c.gateway.dingtalk).api_base)),
      config_field("gateway.slack.bot_token", T::kText, none, ZUVO_CFG(ensure_section(c.gateway.slack).bot_token)),
      config_field("gateway.slack.app_token", T::kText, none, ZUVO_CFG(ensure_section(c.gateway.slack).app_token)),
      config_field("gateway.slack.signing_secret", T::kText, none, ZUVO_CFG(ensure_section(c.gateway.slack).signing_secret)),
      config_field("gateway.slack.allow_from", T::kTextList, none, ZUVO_CFG(ensure_section(c.gateway.slack).allow_from)),
      config_field("gateway.slack.api_base", T::kText, none, ZUVO_CFG(ensure_section(c.gateway.slack).api_base)),
      config_field("gateway.qq.endpoint", T::kText, none, ZUVO_CFG(ensure_section(c.gateway.qq).endpoint)),
      config_field("gateway.qq.token", T::kText, none, ZUVO_CFG(ensure_section(c.gateway.qq).token)),
      config_field("gateway.qq.allow_from", T::kTextList, none, ZUVO_CFG(ensure_section(c.gateway.qq).allow_from)),
      config_field("gateway.wechat.endpoint", T::kText, none, ZUVO_CFG(ensure_section(c.gateway.wechat).endpoint)),
      config_field("gateway.wechat.allow_from", T::kTextList, none, ZUVO_CFG(ensure_section(c.gateway.wechat).allow_from)),

      config_field("memory.db_path", T::kText, V(""), ZUVO_CFG(c.memory.db_path)),
      config_field("memory.max_working", T::kInt, V(0), ZUVO_CFG(c.memory.max_working)),
      config_field("memory.compression_age", T::kDuration, V(Duration(std::chrono::hours(24))), ZUVO_CFG(c.memory.compression_age)),
      config_field("memory.embedding_provider", T::kText, V("auto"), ZUVO_CFG(c.memory.embedding_provider)),
      config_field("memory.embedding_model", T::kText, V("nomic-embed-text"), ZUVO_CFG(c.memory.embedding_model)),
      config_field("memory.embedding_base_url", T::kText, V("http://127.0.0.1:11434"),
            ZUVO_CFG(c.memory.embedding_base_url)),
      config_field("memory.embedding_api_key", T::kText, V(""), ZUVO_CFG(c.memory.embedding_api_key)),
      config_field("memory.store_type", T::kText, V("sqlite"), ZUVO_CFG(c.memory.store_type)),
      config_field("memory.postgres_url", T::kText, V(""), ZUVO_CFG(c.memory.postgres_url)),
      config_field("memory.decay_rate", T::kReal, V(0.002), ZUVO_CFG(c.memory.decay_rate)),
      config_field("memory.decay_threshold_low", T::kReal, V(0.2), ZUVO_CFG(c.memory.decay_threshold_low)),
      config_field("memory.decay_threshold_mid", T::kReal, V(0.4), ZUVO_CFG(c.memory.decay_threshold_mid)),
      config_field("memory.consolidation_hour", T::kInt, V(3), ZUVO_CFG(c.memory.consolidation_hour)),
      config_field("memory.active_recall_top_k", T::kInt, V(8), ZUVO_CFG(c.memory.active_recall_top_k)),
      config_field("memory.digest_enabled", T::kBool, V(true), ZUVO_CFG(c.memory.digest_enabled)),
      config_field("memory.digest_max_chars", T::kInt, V(3000), ZUVO_CFG(c.memory.digest_max_chars)),

      config_field("logging.level", T::kText, V("info"), ZUVO_CFG(c.logging.level)),
      config_field("logging.format", T::kText, V("text"), ZUVO_CFG(c.logging.format)),

      config_field("sandbox.port_min", T::kInt, V(24100), ZUVO_CFG(c.sandbox.port_min)),
      config_field("sandbox.port_max", T::kInt, V(24200), ZUVO_CFG(c.sandbox.port_max)),
      config_field("sandbox.base_dir", T::kText, V(""), ZUVO_CFG(c.sandbox.base_dir)),

      // The maker's update service is not operated here: no default address.
      config_field("update.soft_url", T::kText, V(""), ZUVO_CFG(c.update.soft_url)),
      config_field("update.channel", T::kText, V("stable"), ZUVO_CFG(c.update.channel)),
      config_field("update.auto_check", T::kBool, V(true), ZUVO_CFG(c.update.auto_check)),
      config_field("update.check_interval", T::kDuration, V(Duration(std::chrono::hours(6))), ZUVO_CFG(c.update.check_interval)),
      config_field("update.auto_apply", T::kBool, V(true), ZUVO_CFG(c.update.auto_apply)),
  };
  return kFields;
}

#undef ZUVO_CFG

// Decodes the keys that start with prefix; the rest of the tree keeps its struct initializers.
// With "gateway.", a malformed llm value cannot make the call fail.
Result<AppConfig> decode_with_prefix(const ConfigStore& store, std::string_view prefix) {
  AppConfig cfg;
  for (const ConfigField& f : config_fields()) {
    if (!std::string_view(f.key).starts_with(prefix) || !store.is_known(f.key)) continue;
    auto v = store.get(f.key);
    // No value from any layer: the field keeps its initializer, such as 0 for llm.overall_timeout.
    if (!v) continue;
    if (auto st = f.assign(cfg, *v); !st)
      return wrap(fmt::format("cannot parse '{}' as {}", f.key, config_type_name(f.type)), st.error());
    // Runs after the conversion, so text that is no number gets the parse error above and not a
    // range error. A temperature of 3 converts, then fails here against 0 to 2.
    if (auto st = store.check_range(f.key, *v); !st) return fail(st.error());
  }
  return cfg;
}

}  // namespace

// Must run before decoding; load_config calls it straight after resetting the store.
void register_config_keys(ConfigStore& store) {
  for (const ConfigField& f : config_fields()) {
    if (f.fallback) {
      store.set_default(f.key, *f.fallback, f.type);
    } else {
      store.declare(f.key, f.type);
    }
  }
  // Natural ranges: a port is 16 bits, a temperature 0 to 2, an hour of the day 0 to 23, counts
  // and rates are not negative.
  for (const char* key : {"gateway.webui.port", "sandbox.port_min", "sandbox.port_max"}) store.set_range(key, 0, 65535);
  store.set_range("llm.temperature", 0, 2);
  store.set_range("memory.consolidation_hour", 0, 23);
  for (const char* key : {"memory.decay_threshold_low", "memory.decay_threshold_mid"}) store.set_range(key, 0, 1);
  // Slightly below the int64_t maximum of about 9.22e18, so in effect only the lower bound of 0
  // matters for these keys.
  constexpr double kNoUpperBound = 9.2e18;
  for (const char* key : {"llm.max_tokens", "memory.max_working", "memory.active_recall_top_k", "memory.digest_max_chars",
                          "memory.decay_rate"})
    store.set_range(key, 0, kNoUpperBound);
  // Keys the store carries outside the tree.
  store.set_default("onboarding_done", ConfigValue(true), ConfigType::kBool);
  // The maker's onboarding and account service is not operated here: no default address.
  store.set_default("onboarding.api_base", ConfigValue(""), ConfigType::kText);
  // These keys have no row in the table, so decoding never puts them in AppConfig; they are read
  // through the store.
  store.declare("version", ConfigType::kText);
  for (const char* key : {"member.api_key", "member.base_url", "member.display_name", "member.email", "member.tier",
                          "member.username"})
    store.declare(key, ConfigType::kText);
  store.declare("member.user_id", ConfigType::kInt);
}

// Every key starts with the empty prefix, so the whole table is decoded.
Result<AppConfig> decode_app_config(const ConfigStore& store) { return decode_with_prefix(store, ""); }

Result<GatewayConfig> decode_gateway_config(const ConfigStore& store) {
  auto cfg = decode_with_prefix(store, "gateway.");
  if (!cfg) return fail(cfg.error());
  // Moves the section out of the temporary tree, whose other sections are dropped.
  return std::move(cfg->gateway);
}

}  // namespace zuvo::config
