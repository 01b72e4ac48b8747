#include "memory/store/database_report.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <fmt/format.h>

#include "base/files.h"
#include "memory/store/connection_pool.h"
#include "memory/store/database_file.h"
#include "memory/store/internal/database_uri.h"

namespace zuvo::memory {

namespace {

bool companion_present(const std::filesystem::path& db, const char* suffix) {
  std::filesystem::path p = db;
  p += suffix;
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

// The count the store keeps with its writes when it is there and not marked stale; the table's
// own count otherwise (a file of an earlier version). The newest row is read first either way: the
// first read of the table's pages, which names a damaged table.
int64_t table_count(SQLite::Database& db, const char* table) {
  (void)db.execAndGet(fmt::format("SELECT count(*) FROM (SELECT rowid FROM {} ORDER BY rowid DESC LIMIT 1)", table));
  if (db.tableExists("row_counts")) {
    try {
      SQLite::Statement kept(db, "SELECT n FROM row_counts WHERE name = ? AND stale = 0");
      kept.bind(1, table);
      if (kept.executeStep()) return kept.getColumn(0).getInt64();
    } catch (const std::exception&) {
      // an earlier version's count table: counted below
    }
  }
  return db.execAndGet(fmt::format("SELECT count(*) FROM {}", table)).getInt64();
}

}  // namespace

Result<DatabaseSummary> read_database_summary(const std::filesystem::path& db_path) {
  const std::filesystem::path file = database_file_of(db_path);
  std::error_code ec;
  const auto status = std::filesystem::status(file, ec);
  if (!std::filesystem::exists(status))
    return fail(fmt::format("open db: {}: {}", db_path.string(), errno_text(ENOENT)), Errc::kNotFound);
  const bool maybe_in_use = companion_present(file, "-wal") && companion_present(file, "-shm");
  DatabaseSummary summary;
  try {
    SQLite::Database db(internal::database_uri(file, maybe_in_use ? "mode=ro" : "immutable=1"),
                        SQLite::OPEN_READONLY | SQLite::OPEN_URI);
    db.exec("PRAGMA busy_timeout = 5000");
    // One read transaction: the counts and the record are of one moment of a running program.
    db.exec("BEGIN");
    SQLite::Statement record(db, "SELECT value FROM kv WHERE key = 'agent_status'");
    if (record.executeStep()) summary.agent_status = record.getColumn(0).getString();
    summary.message_count = table_count(db, "messages");
    summary.episode_count = table_count(db, "episodes");
    db.exec("COMMIT");
  } catch (const std::exception& e) {
    return fail(Error::wrap(db_path.string(), sqlite_error(e)));
  }
  summary.db_size_bytes = static_cast<int64_t>(std::filesystem::file_size(file, ec));
  if (ec) summary.db_size_bytes = 0;
  return summary;
}

}  // namespace zuvo::memory
