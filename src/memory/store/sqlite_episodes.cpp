// The SQLite store's episodes: saving, listing, search, decay and access.
#include <string>
#include <unordered_set>

#include "base/ids.h"
#include "base/text.h"
#include "memory/store/cjk_index.h"
#include "memory/store/internal/sqlite_parts.h"
#include "memory/store/match_expression.h"

namespace zuvo::memory {
namespace {

// The subquery lets out only two renamed columns, so the episode columns selected in front of this
// text can't clash with columns of the same name in the index. FTS5 gives better matches a smaller
// rank, so ascending order puts the best first.
constexpr const char* kSearchEpisodesFts =
    "FROM (SELECT rowid AS fts_rowid, rank AS fts_rank FROM episodes_fts WHERE episodes_fts MATCH ?) AS f"
    " JOIN episodes ON episodes.rowid = f.fts_rowid ORDER BY f.fts_rank LIMIT ?";
// Parameters: the number of accesses, the time of the latest, the id.
constexpr const char* kAddEpisodeAccess =
    "UPDATE episodes SET access_count = COALESCE(access_count, 0) + ?, last_accessed = ? WHERE id = ?";

}  // namespace

// ---- episodes ----------------------------------------------------------------------------------

Status SQLiteStore::save_episode(const Context& ctx, const Episode& e) {
  // The row and its CJK index text go through one insert_indexed call. The second statement has
  // three placeholders but gets two values here; its id is left to insert_indexed. There is no
  // conflict clause, so saving never updates an episode already stored.
  auto r = impl_->insert_indexed(ctx,
                       "INSERT INTO episodes (id, session_id, summary, key_topics, emotion, importance, "
                       "msg_count, start_time, end_time, created_at, facts, decisions, entities, category) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       [&](SQLite::Statement& q) {
                         // The numbers follow the column list of the INSERT above; a column added
                         // in the middle shifts every number after it.
                         sqlite_rows::bind_text(q, 1, e.id);
                         sqlite_rows::bind_text(q, 2, e.session_id);
                         sqlite_rows::bind_text(q, 3, e.summary);
                         sqlite_rows::bind_text(q, 4, e.key_topics);
                         sqlite_rows::bind_text(q, 5, e.emotion);
                         q.bind(6, e.importance);
                         q.bind(7, e.msg_count);
                         q.bind(8, format_db_time(e.start_time));
                         q.bind(9, format_db_time(e.end_time));
                         q.bind(10, format_db_time(e.created_at));
                         sqlite_rows::bind_text(q, 11, e.facts);
                         sqlite_rows::bind_text(q, 12, e.decisions);
                         sqlite_rows::bind_text(q, 13, e.entities);
                         sqlite_rows::bind_text(q, 14, e.category);
                       },
                       "INSERT INTO episodes_cjk_text (id, summary, key_topics) VALUES (?, ?, ?)",
                       {cjk_index_text(e.summary), cjk_index_text(e.key_topics)});
  if (!r) return wrap("save episode", r.error());
  return ok();
}

Result<std::vector<Episode>> SQLiteStore::get_episodes(const Context& ctx, int limit) {
  // SQLite reads a negative LIMIT as no limit, so -1 returns every episode, newest first, and 0
  // returns none.
  auto r = impl_->query(ctx, select_sql(store_columns::kEpisodeColumns,
                                        "FROM episodes ORDER BY created_at DESC LIMIT ?"),
                        sqlite_rows::read_episode, [&](SQLite::Statement& q) { q.bind(1, limit); });
  if (!r) return wrap("get episodes", r.error());
  return r;
}

Result<std::vector<Episode>> SQLiteStore::search_episodes(const Context& ctx, std::string_view text, int limit) {
  // Looks at the summary alone and puts the most important episodes first, however well they
  // match. ESCAPE makes a backslash the escape sign of the pattern, so literal_like_pattern and
  // this clause must agree on it.
  auto r = impl_->query_text_limit(
      ctx, select_sql(store_columns::kEpisodeColumns,
                      "FROM episodes WHERE summary LIKE ? ESCAPE '\\' ORDER BY importance DESC LIMIT ?"),
      sqlite_rows::read_episode, sqlite_rows::literal_like_pattern(text), limit);
  if (!r) return wrap("search episodes", r.error());
  return r;
}

Result<std::vector<Episode>> SQLiteStore::search_episodes_fts(const Context& ctx, std::string_view text, int limit) {
  if (text.empty()) return get_episodes(ctx, limit);
  const SearchWords words = search_words(text);
  // A text without words (blanks only, or only double quotes) goes as the one-argument form has it.
  const std::string expression = words.words.empty() ? build_match_expression(text) : build_match_expression(words);
  // A passage with CJK words is ranked by how many of them each episode holds, as for messages.
  if (words.any && has_cjk(text)) {
    auto ranked = impl_->search_passage(ctx, column_list(store_columns::kEpisodeColumns), "episodes", "episodes_fts",
                                        {"summary", "key_topics"}, words, expression, limit, sqlite_rows::read_episode);
    // Success ends the search here, and so does an unavailable database, where another query would
    // have no better chance. Other failures are only logged, and the full-text index is tried
    // next.
    if (ranked || sqlite_rows::database_unavailable(ranked.error())) {
      if (!ranked) return wrap("search episodes", ranked.error());
      return ranked;
    }
    impl_->log.debug("episodes passage ranking failed, searching by the full-text index", {{"error", ranked.error()}});
  }
  auto found = impl_->query_text_limit(ctx, select_sql(store_columns::kEpisodeColumns, kSearchEpisodesFts),
                                       sqlite_rows::read_episode, expression, limit);
  if (found) {
    // As for messages: a Chinese word inside a summary or topic list is not a token of its own, so
    // a short answer is completed by a substring search that requires every word (any of a passage).
    const bool short_answer = limit < 0 || found->size() < static_cast<std::size_t>(limit);
    // With a limit of 10, ten index hits are returned as they are, while four hits for a text with
    // CJK go on to the substring search. A negative limit always counts as short, as there is no
    // number to reach.
    if (!has_cjk(text) || !short_answer) return found;
    // The substring search may return rows the index already found, so it asks for that many more.
    // With a limit of 10 and 4 rows found it asks for 14: even if all 4 come back, 10 others
    // remain for the 6 free places. The sum is made in 64 bits, so a limit near the top of int
    // doesn't overflow.
    auto extra = impl_->rows_with_words(ctx, column_list(store_columns::kEpisodeColumns), "episodes",
                                        {"summary", "key_topics"}, "importance DESC", words,
                                        limit < 0 ? int64_t{-1} : static_cast<int64_t>(limit) + static_cast<int64_t>(found->size()),
                                        sqlite_rows::read_episode);
    if (!extra) return wrap("search episodes (LIKE)", extra.error());
    sqlite_rows::append_new_rows(*found, *extra, limit);
    return found;
  }
  if (sqlite_rows::database_unavailable(found.error())) return wrap("search episodes", found.error());
  impl_->log.debug("episodes FTS5 search failed, falling back to LIKE",
                   {{"error", found.error()}, {"query", expression}});
  // This fallback takes the caller's text as one pattern instead of word by word, and doesn't look
  // at the key topics, so it can find fewer episodes than the index search.
  return search_episodes(ctx, text, limit);
}

Result<std::vector<Episode>> SQLiteStore::get_decayable_episodes(const Context& ctx, int days) {
  // The same local clock time `days` calendar days ago.
  const Time now = impl_->clock.now();
  // Counts in calendar days rather than in blocks of 24 hours, because a local day may last 23 or
  // 25 hours when daylight saving changes.
  const LocalDate date = local_date(now);
  const LocalClock at = local_clock(now);
  // The local clock reading has whole seconds only, so the part below a second is set aside here
  // and added back to the cutoff.
  const Duration fraction = now - std::chrono::floor<std::chrono::seconds>(now);
  // The day may come out as zero or negative, and make_local_time has to carry it into an earlier
  // month: on 3 March with `days` 5 the day is -2, which means 26 February in a 28-day February.
  const Time cutoff_time = make_local_time(date.year, static_cast<int>(date.month), static_cast<int>(date.day) - days,
                                           at.hour, at.minute, at.second) +
                           fraction;
  // Uses the same format as save_episode gives created_at, since the query compares the two as
  // stored values.
  const std::string cutoff = format_db_time(cutoff_time);
  // Episodes whose importance has reached 0 are left out, having nothing more to lose. There is no
  // LIMIT: all that qualify come back, the least important first. The reader must match both
  // column lists, in this order.
  auto r = impl_->query(ctx,
                        select_sql(store_columns::kEpisodeColumns,
                                   store_columns::kEpisodeDecayColumns,
                                   "FROM episodes WHERE created_at < ? AND importance > 0 "
                                   "ORDER BY importance ASC"),
                        sqlite_rows::read_episode_extended, [&](SQLite::Statement& q) { q.bind(1, cutoff); });
  if (!r) return wrap("get decayable episodes", r.error());
  return r;
}

Status SQLiteStore::update_episode_importance(const Context& ctx, std::string_view id, double importance) {
  // The value is stored as given, with no range check. An id that no row has changes nothing and
  // still counts as success.
  auto r = impl_->exec(ctx, "UPDATE episodes SET importance = ? WHERE id = ?", [&](SQLite::Statement& q) {
    q.bind(1, importance);
    sqlite_rows::bind_text(q, 2, id);
  });
  if (!r) return wrap(fmt::format("update episode importance {}", id), r.error());
  return ok();
}

Status SQLiteStore::update_episode_access(const Context& ctx, std::string_view id) {
  const std::string now = impl_->now_text();
  auto r = impl_->exec(ctx, kAddEpisodeAccess, [&](SQLite::Statement& q) {
    q.bind(1, 1);
    q.bind(2, now);
    sqlite_rows::bind_text(q, 3, id);
  });
  if (!r) return wrap(fmt::format("update episode access {}", id), r.error());
  return ok();
}

// An id may occur more than once in the batch: counts of 2 and 3 add 5 in total, but last_accessed
// takes the time of whichever entry comes last in the list, even if it is the earlier time.
Status SQLiteStore::add_episode_accesses(const Context& ctx, const std::vector<EpisodeAccess>& accesses) {
  if (accesses.empty()) return ok();
  Status st = impl_->run(ctx, [&](Connection& c) -> Status {
    // One transaction: one commit for the whole batch, however many episodes it names.
    auto tx = write_transaction(c.db());
    auto q = c.statement(kAddEpisodeAccess);
    for (const EpisodeAccess& a : accesses) {
      // SQLite refuses new values on a statement that has run and not been reset, so the reset
      // must come before the binds in each round.
      q->reset();
      q->bind(1, a.count);
      q->bind(2, format_db_time(a.at));
      sqlite_rows::bind_text(*q, 3, a.id);
      q->exec();
    }
    // Without this commit none of the batch is kept; an exception from an earlier exec() leaves
    // the lambda before reaching it.
    tx.commit();
    return ok();
  });
  if (!st) return wrap("add episode accesses", st.error());
  return ok();
}

Status SQLiteStore::delete_episode(const Context& ctx, std::string_view id) {
  // An episode also has text in episodes_cjk_text, which this DELETE doesn't name, so the deletion
  // goes through the indexed helper and not through a plain exec().
  auto r = impl_->delete_indexed_rows(ctx, "DELETE FROM episodes WHERE id = ?",
                                     [&](SQLite::Statement& q) { sqlite_rows::bind_text(q, 1, id); });
  if (!r) return wrap(fmt::format("delete episode {}", id), r.error());
  return ok();
}

}  // namespace zuvo::memory
