#include "app/staged_memory.h"

#include "memory/store/database_file.h"
#include "portable/brain_bundle.h"

namespace zuvo::app {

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
