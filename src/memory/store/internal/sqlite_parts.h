// Private to the memory area: the SQLite store's shared parts, used by its files (the store
// itself, messages, episodes, knowledge). Column lists, row readers and the connection runner.
#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <fmt/core.h>

#include "base/bounded_queue.h"
#include "base/task_group.h"
#include "base/unicode_text.h"
#include "memory/store/cjk_index.h"
#include "memory/store/connection_pool.h"
#include "memory/store/db_time.h"
#include "memory/store/internal/deleted_bytes.h"
#include "memory/store/internal/like_pattern.h"
#include "memory/store/match_expression.h"
#include "memory/store/search_cut.h"
#include "memory/store/sqlite_store.h"
#include "memory/store/internal/store_columns.h"

namespace zuvo::memory {
namespace sqlite_rows {

// The cells of the statement's current row. A NULL time fails unless the column may be unset,
// with the message database/sql gives ("sql: Scan error on column index ...").
class StatementCells final : public store_columns::Cells {
 public:
  explicit StatementCells(SQLite::Statement& q) : q_(q) {}
  std::string text(int index) const override;
  int64_t integer(int index) const override;
  double real(int index) const override;
  Result<Time> time(int index, store_columns::NullTime null) const override;

 private:
  SQLite::Statement& q_;
};

// The record in the current row, from the columns of `Tables` (store_columns.h).
template <const auto&... Tables>
auto read_row(SQLite::Statement& q) {
  return store_columns::read_row<Tables...>(StatementCells(q));
}
inline constexpr auto* read_message = &read_row<store_columns::kMessageColumns>;
inline constexpr auto* read_episode = &read_row<store_columns::kEpisodeColumns>;
inline constexpr auto* read_episode_extended =
    &read_row<store_columns::kEpisodeColumns, store_columns::kEpisodeDecayColumns>;
inline constexpr auto* read_triple = &read_row<store_columns::kTripleColumns>;
inline constexpr auto* read_procedure = &read_row<store_columns::kProcedureColumns>;
// Binds a TEXT value (SQLiteCpp's pointer-and-size overload would bind a BLOB).
void bind_text(SQLite::Statement& q, int index, std::string_view value);
// "%text%" for LIKE ... ESCAPE '\' with the text's own "%", "_" and "\" taken literally.
using internal::literal_like_pattern;

// A WHERE condition requiring each of `word_count` words to occur in one of `columns`:
// "(a LIKE ? ESCAPE '\' OR b LIKE ? ESCAPE '\') AND (...)"; with `any`, one of them ("(...) OR
// (...)"). Bind literal_like_pattern(word) once per column, word after word.
std::string all_words_condition(const std::vector<std::string_view>& columns, std::size_t word_count,
                                bool any = false);

// Appends the rows of `extra` whose id `found` lacks, while `found` holds fewer than `limit`
// (no bound when negative).
template <typename T>
void append_new_rows(std::vector<T>& found, std::vector<T>& extra, int limit) {
  std::unordered_set<std::string> seen;
  for (const T& row : found) seen.insert(row.id);
  for (T& row : extra) {
    if (limit >= 0 && found.size() >= static_cast<std::size_t>(limit)) break;
    if (seen.insert(row.id).second) found.push_back(std::move(row));
  }
}

// Whether a failed full-text read failed for the whole database rather than for its query or its
// index: another program kept it busy past the busy wait, it is closed, or the call ended. A
// substring search in its place would meet the same, so none is run.
inline bool database_unavailable(const Error& e) {
  return e.is(Errc::kTimeout) || e.is(Errc::kClosed) || e.is(Errc::kCanceled) || e.is(Errc::kDeadlineExceeded);
}

// Steps through the rows; a row that cannot be converted fails the whole read.
template <typename T>
Status collect(SQLite::Statement& q, Result<T> (*read)(SQLite::Statement&), std::vector<T>& out) {
  while (q.executeStep()) {
    auto record = read(q);
    if (!record) {
      out.clear();
      return fail(record.error());
    }
    out.push_back(std::move(*record));
  }
  return ok();
}

}  // namespace sqlite_rows

// A transaction that writes. BEGIN IMMEDIATE takes the write lock as it begins, waiting its turn
// under the busy time-out. A deferred BEGIN starts as a reader at its first read (preparing an
// insert on a connection new to a full-text table reads the index's settings), and a reader that
// then wants to write while another connection holds the write lock fails at once: SQLite does not
// wait there, the wait could deadlock.
inline SQLite::Transaction write_transaction(SQLite::Database& db) {
  return SQLite::Transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
}

// ---- the store ---------------------------------------------------------------------------------

struct SQLiteStore::Impl {
  using Body = std::function<Status(Connection&)>;

  Impl(std::filesystem::path p, Logger& l, Clock& c) : path(std::move(p)), log(l), clock(c) {}

  // Runs `body` on a connection of the write pool (its statements come from Connection::statement,
  // prepared once per connection). A cancelled or expired context interrupts the running statement
  // and the call returns the context's error; library exceptions become errors.
  // While it runs, the store's own housekeeping (checkpoints, the purge of deleted bytes) takes no
  // step of its own: such a write waits for the write lock at most one short step.
  Status run(const Context& ctx, const Body& body) {
    const OwnerWrite turn(*this);
    return run_unless_unreadable(*pool, ctx, body, false);
  }
  // The same on a connection of the read pool, for a body that only reads: in write-ahead-log mode
  // a read needs no lock a writer holds, so it never waits for a connection behind writers that
  // wait for the write lock (another program's included).
  Status run_read(const Context& ctx, const Body& body) { return run_unless_unreadable(*read_pool, ctx, body, true); }

  // A call that found the file unreadable (a read busy past its wait, since a read waits for no
  // writer; a read or a write told the log cannot be read: another program keeps its locks, and
  // SQLite's own retries take about 10 s that nothing interrupts) makes every call after it, reads
  // and writes, fail at once with its error until a read gets through again: a question that reads
  // and writes several times says so after one wait instead of one per call. The probe task tries
  // a read every kUnreadableProbe (of the store's clock) meanwhile.
  Status run_unless_unreadable(ConnectionPool& from, const Context& ctx, const Body& body, bool reads) {
    {
      std::lock_guard lock(unreadable_mu);
      if (unreadable) return fail(*unreadable);
    }
    Status st = run_on(from, ctx, body);
    if (!st && (log_unreadable(st.error()) || (reads && st.error().is(Errc::kTimeout)))) mark_unreadable(st.error());
    return st;
  }
  static constexpr Duration kUnreadableProbe = std::chrono::seconds(1);

  void mark_unreadable(const Error& e) {
    std::lock_guard lock(unreadable_mu);
    unreadable = e;
    if (!probing && prober) probing = prober->spawn("memory database probe", [this](const Context& c) { probe(c); });
  }

  // Tries a read until one gets through (the file is readable again) or the store closes.
  void probe(const Context& ctx) {
    for (;;) {
      const bool slept = static_cast<bool>(clock.sleep_for(ctx, kUnreadableProbe));
      Status st = slept ? run_on(*read_pool, ctx, [](Connection& c) -> Status {
                            auto q = c.statement("SELECT COUNT(*) FROM kv");
                            (void)q->executeStep();
                            return ok();
                          })
                        : Status(fail(Error("context canceled", Errc::kCanceled)));
      std::lock_guard lock(unreadable_mu);
      if (st) {
        if (unreadable) log.info("memory database readable again");
        unreadable.reset();
      }
      if (st || !slept || ctx.done() || st.error().is(Errc::kClosed)) {
        probing = false;
        return;
      }
    }
  }

  Status run_on(ConnectionPool& from, const Context& ctx, const Body& body) {
    if (auto st = ctx.check(); !st) return st;
    auto lease = from.acquire(ctx);
    if (!lease) return fail(lease.error());
    Connection& connection = lease->connection();
    Status result = ok();
    {
      std::atomic<bool> interrupted{false};
      sqlite3* handle = connection.db().getHandle();
      std::stop_callback on_stop(ctx.stop_token(), [handle, &interrupted] {
        interrupted.store(true);
        sqlite3_interrupt(handle);
      });
      if (auto st = ctx.check(); !st) {
        result = st;
      } else {
        try {
          result = body(connection);
        } catch (const std::exception& e) {
          result = fail(sqlite_error(e));
        }
      }
      // An interrupt that lands between statements would hit this connection's next user.
      if (interrupted.load()) lease->discard();
    }
    if (!result) {
      if (auto err = ctx.err()) return fail(*err);
    }
    return result;
  }

  // Runs a statement that changes rows; returns the number of rows changed.
  Result<int64_t> exec(const Context& ctx, const char* sql, const std::function<void(SQLite::Statement&)>& bind) {
    int64_t changed = 0;
    Status st = run(ctx, [&](Connection& c) -> Status {
      auto q = c.statement(sql);
      bind(*q);
      changed = q->exec();
      return ok();
    });
    if (!st) return fail(st.error());
    return changed;
  }

  // Runs a DELETE of messages or episodes: in the same transaction, a delete that removed rows
  // records that the full-text indexes hold deleted words (deleted_bytes.h); the store's task then
  // purges them and cuts the log. The rows the statement removed.
  Result<int64_t> delete_indexed_rows(const Context& ctx, const char* sql,
                                      const std::function<void(SQLite::Statement&)>& bind);

  template <typename T>
  Result<std::vector<T>> query(const Context& ctx, const std::string& sql, Result<T> (*read)(SQLite::Statement&),
                               const std::function<void(SQLite::Statement&)>& bind) {
    std::vector<T> out;
    Status st = run_read(ctx, [&](Connection& c) -> Status {
      auto q = c.statement(sql);
      bind(*q);
      return sqlite_rows::collect(*q, read, out);
    });
    if (!st) return fail(st.error());
    return out;
  }

  // A query whose two parameters are a text and the row limit.
  template <typename T>
  Result<std::vector<T>> query_text_limit(const Context& ctx, const std::string& sql,
                                          Result<T> (*read)(SQLite::Statement&),
                                          std::string_view text, int64_t limit) {
    return query(ctx, sql, read, [&](SQLite::Statement& q) {
      sqlite_rows::bind_text(q, 1, text);
      q.bind(2, limit);
    });
  }

  // The rows of `table` in which every one of `words` occurs in one of `columns` (the full-text
  // query's AND, as a substring), or for a passage any of its words that has CJK characters (the
  // full-text query finds the others), at most `limit` (-1: all). Candidates come from the table's
  // CJK sidecar index (`<table>_cjk`, memory/store/cjk_index.h) when the words have CJK
  // characters; the substring conditions decide. Rows holding every word are equally good
  // matches: the most recently stored are kept (the walk stops at the limit, so a word in a
  // quarter of a million rows costs no more than a rare one) and put in `order`. (A passage is
  // ranked by search_passage; this is its fallback, the newest rows holding any word.) Without a
  // usable index, every row is scanned and the rows kept are put in `order`.
  template <typename T>
  Result<std::vector<T>> rows_with_words(const Context& ctx, std::string_view columns_sql, std::string_view table,
                                         const std::vector<std::string_view>& columns, std::string_view order,
                                         const SearchWords& search, int64_t limit,
                                         Result<T> (*read)(SQLite::Statement&)) {
    std::vector<std::string> words;
    for (const std::string& w : search.words) {
      if (!search.any || has_cjk(w)) words.push_back(w);
    }
    if (words.empty()) return std::vector<T>{};
    const std::string condition = sqlite_rows::all_words_condition(columns, words.size(), search.any);
    const std::string cjk = cjk_match_expression(words, search.any);
    auto run_query = [&](bool indexed) {
      const std::string sql =
          indexed ? fmt::format("SELECT * FROM (SELECT {0} FROM (SELECT rowid AS cjk_rowid FROM {1}_cjk WHERE {1}_cjk"
                                " MATCH ? ORDER BY rowid DESC) AS c CROSS JOIN {1} ON {1}.rowid = c.cjk_rowid WHERE {2}"
                                " ORDER BY c.cjk_rowid DESC LIMIT ?) ORDER BY {3}",
                                columns_sql, table, condition, order)
                  : fmt::format("SELECT {} FROM {} WHERE {} ORDER BY {} LIMIT ?", columns_sql, table, condition, order);
      return query(ctx, sql, read, [&](SQLite::Statement& q) {
        int index = 1;
        if (indexed) sqlite_rows::bind_text(q, index++, cjk);
        for (const std::string& w : words) {
          const std::string pattern = sqlite_rows::literal_like_pattern(w);
          for (std::size_t i = 0; i < columns.size(); ++i) sqlite_rows::bind_text(q, index++, pattern);
        }
        q.bind(index, limit);
      });
    };
    if (cjk.empty()) return run_query(false);
    auto found = run_query(true);
    if (found || ctx.err()) return found;
    log.debug("CJK index search failed, scanning", {{"table", table}, {"error", found.error()}});
    return run_query(false);
  }

  // A passage with CJK words (search.any), ranked over the whole table by how many of its words
  // each row holds (as substrings, ASCII letter case aside; then the newest first), at most `limit`
  // (-1: all). `fts_table` is the table's full-text index, queried with `expression` (the passage's
  // words as tokens); `columns` are the texts the words are looked for in. The rows ranked are
  // those the indexes reach cheaply (sqlite_passage.cpp): every row holding one of the passage's
  // rarest CJK words, the newest rows holding one of the others, and the full-text index's best
  // rows. A row left out holds none of the rare words: when the answer's last row holds more words
  // than a row left out can, the answer is the whole table's best; otherwise it is the best of the
  // rows ranked, and the search marks the context's SearchCut.
  template <typename T>
  Result<std::vector<T>> search_passage(const Context& ctx, std::string_view columns_sql, std::string_view table,
                                        std::string_view fts_table, const std::vector<std::string_view>& columns,
                                        const SearchWords& search, const std::string& expression, int64_t limit,
                                        Result<T> (*read)(SQLite::Statement&)) {
    std::vector<T> out;
    bool whole = true;
    Status st = run_read(ctx, [&](Connection& c) -> Status {
      const PassageRanking ranked = rank_passage(c, table, fts_table, columns, search, expression, limit);
      whole = ranked.whole;
      std::vector<int64_t> rowids;
      for (const auto& [rowid, held] : ranked.rows) rowids.push_back(rowid);
      // The records, put in the ranking's order.
      auto q = c.statement(fmt::format("SELECT {}, rowid FROM {} WHERE rowid IN (SELECT value FROM json_each(?))",
                                       columns_sql, table));
      sqlite_rows::bind_text(*q, 1, rowid_list(rowids));
      std::vector<std::optional<T>> placed(rowids.size());
      while (q->executeStep()) {
        auto record = read(*q);
        if (!record) return fail(record.error());
        const int64_t rowid = q->getColumn(q->getColumnCount() - 1).getInt64();
        const auto at = std::ranges::find(rowids, rowid);
        if (at != rowids.end()) placed[static_cast<std::size_t>(at - rowids.begin())] = std::move(*record);
      }
      for (auto& record : placed) {
        if (record) out.push_back(std::move(*record));
      }
      return ok();
    });
    if (!st) return fail(st.error());
    if (!whole) note_search_cut(ctx);
    return out;
  }

  // A passage's best rows (rowid and the number of its words each holds), best first, and whether
  // they are the whole table's best (sqlite_passage.cpp).
  struct PassageRanking {
    std::vector<std::pair<int64_t, int64_t>> rows;
    bool whole = true;
  };
  PassageRanking rank_passage(Connection& c, std::string_view table, std::string_view fts_table,
                              const std::vector<std::string_view>& columns, const SearchWords& search,
                              const std::string& expression, int64_t limit);
  // Rowids as the JSON array json_each() reads.
  static std::string rowid_list(const std::vector<int64_t>& rows);

  // Runs the INSERT of one row and, when `pieces` holds CJK pieces (cjk_index_text), adds them to
  // the sidecar by `sidecar_sql` (its parameters: the new rowid, then the pieces) in the same
  // transaction. A sidecar that refuses them costs the row its Chinese search, never its save.
  Status insert_indexed(const Context& ctx, const char* sql, const std::function<void(SQLite::Statement&)>& bind,
                        const char* sidecar_sql, const std::vector<std::string>& pieces) {
    bool any = false;
    for (const std::string& p : pieces) any = any || !p.empty();
    if (!any) {
      auto r = exec(ctx, sql, bind);
      if (!r) return fail(r.error());
      return ok();
    }
    return run(ctx, [&](Connection& c) -> Status {
      auto tx = write_transaction(c.db());
      auto q = c.statement(sql);
      bind(*q);
      q->exec();
      try {
        auto side = c.statement(sidecar_sql);
        side->bind(1, c.db().getLastInsertRowid());
        for (std::size_t i = 0; i < pieces.size(); ++i) sqlite_rows::bind_text(*side, static_cast<int>(i) + 2, pieces[i]);
        side->exec();
      } catch (const std::exception& e) {
        log.warn("CJK search index skipped a row", {{"error", e.what()}});
      }
      tx.commit();
      return ok();
    });
  }

  Result<int64_t> count(const Context& ctx, const char* sql) {
    int64_t n = 0;
    Status st = run_read(ctx, [&](Connection& c) -> Status {
      auto q = c.statement(sql);
      if (q->executeStep()) n = q->getColumn(0).getInt64();
      return ok();
    });
    if (!st) return fail(st.error());
    return n;
  }

  RowCount file_size() const {
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    return ec ? RowCount() : RowCount(static_cast<int64_t>(size));
  }

  std::string now_text() const { return format_db_time(clock.now()); }

  void rebuild_episode_index(SQLite::Database& db);
  // Makes and fills the CJK sidecar index when it is missing or has another shape.
  void ensure_cjk_index(SQLite::Database& db);
  // Makes the row count table and its triggers and takes the counts when they are missing or have
  // another shape; takes the counts again when they cannot be trusted.
  void ensure_row_counts(SQLite::Database& db);
  // Rewrites the file once when its deletes may have left text in live pages (deleted_bytes.h);
  // a rewrite that fails is logged and tried again at the next open.
  void rewrite_file_once(SQLite::Database& db);
  // Takes every kept row count again from its table.
  Status retake_counts(const Context& ctx);
  // The kept row count of a counted table (a COUNT(*) when the file has none).
  Result<int64_t> row_count(const Context& ctx, std::string_view table);
  // The housekeeping task: copies the write-ahead log into the file whenever a commit asked for it,
  // purges deleted bytes and cuts the log after a delete; what a reader or a failure held up is
  // tried again every kHousekeepingRetry until it is done or the store closes. (Steady time, not the
  // store's clock: the task's own retries are no schedule a test moves, and are not to be counted
  // among the sleepers on its clock.)
  void checkpoint_loop(const Context& ctx);
  static constexpr Duration kHousekeepingRetry = std::chrono::seconds(1);
  // Waits for a commit's ask, or, with something held up, for the retry time; false once the task
  // is to end.
  bool wait_for_housekeeping(const Context& ctx);
  // A checkpoint that waits for nobody and holds up nobody; asked to and `may_cut` (no purge under
  // way), it then cuts the log to nothing in a pause of the owner's writes, when every reader has
  // let go of it (else it is tried again later).
  // Gives whether the log holds more than kPurgeLogBoundPages that a reader keeps from being copied
  // (the log cannot start again from its beginning until that reader lets go).
  bool checkpoint(const Context& ctx, bool may_cut);
  // After a delete: the next checkpoint copies the whole log and cuts its file to nothing.
  void ask_truncating_checkpoint();
  // After a delete of indexed rows (or an open that finds deleted bytes left): the checkpoint task
  // first clears them (deleted_bytes.h), then cuts the log.
  void ask_clear_deleted_bytes();
  // The clearing itself, on the task, a short step at a time, each taken in a pause of the owner's
  // writes (run_housekeeping_step); a failure is logged and tried again later (the record stays in
  // the file, so the next open asks too). While a reader keeps a long log from being copied (another
  // program's read transaction), the steps pause and go on from there once it let go: each step
  // adds to a log that cannot start again, and the whole purge would rewrite the indexes into it.
  void clear_deleted_bytes_now(const Context& ctx);
  static constexpr int kPurgeLogBoundPages = 1024;  // 4 MB

  // Counts the owner's writes under way (run), and when the last one ended, so the housekeeping
  // steps aside for them.
  class OwnerWrite {
   public:
    explicit OwnerWrite(Impl& impl) : impl_(impl) {
      std::unique_lock lock(impl_.owner_mu);
      ++impl_.owner_writes;
      // A housekeeping step under way holds the write lock: its end is waited for here, and the
      // write then takes the lock at once (SQLite's busy retries would sleep past the end).
      impl_.owner_idle.wait(lock, [&] { return !impl_.housekeeping_turn; });
    }
    ~OwnerWrite() {
      std::lock_guard lock(impl_.owner_mu);
      impl_.owner_write_ended = std::chrono::steady_clock::now();
      if (--impl_.owner_writes == 0) impl_.owner_idle.notify_all();
    }
    OwnerWrite(const OwnerWrite&) = delete;
    OwnerWrite& operator=(const OwnerWrite&) = delete;

   private:
    Impl& impl_;
  };
  // A step of the housekeeping that takes the write lock waits for a pause in the owner's writes:
  // none under way and none ended for kOwnerPause (a question's history write comes soon after a
  // delete, its answer's soon after it), at most kMostOwnerWait in all, so that writes without
  // pause hold it off for a while only (then it waits for the writes under way alone).
  static constexpr Duration kOwnerPause = std::chrono::milliseconds(100);
  static constexpr Duration kMostOwnerWait = std::chrono::seconds(1);
  // Runs `body` on a write connection as such a step, once such a pause came (no owner write begins
  // until it ends), with a short busy wait (another program's write makes it fail soon, to be tried
  // again later, rather than hold the owner's writes behind it); the context's error when it ended
  // first. (Steady time: see checkpoint_loop.)
  Status run_housekeeping_step(const Context& ctx, const Body& body);

  const std::filesystem::path path;
  Logger& log;
  Clock& clock;
  std::unique_ptr<ConnectionPool> pool;       // the writes'
  std::unique_ptr<ConnectionPool> read_pool;  // the reads' (never a write: see run_read)
  std::mutex unreadable_mu;
  std::optional<Error> unreadable;  // guarded by unreadable_mu: the failure that found the file unreadable
  bool probing = false;             // guarded by unreadable_mu: the probe task runs
  // Checkpoints (and their disk syncs) run on a task of their own, never inside a caller's commit:
  // a commit that leaves the log long asks for one here (at most one asked at a time).
  BoundedQueue<int> checkpoint_asked{1};
  std::atomic<bool> truncate_asked{false};  // the next checkpoint truncates the log
  std::atomic<bool> clear_asked{false};     // the next checkpoint first clears deleted bytes
  std::atomic<bool> clear_failed{false};    // the last clearing failed: tried again after a while
  std::optional<internal::DeletedBytesPurge> purge;  // the task's: the purge a held log paused
  bool purge_paused_told = false;                    // the task's: its pause was logged
  std::atomic<bool> closing{false};         // close() began: nothing is tried again
  std::mutex owner_mu;
  std::condition_variable_any owner_idle;
  int owner_writes = 0;  // guarded by owner_mu
  std::chrono::steady_clock::time_point owner_write_ended;  // guarded by owner_mu
  bool housekeeping_turn = false;  // guarded by owner_mu: a housekeeping step runs
  std::unique_ptr<TaskGroup> checkpointer;  // after `pool`: it ends before the pool goes
  std::unique_ptr<TaskGroup> prober;        // runs probe(); after the pools: it ends before they go
};


}  // namespace zuvo::memory
