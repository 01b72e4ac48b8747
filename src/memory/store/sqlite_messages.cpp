// The SQLite store's messages: saving, listing, full-text search, deleting.
#include <string>
#include <unordered_set>

#include "base/ids.h"
#include "base/text.h"
#include "memory/store/cjk_index.h"
#include "memory/store/internal/sqlite_parts.h"
#include "memory/store/match_expression.h"

namespace zuvo::memory {
namespace {

// The limit applies after the join: index entries whose row is gone (deleted before the delete
// trigger existed) never take a place in the answer.
constexpr const char* kSearchMessagesFts =
    "FROM (SELECT rowid AS fts_rowid, rank AS fts_rank FROM messages_fts WHERE messages_fts MATCH ?) AS f"
    " JOIN messages ON messages.rowid = f.fts_rowid ORDER BY f.fts_rank LIMIT ?";
// A substring match has no rank, so the newest rows come first. SQL sees one backslash as the
// escape character, and the bound pattern must be escaped with that same character.
constexpr const char* kSearchMessagesLike = "FROM messages WHERE content LIKE ? ESCAPE '\\' ORDER BY created_at DESC LIMIT ?";

}  // namespace

// ---- messages ----------------------------------------------------------------------------------

Status SQLiteStore::save_message(const Context& ctx, const StoredMessage& m) {
  // A plain INSERT, so an id already stored violates the primary key instead of replacing the row.
  // The messages_ai trigger fills messages_fts from the new row, but no trigger on messages writes
  // messages_cjk_text at insert, so its text has to be handed over here.
  auto r = impl_->insert_indexed(ctx,
                       "INSERT INTO messages (id, session_id, role, content, source, chat_id, user_id, "
                       "created_at, metadata) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       [&](SQLite::Statement& q) {
                         sqlite_rows::bind_text(q, 1, m.id);
                         sqlite_rows::bind_text(q, 2, m.session_id);
                         sqlite_rows::bind_text(q, 3, m.role);
                         sqlite_rows::bind_text(q, 4, m.content);
                         sqlite_rows::bind_text(q, 5, m.source);
                         sqlite_rows::bind_text(q, 6, m.chat_id);
                         sqlite_rows::bind_text(q, 7, m.user_id);
                         // get_old_messages formats its cutoff with the same function. Both sides
                         // of its comparison, and each ordering by created_at, depend on the
                         // stored form staying the same.
                         q.bind(8, format_db_time(m.created_at));
                         sqlite_rows::bind_text(q, 9, m.metadata);
                       },
                       "INSERT INTO messages_cjk_text (id, text) VALUES (?, ?)", {cjk_index_text(m.content)});
  if (!r) return wrap("save message", r.error());
  return ok();
}

Result<std::vector<StoredMessage>> SQLiteStore::get_recent_messages(const Context& ctx, int limit) {
  // SQLite takes a negative LIMIT as no limit, so -1 lists the whole table and 0 lists nothing.
  auto r = impl_->query(ctx, select_sql(store_columns::kMessageColumns,
                                        "FROM messages ORDER BY created_at DESC LIMIT ?"),
                        sqlite_rows::read_message, [&](SQLite::Statement& q) { q.bind(1, limit); });
  if (!r) return wrap("get recent messages", r.error());
  return r;
}

Result<std::vector<StoredMessage>> SQLiteStore::get_messages_by_chat_id(const Context& ctx, std::string_view chat_id,
                                                                    int limit) {
  auto r = impl_->query_text_limit(
      ctx, select_sql(store_columns::kMessageColumns,
                      "FROM messages WHERE chat_id = ? ORDER BY created_at DESC LIMIT ?"),
      sqlite_rows::read_message, chat_id, limit);
  if (!r) return wrap("get messages by chat_id", r.error());
  return r;
}

// Both ids must match: a message stored under another chat counts as absent, even though its id is
// unique in the table.
Result<bool> SQLiteStore::has_message(const Context& ctx, std::string_view chat_id, std::string_view id) {
  bool found = false;
  Status st = impl_->run_read(ctx, [&](Connection& c) -> Status {
    auto q = c.statement("SELECT 1 FROM messages WHERE id = ? AND chat_id = ?");
    sqlite_rows::bind_text(*q, 1, id);
    sqlite_rows::bind_text(*q, 2, chat_id);
    found = q->executeStep();
    return ok();
  });
  if (!st) return wrap(fmt::format("has message {}", id), st.error());
  return found;
}

Result<std::string> SQLiteStore::message_text(const Context& ctx, std::string_view id) {
  std::string text;
  Status st = impl_->run_read(ctx, [&](Connection& c) -> Status {
    auto q = c.statement("SELECT content FROM messages WHERE id = ?");
    sqlite_rows::bind_text(*q, 1, id);
    // An unknown id is no error: the text stays empty, the same answer as for a message stored
    // with empty content.
    if (q->executeStep()) text = q->getColumn(0).getString();
    return ok();
  });
  if (!st) return wrap(fmt::format("message text {}", id), st.error());
  return text;
}

Result<std::vector<StoredMessage>> SQLiteStore::get_messages(const Context& ctx, std::string_view session_id,
                                                            int limit) {
  // The limit keeps the newest messages of the session and they come newest first, so a caller
  // that wants reading order has to reverse them.
  auto r = impl_->query_text_limit(
      ctx, select_sql(store_columns::kMessageColumns,
                      "FROM messages WHERE session_id = ? ORDER BY created_at DESC LIMIT ?"),
      sqlite_rows::read_message, session_id, limit);
  if (!r) return wrap("get messages", r.error());
  return r;
}

Result<std::vector<StoredMessage>> SQLiteStore::get_old_messages(const Context& ctx, Duration age, int limit) {
  // With an age of 24 hours at noon on the 10th, the cutoff is noon on the 9th. A message created
  // exactly then is not returned, and the ascending order makes a limited call give the oldest
  // ones first.
  const std::string cutoff = format_db_time(impl_->clock.now() - age);
  auto r = impl_->query_text_limit(
      ctx, select_sql(store_columns::kMessageColumns,
                      "FROM messages WHERE created_at < ? ORDER BY created_at ASC LIMIT ?"),
      sqlite_rows::read_message, cutoff, limit);
  if (!r) return wrap("get old messages", r.error());
  return r;
}

// Passages with CJK words are ranked by the words each row holds; other texts, and passages whose
// ranking failed, go to the full-text index. A LIKE search replaces the index when its query
// fails, and substring rows fill up a short answer to a text with CJK characters.
Result<std::vector<StoredMessage>> SQLiteStore::search_messages(const Context& ctx, std::string_view text, int limit) {
  if (text.empty()) return get_recent_messages(ctx, limit);
  // The text is split once, so that the match expression, the passage ranking and the substring
  // completion all work on the same words.
  const SearchWords words = search_words(text);
  // A text without words (blanks only, or only double quotes) goes as the one-argument form has it.
  const std::string expression = words.words.empty() ? build_match_expression(text) : build_match_expression(words);
  // This looks for the text as a whole, not word by word: a row holding the same words in another
  // order is not found.
  auto like = [&](int64_t like_limit) {
    return impl_->query_text_limit(ctx, select_sql(store_columns::kMessageColumns, kSearchMessagesLike),
                                   sqlite_rows::read_message, sqlite_rows::literal_like_pattern(text), like_limit);
  };

  // A passage with CJK words is ranked by how many of them each row holds: the full-text index,
  // which sees a Chinese sentence as one token, would let rows holding one of its words as a whole
  // token crowd out the row holding most of them.
  if (words.any && has_cjk(text)) {
    // The expression goes along because the passage's words without CJK characters reach their
    // rows only through messages_fts. In rank_passage, rows holding equally many words are ordered
    // by the higher rowid.
    auto ranked = impl_->search_passage(ctx, column_list(store_columns::kMessageColumns), "messages", "messages_fts",
                                        {"content"}, words, expression, limit, sqlite_rows::read_message);
    // A ranking that succeeded is the answer even when it is empty. An unavailable database ends
    // the search too, since the queries below need the same database; other errors only lead on to
    // the full-text query.
    if (ranked || sqlite_rows::database_unavailable(ranked.error())) {
      if (!ranked) return wrap("search messages", ranked.error());
      return ranked;
    }
    impl_->log.debug("messages passage ranking failed, searching by the full-text index", {{"error", ranked.error()}});
  }

  // FTS5 gives a better match a lower rank, so the ascending order puts the best rows first.
  auto found = impl_->query_text_limit(ctx, select_sql(store_columns::kMessageColumns, kSearchMessagesFts),
                                       sqlite_rows::read_message, expression, limit);
  if (!found) {
    if (sqlite_rows::database_unavailable(found.error())) return wrap("search messages", found.error());
    // A syntax error of the expression surfaces here, when the query is stepped.
    impl_->log.debug("messages FTS5 search failed, falling back to LIKE",
                     {{"error", found.error()}, {"query", expression}});
    // This answer is final: it comes newest first instead of by rank, and the CJK completion below
    // is not reached.
    auto r = like(limit);
    if (!r) return wrap("search messages (LIKE)", r.error());
    return r;
  }

  // The default tokenizer keeps a run of CJK characters as one token, so a word inside a Chinese
  // sentence finds nothing: complete the answer with a substring search in which every word must
  // occur (any word of a passage), as in the full-text query, without duplicates.
  const bool short_answer = limit < 0 || found->size() < static_cast<std::size_t>(limit);
  // With a limit of 10, three rows found leave room and the completion runs, while ten rows skip
  // it. A limit of 0 skips it as well, and a negative one never counts as filled.
  if (has_cjk(text) && short_answer) {
    // Some of these rows may be among those already found, so as many more are asked for: a limit
    // of 10 with 4 found asks for 14. Both numbers are widened before the addition, so a limit
    // near the top of int cannot overflow.
    auto extra = impl_->rows_with_words(ctx, column_list(store_columns::kMessageColumns), "messages", {"content"},
                                        "created_at DESC", words,
                                        limit < 0 ? int64_t{-1} : static_cast<int64_t>(limit) + static_cast<int64_t>(found->size()),
                                        sqlite_rows::read_message);
    if (!extra) return wrap("search messages (LIKE)", extra.error());
    // The full-text rows keep their places in front, so a ranked match comes before one found only
    // as a substring.
    sqlite_rows::append_new_rows(*found, *extra, limit);
  }
  return found;
}

Status SQLiteStore::delete_message(const Context& ctx, std::string_view id) {
  // Triggers on messages take the row out of messages_fts, the CJK sidecar and the row count. The
  // purge mark is set in the same transaction as the delete, so a stop before the words are
  // cleared from the index leaves a record for the next open.
  auto r = impl_->delete_indexed_rows(ctx, "DELETE FROM messages WHERE id = ?",
                                     [&](SQLite::Statement& q) { sqlite_rows::bind_text(q, 1, id); });
  if (!r) return wrap(fmt::format("delete message {}", id), r.error());
  // delete_messages depends on this code to tell a missing message from a failed delete.
  if (*r == 0) return failf(Errc::kNotFound, "delete message {}: no message with this id", id);
  return ok();
}

Status SQLiteStore::delete_messages(const Context& ctx, const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    // Each id is deleted in its own transaction, so an error leaves the earlier ones deleted and
    // the later ones untouched. For the ids a, a, b the second a is not found and is passed over,
    // and b is still deleted.
    if (auto st = delete_message(ctx, id); !st && st.error().code() != Errc::kNotFound) return st;
  }
  return ok();
}

Result<int64_t> SQLiteStore::delete_messages_by_chat_id(const Context& ctx, std::string_view chat_id) {
  // One statement in one transaction removes the whole chat or nothing. Unlike delete_message, a
  // chat without messages is no error here: the count returned is 0.
  auto r = impl_->delete_indexed_rows(ctx, "DELETE FROM messages WHERE chat_id = ?",
                                     [&](SQLite::Statement& q) { sqlite_rows::bind_text(q, 1, chat_id); });
  if (!r) return wrap(fmt::format("delete messages by chat_id {}", chat_id), r.error());
  return r;
}

}  // namespace zuvo::memory
