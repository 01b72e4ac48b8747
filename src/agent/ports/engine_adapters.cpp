/*
 * Puts two small forwarding classes, kept in an unnamed namespace, between the agent's interfaces
 * and the engine and registry. Callers reach them only through the pointers the two factories
 * return. Each class shares ownership of what it wraps, and the factories answer a null argument
 * with a null adapter, so the methods can dereference unchecked. Skills come out of the registry
 * as pointers to its records and are copied into the agent's own SkillInfo.
 */
#include "agent/ports/engine_adapters.h"

#include "eq/eq_engine.h"
#include "skills/registry.h"

namespace zuvo::agent {

namespace {

class EngineAdvisor final : public EmotionAdvisor {
 public:
  explicit EngineAdvisor(std::shared_ptr<eq::EQEngine> engine) : engine_(std::move(engine)) {}
  std::string process_message(const Context& ctx, const std::string& text) override {
    return engine_->process_message(ctx, text).guidance;
  }

 private:
  const std::shared_ptr<eq::EQEngine> engine_;
};

SkillInfo skill_info(const skills::Skill& skill) {
  return SkillInfo{.id = skill.id, .name = skill.name, .description = skill.description, .category = skill.category};
}

class RegistryLibrary final : public SkillLibrary {
 public:
  RegistryLibrary(std::shared_ptr<skills::Registry> registry, SecretsSource secrets)
      : registry_(std::move(registry)), secrets_(std::move(secrets)) {}
  int64_t count() override { return static_cast<int64_t>(registry_->count()); }
  std::vector<SkillInfo> skills() override { return infos(registry_->skills()); }
  std::string summary_brief() override { return registry_->summary_brief(); }
  std::vector<SkillInfo> match_skills(const std::string& text, int limit) override {
    return infos(registry_->match_skills(text, limit));
  }
  std::string skill_full_content(const std::vector<std::string>& ids) override {
    // Without a secrets source the registry gets no masker. With one, the secrets are gathered
    // again on each call, so a later call sees those added since; the masker lives only until the
    // registry returns.
    if (!secrets_) return registry_->skill_full_content(ids);
    const SecretMasker masker(secrets_(), SecretView::kNames);
    return registry_->skill_full_content(ids, &masker);
  }

 private:
  static std::vector<SkillInfo> infos(const std::vector<skills::SkillPtr>& found) {
    std::vector<SkillInfo> out;
    out.reserve(found.size());
    for (const auto& skill : found) out.push_back(skill_info(*skill));
    return out;
  }

  const std::shared_ptr<skills::Registry> registry_;
  const SecretsSource secrets_;
};

}  // namespace

std::shared_ptr<EmotionAdvisor> make_emotion_advisor(std::shared_ptr<eq::EQEngine> engine) {
  // Callers must test the result: a null engine yields null here instead of an advisor that would
  // fail on its first message.
  if (!engine) return nullptr;
  return std::make_shared<EngineAdvisor>(std::move(engine));
}

std::shared_ptr<SkillLibrary> make_skill_library(std::shared_ptr<skills::Registry> registry, SecretsSource secrets) {
  if (!registry) return nullptr;
  return std::make_shared<RegistryLibrary>(std::move(registry), std::move(secrets));
}

}  // namespace zuvo::agent
