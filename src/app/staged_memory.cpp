#include "app/staged_memory.h"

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
  for (const std::string& failed : applied->not_placed) {
    env.log.error("restored file not put in place", {{"file", failed}});
  }
  if (!applied->placed.empty()) {
    env.log.info("files from a backup put in place", {{"count", static_cast<int64_t>(applied->placed.size())}});
  }
  return std::move(applied->placed);
}

void apply_staged_memory(const std::filesystem::path& data_dir, const std::filesystem::path& db, const Env& env) {
  if (auto applied = memory::apply_staged_database(db, env.clock, env.log); !applied) {
    env.log.error("memory database from a backup or bundle refused, the previous one stays",
                  {{"database", db.string()}, {"error", applied.error()}});
  } else if (*applied) {
    env.log.info("memory database from a backup or bundle put in place", {{"database", db.string()}});
  }
  // The database is in place (or refused) by now: what is left is an imported vector folder.
  if (auto applied = portable::apply_staged_brain(data_dir, db, env); !applied)
    env.log.error("imported memory not applied", {{"error", applied.error()}});
}

}  // namespace zuvo::app
