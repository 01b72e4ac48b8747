#include "memory/store/sqlite_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <SQLiteCpp/Backup.h>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <stop_token>
#include <unordered_set>

#include "base/files.h"
#include "base/ids.h"
#include "base/text.h"
#include "memory/store/connection_pool.h"
#include "memory/store/db_time.h"
#include "memory/store/match_expression.h"

namespace zuvo::memory {
namespace {

constexpr int kMaxOpenConnections = 4;
constexpr mode_t kDbFileMode = 0600;

// Run on every connection, in this order.
constexpr std::array<const char*, 7> kPragmas = {
    "PRAGMA journal_mode = WAL",   "PRAGMA synchronous = NORMAL", "PRAGMA temp_store = MEMORY",
    "PRAGMA busy_timeout = 5000",  "PRAGMA foreign_keys = ON",    "PRAGMA cache_size = -2000",
    "PRAGMA wal_autocheckpoint = 100",
};

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS messages (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    role TEXT NOT NULL,
    content TEXT NOT NULL,
    source TEXT NOT NULL DEFAULT '',
    chat_id TEXT DEFAULT '',
    user_id TEXT DEFAULT '',
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    metadata TEXT DEFAULT ''
);

CREATE TABLE IF NOT EXISTS episodes (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    summary TEXT NOT NULL,
    key_topics TEXT DEFAULT '',
    emotion TEXT DEFAULT '',
    importance REAL DEFAULT 0.5,
    msg_count INTEGER DEFAULT 0,
    start_time DATETIME NOT NULL,
    end_time DATETIME NOT NULL,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE VIRTUAL TABLE IF NOT EXISTS messages_fts USING fts5(
    content,
    content='messages',
    content_rowid='rowid'
);

CREATE TRIGGER IF NOT EXISTS messages_ai AFTER INSERT ON messages BEGIN
    INSERT INTO messages_fts(rowid, content) VALUES (new.rowid, new.content);
END;

CREATE TRIGGER IF NOT EXISTS messages_ad AFTER DELETE ON messages BEGIN
    INSERT INTO messages_fts(messages_fts, rowid, content) VALUES ('delete', old.rowid, old.content);
END;

CREATE TABLE IF NOT EXISTS kv (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_messages_session ON messages(session_id);
CREATE INDEX IF NOT EXISTS idx_messages_created ON messages(created_at);
CREATE INDEX IF NOT EXISTS idx_messages_chatid ON messages(chat_id);
CREATE INDEX IF NOT EXISTS idx_episodes_session ON episodes(session_id);
CREATE INDEX IF NOT EXISTS idx_episodes_importance ON episodes(importance DESC);

-- Knowledge Graph (L2 Semantic Memory)
CREATE TABLE IF NOT EXISTS knowledge_triples (
    id TEXT PRIMARY KEY,
    subject TEXT NOT NULL,
    predicate TEXT NOT NULL,
    object TEXT NOT NULL,
    confidence REAL DEFAULT 1.0,
    source TEXT DEFAULT '',
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_triples_subject ON knowledge_triples(subject);
CREATE INDEX IF NOT EXISTS idx_triples_predicate ON knowledge_triples(predicate);
CREATE INDEX IF NOT EXISTS idx_triples_object ON knowledge_triples(object);

-- Procedural Memory (L4)
CREATE TABLE IF NOT EXISTS procedures (
    id TEXT PRIMARY KEY,
    action TEXT NOT NULL,
    context_pattern TEXT NOT NULL,
    success_count INTEGER DEFAULT 0,
    fail_count INTEGER DEFAULT 0,
    success_rate REAL DEFAULT 0.5,
    avg_duration_ms INTEGER DEFAULT 0,
    last_used DATETIME,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    metadata TEXT DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_procedures_action ON procedures(action);
CREATE INDEX IF NOT EXISTS idx_procedures_success ON procedures(success_rate DESC);
)sql";

// The extended episode columns, added to files made before they existed.
constexpr std::array<const char*, 7> kEpisodeMigrations = {
    "ALTER TABLE episodes ADD COLUMN facts TEXT DEFAULT ''",
    "ALTER TABLE episodes ADD COLUMN decisions TEXT DEFAULT ''",
    "ALTER TABLE episodes ADD COLUMN entities TEXT DEFAULT ''",
    "ALTER TABLE episodes ADD COLUMN category TEXT DEFAULT ''",
    "ALTER TABLE episodes ADD COLUMN decay_at DATETIME",
    "ALTER TABLE episodes ADD COLUMN last_accessed DATETIME",
    "ALTER TABLE episodes ADD COLUMN access_count INTEGER DEFAULT 0",
};

constexpr std::array<const char*, 4> kEpisodeFtsDrops = {
    "DROP TRIGGER IF EXISTS episodes_ai",
    "DROP TRIGGER IF EXISTS episodes_au",
    "DROP TRIGGER IF EXISTS episodes_ad",
    "DROP TABLE IF EXISTS episodes_fts",
};

constexpr const char* kEpisodeFtsCreate = R"sql(
CREATE VIRTUAL TABLE IF NOT EXISTS episodes_fts USING fts5(
    summary, key_topics, facts, decisions, entities,
    content='episodes',
    content_rowid='rowid'
))sql";

struct TriggerStep {
  const char* sql;
  const char* failure;
};
constexpr std::array<TriggerStep, 3> kEpisodeFtsTriggers = {{
    {R"sql(CREATE TRIGGER IF NOT EXISTS episodes_ai AFTER INSERT ON episodes BEGIN
    INSERT INTO episodes_fts(rowid, summary, key_topics, facts, decisions, entities)
    VALUES (new.rowid, new.summary, COALESCE(new.key_topics, ''), COALESCE(new.facts, ''),
            COALESCE(new.decisions, ''), COALESCE(new.entities, ''));
END)sql",
     "episodes_fts INSERT trigger failed"},
    {R"sql(CREATE TRIGGER IF NOT EXISTS episodes_ad AFTER DELETE ON episodes BEGIN
    INSERT INTO episodes_fts(episodes_fts, rowid, summary, key_topics, facts, decisions, entities)
    VALUES ('delete', old.rowid, old.summary, COALESCE(old.key_topics, ''), COALESCE(old.facts, ''),
            COALESCE(old.decisions, ''), COALESCE(old.entities, ''));
END)sql",
     "episodes_fts DELETE trigger failed"},
    {R"sql(CREATE TRIGGER IF NOT EXISTS episodes_au AFTER UPDATE ON episodes BEGIN
    INSERT INTO episodes_fts(episodes_fts, rowid, summary, key_topics, facts, decisions, entities)
    VALUES ('delete', old.rowid, old.summary, COALESCE(old.key_topics, ''), COALESCE(old.facts, ''),
            COALESCE(old.decisions, ''), COALESCE(old.entities, ''));
    INSERT INTO episodes_fts(rowid, summary, key_topics, facts, decisions, entities)
    VALUES (new.rowid, new.summary, COALESCE(new.key_topics, ''), COALESCE(new.facts, ''),
            COALESCE(new.decisions, ''), COALESCE(new.entities, ''));
END)sql",
     "episodes_fts UPDATE trigger failed"},
}};

constexpr const char* kEpisodeFtsRefill = R"sql(
INSERT INTO episodes_fts(rowid, summary, key_topics, facts, decisions, entities)
SELECT rowid, summary, COALESCE(key_topics, ''), COALESCE(facts, ''), COALESCE(decisions, ''),
       COALESCE(entities, '')
FROM episodes)sql";

#define ZUVO_MESSAGE_COLUMNS "id, session_id, role, content, source, chat_id, user_id, created_at, metadata"
#define ZUVO_EPISODE_COLUMNS                                                                       \
  "id, session_id, summary, key_topics, emotion, importance, msg_count, start_time, end_time, "   \
  "created_at, COALESCE(facts, ''), COALESCE(decisions, ''), COALESCE(entities, ''), "             \
  "COALESCE(category, '')"
#define ZUVO_TRIPLE_COLUMNS "id, subject, predicate, object, confidence, source, created_at, updated_at"
#define ZUVO_PROCEDURE_COLUMNS                                                                     \
  "id, action, context_pattern, success_count, fail_count, success_rate, avg_duration_ms, last_used, " \
  "created_at, metadata"

// The limit applies after the join: index entries whose row is gone (deleted before the delete
// trigger existed) never take a place in the answer.
constexpr const char* kSearchMessagesFts =
    "SELECT " ZUVO_MESSAGE_COLUMNS
    " FROM (SELECT rowid AS fts_rowid, rank AS fts_rank FROM messages_fts WHERE messages_fts MATCH ?) AS f"
    " JOIN messages ON messages.rowid = f.fts_rowid ORDER BY f.fts_rank LIMIT ?";
constexpr const char* kSearchMessagesLike =
    "SELECT " ZUVO_MESSAGE_COLUMNS " FROM messages WHERE content LIKE ? ORDER BY created_at DESC LIMIT ?";
constexpr const char* kSearchEpisodesFts =
    "SELECT " ZUVO_EPISODE_COLUMNS
    " FROM (SELECT rowid AS fts_rowid, rank AS fts_rank FROM episodes_fts WHERE episodes_fts MATCH ?) AS f"
    " JOIN episodes ON episodes.rowid = f.fts_rowid ORDER BY f.fts_rank LIMIT ?";

std::string like_pattern(std::string_view text) { return fmt::format("%{}%", text); }

Status errno_error(std::string_view what) { return fail(fmt::format("{}: {}", what, errno_text(errno))); }

// Opens (creating when missing, mode 0600) and tightens one of the database's files. `create` is
// false for the companions, which SQLite makes with the database file's mode.
Status secure_file(const std::filesystem::path& p, bool create) {
  int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
  int fd = ::open(p.c_str(), flags, kDbFileMode);
  if (fd < 0) {
    if (!create && errno == ENOENT) return ok();
    return errno_error(p.string());
  }
  struct stat st {};
  Status result = ok();
  if (::fstat(fd, &st) != 0) {
    result = errno_error(p.string());
  } else if (S_ISREG(st.st_mode) && (st.st_mode & 077) != 0 && ::fchmod(fd, kDbFileMode) != 0) {
    result = errno_error(p.string());
  }
  ::close(fd);
  return result;
}

Status secure_db_files(const std::filesystem::path& path) {
  if (auto st = secure_file(path, true); !st) return st;
  for (const char* suffix : {"-wal", "-shm"}) {
    std::filesystem::path companion = path;
    companion += suffix;
    if (auto st = secure_file(companion, false); !st) return st;
  }
  return ok();
}

Status apply_pragmas(SQLite::Database& db) {
  for (const char* pragma : kPragmas) {
    try {
      db.exec(pragma);
    } catch (const std::exception& e) {
      return fail(Error::wrap(fmt::format("pragma {}", pragma), Error(e.what())));
    }
  }
  return ok();
}

// ---- row readers -------------------------------------------------------------------------------

Error conversion_error(int index, const char* name, std::string_view detail) {
  return Error(fmt::format("sql: Scan error on column index {}, name {}: {}", index, go_quote(name), detail));
}

// A DATETIME column. NULL gives the zero time when `nullable`, an error otherwise.
Result<Time> column_time(SQLite::Statement& q, int index, bool nullable) {
  SQLite::Column c = q.getColumn(index);
  if (c.isNull()) {
    if (nullable) return Time{};
    return fail(conversion_error(index, c.getName(), "converting NULL to time is unsupported"));
  }
  std::string text = c.getString();
  auto t = parse_db_time(text);
  if (!t) return fail(conversion_error(index, c.getName(), t.error().text()));
  return *t;
}

std::string column_text(SQLite::Statement& q, int index) { return q.getColumn(index).getString(); }

Result<StoredMessage> read_message(SQLite::Statement& q) {
  StoredMessage m;
  m.id = column_text(q, 0);
  m.session_id = column_text(q, 1);
  m.role = column_text(q, 2);
  m.content = column_text(q, 3);
  m.source = column_text(q, 4);
  m.chat_id = column_text(q, 5);
  m.user_id = column_text(q, 6);
  auto created = column_time(q, 7, false);
  if (!created) return fail(created.error());
  m.created_at = *created;
  m.metadata = column_text(q, 8);
  return m;
}

// The first fourteen episode columns.
Result<Episode> read_episode(SQLite::Statement& q) {
  Episode e;
  e.id = column_text(q, 0);
  e.session_id = column_text(q, 1);
  e.summary = column_text(q, 2);
  e.key_topics = column_text(q, 3);
  e.emotion = column_text(q, 4);
  e.importance = q.getColumn(5).getDouble();
  e.msg_count = q.getColumn(6).getInt64();
  const std::array<std::pair<int, Time*>, 3> times = {{{7, &e.start_time}, {8, &e.end_time}, {9, &e.created_at}}};
  for (auto [index, field] : times) {
    auto t = column_time(q, index, false);
    if (!t) return fail(t.error());
    *field = *t;
  }
  e.facts = column_text(q, 10);
  e.decisions = column_text(q, 11);
  e.entities = column_text(q, 12);
  e.category = column_text(q, 13);
  return e;
}

// All seventeen columns; the decay texts are read leniently.
Result<Episode> read_episode_extended(SQLite::Statement& q) {
  auto e = read_episode(q);
  if (!e) return e;
  e->decay_at = parse_db_time_lenient(column_text(q, 14));
  e->last_accessed = parse_db_time_lenient(column_text(q, 15));
  e->access_count = q.getColumn(16).getInt64();
  return e;
}

Result<Triple> read_triple(SQLite::Statement& q) {
  Triple t;
  t.id = column_text(q, 0);
  t.subject = column_text(q, 1);
  t.predicate = column_text(q, 2);
  t.object = column_text(q, 3);
  t.confidence = q.getColumn(4).getDouble();
  t.source = column_text(q, 5);
  auto created = column_time(q, 6, false);
  if (!created) return fail(created.error());
  auto updated = column_time(q, 7, false);
  if (!updated) return fail(updated.error());
  t.created_at = *created;
  t.updated_at = *updated;
  return t;
}

Result<Procedure> read_procedure(SQLite::Statement& q) {
  Procedure p;
  p.id = column_text(q, 0);
  p.action = column_text(q, 1);
  p.context_pattern = column_text(q, 2);
  p.success_count = q.getColumn(3).getInt64();
  p.fail_count = q.getColumn(4).getInt64();
  p.success_rate = q.getColumn(5).getDouble();
  p.avg_duration_ms = q.getColumn(6).getInt64();
  auto last_used = column_time(q, 7, true);
  if (!last_used) return fail(last_used.error());
  p.last_used = *last_used;
  auto created = column_time(q, 8, false);
  if (!created) return fail(created.error());
  p.created_at = *created;
  p.metadata = column_text(q, 9);
  return p;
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

// Binds a TEXT value (SQLiteCpp's pointer-and-size overload would bind a BLOB).
void bind_text(SQLite::Statement& q, int index, std::string_view value) { q.bind(index, std::string(value)); }

}  // namespace

// ---- the store ---------------------------------------------------------------------------------

struct SQLiteStore::Impl {
  using Body = std::function<Status(SQLite::Database&)>;

  Impl(std::filesystem::path p, Logger& l, Clock& c) : path(std::move(p)), log(l), clock(c) {}

  // Runs `body` on a pooled connection. A cancelled or expired context interrupts the running
  // statement and the call returns the context's error; library exceptions become errors.
  Status run(const Context& ctx, const Body& body) {
    if (auto st = ctx.check(); !st) return st;
    auto lease = pool->acquire(ctx);
    if (!lease) return fail(lease.error());
    SQLite::Database& db = lease->db();
    Status result = ok();
    {
      std::atomic<bool> interrupted{false};
      sqlite3* handle = db.getHandle();
      std::stop_callback on_stop(ctx.stop_token(), [handle, &interrupted] {
        interrupted.store(true);
        sqlite3_interrupt(handle);
      });
      if (auto st = ctx.check(); !st) {
        result = st;
      } else {
        try {
          result = body(db);
        } catch (const std::exception& e) {
          result = fail(e.what());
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
    Status st = run(ctx, [&](SQLite::Database& db) -> Status {
      SQLite::Statement q(db, sql);
      bind(q);
      changed = q.exec();
      return ok();
    });
    if (!st) return fail(st.error());
    return changed;
  }

  template <typename T>
  Result<std::vector<T>> query(const Context& ctx, const char* sql, Result<T> (*read)(SQLite::Statement&),
                               const std::function<void(SQLite::Statement&)>& bind) {
    std::vector<T> out;
    Status st = run(ctx, [&](SQLite::Database& db) -> Status {
      SQLite::Statement q(db, sql);
      bind(q);
      return collect(q, read, out);
    });
    if (!st) return fail(st.error());
    return out;
  }

  // A query whose two parameters are a text and the row limit.
  template <typename T>
  Result<std::vector<T>> query_text_limit(const Context& ctx, const char* sql, Result<T> (*read)(SQLite::Statement&),
                                          std::string_view text, int64_t limit) {
    return query(ctx, sql, read, [&](SQLite::Statement& q) {
      bind_text(q, 1, text);
      q.bind(2, limit);
    });
  }

  Result<int64_t> count(const Context& ctx, const char* sql) {
    int64_t n = 0;
    Status st = run(ctx, [&](SQLite::Database& db) -> Status {
      SQLite::Statement q(db, sql);
      if (q.executeStep()) n = q.getColumn(0).getInt64();
      return ok();
    });
    if (!st) return fail(st.error());
    return n;
  }

  int64_t file_size() const {
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : static_cast<int64_t>(size);
  }

  std::string now_text() const { return format_db_time(clock.now()); }

  void rebuild_episode_index(SQLite::Database& db);

  const std::filesystem::path path;
  Logger& log;
  Clock& clock;
  std::unique_ptr<ConnectionPool> pool;
};

void SQLiteStore::Impl::rebuild_episode_index(SQLite::Database& db) {
  for (const char* sql : kEpisodeFtsDrops) {
    try {
      db.exec(sql);
    } catch (const std::exception& e) {
      log.debug("episodes FTS drop", {{"sql", sql}, {"error", e.what()}});
    }
  }
  try {
    db.exec(kEpisodeFtsCreate);
  } catch (const std::exception& e) {
    log.warn("episodes_fts create failed", {{"error", e.what()}});
    return;
  }
  for (const TriggerStep& step : kEpisodeFtsTriggers) {
    try {
      db.exec(step.sql);
    } catch (const std::exception& e) {
      log.warn(step.failure, {{"error", e.what()}});
    }
  }
  try {
    db.exec(kEpisodeFtsRefill);
  } catch (const std::exception& e) {
    log.warn("episodes_fts repopulate failed", {{"error", e.what()}});
  }
  log.info("episodes FTS5 index rebuilt (summary, key_topics, facts, decisions, entities)");
}

SQLiteStore::SQLiteStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SQLiteStore::~SQLiteStore() { (void)Close(); }

const std::filesystem::path& SQLiteStore::path() const { return impl_->path; }

Result<std::unique_ptr<SQLiteStore>> SQLiteStore::open(const std::filesystem::path& path, Logger& log, Clock& clock) {
  // 1. The folder, then the file with its private mode before SQLite creates it.
  if (path.has_parent_path()) {
    if (auto st = make_dirs(path.parent_path(), 0750); !st) return wrap("create db directory", st.error());
  }
  if (auto st = secure_db_files(path); !st) return wrap("open db", st.error());

  // 2. The pool and its first connection.
  auto impl = std::make_unique<Impl>(path, log, clock);
  impl->pool = std::make_unique<ConnectionPool>(path, kMaxOpenConnections, apply_pragmas);
  auto first = impl->pool->open_first();
  if (!first) return wrap("open db", first.error());
  SQLite::Database& db = first->db();

  // 3. The PRAGMAs (the pool repeats them on every connection it opens later).
  if (auto st = apply_pragmas(db); !st) {
    first->discard();
    impl->pool->close();
    return wrap("init db", st.error());
  }
  log.info("sqlite pragmas applied", {{"count", static_cast<int>(kPragmas.size())}});

  // 4. The schema.
  try {
    db.exec(kSchema);
  } catch (const std::exception& e) {
    first->discard();
    impl->pool->close();
    return wrap("init db", Error::wrap("create schema", Error(e.what())));
  }

  // 5. The extended episode columns; "duplicate column" is the normal answer of a current file.
  for (const char* sql : kEpisodeMigrations) {
    try {
      db.exec(sql);
    } catch (const std::exception& e) {
      std::string_view message = e.what();
      if (contains(message, "duplicate column") || contains(message, "already exists")) continue;
      log.warn("episode migration failed", {{"sql", sql}, {"error", message}});
    }
  }

  // 6. The episode full-text index, rebuilt at every opening.
  impl->rebuild_episode_index(db);

  { ConnectionPool::Lease done = std::move(*first); }  // back to the pool
  return std::unique_ptr<SQLiteStore>(new SQLiteStore(std::move(impl)));
}

Status SQLiteStore::Close() {
  impl_->pool->close();
  return ok();
}

// ---- messages ----------------------------------------------------------------------------------

Status SQLiteStore::SaveMessage(const Context& ctx, const StoredMessage& m) {
  auto r = impl_->exec(ctx,
                       "INSERT INTO messages (id, session_id, role, content, source, chat_id, user_id, "
                       "created_at, metadata) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       [&](SQLite::Statement& q) {
                         bind_text(q, 1, m.id);
                         bind_text(q, 2, m.session_id);
                         bind_text(q, 3, m.role);
                         bind_text(q, 4, m.content);
                         bind_text(q, 5, m.source);
                         bind_text(q, 6, m.chat_id);
                         bind_text(q, 7, m.user_id);
                         q.bind(8, format_db_time(m.created_at));
                         bind_text(q, 9, m.metadata);
                       });
  if (!r) return wrap("save message", r.error());
  return ok();
}

Result<std::vector<StoredMessage>> SQLiteStore::GetRecentMessages(const Context& ctx, int limit) {
  auto r = impl_->query(ctx, "SELECT " ZUVO_MESSAGE_COLUMNS " FROM messages ORDER BY created_at DESC LIMIT ?",
                        read_message, [&](SQLite::Statement& q) { q.bind(1, limit); });
  if (!r) return wrap("get recent messages", r.error());
  return r;
}

Result<std::vector<StoredMessage>> SQLiteStore::GetMessagesByChatID(const Context& ctx, std::string_view chat_id,
                                                                    int limit) {
  auto r = impl_->query_text_limit(
      ctx, "SELECT " ZUVO_MESSAGE_COLUMNS " FROM messages WHERE chat_id = ? ORDER BY created_at DESC LIMIT ?",
      read_message, chat_id, limit);
  if (!r) return wrap("get messages by chat_id", r.error());
  return r;
}

Result<std::vector<StoredMessage>> SQLiteStore::GetMessages(const Context& ctx, std::string_view session_id,
                                                            int limit) {
  auto r = impl_->query_text_limit(
      ctx, "SELECT " ZUVO_MESSAGE_COLUMNS " FROM messages WHERE session_id = ? ORDER BY created_at DESC LIMIT ?",
      read_message, session_id, limit);
  if (!r) return wrap("get messages", r.error());
  return r;
}

Result<std::vector<StoredMessage>> SQLiteStore::GetOldMessages(const Context& ctx, Duration age, int limit) {
  const std::string cutoff = format_db_time(impl_->clock.now() - age);
  auto r = impl_->query_text_limit(
      ctx, "SELECT " ZUVO_MESSAGE_COLUMNS " FROM messages WHERE created_at < ? ORDER BY created_at ASC LIMIT ?",
      read_message, cutoff, limit);
  if (!r) return wrap("get old messages", r.error());
  return r;
}

Result<std::vector<StoredMessage>> SQLiteStore::SearchMessages(const Context& ctx, std::string_view text, int limit) {
  if (text.empty()) return GetRecentMessages(ctx, limit);
  const std::string expression = build_match_expression(text);
  auto like = [&](int64_t like_limit) {
    return impl_->query_text_limit(ctx, kSearchMessagesLike, read_message, like_pattern(text), like_limit);
  };

  auto found = impl_->query_text_limit(ctx, kSearchMessagesFts, read_message, expression, limit);
  if (!found) {
    // A syntax error of the expression surfaces here, when the query is stepped.
    impl_->log.debug("messages FTS5 search failed, falling back to LIKE",
                     {{"error", found.error()}, {"query", expression}});
    auto r = like(limit);
    if (!r) return wrap("search messages (LIKE)", r.error());
    return r;
  }

  // The default tokenizer keeps a run of CJK characters as one token, so a word inside a Chinese
  // sentence finds nothing: complete the answer with the substring search, without duplicates.
  const bool short_answer = limit < 0 || found->size() < static_cast<std::size_t>(limit);
  if (has_cjk(text) && short_answer) {
    auto extra = like(limit < 0 ? -1 : static_cast<int64_t>(limit) + static_cast<int64_t>(found->size()));
    if (!extra) return wrap("search messages (LIKE)", extra.error());
    std::unordered_set<std::string> seen;
    for (const StoredMessage& m : *found) seen.insert(m.id);
    for (StoredMessage& m : *extra) {
      if (limit >= 0 && found->size() >= static_cast<std::size_t>(limit)) break;
      if (seen.insert(m.id).second) found->push_back(std::move(m));
    }
  }
  return found;
}

Status SQLiteStore::DeleteMessage(const Context& ctx, std::string_view id) {
  auto r = impl_->exec(ctx, "DELETE FROM messages WHERE id = ?", [&](SQLite::Statement& q) { bind_text(q, 1, id); });
  if (!r) return wrap(fmt::format("delete message {}", id), r.error());
  return ok();
}

Status SQLiteStore::DeleteMessages(const Context& ctx, const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    if (auto st = DeleteMessage(ctx, id); !st) return st;
  }
  return ok();
}

Result<int64_t> SQLiteStore::DeleteMessagesByChatID(const Context& ctx, std::string_view chat_id) {
  auto r = impl_->exec(ctx, "DELETE FROM messages WHERE chat_id = ?",
                       [&](SQLite::Statement& q) { bind_text(q, 1, chat_id); });
  if (!r) return wrap(fmt::format("delete messages by chat_id {}", chat_id), r.error());
  return r;
}

// ---- episodes ----------------------------------------------------------------------------------

Status SQLiteStore::SaveEpisode(const Context& ctx, const Episode& e) {
  auto r = impl_->exec(ctx,
                       "INSERT INTO episodes (id, session_id, summary, key_topics, emotion, importance, "
                       "msg_count, start_time, end_time, created_at, facts, decisions, entities, category) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       [&](SQLite::Statement& q) {
                         bind_text(q, 1, e.id);
                         bind_text(q, 2, e.session_id);
                         bind_text(q, 3, e.summary);
                         bind_text(q, 4, e.key_topics);
                         bind_text(q, 5, e.emotion);
                         q.bind(6, e.importance);
                         q.bind(7, e.msg_count);
                         q.bind(8, format_db_time(e.start_time));
                         q.bind(9, format_db_time(e.end_time));
                         q.bind(10, format_db_time(e.created_at));
                         bind_text(q, 11, e.facts);
                         bind_text(q, 12, e.decisions);
                         bind_text(q, 13, e.entities);
                         bind_text(q, 14, e.category);
                       });
  if (!r) return wrap("save episode", r.error());
  return ok();
}

Result<std::vector<Episode>> SQLiteStore::GetEpisodes(const Context& ctx, int limit) {
  auto r = impl_->query(ctx, "SELECT " ZUVO_EPISODE_COLUMNS " FROM episodes ORDER BY created_at DESC LIMIT ?",
                        read_episode, [&](SQLite::Statement& q) { q.bind(1, limit); });
  if (!r) return wrap("get episodes", r.error());
  return r;
}

Result<std::vector<Episode>> SQLiteStore::SearchEpisodes(const Context& ctx, std::string_view text, int limit) {
  auto r = impl_->query_text_limit(
      ctx, "SELECT " ZUVO_EPISODE_COLUMNS " FROM episodes WHERE summary LIKE ? ORDER BY importance DESC LIMIT ?",
      read_episode, like_pattern(text), limit);
  if (!r) return wrap("search episodes", r.error());
  return r;
}

Result<std::vector<Episode>> SQLiteStore::SearchEpisodesFTS(const Context& ctx, std::string_view text, int limit) {
  if (text.empty()) return GetEpisodes(ctx, limit);
  const std::string expression = build_match_expression(text);
  auto found = impl_->query_text_limit(ctx, kSearchEpisodesFts, read_episode, expression, limit);
  if (found) return found;
  impl_->log.debug("episodes FTS5 search failed, falling back to LIKE",
                   {{"error", found.error()}, {"query", expression}});
  return SearchEpisodes(ctx, text, limit);
}

Result<std::vector<Episode>> SQLiteStore::GetDecayableEpisodes(const Context& ctx, int days) {
  // The same local clock time `days` calendar days ago.
  const Time now = impl_->clock.now();
  const LocalDate date = local_date(now);
  const LocalClock at = local_clock(now);
  const Duration fraction = now - std::chrono::floor<std::chrono::seconds>(now);
  const Time cutoff_time = make_local_time(date.year, static_cast<int>(date.month), static_cast<int>(date.day) - days,
                                           at.hour, at.minute, at.second) +
                           fraction;
  const std::string cutoff = format_db_time(cutoff_time);
  auto r = impl_->query(ctx,
                        "SELECT " ZUVO_EPISODE_COLUMNS
                        ", COALESCE(decay_at, '0001-01-01'), COALESCE(last_accessed, '0001-01-01'), "
                        "COALESCE(access_count, 0) FROM episodes WHERE created_at < ? AND importance > 0 "
                        "ORDER BY importance ASC",
                        read_episode_extended, [&](SQLite::Statement& q) { q.bind(1, cutoff); });
  if (!r) return wrap("get decayable episodes", r.error());
  return r;
}

Status SQLiteStore::UpdateEpisodeImportance(const Context& ctx, std::string_view id, double importance) {
  auto r = impl_->exec(ctx, "UPDATE episodes SET importance = ? WHERE id = ?", [&](SQLite::Statement& q) {
    q.bind(1, importance);
    bind_text(q, 2, id);
  });
  if (!r) return wrap(fmt::format("update episode importance {}", id), r.error());
  return ok();
}

Status SQLiteStore::UpdateEpisodeAccess(const Context& ctx, std::string_view id) {
  const std::string now = impl_->now_text();
  auto r = impl_->exec(ctx,
                       "UPDATE episodes SET access_count = COALESCE(access_count, 0) + 1, last_accessed = ? "
                       "WHERE id = ?",
                       [&](SQLite::Statement& q) {
                         q.bind(1, now);
                         bind_text(q, 2, id);
                       });
  if (!r) return wrap(fmt::format("update episode access {}", id), r.error());
  return ok();
}

Status SQLiteStore::DeleteEpisode(const Context& ctx, std::string_view id) {
  auto r = impl_->exec(ctx, "DELETE FROM episodes WHERE id = ?", [&](SQLite::Statement& q) { bind_text(q, 1, id); });
  if (!r) return wrap(fmt::format("delete episode {}", id), r.error());
  return ok();
}

// ---- knowledge triples -------------------------------------------------------------------------

Status SQLiteStore::SaveTriple(const Context& ctx, const Triple& t) {
  auto r = impl_->exec(ctx,
                       "INSERT INTO knowledge_triples (id, subject, predicate, object, confidence, source, "
                       "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
                       "ON CONFLICT(id) DO UPDATE SET confidence = excluded.confidence, "
                       "updated_at = excluded.updated_at",
                       [&](SQLite::Statement& q) {
                         bind_text(q, 1, t.id);
                         bind_text(q, 2, t.subject);
                         bind_text(q, 3, t.predicate);
                         bind_text(q, 4, t.object);
                         q.bind(5, t.confidence);
                         bind_text(q, 6, t.source);
                         q.bind(7, format_db_time(t.created_at));
                         q.bind(8, format_db_time(t.updated_at));
                       });
  if (!r) return wrap("save triple", r.error());
  return ok();
}

Result<std::vector<Triple>> SQLiteStore::SearchTriples(const Context& ctx, std::string_view subject,
                                                       std::string_view predicate, int limit) {
  const char* sql = nullptr;
  std::vector<std::string> patterns;
  if (!subject.empty() && !predicate.empty()) {
    sql = "SELECT " ZUVO_TRIPLE_COLUMNS
          " FROM knowledge_triples WHERE subject LIKE ? AND predicate LIKE ? ORDER BY confidence DESC LIMIT ?";
    patterns = {like_pattern(subject), like_pattern(predicate)};
  } else if (!subject.empty()) {
    sql = "SELECT " ZUVO_TRIPLE_COLUMNS
          " FROM knowledge_triples WHERE subject LIKE ? ORDER BY confidence DESC LIMIT ?";
    patterns = {like_pattern(subject)};
  } else if (!predicate.empty()) {
    sql = "SELECT " ZUVO_TRIPLE_COLUMNS
          " FROM knowledge_triples WHERE predicate LIKE ? ORDER BY confidence DESC LIMIT ?";
    patterns = {like_pattern(predicate)};
  } else {
    sql = "SELECT " ZUVO_TRIPLE_COLUMNS " FROM knowledge_triples ORDER BY created_at DESC LIMIT ?";
  }
  auto r = impl_->query(ctx, sql, read_triple, [&](SQLite::Statement& q) {
    int index = 1;
    for (const std::string& p : patterns) q.bind(index++, p);
    q.bind(index, limit);
  });
  if (!r) return wrap("search triples", r.error());
  return r;
}

Result<std::vector<Triple>> SQLiteStore::SearchTriplesByEntity(const Context& ctx, std::string_view entity,
                                                               int limit) {
  auto r = impl_->query(ctx,
                        "SELECT " ZUVO_TRIPLE_COLUMNS
                        " FROM knowledge_triples WHERE subject LIKE ? OR object LIKE ? "
                        "ORDER BY confidence DESC LIMIT ?",
                        read_triple, [&](SQLite::Statement& q) {
                          q.bind(1, like_pattern(entity));
                          q.bind(2, like_pattern(entity));
                          q.bind(3, limit);
                        });
  if (!r) return wrap("search triples by entity", r.error());
  return r;
}

Status SQLiteStore::DeleteTriple(const Context& ctx, std::string_view id) {
  auto r = impl_->exec(ctx, "DELETE FROM knowledge_triples WHERE id = ?",
                       [&](SQLite::Statement& q) { bind_text(q, 1, id); });
  if (!r) return wrap(fmt::format("delete triple {}", id), r.error());
  return ok();
}

Result<int64_t> SQLiteStore::GetTripleCount(const Context& ctx) {
  return impl_->count(ctx, "SELECT COUNT(*) FROM knowledge_triples");
}

// ---- procedures --------------------------------------------------------------------------------

Status SQLiteStore::SaveProcedure(const Context& ctx, const Procedure& p) {
  auto r = impl_->exec(ctx,
                       "INSERT INTO procedures (id, action, context_pattern, success_count, fail_count, "
                       "success_rate, avg_duration_ms, last_used, created_at, metadata) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                       "ON CONFLICT(id) DO UPDATE SET success_count = excluded.success_count, "
                       "fail_count = excluded.fail_count, success_rate = excluded.success_rate, "
                       "avg_duration_ms = excluded.avg_duration_ms, last_used = excluded.last_used, "
                       "metadata = excluded.metadata",
                       [&](SQLite::Statement& q) {
                         bind_text(q, 1, p.id);
                         bind_text(q, 2, p.action);
                         bind_text(q, 3, p.context_pattern);
                         q.bind(4, p.success_count);
                         q.bind(5, p.fail_count);
                         q.bind(6, p.success_rate);
                         q.bind(7, p.avg_duration_ms);
                         q.bind(8, format_db_time(p.last_used));
                         q.bind(9, format_db_time(p.created_at));
                         bind_text(q, 10, p.metadata);
                       });
  if (!r) return wrap("save procedure", r.error());
  return ok();
}

Result<std::vector<Procedure>> SQLiteStore::GetBestProcedure(const Context& ctx, std::string_view action, int limit) {
  auto r = impl_->query_text_limit(
      ctx, "SELECT " ZUVO_PROCEDURE_COLUMNS
      " FROM procedures WHERE action LIKE ? ORDER BY success_rate DESC, last_used DESC LIMIT ?",
      read_procedure, like_pattern(action), limit);
  if (!r) return wrap("get best procedure", r.error());
  return r;
}

Result<std::vector<Procedure>> SQLiteStore::SearchProcedures(const Context& ctx, std::string_view text, int limit) {
  auto r = impl_->query_text_limit(
      ctx, "SELECT " ZUVO_PROCEDURE_COLUMNS
      " FROM procedures WHERE context_pattern LIKE ? ORDER BY success_rate DESC LIMIT ?",
      read_procedure, like_pattern(text), limit);
  if (!r) return wrap("search procedures", r.error());
  return r;
}

Status SQLiteStore::UpdateProcedureOutcome(const Context& ctx, std::string_view id, bool success,
                                           int64_t duration_ms) {
  // One UPDATE: every right-hand side reads the old row.
  static constexpr const char* kSuccess =
      "UPDATE procedures SET success_count = success_count + 1, "
      "success_rate = CAST(success_count + 1 AS REAL) / (success_count + fail_count + 1), "
      "avg_duration_ms = CASE WHEN avg_duration_ms = 0 THEN ?1 ELSE (avg_duration_ms + ?1) / 2 END, "
      "last_used = ?2 WHERE id = ?3";
  static constexpr const char* kFailure =
      "UPDATE procedures SET fail_count = fail_count + 1, "
      "success_rate = CAST(success_count AS REAL) / (success_count + fail_count + 1), "
      "avg_duration_ms = CASE WHEN avg_duration_ms = 0 THEN ?1 ELSE (avg_duration_ms + ?1) / 2 END, "
      "last_used = ?2 WHERE id = ?3";
  const std::string now = impl_->now_text();
  auto r = impl_->exec(ctx, success ? kSuccess : kFailure, [&](SQLite::Statement& q) {
    q.bind(1, duration_ms);
    q.bind(2, now);
    bind_text(q, 3, id);
  });
  if (!r) return wrap(fmt::format("update procedure outcome {}", id), r.error());
  return ok();
}

Result<int64_t> SQLiteStore::GetProcedureCount(const Context& ctx) {
  return impl_->count(ctx, "SELECT COUNT(*) FROM procedures");
}

// ---- key-value records -------------------------------------------------------------------------

Result<std::string> SQLiteStore::GetKV(const Context& ctx, std::string_view key) {
  std::string value;
  Status st = impl_->run(ctx, [&](SQLite::Database& db) -> Status {
    SQLite::Statement q(db, "SELECT value FROM kv WHERE key = ?");
    bind_text(q, 1, key);
    if (q.executeStep()) value = q.getColumn(0).getString();
    return ok();
  });
  if (!st) return wrap("get kv", st.error());
  return value;
}

Status SQLiteStore::SetKV(const Context& ctx, std::string_view key, std::string_view value) {
  auto r = impl_->exec(ctx,
                       "INSERT INTO kv (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                       [&](SQLite::Statement& q) {
                         bind_text(q, 1, key);
                         bind_text(q, 2, value);
                       });
  if (!r) return wrap("set kv", r.error());
  return ok();
}

// ---- statistics --------------------------------------------------------------------------------

// Only a closed store fails; any other part that cannot be read (a cancelled context included)
// counts 0.

Result<StoreStats> SQLiteStore::Stats(const Context& ctx) {
  if (impl_->pool->closed()) return fail(closed_database_error());
  StoreStats s;
  s.message_count = impl_->count(ctx, "SELECT COUNT(*) FROM messages").value_or(0);
  s.episode_count = impl_->count(ctx, "SELECT COUNT(*) FROM episodes").value_or(0);
  s.db_size_bytes = impl_->file_size();
  return s;
}

Result<CognitiveStoreStats> SQLiteStore::CognitiveStats(const Context& ctx) {
  if (impl_->pool->closed()) return fail(closed_database_error());
  CognitiveStoreStats s;
  s.message_count = impl_->count(ctx, "SELECT COUNT(*) FROM messages").value_or(0);
  s.episode_count = impl_->count(ctx, "SELECT COUNT(*) FROM episodes").value_or(0);
  s.triple_count = impl_->count(ctx, "SELECT COUNT(*) FROM knowledge_triples").value_or(0);
  s.procedure_count = impl_->count(ctx, "SELECT COUNT(*) FROM procedures").value_or(0);
  s.db_size_bytes = impl_->file_size();
  return s;
}

// ---- backup ------------------------------------------------------------------------------------

Status SQLiteStore::BackupTo(const Context& ctx, const std::filesystem::path& dest) {
  Status st = impl_->run(ctx, [&](SQLite::Database& source) -> Status {
    std::filesystem::path tmp = dest;
    tmp += ".tmp-" + short_id();
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kDbFileMode);
    if (fd < 0) return errno_error(tmp.string());
    ::close(fd);
    std::error_code ec;
    try {
      SQLite::Database out(tmp.string(), SQLite::OPEN_READWRITE);
      SQLite::Backup backup(out, source);
      // One step copies every page inside one read transaction: a consistent snapshot that does
      // not restart when writers commit meanwhile.
      while (backup.executeStep(-1) != SQLITE_DONE) {
        if (auto wait = ctx.sleep_for(std::chrono::milliseconds(20)); !wait) {
          std::filesystem::remove(tmp, ec);
          return wait;
        }
      }
    } catch (const std::exception& e) {
      std::filesystem::remove(tmp, ec);
      return fail(e.what());
    }
    // A stale log beside the target would be replayed into the new copy.
    for (const char* suffix : {"-wal", "-shm"}) {
      std::filesystem::path companion = dest;
      companion += suffix;
      std::filesystem::remove(companion, ec);
    }
    std::filesystem::rename(tmp, dest, ec);
    if (ec) {
      std::error_code ignored;
      std::filesystem::remove(tmp, ignored);
      return fail(fmt::format("rename {}: {}", dest.string(), ec.message()));
    }
    return ok();
  });
  if (!st) return wrap("backup database", st.error());
  return ok();
}

}  // namespace zuvo::memory

#undef ZUVO_MESSAGE_COLUMNS
#undef ZUVO_EPISODE_COLUMNS
#undef ZUVO_TRIPLE_COLUMNS
#undef ZUVO_PROCEDURE_COLUMNS
