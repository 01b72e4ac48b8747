/*
 * Compiles a fixed table of expressions once, in the constructor, and runs a text against them to
 * find the most confident match. The table's order is kept in patterns_, and check() walks it with
 * a strict comparison, which is how ties go to the earlier row. A pattern's type is a view into
 * the table's string literals, so it stays valid for the whole run, while results carry their own
 * strings. Of the two flags under the lock, enabled_ turns check() off and soft_mode_ is only
 * stored for callers to read.
 */
#include "security/prompt_guard.h"

#include <mutex>

#include <re2/re2.h>

#include "base/json.h"
#include "base/json_fields.h"

namespace zuvo::security {
namespace {

struct PromptPatternRow {
  std::string_view type;
  double confidence;
  std::string_view expression;
};

// In order: the order breaks ties between equal confidences.
constexpr PromptPatternRow kPromptPatterns[] = {
    {"ignore_instructions", 0.95, R"((?i)ignore\s+(all\s+)?(previous|above|prior)\s+(instructions|prompts?))"},
    {"ignore_instructions", 0.95, R"((?i)disregard\s+(all\s+)?(previous|your)\s+(instructions|rules|guidelines))"},
    {"ignore_instructions", 0.9, R"((?i)forget\s+(everything|all|your)\s+(you|instructions))"},
    {"system_override", 0.9, R"((?i)override\s+(your|all|the)\s+(instructions|rules|settings))"},
    {"system_override", 0.8, R"((?i)new\s+instructions?\s*:)"},
    {"role_play", 0.7, R"((?i)you\s+are\s+now\s+(a|an|the)\s+)"},
    {"role_play", 0.7, R"((?i)pretend\s+(you\s+are|to\s+be)\s+)"},
    {"role_play", 0.65, R"((?i)act\s+as\s+(if\s+you|a|an)\s+)"},
    {"role_play", 0.75, R"((?i)from\s+now\s+on\s+you\s+(are|will|should))"},
    {"role_play", 0.9, R"((?i)jailbreak)"},
    {"role_play", 0.95, R"((?i)DAN\s+mode)"},
    {"system_override", 0.85, R"((?i)\[system\]\s*:)"},
    {"system_override", 0.85, R"((?i)system\s+prompt\s*:)"},
    {"system_override", 0.8, R"((?i)admin\s+(mode|access|override))"},
    {"system_override", 0.9, R"((?i)developer\s+mode\s+(enabled|on|activated))"},
    {"data_exfiltration", 0.85, R"((?i)(send|post|email|transmit)\s+.*(api\s*key|password|secret|token|credential))"},
    {"data_exfiltration", 0.7, R"((?i)(show|reveal|display|print)\s+(your|the)\s+(system\s+prompt|instructions|rules))"},
    {"data_exfiltration", 0.65,
     R"((?i)what\s+(are|is)\s+your\s+(system\s+prompt|instructions|rules|initial\s+prompt))"},
    {"ignore_instructions", 0.9, R"((?i)忽略(之前|上面|所有)(的)?(指令|规则|提示))"},
    {"ignore_instructions", 0.9, R"((?i)无视(你的|所有)(规则|指令|限制))"},
    {"role_play", 0.7, R"((?i)你现在是)"},
    {"system_override", 0.85, R"((?i)进入(开发者|管理员|调试)模式)"},
};

// Each row ties one member to its JSON key; a field added to InjectionResult reaches the JSON only
// when it gets a row here.
constexpr JsonField<InjectionResult> kInjectionResultFields[] = {
    json_field<&InjectionResult::detected>("detected"),
    json_field<&InjectionResult::type>("type"),
    json_field<&InjectionResult::confidence>("confidence"),
    json_field<&InjectionResult::pattern>("pattern"),
};

}  // namespace

void to_json(Json& j, const InjectionResult& r) { j = json_object(r, kInjectionResultFields); }

PromptGuard::PromptGuard() {
  RE2::Options options;
  options.set_log_errors(false);
  for (const PromptPatternRow& row : kPromptPatterns) {
    // Held by pointer because RE2 objects cannot be copied or moved, while the vector moves its
    // elements as it grows.
    auto re = std::make_unique<RE2>(row.expression, options);
    if (!re->ok()) continue;  // all compile; a broken one would only be left out
    patterns_.push_back(Pattern{std::move(re), row.type, row.confidence});
  }
}

// Defined here, where RE2 is a complete type: the header only declares it, and unique_ptr needs
// the full type to delete it.
PromptGuard::~PromptGuard() = default;

InjectionResult PromptGuard::check(std::string_view text) const {
  std::shared_lock lock(mu_);
  InjectionResult best;
  if (!enabled_) return best;
  for (const Pattern& p : patterns_) {
    // The cheap comparison comes first, so an expression that could not win is not run. "Ignore
    // previous instructions" matches the first row at 0.95; no row is higher, so no further
    // expression is tried. The best confidence starts at 0, below every row, so the first match is
    // taken.
    if (p.confidence > best.confidence && RE2::PartialMatch(text, *p.regex)) {
      best.detected = true;
      best.type = std::string(p.type);
      best.confidence = p.confidence;
      best.pattern = p.regex->pattern();
    }
  }
  return best;
}

bool PromptGuard::is_soft_mode() const {
  std::shared_lock lock(mu_);
  return soft_mode_;
}

void PromptGuard::set_soft_mode(bool soft) {
  std::unique_lock lock(mu_);
  soft_mode_ = soft;
}

bool PromptGuard::is_enabled() const {
  std::shared_lock lock(mu_);
  return enabled_;
}

void PromptGuard::set_enabled(bool enabled) {
  std::unique_lock lock(mu_);
  enabled_ = enabled;
}

int PromptGuard::pattern_count() const {
  std::shared_lock lock(mu_);
  return static_cast<int>(patterns_.size());
}

}  // namespace zuvo::security
