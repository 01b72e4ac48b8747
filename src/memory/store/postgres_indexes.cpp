#include "memory/store/internal/postgres_indexes.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "memory/store/internal/postgres_pool.h"

namespace zuvo::memory::pg {

namespace {

// An index of the store: its name and what it covers.
struct PgIndex {
  std::string_view name;
  std::string_view on;
};

constexpr PgIndex kPostgresIndexes[] = {
    {"idx_messages_session", "messages(session_id)"},
    {"idx_messages_created", "messages(created_at)"},
    {"idx_messages_chatid", "messages(chat_id)"},
    {"idx_episodes_session", "episodes(session_id)"},
    {"idx_episodes_importance", "episodes(importance DESC)"},
    // A passage's common words are looked for in the newest episodes, walked newest first.
    {"idx_episodes_created", "episodes(created_at)"},
    {"idx_triples_subject", "knowledge_triples(subject)"},
    {"idx_triples_predicate", "knowledge_triples(predicate)"},
    {"idx_triples_object", "knowledge_triples(object)"},
    {"idx_procedures_action", "procedures(action)"},
    {"idx_procedures_success", "procedures(success_rate DESC)"},
    // The characters of each text: a passage's rare CJK words are found through them
    // (internal/postgres_passage.h), also where the trigram index keeps no CJK trigrams.
    {kMessagesCharsIndex, "messages USING gin (string_to_array(content, NULL::TEXT))"},
    {kEpisodesCharsIndex, "episodes USING gin (string_to_array(summary, NULL::TEXT))"},
};

// The substring searches of messages and episodes (ILIKE '%...%') are answered from trigram
// indexes. pg_trgm ships with the server (Debian: postgresql-contrib, part of postgresql-15).
constexpr std::string_view kTrigramExtension = "CREATE EXTENSION IF NOT EXISTS pg_trgm";
constexpr PgIndex kTrigramIndexes[] = {
    {kMessagesTrigramIndex, "messages USING gin (content gin_trgm_ops)"},
    {kEpisodesTrigramIndex, "episodes USING gin (summary gin_trgm_ops)"},
};
constexpr std::string_view kTrigramMissing = "postgres text search index unavailable: substring searches scan the "
                                             "tables (the server needs the pg_trgm extension)";
constexpr std::string_view kTrigramNotAdded = "postgres text search index unavailable: substring searches scan the "
                                              "tables (the pg_trgm extension could not be added)";
constexpr std::string_view kIndexNotBuilt = "postgres index not built (the next start tries again)";
constexpr std::string_view kIndexRetried = "postgres index not built: another client holds a lock; tried again later";
constexpr std::string_view kIndexWaited = "postgres index being built by another client: waiting for that build";

// The indexes of the current schema, each with whether the server uses it (a build cut short
// leaves an invalid one).
constexpr std::string_view kIndexesMade =
    "SELECT c.relname::TEXT, i.indisvalid::TEXT FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid "
    "JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = current_schema()";
constexpr std::string_view kIndexValid =
    "SELECT i.indisvalid::TEXT FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid "
    "JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = current_schema() AND c.relname = $1";
// Whether another session is building the index now (an invalid index is also what a build under
// way looks like: it must be waited for, not dropped).
constexpr std::string_view kBuiltElsewhere =
    "SELECT 1 FROM pg_stat_progress_create_index p JOIN pg_class c ON c.oid = p.index_relid "
    "JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = current_schema() AND c.relname = $1 "
    "AND p.pid <> pg_backend_pid()";
constexpr std::string_view kTrigramAvailable = "SELECT 1 FROM pg_available_extensions WHERE name = 'pg_trgm'";
constexpr std::string_view kDropIndex = "DROP INDEX CONCURRENTLY IF EXISTS {}";
constexpr std::string_view kCreateIndex = "CREATE INDEX CONCURRENTLY IF NOT EXISTS {} ON {}";
// A lock another client holds on the table still ends the wait at the lock limit.
constexpr auto kIndexBuildLimit = std::chrono::minutes(10);
// A build that met another client's lock is tried again after these waits, then left to the next start.
constexpr std::chrono::seconds kLockRetryWaits[] = {std::chrono::seconds(10), std::chrono::seconds(30),
                                                    std::chrono::seconds(60), std::chrono::seconds(300)};
constexpr auto kBuildPoll = std::chrono::seconds(1);
constexpr std::string_view kStillBuiltElsewhere = "another client is still building index {}";

// Why an index the searches need is missing, for the owner.
constexpr std::string_view kNotOwner =
    "is missing, and the role {} may not build it (only the owner of the table {} may): starting the program once "
    "as that owner builds it";
constexpr std::string_view kBuildFailed = "is missing: its build failed (the log says why); the next start tries again";
constexpr std::string_view kTrigramNotAddedWhy =
    "is missing, and the pg_trgm extension it needs could not be added: a superuser can add it (CREATE EXTENSION "
    "pg_trgm in the memory's database)";
constexpr std::string_view kTrigramMissingWhy =
    "is missing, and the server lacks the pg_trgm extension it needs (Debian: the postgresql-contrib package)";
constexpr std::string_view kNotBuiltYet = "is missing: the program builds it at its next start";
// Whether the role may build an index on the table (it owns it, or is a member of its owner).
constexpr std::string_view kOwnsTable =
    "SELECT pg_has_role(c.relowner, 'USAGE')::TEXT, current_user::TEXT FROM pg_class c WHERE c.oid = to_regclass($1)";

// The table an index is on: the first word of what it covers.
std::string_view table_of(const PgIndex& index) { return index.on.substr(0, index.on.find_first_of(" (")); }

// Why `index` was not built, for the owner: the role may not, or the build failed.
std::string not_built_why(const Context& ctx, Pool& pool, const PgIndex& index) {
  const std::string table(table_of(index));
  auto owns = pool.exec(ctx, kOwnsTable, {table});
  if (owns && !owns->rows.empty() && owns->rows[0].size() == 2 && owns->rows[0][0] == "false") {
    return fmt::format(kNotOwner, owns->rows[0][1].value_or(""), table);
  }
  return std::string(kBuildFailed);
}

using Made = std::map<std::string, bool, std::less<>>;  // index name -> valid

// Waits while another session builds `name`; then whether the index is there and valid (nullopt
// when it is not there). A build elsewhere still running at the build limit is waited out no
// longer: a lock-limit error (kTimeout), so the build is tried again later, never dropped under it.
Result<std::optional<bool>> after_other_builds(const Context& ctx, Pool& pool, std::string_view name, Logger& log) {
  const auto until = std::chrono::steady_clock::now() + kIndexBuildLimit;
  bool told = false;
  for (;;) {
    auto elsewhere = pool.exec(ctx, kBuiltElsewhere, {std::string(name)});
    if (!elsewhere) return fail(elsewhere.error());
    if (elsewhere->rows.empty()) break;
    if (!told) log.info(kIndexWaited, {{"index", name}});
    told = true;
    if (std::chrono::steady_clock::now() >= until) return failf(Errc::kTimeout, kStillBuiltElsewhere, name);
    if (!ctx.sleep_for(kBuildPoll)) return fail(Error("context canceled", Errc::kCanceled));
  }
  auto valid = pool.exec(ctx, kIndexValid, {std::string(name)});
  if (!valid) return fail(valid.error());
  if (valid->rows.empty() || valid->rows[0].empty() || !valid->rows[0][0]) return std::optional<bool>{};
  return std::optional<bool>(*valid->rows[0][0] == "true");
}

Status build_index(const Context& ctx, Pool& pool, const Made& made, const PgIndex& index, Logger& log) {
  const auto it = made.find(index.name);
  if (it != made.end() && it->second) return ok();
  if (it != made.end()) {
    // Invalid: a build cut short left it, or another client is building it right now.
    auto state = after_other_builds(ctx, pool, index.name, log);
    if (!state) return fail(state.error());
    if (*state && **state) return ok();
    if (*state) {
      if (auto st = pool.exec_batch(ctx, fmt::format(kDropIndex, index.name), kIndexBuildLimit); !st) return st;
    }
  }
  return pool.exec_batch(ctx, fmt::format(kCreateIndex, index.name, index.on), kIndexBuildLimit);
}

// Builds `index`, trying again after the waits of kLockRetryWaits while another client's lock is
// what stops it; a failure is logged with its own cause. `states` hears how it ended.
void build_logged(const Context& ctx, Pool& pool, const Made& made, const PgIndex& index, Logger& log,
                  IndexStates& states) {
  // After a failed try the index may be there, invalid (a concurrent build cut short leaves one):
  // its state is read again rather than taken from the list read before.
  Made again = made;
  for (std::size_t tries = 0;; ++tries) {
    const Status st = build_index(ctx, pool, tries == 0 ? made : again, index, log);
    if (st) states.set_ready(index.name);
    if (st || ctx.done()) return;
    if (!st.error().is(Errc::kTimeout) || tries >= std::size(kLockRetryWaits)) {
      log.warn(kIndexNotBuilt, {{"index", index.name}, {"error", st.error()}});
      states.set_missing(index.name, not_built_why(ctx, pool, index));
      return;
    }
    log.info(kIndexRetried, {{"index", index.name}, {"error", st.error()}});
    again[std::string(index.name)] = false;
    if (!ctx.sleep_for(kLockRetryWaits[tries])) return;
  }
}

}  // namespace

namespace {

// The indexes there, each with whether the server uses it; those it uses are ready in `states`.
Result<Made> indexes_made(const Context& ctx, Pool& pool, IndexStates& states) {
  auto listed = pool.exec(ctx, kIndexesMade);
  if (!listed) return fail(listed.error());
  Made made;
  for (const Row& row : listed->rows) {
    if (row.size() == 2 && row[0] && row[1]) made[*row[0]] = *row[1] == "true";
  }
  for (const auto& [name, valid] : made) {
    if (valid) states.set_ready(name);
  }
  return made;
}

}  // namespace

void IndexStates::set_ready(std::string_view name) {
  std::lock_guard lock(mu_);
  states_[std::string(name)] = State{.ready = true, .missing = {}};
}

void IndexStates::set_missing(std::string_view name, std::string why) {
  std::lock_guard lock(mu_);
  states_[std::string(name)] = State{.ready = false, .missing = std::move(why)};
}

IndexStates::State IndexStates::of(std::string_view name) const {
  std::lock_guard lock(mu_);
  const auto it = states_.find(name);
  return it == states_.end() ? State{} : it->second;
}

void read_indexes(const Context& ctx, Pool& pool, IndexStates& states) {
  auto made = indexes_made(ctx, pool, states);
  if (!made) return;
  const auto missing = [&](const PgIndex& index) {
    if (!states.of(index.name).ready) states.set_missing(index.name, std::string(kNotBuiltYet));
  };
  std::ranges::for_each(kPostgresIndexes, missing);
  std::ranges::for_each(kTrigramIndexes, missing);
}

void build_indexes(const Context& ctx, Pool& pool, Logger& log, IndexStates& states) {
  auto listed = indexes_made(ctx, pool, states);
  if (!listed) {
    log.warn(kIndexNotBuilt, {{"error", listed.error()}});
    const auto failed = [&](const PgIndex& index) { states.set_missing(index.name, std::string(kBuildFailed)); };
    std::ranges::for_each(kPostgresIndexes, failed);
    std::ranges::for_each(kTrigramIndexes, failed);
    return;
  }
  const Made& made = *listed;
  for (const PgIndex& index : kPostgresIndexes) {
    if (ctx.done()) return;
    build_logged(ctx, pool, made, index, log, states);
  }
  const bool trigram_made = std::ranges::all_of(kTrigramIndexes, [&](const PgIndex& i) {
    const auto it = made.find(i.name);
    return it != made.end() && it->second;
  });
  if (!trigram_made && !ctx.done()) {
    if (auto st = pool.exec_batch(ctx, kTrigramExtension); !st) {
      // Missing from the server, or there and the role may not add it: told apart.
      auto available = pool.exec(ctx, kTrigramAvailable);
      const bool there = available && !available->rows.empty();
      log.warn(there ? kTrigramNotAdded : kTrigramMissing, {{"error", st.error()}});
      for (const PgIndex& index : kTrigramIndexes) {
        if (!states.of(index.name).ready) {
          states.set_missing(index.name, std::string(there ? kTrigramNotAddedWhy : kTrigramMissingWhy));
        }
      }
    } else {
      for (const PgIndex& index : kTrigramIndexes) {
        if (ctx.done()) return;
        build_logged(ctx, pool, made, index, log, states);
      }
    }
  }
  if (!ctx.done()) log.info(kIndexesBuiltLog);
}

}  // namespace zuvo::memory::pg
