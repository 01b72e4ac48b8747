// The SQLite store's knowledge triples and procedures.
#include <string>
#include <unordered_set>

#include "base/ids.h"
#include "base/text.h"
#include "memory/store/internal/sqlite_parts.h"
#include "memory/store/match_expression.h"

namespace zuvo::memory {

// ---- knowledge triples -------------------------------------------------------------------------

Status SQLiteStore::save_triple(const Context& ctx, const Triple& t) {
  // Saving an id again changes only its confidence and updated_at. The stored subject, predicate,
  // object, source and created_at stay, even when `t` holds others, so a triple with a different
  // statement needs a new id.
  auto r = impl_->exec(ctx,
                       "INSERT INTO knowledge_triples (id, subject, predicate, object, confidence, source, "
                       "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
                       "ON CONFLICT(id) DO UPDATE SET confidence = excluded.confidence, "
                       "updated_at = excluded.updated_at",
                       [&](SQLite::Statement& q) {
                         sqlite_rows::bind_text(q, 1, t.id);
                         sqlite_rows::bind_text(q, 2, t.subject);
                         sqlite_rows::bind_text(q, 3, t.predicate);
                         sqlite_rows::bind_text(q, 4, t.object);
                         q.bind(5, t.confidence);
                         sqlite_rows::bind_text(q, 6, t.source);
                         q.bind(7, format_db_time(t.created_at));
                         q.bind(8, format_db_time(t.updated_at));
                       });
  if (!r) return wrap("save triple", r.error());
  return ok();
}

Result<std::vector<Triple>> SQLiteStore::search_triples(const Context& ctx, std::string_view subject,
                                                       std::string_view predicate, int limit) {
  // The filters given choose the SQL, and `patterns` gets one entry for each LIKE placeholder in
  // the same order; the binding below relies on that. With a filter the most confident triples
  // come first. With neither, there is nothing to match, and the newest come first instead.
  std::string sql;
  std::vector<std::string> patterns;
  if (!subject.empty() && !predicate.empty()) {
    sql = select_sql(store_columns::kTripleColumns,
                     "FROM knowledge_triples WHERE subject LIKE ? ESCAPE '\\' AND predicate LIKE ? ESCAPE '\\' "
                     "ORDER BY confidence DESC LIMIT ?");
    patterns = {sqlite_rows::literal_like_pattern(subject), sqlite_rows::literal_like_pattern(predicate)};
  } else if (!subject.empty()) {
    sql = select_sql(store_columns::kTripleColumns,
                     "FROM knowledge_triples WHERE subject LIKE ? ESCAPE '\\' ORDER BY confidence DESC LIMIT ?");
    patterns = {sqlite_rows::literal_like_pattern(subject)};
  } else if (!predicate.empty()) {
    sql = select_sql(store_columns::kTripleColumns,
                     "FROM knowledge_triples WHERE predicate LIKE ? ESCAPE '\\' ORDER BY confidence DESC LIMIT ?");
    patterns = {sqlite_rows::literal_like_pattern(predicate)};
  } else {
    sql = select_sql(store_columns::kTripleColumns, "FROM knowledge_triples ORDER BY created_at DESC LIMIT ?");
  }
  auto r = impl_->query(ctx, sql, sqlite_rows::read_triple, [&](SQLite::Statement& q) {
    // The limit takes the number after the last pattern: 3 with both filters, 2 with one, 1 with
    // none. A new branch works without changes here as long as LIMIT stays the last placeholder.
    int index = 1;
    for (const std::string& p : patterns) q.bind(index++, p);
    q.bind(index, limit);
  });
  if (!r) return wrap("search triples", r.error());
  return r;
}

Result<std::vector<Triple>> SQLiteStore::search_triples_by_entity(const Context& ctx, std::string_view entity,
                                                               int limit) {
  // Finds the entity on either side of a triple. One that has it as both subject and object is
  // still returned once, since OR tests each row a single time. The two placeholders are separate
  // parameters, so the same pattern is bound twice.
  auto r = impl_->query(ctx,
                        select_sql(store_columns::kTripleColumns,
                                   "FROM knowledge_triples WHERE subject LIKE ? ESCAPE '\\' OR object LIKE ? ESCAPE '\\' "
                                   "ORDER BY confidence DESC LIMIT ?"),
                        sqlite_rows::read_triple, [&](SQLite::Statement& q) {
                          q.bind(1, sqlite_rows::literal_like_pattern(entity));
                          q.bind(2, sqlite_rows::literal_like_pattern(entity));
                          q.bind(3, limit);
                        });
  if (!r) return wrap("search triples by entity", r.error());
  return r;
}

Status SQLiteStore::delete_triple(const Context& ctx, std::string_view id) {
  // Deleting an id that isn't there is a success, so a repeated call does no harm.
  auto r = impl_->exec(ctx, "DELETE FROM knowledge_triples WHERE id = ?",
                       [&](SQLite::Statement& q) { sqlite_rows::bind_text(q, 1, id); });
  if (!r) return wrap(fmt::format("delete triple {}", id), r.error());
  return ok();
}

Result<int64_t> SQLiteStore::delete_triples_by_source(const Context& ctx, const std::vector<std::string>& sources) {
  // Adds up the rows removed for each source: 3 for one and 2 for another give 5. A source listed
  // twice adds nothing the second time, as its rows are already gone. Sources must match exactly,
  // unlike the LIKE searches above.
  int64_t gone = 0;
  for (const std::string& source : sources) {
    auto r = impl_->exec(ctx, "DELETE FROM knowledge_triples WHERE source = ?",
                         [&](SQLite::Statement& q) { sqlite_rows::bind_text(q, 1, source); });
    // The first failure ends the loop and the caller gets the error instead of a count. Calling
    // again with the same list is fine: sources already cleared just match no rows.
    if (!r) return wrap(fmt::format("delete triples of {}", source), r.error());
    gone += *r;
  }
  // Their words were the deleted text's: they leave the log soon too.
  if (gone > 0) impl_->ask_truncating_checkpoint();
  return gone;
}

Result<int64_t> SQLiteStore::get_triple_count(const Context& ctx) {
  return impl_->row_count(ctx, "knowledge_triples");
}

// ---- procedures --------------------------------------------------------------------------------

Status SQLiteStore::save_procedure(const Context& ctx, const Procedure& p) {
  // Saving a known id replaces the figures and doesn't add to them: a stored success_count of 5
  // saved again with 1 becomes 1. To record one more run, use update_procedure_outcome. The
  // action, context_pattern and created_at of the first save are kept.
  auto r = impl_->exec(ctx,
                       "INSERT INTO procedures (id, action, context_pattern, success_count, fail_count, "
                       "success_rate, avg_duration_ms, last_used, created_at, metadata) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                       "ON CONFLICT(id) DO UPDATE SET success_count = excluded.success_count, "
                       "fail_count = excluded.fail_count, success_rate = excluded.success_rate, "
                       "avg_duration_ms = excluded.avg_duration_ms, last_used = excluded.last_used, "
                       "metadata = excluded.metadata",
                       [&](SQLite::Statement& q) {
                         sqlite_rows::bind_text(q, 1, p.id);
                         sqlite_rows::bind_text(q, 2, p.action);
                         sqlite_rows::bind_text(q, 3, p.context_pattern);
                         q.bind(4, p.success_count);
                         q.bind(5, p.fail_count);
                         q.bind(6, p.success_rate);
                         q.bind(7, p.avg_duration_ms);
                         q.bind(8, format_db_time(p.last_used));
                         q.bind(9, format_db_time(p.created_at));
                         sqlite_rows::bind_text(q, 10, p.metadata);
                       });
  if (!r) return wrap("save procedure", r.error());
  return ok();
}

Result<std::vector<Procedure>> SQLiteStore::get_best_procedure(const Context& ctx, std::string_view action, int limit) {
  // Orders by the stored rate alone, whatever number of runs stands behind it: a procedure at 1.0
  // after one run comes before one at 0.9 after fifty. Between equal rates the one used most
  // recently wins.
  auto r = impl_->query_text_limit(
      ctx, select_sql(store_columns::kProcedureColumns,
                      "FROM procedures WHERE action LIKE ? ESCAPE '\\' ORDER BY success_rate DESC, last_used DESC LIMIT ?"),
      sqlite_rows::read_procedure, sqlite_rows::literal_like_pattern(action), limit);
  if (!r) return wrap("get best procedure", r.error());
  return r;
}

Result<std::vector<Procedure>> SQLiteStore::search_procedures(const Context& ctx, std::string_view text, int limit) {
  // The caller's text is the pattern here and the stored context_pattern is the plain text
  // searched, despite its name. Equal rates have no second sort key, so their order isn't fixed.
  auto r = impl_->query_text_limit(
      ctx, select_sql(store_columns::kProcedureColumns,
                      "FROM procedures WHERE context_pattern LIKE ? ESCAPE '\\' ORDER BY success_rate DESC LIMIT ?"),
      sqlite_rows::read_procedure, sqlite_rows::literal_like_pattern(text), limit);
  if (!r) return wrap("search procedures", r.error());
  return r;
}

Status SQLiteStore::update_procedure_outcome(const Context& ctx, std::string_view id, bool success,
                                           int64_t duration_ms) {
  const std::string now = impl_->now_text();
  // Numbered placeholders let the SQL use a value several times, or in another order, while each
  // is bound once: 1 is the duration, 2 the time, 3 the id. The outcome isn't bound at all;
  // `success` shapes the SQL text itself.
  const std::string sql = store_columns::procedure_outcome_sql(success, "?1", "?2", "?3");
  // Nothing is read back first: the caller passes one run's result, not new totals, and the
  // statement does the rest in the database.
  auto r = impl_->exec(ctx, sql.c_str(), [&](SQLite::Statement& q) {
    q.bind(1, duration_ms);
    q.bind(2, now);
    sqlite_rows::bind_text(q, 3, id);
  });
  if (!r) return wrap(fmt::format("update procedure outcome {}", id), r.error());
  return ok();
}

Result<int64_t> SQLiteStore::get_procedure_count(const Context& ctx) {
  return impl_->row_count(ctx, "procedures");
}

}  // namespace zuvo::memory
