/*
 * Puts staged files in place at start: restored files first, then the memory database, then
 * imported brain data. Failures are logged rather than returned, so the caller learns just which
 * names were placed and whether a database was, the two things restore_report takes.
 */
#include "app/staged_memory.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/staged_files.h"
#include "memory/store/database_file.h"
#include "portable/brain_bundle.h"

namespace zuvo::app {

std::vector<std::string> apply_staged_restore(const std::filesystem::path& data_dir, const Env& env) {
  auto applied = apply_staged_files(restore_staging_folder(data_dir));
  if (!applied) {
    env.log.error("restored files not put in place", {{"error", applied.error()}});
    return {};
  }
  if (applied->dropped) {
    env.log.warn("restored files dropped: the restore did not finish (its memory database is missing)");
    return {};
  }
  // One file's failure does not undo the others: the placed names are still returned.
  for (const std::string& failed : applied->not_placed) {
    env.log.error("restored file not put in place", {{"file", failed}});
  }
  if (!applied->placed.empty()) {
    env.log.info("files from a backup put in place", {{"count", static_cast<int64_t>(applied->placed.size())}});
  }
  return std::move(applied->placed);
}

bool apply_staged_memory(const std::filesystem::path& data_dir, const std::filesystem::path& db, const Env& env) {
  bool placed = false;
  // Two answers in one: an error means refused, while a false value means nothing was placed and
  // logs nothing.
  if (auto applied = memory::apply_staged_database(db, env.clock, env.log); !applied) {
    env.log.error("memory database from a backup or bundle refused, the previous one stays",
                  {{"database", db.string()}, {"error", applied.error()}});
  } else if (*applied) {
    env.log.info("memory database from a backup or bundle put in place", {{"database", db.string()}});
    placed = true;
  }
  // The database is in place (or refused) by now: what is left is an imported vector folder.
  if (auto applied = portable::apply_staged_brain(data_dir, db, env); !applied)
    env.log.error("imported memory not applied", {{"error", applied.error()}});
  // Speaks for the database alone; a failed brain import does not change it.
  return placed;
}

std::string restore_report(const std::vector<std::string>& files, bool memory_placed) {
  // Top-level names in the order first met, with how many files each folder gave.
  std::vector<std::pair<std::string, std::size_t>> items;
  for (const std::string& file : files) {
    const std::size_t slash = file.find('/');
    // "skills/a.md" and "skills/b/c.md" both become "skills/", counted 2, while "config.yaml"
    // stays whole. The slash is kept because the naming step below tells folders by it.
    const std::string top = slash == std::string::npos ? file : file.substr(0, slash + 1);
    auto it = std::ranges::find(items, top, &std::pair<std::string, std::size_t>::first);
    if (it == items.end()) items.emplace_back(top, 1);
    else ++it->second;
  }
  std::vector<std::string> named;
  for (const auto& [top, count] : items) named.push_back(top.ends_with('/') ? fmt::format("{} ({})", top, count) : top);
  // A fixed label, whatever the database file is called in the settings.
  if (memory_placed) named.emplace_back("memory.db");
  if (named.empty()) return {};
  return fmt::format("[startup] ♻️ Restore from a backup finished: {}\n", fmt::join(named, ", "));
}

}  // namespace zuvo::app
