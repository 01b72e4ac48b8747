/*
 * Copies the built-in table into the registry entry by entry, skipping ids already present,
 * passing over refused adds after logging them, and counting only the adds that succeeded.
 */
#include "skills/builtin.h"

namespace zuvo::skills {

int BuiltinLoader::load_builtins() {
  const auto& table = builtin_skills();
  int loaded = 0;
  for (const BuiltinSkill& entry : table) {
    if (registry_.get(entry.id) != nullptr) {
      log_.debug("builtin skill already exists, skipping", {{"id", entry.id}});
      continue;
    }
    Skill skill;
    skill.id = entry.id;
    skill.name = entry.name;
    skill.description = entry.description;
    skill.category = entry.category;
    skill.tags.assign(entry.tags.begin(), entry.tags.end());
    skill.content = entry.content;
    skill.usage = entry.usage;
    skill.trigger = entry.trigger;
    skill.enabled = true;
    skill.builtin = true;
    // The skill is moved into the registry here, so the log lines below read the table entry
    // instead.
    if (auto st = registry_.add(std::move(skill)); !st) {
      log_.warn("failed to load builtin skill", {{"id", entry.id}, {"error", st.error()}});
      continue;
    }
    log_.info("loaded builtin skill", {{"id", entry.id}, {"name", entry.name}});
    ++loaded;
  }
  log_.info("builtin skills loaded", {{"loaded", loaded}, {"total", table.size()}});
  return loaded;
}

}  // namespace zuvo::skills
