#include "memory/store/sqlite_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <SQLiteCpp/Backup.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Transaction.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/ids.h"
#include "base/text.h"
#include "memory/store/internal/database_copy.h"
#include "memory/store/cjk_index.h"
#include "memory/store/internal/deleted_bytes.h"
#include "memory/store/database_file.h"
#include "memory/store/internal/memory_schema.h"
#include "memory/store/internal/sqlite_parts.h"

namespace zuvo::memory {
namespace {

constexpr int kMaxOpenConnections = 4;
constexpr mode_t kDbFileMode = 0600;
// A commit that leaves this many pages in the write-ahead log asks for a checkpoint (the size at
// which SQLite would run one inside the commit).
constexpr int kCheckpointPages = 100;
// Writes in a row (a flood of messages, a purge's steps) outrun the checkpoint task, and a log is
// started again from its beginning only once it was copied whole: a commit that leaves this many
// pages (16 MB) copies the log itself, so the next write starts it again and the file stays bounded.
constexpr int kLogBoundPages = 4096;
constexpr auto kCheckpointerStopWait = std::chrono::seconds(5);

// How long a write waits for another connection's write lock before it fails (Errc::kTimeout).
constexpr int kWriteBusyTimeoutMs = 5000;
// How long a housekeeping step (a purge step, the log's cut) waits for another program's write.
constexpr int kHousekeepingBusyTimeoutMs = 100;
// How long a read waits for a lock. In write-ahead-log mode a reader waits only when another
// program keeps the whole file to itself (an exclusive locking mode) or rebuilds the log's index
// after a crash: the read then fails soon, so a question or a search that reads several times
// says so within seconds instead of waiting out each read in turn.
constexpr int kReadBusyTimeoutMs = 1000;

// Run on every connection, in this order, after its busy wait is set (setup_connection). No commit
// checkpoints by itself below the log's bound (on_wal_commit): the store's checkpoint task does; a
// log started again is cut back to 16 MB, so a flood's log gives its disk back. A delete overwrites
// the deleted rows with zeros, and every page it frees (a long text's overflow pages, an index part
// a merge replaced): nothing deleted lingers in a page's free space or on the free list.
constexpr std::array<const char*, 8> kPragmas = {
    "PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL", "PRAGMA temp_store = MEMORY",
    "PRAGMA foreign_keys = ON",  "PRAGMA cache_size = -2000",   "PRAGMA wal_autocheckpoint = 0",
    "PRAGMA secure_delete = ON", "PRAGMA journal_size_limit = 16777216",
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
    {R"sql(CREATE TRIGGER IF NOT EXISTS episodes_au AFTER UPDATE OF summary, key_topics, facts, decisions, entities
    ON episodes BEGIN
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

// The CJK sidecar index (memory/store/cjk_index.h): a table of each row's pieces, written by the
// store beside the row it saves, and an FTS5 index over it kept in step by triggers. The triggers
// are plain SQL: any connection (the sqlite3 shell, an older build) can still write and delete
// rows, and a deleted row takes its pieces with it. Rows without a CJK character have no pieces.
constexpr std::array<const char*, 10> kCjkIndexCreate = {
    "CREATE TABLE IF NOT EXISTS messages_cjk_text (id INTEGER PRIMARY KEY, text TEXT NOT NULL)",
    "CREATE VIRTUAL TABLE IF NOT EXISTS messages_cjk USING fts5(text, content='messages_cjk_text', "
    "content_rowid='id', tokenize='ascii')",
    R"sql(CREATE TRIGGER IF NOT EXISTS messages_cjk_text_ai AFTER INSERT ON messages_cjk_text BEGIN
    INSERT INTO messages_cjk(rowid, text) VALUES (new.id, new.text);
END)sql",
    R"sql(CREATE TRIGGER IF NOT EXISTS messages_cjk_text_ad AFTER DELETE ON messages_cjk_text BEGIN
    INSERT INTO messages_cjk(messages_cjk, rowid, text) VALUES ('delete', old.id, old.text);
END)sql",
    R"sql(CREATE TRIGGER IF NOT EXISTS messages_cjk_ad AFTER DELETE ON messages BEGIN
    DELETE FROM messages_cjk_text WHERE id = old.rowid;
END)sql",
    "CREATE TABLE IF NOT EXISTS episodes_cjk_text (id INTEGER PRIMARY KEY, summary TEXT NOT NULL, "
    "key_topics TEXT NOT NULL)",
    "CREATE VIRTUAL TABLE IF NOT EXISTS episodes_cjk USING fts5(summary, key_topics, content='episodes_cjk_text', "
    "content_rowid='id', tokenize='ascii')",
    R"sql(CREATE TRIGGER IF NOT EXISTS episodes_cjk_text_ai AFTER INSERT ON episodes_cjk_text BEGIN
    INSERT INTO episodes_cjk(rowid, summary, key_topics) VALUES (new.id, new.summary, new.key_topics);
END)sql",
    R"sql(CREATE TRIGGER IF NOT EXISTS episodes_cjk_text_ad AFTER DELETE ON episodes_cjk_text BEGIN
    INSERT INTO episodes_cjk(episodes_cjk, rowid, summary, key_topics)
    VALUES ('delete', old.id, old.summary, old.key_topics);
END)sql",
    R"sql(CREATE TRIGGER IF NOT EXISTS episodes_cjk_ad AFTER DELETE ON episodes BEGIN
    DELETE FROM episodes_cjk_text WHERE id = old.rowid;
END)sql",
};

// The back-fill of a new sidecar, on the store's own connection (which has zuvo_cjk_text).
#define ZUVO_CJK_GLOB "'*[ᄀ-ᇿ぀-ヿ㄰-㆏ㇰ-ㇿ㐀-䶿一-鿿ꥠ-꥿가-퟿豈-﫿ｦ-ￜ𛀀-𛅯𠀀-𯨟𰀀-𲎯]*'"
constexpr std::array<const char*, 2> kCjkIndexFill = {
    "INSERT INTO messages_cjk_text(id, text) SELECT rowid, zuvo_cjk_text(content) FROM messages"
    " WHERE content GLOB " ZUVO_CJK_GLOB,
    "INSERT INTO episodes_cjk_text(id, summary, key_topics)"
    " SELECT rowid, zuvo_cjk_text(summary), zuvo_cjk_text(key_topics) FROM episodes"
    " WHERE summary GLOB " ZUVO_CJK_GLOB " OR key_topics GLOB " ZUVO_CJK_GLOB,
};
#undef ZUVO_CJK_GLOB

// The names of the sidecar's objects, in the order of kCjkIndexCreate.
constexpr std::array<const char*, 10> kCjkIndexNames = {
    "messages_cjk_text", "messages_cjk",         "messages_cjk_text_ai", "messages_cjk_text_ad", "messages_cjk_ad",
    "episodes_cjk_text", "episodes_cjk",         "episodes_cjk_text_ai", "episodes_cjk_text_ad", "episodes_cjk_ad",
};

// Row counts kept with the writes: every prompt shows how many messages and episodes memory holds,
// and counting a table of a million rows on each message would make answers slower as the
// history grows. One row per counted table, kept in step by plain SQL triggers, so any connection
// that writes or deletes rows keeps it right. A row that a REPLACE removes to make room (another
// program's INSERT OR REPLACE of an existing id) fires no delete trigger: the triggers mark the
// table's count stale instead, and it is taken again at the next open. The table and its triggers
// are made, and the counts taken, when a file lacks them; the counts are taken again when they
// cannot be trusted, and whenever a file is staged (its counts are its writer's).
constexpr std::array<const char*, 4> kCountedTables = {"messages", "episodes", "knowledge_triples", "procedures"};
constexpr const char* kRowCountsCreate =
    "CREATE TABLE IF NOT EXISTS row_counts (name TEXT PRIMARY KEY, n INTEGER NOT NULL, "
    "stale INTEGER NOT NULL DEFAULT 0)";

// The triggers of one counted table: the count follows inserts and deletes; an insert or an update
// that meets an existing row (which a REPLACE would remove uncounted) marks it stale.
constexpr std::array<std::string_view, 4> kRowCountTriggers = {"ai", "ad", "bi", "bu"};

std::string row_count_trigger(std::string_view table, std::string_view kind) {
  if (kind == "ai" || kind == "ad") {
    const bool insert = kind == "ai";
    return fmt::format(
        "CREATE TRIGGER IF NOT EXISTS {0}_count_{1} AFTER {2} ON {0} BEGIN\n"
        "    UPDATE row_counts SET n = n {3} 1 WHERE name = '{0}';\nEND",
        table, kind, insert ? "INSERT" : "DELETE", insert ? '+' : '-');
  }
  if (kind == "bi") {
    return fmt::format(
        "CREATE TRIGGER IF NOT EXISTS {0}_count_bi BEFORE INSERT ON {0}\n"
        "WHEN EXISTS (SELECT 1 FROM {0} WHERE id = new.id OR rowid = new.rowid) BEGIN\n"
        "    UPDATE row_counts SET stale = 1 WHERE name = '{0}';\nEND",
        table);
  }
  return fmt::format(
      "CREATE TRIGGER IF NOT EXISTS {0}_count_bu BEFORE UPDATE ON {0}\n"
      "WHEN (new.id IS NOT old.id OR new.rowid IS NOT old.rowid)\n"
      "    AND EXISTS (SELECT 1 FROM {0} WHERE (id = new.id OR rowid = new.rowid) AND rowid <> old.rowid) BEGIN\n"
      "    UPDATE row_counts SET stale = 1 WHERE name = '{0}';\nEND",
      table);
}

// zuvo_cjk_text(text): the sidecar's pieces of a text; '' for NULL or a text without CJK.
void sqlite_cjk_text(sqlite3_context* context, int /*argc*/, sqlite3_value** argv) {
  const unsigned char* text = sqlite3_value_text(argv[0]);
  const std::string pieces =
      text == nullptr ? std::string()
                      : cjk_index_text(std::string_view(reinterpret_cast<const char*>(text),
                                                        static_cast<std::size_t>(sqlite3_value_bytes(argv[0]))));
  sqlite3_result_text(context, pieces.data(), static_cast<int>(pieces.size()), SQLITE_TRANSIENT);
}

// A statement as SQLite keeps it in sqlite_master: without "IF NOT EXISTS", blanks collapsed.
std::string schema_text(std::string_view sql) {
  std::string out;
  bool blank = false;
  for (char c : sql) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  if (auto at = out.find("IF NOT EXISTS "); at != std::string::npos) out.erase(at, 14);
  return out;
}

// The stored statement of the schema object `name`; empty when there is none.
std::string stored_schema(SQLite::Database& db, const char* name) {
  SQLite::Statement q(db, "SELECT sql FROM sqlite_master WHERE name = ?");
  q.bind(1, name);
  return q.executeStep() && !q.getColumn(0).isNull() ? schema_text(q.getColumn(0).getString()) : std::string();
}

int64_t single_integer(SQLite::Database& db, const char* sql) {
  SQLite::Statement q(db, sql);
  return q.executeStep() && !q.getColumn(0).isNull() ? q.getColumn(0).getInt64() : 0;
}

// True when the episode index has the shape this program makes and covers the same first and last
// row as the table (two index lookups on each side, whatever the size).
bool episode_index_current(SQLite::Database& db) {
  if (stored_schema(db, "episodes_fts") != schema_text(kEpisodeFtsCreate)) return false;
  for (const TriggerStep& step : kEpisodeFtsTriggers) {
    const std::string expected = schema_text(step.sql);
    const std::string name = expected.substr(15, expected.find(' ', 15) - 15);  // after "CREATE TRIGGER "
    if (stored_schema(db, name.c_str()) != expected) return false;
  }
  return single_integer(db, "SELECT max(rowid) FROM episodes") ==
             single_integer(db, "SELECT max(id) FROM episodes_fts_docsize") &&
         single_integer(db, "SELECT min(rowid) FROM episodes") ==
             single_integer(db, "SELECT min(id) FROM episodes_fts_docsize");
}

bool cjk_index_current(SQLite::Database& db) {
  for (std::size_t i = 0; i < kCjkIndexNames.size(); ++i) {
    if (stored_schema(db, kCjkIndexNames[i]) != schema_text(kCjkIndexCreate[i])) return false;
  }
  return true;
}

// True when the count table has a row for every counted table and every trigger has the shape
// this program makes.
bool row_counts_current(SQLite::Database& db) {
  if (stored_schema(db, "row_counts") != schema_text(kRowCountsCreate)) return false;
  for (const char* table : kCountedTables) {
    for (std::string_view kind : kRowCountTriggers) {
      const std::string name = fmt::format("{}_count_{}", table, kind);
      if (stored_schema(db, name.c_str()) != schema_text(row_count_trigger(table, kind))) return false;
    }
    SQLite::Statement q(db, "SELECT 1 FROM row_counts WHERE name = ?");
    q.bind(1, table);
    if (!q.executeStep()) return false;
  }
  return true;
}

// True unless a kept count is marked stale or cannot be its table's: below 0, more than the span
// of the table's row ids, or 0 for a table that has rows (a few index lookups per table).
bool row_counts_trusted(SQLite::Database& db) {
  for (const char* table : kCountedTables) {
    SQLite::Statement q(db, "SELECT n, stale FROM row_counts WHERE name = ?");
    q.bind(1, table);
    if (!q.executeStep()) return false;
    const int64_t n = q.getColumn(0).getInt64();
    if (q.getColumn(1).getInt64() != 0 || n < 0) return false;
    const std::string max_sql = fmt::format("SELECT max(rowid) FROM {}", table);
    const std::string min_sql = fmt::format("SELECT min(rowid) FROM {}", table);
    const bool empty = single_integer(db, fmt::format("SELECT EXISTS (SELECT 1 FROM {})", table).c_str()) == 0;
    const int64_t span = empty ? 0 : single_integer(db, max_sql.c_str()) - single_integer(db, min_sql.c_str()) + 1;
    if (n > span || (n == 0 && !empty)) return false;
  }
  return true;
}

// Takes every kept count again from its table. REQUIRES: inside a transaction.
void take_row_counts(SQLite::Database& db) {
  for (const char* table : kCountedTables) {
    SQLite::Statement fill(db, fmt::format("INSERT INTO row_counts (name, n, stale) SELECT ?, COUNT(*), 0 FROM {} "
                                           "WHERE true ON CONFLICT(name) DO UPDATE SET n = excluded.n, stale = 0",
                                           table));
    fill.bind(1, table);
    fill.exec();
  }
}

Status errno_error(std::string_view what) {
  const int err = errno;
  return fail(fmt::format("{}: {}", what, errno_text(err)), errno_code(err));
}

// What opening one of the database's files does when it is missing.
enum class IfMissing { kCreate, kSkip, kFail };

// Opens (creating it with mode 0600 when asked) and tightens one of the database's files. The
// companions are skipped when missing: SQLite makes them with the database file's mode.
Status secure_file(const std::filesystem::path& p, IfMissing if_missing) {
  int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (if_missing == IfMissing::kCreate ? O_CREAT : 0);
  int fd = ::open(p.c_str(), flags, kDbFileMode);
  if (fd < 0) {
    if (if_missing == IfMissing::kSkip && errno == ENOENT) return ok();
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

// The database file (created when `create`; otherwise a missing one is an error) and its companions.
Status secure_db_files(const std::filesystem::path& path, bool create) {
  if (auto st = secure_file(path, create ? IfMissing::kCreate : IfMissing::kFail); !st) return st;
  for (const char* suffix : {"-wal", "-shm"}) {
    std::filesystem::path companion = path;
    companion += suffix;
    if (auto st = secure_file(companion, IfMissing::kSkip); !st) return st;
  }
  return ok();
}

// A write connection's busy wait made shorter for a while; the writes' own set back when it goes
// (an exception included).
class ShortBusyWait {
 public:
  ShortBusyWait(sqlite3* db, int ms) : db_(db) { sqlite3_busy_timeout(db_, ms); }
  ~ShortBusyWait() { sqlite3_busy_timeout(db_, kWriteBusyTimeoutMs); }
  ShortBusyWait(const ShortBusyWait&) = delete;
  ShortBusyWait& operator=(const ShortBusyWait&) = delete;

 private:
  sqlite3* db_;
};

// After every commit: a long log asks the store's checkpoint task for a checkpoint.
int on_wal_commit(void* impl, sqlite3* db, const char* name, int pages) {
  // Passive: waits for no reader or writer; busy (another checkpoint runs) is tried at the next commit.
  if (pages >= kLogBoundPages) (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  if (pages >= kCheckpointPages) (void)static_cast<SQLiteStore::Impl*>(impl)->checkpoint_asked.try_push(1);
  return SQLITE_OK;
}

// Every connection's busy wait (`busy_timeout_ms`) and PRAGMAs, its commit hook and the function
// the CJK sidecar's triggers call.
Status setup_connection(SQLite::Database& db, SQLiteStore::Impl* impl, int busy_timeout_ms) {
  if (sqlite3_busy_timeout(db.getHandle(), busy_timeout_ms) != SQLITE_OK) {
    return failf(Errc::kIo, "set the busy wait: {}", sqlite3_errmsg(db.getHandle()));
  }
  for (const char* pragma : kPragmas) {
    try {
      db.exec(pragma);
    } catch (const std::exception& e) {
      return fail(Error::wrap(fmt::format("pragma {}", pragma), sqlite_error(e)));
    }
  }
  // One plan per statement whatever its values: a statement whose LIKE pattern is a parameter
  // would otherwise be compiled again at every new pattern, undoing the statements kept per
  // connection. The store's patterns all start with a wildcard, so no plan loses by it.
  if (sqlite3_db_config(db.getHandle(), SQLITE_DBCONFIG_ENABLE_QPSG, 1, nullptr) != SQLITE_OK) {
    return failf(Errc::kIo, "enable the stable query plans: {}", sqlite3_errmsg(db.getHandle()));
  }
  sqlite3_wal_hook(db.getHandle(), on_wal_commit, impl);
  if (sqlite3_create_function_v2(db.getHandle(), "zuvo_cjk_text", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                 sqlite_cjk_text, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return failf(Errc::kIo, "register zuvo_cjk_text: {}", sqlite3_errmsg(db.getHandle()));
  }
  return ok();
}

// SQLite tells only "unable to open database file" (or "attempt to write a readonly database") when
// the folder refuses the -wal and -shm files it keeps beside the database: the folder is named.
constexpr std::string_view kFolderNotWritable =
    "the folder {} cannot be written by this program (the memory database keeps its -wal and -shm files beside it)";

Error naming_the_folder(const std::filesystem::path& path, const Error& e) {
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  if (::access(folder.c_str(), W_OK | X_OK) == 0) return Error::wrap(path.string(), e);
  return Error::wrap(path.string(), Error::wrap(fmt::format(kFolderNotWritable, folder.string()), e));
}

}  // namespace

namespace internal {

namespace {

// The objects of `db` not yet in `out`, in the order SQLite lists them.
void take_new_objects(SQLite::Database& db, bool rebuilt, std::vector<SchemaObject>& out) {
  SQLite::Statement q(db, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY rowid");
  while (q.executeStep()) {
    const std::string name = q.getColumn(1).getString();
    if (std::ranges::any_of(out, [&](const SchemaObject& o) { return o.name == name; })) continue;
    out.push_back({.type = q.getColumn(0).getString(),
                   .name = name,
                   .table = q.getColumn(2).getString(),
                   .sql = q.getColumn(3).isNull() ? std::string() : q.getColumn(3).getString(),
                   .rebuilt = rebuilt});
  }
}

std::vector<std::string> table_columns(SQLite::Database& db, const std::string& table) {
  std::vector<std::string> columns;
  SQLite::Statement q(db, "SELECT name FROM pragma_table_info(?)");
  q.bind(1, table);
  while (q.executeStep()) columns.push_back(q.getColumn(0).getString());
  return columns;
}

std::string table_statement(SQLite::Database& db, const char* table) {
  SQLite::Statement q(db, "SELECT sql FROM sqlite_master WHERE name = ?");
  q.bind(1, table);
  return q.executeStep() ? q.getColumn(0).getString() : std::string();
}

// The store's statements run in the order an open runs them on a new file.
Result<std::vector<SchemaObject>> build_memory_schema() {
  try {
    SQLite::Database db(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    std::vector<SchemaObject> objects;
    db.exec(kSchema);
    take_new_objects(db, false, objects);
    const std::vector<std::string> first_columns = table_columns(db, "episodes");
    std::vector<std::string> episode_statements;
    for (const char* sql : kEpisodeMigrations) {
      episode_statements.push_back(table_statement(db, "episodes"));
      db.exec(sql);
    }
    db.exec(kEpisodeFtsCreate);
    for (const TriggerStep& step : kEpisodeFtsTriggers) db.exec(step.sql);
    take_new_objects(db, true, objects);
    for (const char* sql : kCjkIndexCreate) db.exec(sql);
    take_new_objects(db, true, objects);
    db.exec(kRowCountsCreate);
    for (const char* table : kCountedTables) {
      for (std::string_view kind : kRowCountTriggers) db.exec(row_count_trigger(table, kind));
    }
    take_new_objects(db, true, objects);
    for (SchemaObject& o : objects) {
      if (o.type != "table") continue;
      o.sql = table_statement(db, o.name.c_str());
      o.columns = table_columns(db, o.name);
      if (o.name != "episodes") continue;
      o.earlier_sql = std::move(episode_statements);
      for (const std::string& column : o.columns) {
        if (std::ranges::find(first_columns, column) == first_columns.end()) o.added_columns.push_back(column);
      }
    }
    return objects;
  } catch (const std::exception& e) {
    return wrap("build the memory schema", sqlite_error(e));
  }
}

}  // namespace

const Result<std::vector<SchemaObject>>& memory_schema() {
  static const Result<std::vector<SchemaObject>> schema = build_memory_schema();
  return schema;
}

}  // namespace internal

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

void SQLiteStore::Impl::ensure_cjk_index(SQLite::Database& db) {
  try {
    if (cjk_index_current(db)) return;
    auto tx = write_transaction(db);
    for (const char* name : {"messages_cjk_ad", "messages_cjk_text_ai", "messages_cjk_text_ad", "episodes_cjk_ad",
                             "episodes_cjk_text_ai", "episodes_cjk_text_ad"}) {
      db.exec(fmt::format("DROP TRIGGER IF EXISTS {}", name));
    }
    for (const char* name : {"messages_cjk", "messages_cjk_text", "episodes_cjk", "episodes_cjk_text"}) {
      db.exec(fmt::format("DROP TABLE IF EXISTS {}", name));
    }
    for (const char* sql : kCjkIndexCreate) db.exec(sql);
    for (const char* sql : kCjkIndexFill) db.exec(sql);
    tx.commit();
    log.info("CJK search index built");
  } catch (const std::exception& e) {
    // Searches then fall back to the substring scan.
    log.warn("CJK search index not built", {{"error", e.what()}});
  }
}

void SQLiteStore::Impl::ensure_row_counts(SQLite::Database& db) {
  try {
    const bool current = row_counts_current(db);
    if (current && row_counts_trusted(db)) return;
    // Triggers and counts in one transaction: no write lands between the count and the trigger.
    auto tx = write_transaction(db);
    if (!current) {
      db.exec("DROP TABLE IF EXISTS row_counts");  // made by an earlier version, or damaged
      db.exec(kRowCountsCreate);
      for (const char* table : kCountedTables) {
        for (std::string_view kind : kRowCountTriggers) {
          db.exec(fmt::format("DROP TRIGGER IF EXISTS {}_count_{}", table, kind));
          db.exec(row_count_trigger(table, kind));
        }
      }
    }
    take_row_counts(db);
    tx.commit();
    log.info(current ? "row counts taken again" : "row counts table built");
  } catch (const std::exception& e) {
    // Statistics then count the tables.
    log.warn("row counts table not built", {{"error", e.what()}});
  }
}

void SQLiteStore::Impl::rewrite_file_once(SQLite::Database& db) {
  try {
    if (!internal::rewrite_pending(db)) return;
    log.info("memory database: rewriting the file once, so nothing deleted before stays in it",
             {{"bytes", file_size().value_or(0)}});
    if (internal::rewrite_file_once(db)) {
      log.info("memory database rewritten", {{"bytes", file_size().value_or(0)}});
    } else {
      log.warn("memory database rewritten, but another program held its log: it is done again at the next start");
    }
  } catch (const std::exception& e) {
    log.warn("memory database not rewritten; it is tried again at the next start", {{"error", e.what()}});
  }
}

Status SQLiteStore::Impl::retake_counts(const Context& ctx) {
  return run(ctx, [](Connection& c) -> Status {
    auto tx = write_transaction(c.db());
    take_row_counts(c.db());
    tx.commit();
    return ok();
  });
}

Result<int64_t> SQLiteStore::Impl::row_count(const Context& ctx, std::string_view table) {
  int64_t n = 0;
  bool kept = false;
  Status st = run_read(ctx, [&](Connection& c) -> Status {
    try {
      auto q = c.statement("SELECT n FROM row_counts WHERE name = ?");
      sqlite_rows::bind_text(*q, 1, table);
      if (q->executeStep()) {
        n = q->getColumn(0).getInt64();
        kept = true;
      }
    } catch (const SQLite::Exception&) {
      kept = false;  // a file whose count table could not be made
    }
    if (!kept) {
      SQLite::Statement q(c.db(), fmt::format("SELECT COUNT(*) FROM {}", table));
      if (q.executeStep()) n = q.getColumn(0).getInt64();
    }
    return ok();
  });
  if (!st) return fail(st.error());
  return n;
}

SQLiteStore::SQLiteStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SQLiteStore::~SQLiteStore() { (void)close(); }

const std::filesystem::path& SQLiteStore::path() const { return impl_->path; }

Result<std::unique_ptr<SQLiteStore>> SQLiteStore::open(const std::filesystem::path& path, Logger& log, Clock& clock) {
  return open_file(path, log, clock, true);
}

Result<std::unique_ptr<SQLiteStore>> SQLiteStore::open_existing(const std::filesystem::path& path, Logger& log,
                                                                Clock& clock) {
  return open_file(path, log, clock, false);
}

Result<std::unique_ptr<SQLiteStore>> SQLiteStore::open_file(const std::filesystem::path& given, Logger& log,
                                                            Clock& clock, bool create) {
  // 0. The data folder is the owner's: a database moved elsewhere and linked back is opened where
  // it lives (its companion files sit beside it there, as SQLite keeps them).
  const std::filesystem::path path = database_file_of(given);
  // 1. The folder, then the file with its private mode before SQLite creates it.
  if (create && path.has_parent_path()) {
    if (auto st = make_dirs(path.parent_path(), 0750); !st) return wrap("create db directory", st.error());
  }
  if (auto st = secure_db_files(path, create); !st) return wrap("open db", st.error());

  // 2. The pool and its first connection.
  auto impl = std::make_unique<Impl>(path, log, clock);
  Impl* const raw = impl.get();
  impl->pool = std::make_unique<ConnectionPool>(
      path, kMaxOpenConnections,
      [raw](SQLite::Database& db) { return setup_connection(db, raw, kWriteBusyTimeoutMs); },
      create ? ConnectionPool::FileCreation::kCreate : ConnectionPool::FileCreation::kMustExist);
  // The reads' own connections, opened once the file is there.
  impl->read_pool = std::make_unique<ConnectionPool>(
      path, kMaxOpenConnections,
      [raw](SQLite::Database& db) { return setup_connection(db, raw, kReadBusyTimeoutMs); },
      ConnectionPool::FileCreation::kMustExist);
  auto first = impl->pool->open_first();
  if (!first) return wrap("open db", naming_the_folder(path, first.error()));
  SQLite::Database& db = first->db();

  // 3. The PRAGMAs (the pool repeats them on every connection it opens later).
  if (auto st = setup_connection(db, raw, kWriteBusyTimeoutMs); !st) {
    first->discard();
    impl->pool->close();
    return wrap("init db", naming_the_folder(path, st.error()));
  }
  // The busy wait counts as one of them.
  log.info("sqlite pragmas applied", {{"count", static_cast<int>(kPragmas.size()) + 1}});

  // 4. The schema. A message index made here over a file of an earlier version that had none is
  // filled from the messages already stored, so every one of them can be found.
  try {
    const bool new_file = !db.tableExists("messages");
    const bool message_index_new = !db.tableExists("messages_fts");
    db.exec(kSchema);
    if (message_index_new) db.exec("INSERT INTO messages_fts(messages_fts) VALUES ('rebuild')");
    if (new_file) internal::mark_new_file_cleared(db);
  } catch (const std::exception& e) {
    first->discard();
    impl->pool->close();
    return wrap("init db", naming_the_folder(path, Error::wrap("create schema", sqlite_error(e))));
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

  // 6. The episode full-text index, rebuilt only when it is missing, has another shape or does not
  // cover the table's rows; then the CJK sidecar index, made and filled once.
  // Its check is the first read of the episode rows: a damaged file fails the open here, naming it.
  bool index_current = false;
  try {
    index_current = episode_index_current(db);
  } catch (const std::exception& e) {
    first->discard();
    impl->pool->close();
    return wrap("init db", naming_the_folder(path, Error::wrap("read episodes", sqlite_error(e))));
  }
  if (index_current) {
    log.debug("episodes FTS5 index current");
  } else {
    impl->rebuild_episode_index(db);
  }
  impl->ensure_cjk_index(db);
  impl->ensure_row_counts(db);
  // A file whose deletes may have left text in the free space of its pages (an earlier version's, or
  // one never rewritten since) is rewritten whole, once, before anything else opens it.
  impl->rewrite_file_once(db);
  // Deleted words a stop or a crash left in the indexes, and a free list an earlier version left
  // unzeroed, are cleared by the task below.
  bool clear_left = false;
  try {
    clear_left = internal::deleted_bytes_pending(db);
  } catch (const std::exception& e) {
    log.warn("memory database: reading what deletes left to clear failed", {{"error", e.what()}});
  }

  { ConnectionPool::Lease done = std::move(*first); }  // back to the pool

  // 7. The checkpoint task.
  impl->checkpointer = std::make_unique<TaskGroup>(Context::background(), log);
  impl->checkpointer->spawn("memory checkpoint", [raw](const Context& ctx) { raw->checkpoint_loop(ctx); });
  if (clear_left) impl->ask_clear_deleted_bytes();
  {
    std::lock_guard lock(impl->unreadable_mu);
    impl->prober = std::make_unique<TaskGroup>(Context::background(), log);
  }
  return std::unique_ptr<SQLiteStore>(new SQLiteStore(std::move(impl)));
}

Status SQLiteStore::close() {
  impl_->closing.store(true);
  impl_->checkpoint_asked.close();
  // What the task was asked still runs (a delete's bytes cleared, the log cut), within the bound;
  // a clearing cut short is recorded in the file and done after the next open.
  if (impl_->checkpointer) {
    (void)impl_->checkpointer->join_for(kCheckpointerStopWait);
    impl_->checkpointer->close(kCheckpointerStopWait);
  }
  if (impl_->prober) impl_->prober->close(kCheckpointerStopWait);
  impl_->pool->close();
  impl_->read_pool->close();
  return ok();
}

void SQLiteStore::Impl::ask_truncating_checkpoint() {
  truncate_asked.store(true);
  (void)checkpoint_asked.try_push(1);
}

void SQLiteStore::Impl::ask_clear_deleted_bytes() {
  clear_asked.store(true);
  ask_truncating_checkpoint();
}

Status SQLiteStore::Impl::run_housekeeping_step(const Context& ctx, const Body& body) {
  {
    const auto most = std::chrono::steady_clock::now() + kMostOwnerWait;
    std::unique_lock lock(owner_mu);
    for (;;) {
      if (!owner_idle.wait(lock, ctx.stop_token(), [&] { return owner_writes == 0; })) break;
      const auto now = std::chrono::steady_clock::now();
      const auto paused = owner_write_ended + kOwnerPause;
      if (now >= paused || now >= most) break;
      // Woken early only by the context; a write begun meanwhile is waited for above.
      (void)owner_idle.wait_until(lock, ctx.stop_token(), std::min(paused, most), [] { return false; });
      if (ctx.done()) break;
    }
    if (ctx.done()) return fail(ctx.err().value_or(Error("context canceled", Errc::kCanceled)));
    housekeeping_turn = true;
  }
  Status st = run_on(*pool, ctx, [&](Connection& c) -> Status {
    const ShortBusyWait wait(c.db().getHandle(), kHousekeepingBusyTimeoutMs);
    return body(c);
  });
  {
    std::lock_guard lock(owner_mu);
    housekeeping_turn = false;
  }
  owner_idle.notify_all();
  return st;
}

void SQLiteStore::Impl::clear_deleted_bytes_now(const Context& ctx) {
  // A purge a held log paused goes on where it stopped (its index merge is kept in the index).
  if (purge && checkpoint(ctx, false)) {
    clear_asked.store(true);
    return;
  }
  if (!purge) purge.emplace();
  if (std::exchange(purge_paused_told, false)) log.info("memory database: the purge of deleted words goes on");
  for (bool more = true; more;) {
    // A step is taken only in a pause of the owner's writes; one that comes meanwhile waits for the
    // step under way to end.
    Status st = run_housekeeping_step(ctx, [&](Connection& c) -> Status {
      more = purge->step(c.db());
      return ok();
    });
    if (!st) {
      purge.reset();  // a step that failed left the file as it was before it: begun again
      clear_asked.store(true);
      if (!ctx.done() && !clear_failed.exchange(true)) {
        log.warn("memory database: deleted words not purged from the search index yet", {{"error", st.error()}});
      }
      return;
    }
    // The merges grow the log: it is copied into the file as the commits ask, not only at the end;
    // one a reader keeps from being copied pauses the purge.
    if (more && checkpoint_asked.try_pop() && checkpoint(ctx, false)) {
      clear_asked.store(true);
      if (!std::exchange(purge_paused_told, true)) {
        log.info("memory database: the purge of deleted words waits for a reader to let go of the log");
      }
      return;
    }
  }
  purge.reset();
  if (clear_failed.exchange(false)) log.info("memory database: deleted words purged from the search index");
  log.debug("memory database cleared of deleted bytes");
  truncate_asked.store(true);
}

Result<int64_t> SQLiteStore::Impl::delete_indexed_rows(const Context& ctx, const char* sql,
                                                       const std::function<void(SQLite::Statement&)>& bind) {
  int64_t changed = 0;
  Status st = run(ctx, [&](Connection& c) -> Status {
    auto tx = write_transaction(c.db());
    auto q = c.statement(sql);
    bind(*q);
    changed = q->exec();
    if (changed > 0) c.statement(internal::kMarkIndexPurge)->exec();
    tx.commit();
    return ok();
  });
  if (!st) return fail(st.error());
  if (changed > 0) ask_clear_deleted_bytes();
  return changed;
}

bool SQLiteStore::Impl::wait_for_housekeeping(const Context& ctx) {
  if (!truncate_asked.load() && !clear_asked.load()) return checkpoint_asked.pop(ctx).has_value();
  if (checkpoint_asked.pop(ctx.with_timeout(kHousekeepingRetry))) return true;
  return !ctx.done() && !closing.load();
}

void SQLiteStore::Impl::checkpoint_loop(const Context& ctx) {
  while (wait_for_housekeeping(ctx)) {
    if (clear_asked.exchange(false)) clear_deleted_bytes_now(ctx);
    if (ctx.done()) return;
    checkpoint(ctx, true);
  }
}

bool SQLiteStore::Impl::checkpoint(const Context& ctx, bool may_cut) {
  int frames = 0;
  int copied = 0;
  const bool truncate = may_cut && truncate_asked.exchange(false);
  bool cut = !truncate;
  bool copied_all = false;
  Status st = run_on(*pool, ctx, [&](Connection& c) -> Status {
    sqlite3* db = c.db().getHandle();
    // Passive: neither waits for nor holds up the readers and writers; what a reader still needs is
    // copied by a later one.
    const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, &copied);
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) return failf(Errc::kIo, "checkpoint: {}", sqlite3_errmsg(db));
    copied_all = rc == SQLITE_OK && copied >= frames;
    return ok();
  });
  // After a delete the log's file is cut to nothing, so the deleted text leaves it. Cutting takes the
  // write lock and needs every reader gone from the log: it is a housekeeping step, and with no busy
  // wait it copies only the few frames committed since the copy above, and a reader only delays it.
  if (st && truncate && copied_all) {
    st = run_housekeeping_step(ctx, [&](Connection& c) -> Status {
      sqlite3* db = c.db().getHandle();
      const ShortBusyWait none(db, 0);
      const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &frames, &copied);
      if (rc != SQLITE_OK && rc != SQLITE_BUSY) return failf(Errc::kIo, "checkpoint: {}", sqlite3_errmsg(db));
      cut = rc == SQLITE_OK;
      return ok();
    });
  }
  // A log a reader kept from being cut is cut by a later checkpoint: the deleted text must go.
  if (!cut) {
    truncate_asked.store(true);
    log.debug("memory database log not cut yet: a reader or a writer held it; it is tried again");
  }
  if (!st) {
    if (!ctx.done()) log.warn("memory database checkpoint failed", {{"error", st.error()}});
    return false;
  }
  log.debug("memory database checkpointed", {{"frames", frames}, {"copied", copied}, {"truncate", truncate}});
  return frames >= kPurgeLogBoundPages && copied < frames;
}

// ---- key-value records -------------------------------------------------------------------------

Result<std::string> SQLiteStore::get_kv(const Context& ctx, std::string_view key) {
  std::string value;
  Status st = impl_->run_read(ctx, [&](Connection& c) -> Status {
    auto q = c.statement("SELECT value FROM kv WHERE key = ?");
    sqlite_rows::bind_text(*q, 1, key);
    if (q->executeStep()) value = q->getColumn(0).getString();
    return ok();
  });
  if (!st) return wrap("get kv", st.error());
  return value;
}

Status SQLiteStore::set_kv(const Context& ctx, std::string_view key, std::string_view value) {
  auto r = impl_->exec(ctx,
                       "INSERT INTO kv (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                       [&](SQLite::Statement& q) {
                         sqlite_rows::bind_text(q, 1, key);
                         sqlite_rows::bind_text(q, 2, value);
                       });
  if (!r) return wrap("set kv", r.error());
  return ok();
}

Status SQLiteStore::retake_row_counts(const Context& ctx) {
  if (auto st = impl_->retake_counts(ctx); !st) return wrap("retake row counts", st.error());
  return ok();
}

// ---- statistics --------------------------------------------------------------------------------

// Only a closed store fails; a count that cannot be read (a cancelled context included) is left
// unknown.

Result<StoreStats> SQLiteStore::stats(const Context& ctx) {
  if (impl_->pool->closed()) return fail(closed_database_error());
  StoreStats s;
  s.message_count = row_count_of(impl_->row_count(ctx, "messages"));
  s.episode_count = row_count_of(impl_->row_count(ctx, "episodes"));
  s.db_size_bytes = impl_->file_size();
  return s;
}

Result<CognitiveStoreStats> SQLiteStore::cognitive_stats(const Context& ctx) {
  if (impl_->pool->closed()) return fail(closed_database_error());
  CognitiveStoreStats s;
  s.message_count = row_count_of(impl_->row_count(ctx, "messages"));
  s.episode_count = row_count_of(impl_->row_count(ctx, "episodes"));
  s.triple_count = row_count_of(impl_->row_count(ctx, "knowledge_triples"));
  s.procedure_count = row_count_of(impl_->row_count(ctx, "procedures"));
  s.db_size_bytes = impl_->file_size();
  return s;
}

// ---- backup ------------------------------------------------------------------------------------

Status SQLiteStore::backup_to(const Context& ctx, const std::filesystem::path& dest) {
  Status st =
      impl_->run_read(ctx, [&](Connection& c) -> Status { return internal::copy_database(ctx, c.db(), dest); });
  if (!st) return wrap("backup database", st.error());
  return ok();
}

}  // namespace zuvo::memory
