#include "memory/store/internal/postgres_indexes.h"

#include <algorithm>
#include <chrono>
#include <map>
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
    {"idx_triples_subject", "knowledge_triples(subject)"},
    {"idx_triples_predicate", "knowledge_triples(predicate)"},
    {"idx_triples_object", "knowledge_triples(object)"},
    {"idx_procedures_action", "procedures(action)"},
    {"idx_procedures_success", "procedures(success_rate DESC)"},
    // The characters of each text: a passage's rare CJK words are found through them
    // (internal/postgres_passage.h), also where the trigram index keeps no CJK trigrams.
    {"idx_messages_content_chars", "messages USING gin (string_to_array(content, NULL::TEXT))"},
    {"idx_episodes_summary_chars", "episodes USING gin (string_to_array(summary, NULL::TEXT))"},
};

// The substring searches of messages and episodes (ILIKE '%...%') are answered from trigram
// indexes. pg_trgm ships with the server (Debian: postgresql-contrib, part of postgresql-15).
constexpr std::string_view kTrigramExtension = "CREATE EXTENSION IF NOT EXISTS pg_trgm";
constexpr PgIndex kTrigramIndexes[] = {
    {"idx_messages_content_trgm", "messages USING gin (content gin_trgm_ops)"},
    {"idx_episodes_summary_trgm", "episodes USING gin (summary gin_trgm_ops)"},
};
constexpr std::string_view kTrigramMissing = "postgres text search index unavailable: substring searches scan the "
                                             "tables (the server needs the pg_trgm extension)";
constexpr std::string_view kIndexNotBuilt = "postgres index not built (the next start tries again)";

// The indexes of the current schema, each with whether the server uses it (a build cut short
// leaves an invalid one).
constexpr std::string_view kIndexesMade =
    "SELECT c.relname::TEXT, i.indisvalid::TEXT FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid "
    "JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = current_schema()";
constexpr std::string_view kDropIndex = "DROP INDEX CONCURRENTLY IF EXISTS {}";
constexpr std::string_view kCreateIndex = "CREATE INDEX CONCURRENTLY IF NOT EXISTS {} ON {}";
// A lock another client holds on the table still ends the wait at the lock limit.
constexpr auto kIndexBuildLimit = std::chrono::minutes(10);

using Made = std::map<std::string, bool, std::less<>>;  // index name -> valid

Status build_index(const Context& ctx, Pool& pool, const Made& made, const PgIndex& index) {
  const auto it = made.find(index.name);
  if (it != made.end() && it->second) return ok();
  if (it != made.end()) {
    if (auto st = pool.exec_batch(ctx, fmt::format(kDropIndex, index.name), kIndexBuildLimit); !st) return st;
  }
  return pool.exec_batch(ctx, fmt::format(kCreateIndex, index.name, index.on), kIndexBuildLimit);
}

}  // namespace

void build_indexes(const Context& ctx, Pool& pool, Logger& log) {
  auto listed = pool.exec(ctx, kIndexesMade);
  if (!listed) {
    log.warn(kIndexNotBuilt, {{"error", listed.error()}});
    return;
  }
  Made made;
  for (const Row& row : listed->rows) {
    if (row.size() == 2 && row[0] && row[1]) made[*row[0]] = *row[1] == "true";
  }
  for (const PgIndex& index : kPostgresIndexes) {
    if (ctx.done()) return;
    if (auto st = build_index(ctx, pool, made, index); !st) log.warn(kIndexNotBuilt, {{"index", index.name}, {"error", st.error()}});
  }
  const bool trigram_made = std::ranges::all_of(kTrigramIndexes, [&](const PgIndex& i) {
    const auto it = made.find(i.name);
    return it != made.end() && it->second;
  });
  if (!trigram_made && !ctx.done()) {
    if (auto st = pool.exec_batch(ctx, kTrigramExtension); !st) {
      log.warn(kTrigramMissing, {{"error", st.error()}});
    } else {
      for (const PgIndex& index : kTrigramIndexes) {
        if (ctx.done()) return;
        if (auto st = build_index(ctx, pool, made, index); !st) log.warn(kTrigramMissing, {{"error", st.error()}});
      }
    }
  }
  if (!ctx.done()) log.info(kIndexesBuiltLog);
}

}  // namespace zuvo::memory::pg
