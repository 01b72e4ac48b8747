// PromptGuard: recognises common attempts to take the agent over through text (requests to
// ignore earlier instructions, fake system or developer modes, role-play hijacks, attempts to
// extract secrets or the system prompt) with 22 fixed expressions in English and Chinese, each
// with a type and a confidence. It answers with the single best match and blocks nothing itself.
//
// Thread-safe: check() and the flag readers take the read lock, the setters the write lock; the
// compiled expressions are fixed after construction.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace re2 {
class RE2;
}

namespace zuvo::security {

// "ignore_instructions", "system_override", "role_play", "data_exfiltration"; "none" when nothing
// was detected.
inline constexpr std::string_view kInjectionNone = "none";

// JSON keys: detected, type, confidence, pattern.
struct InjectionResult {
  bool detected = false;
  std::string type{kInjectionNone};
  double confidence = 0;
  std::string pattern;  // the winning expression's source text, "" when nothing was detected

  bool operator==(const InjectionResult&) const = default;
};
void to_json(nlohmann::ordered_json& j, const InjectionResult& r);

class PromptGuard {
 public:
  // Enabled, in soft mode, with the 22 expressions compiled.
  PromptGuard();
  ~PromptGuard();
  PromptGuard(const PromptGuard&) = delete;
  PromptGuard& operator=(const PromptGuard&) = delete;

  // Tests every expression; the highest confidence wins, ties keep the earlier expression.
  // Disabled: nothing detected.
  InjectionResult check(std::string_view text) const;

  bool is_soft_mode() const;
  void set_soft_mode(bool soft);
  bool is_enabled() const;
  void set_enabled(bool enabled);
  int pattern_count() const;

 private:
  struct Pattern {
    std::unique_ptr<re2::RE2> regex;
    std::string_view type;
    double confidence;
  };

  mutable std::shared_mutex mu_;
  std::vector<Pattern> patterns_;  // fixed after construction
  bool enabled_ = true;            // guarded by mu_
  bool soft_mode_ = true;          // guarded by mu_
};

}  // namespace zuvo::security
