#include "memory/store/database_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <SQLiteCpp/Backup.h>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include "base/ids.h"
#include "memory/store/connection_pool.h"
#include "memory/store/internal/database_copy.h"

namespace zuvo::memory {

namespace {

constexpr mode_t kDatabaseCopyMode = 0600;

void remove_companions(const std::filesystem::path& db) {
  std::error_code ec;
  for (const char* suffix : {"-wal", "-shm"}) {
    std::filesystem::path companion = db;
    companion += suffix;
    std::filesystem::remove(companion, ec);
  }
}

Error rename_error(const std::filesystem::path& to, const std::error_code& ec) {
  return Error(fmt::format("rename {}: {}", to.string(), ec.message()), errno_code(ec.value()));
}

}  // namespace

namespace internal {

Status copy_database(const Context& ctx, SQLite::Database& source, const std::filesystem::path& dest) {
  std::filesystem::path tmp = dest;
  tmp += ".tmp-" + short_id();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kDatabaseCopyMode);
  if (fd < 0) {
    const int err = errno;
    return fail(fmt::format("{}: {}", tmp.string(), errno_text(err)), errno_code(err));
  }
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
    return fail(sqlite_error(e));
  }
  // A stale log beside the target would be replayed into the new copy.
  remove_companions(dest);
  std::filesystem::rename(tmp, dest, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    return fail(rename_error(dest, ec));
  }
  return ok();
}

}  // namespace internal

Status snapshot_database(const Context& ctx, const std::filesystem::path& source, const std::filesystem::path& dest) {
  Status st = [&]() -> Status {
    try {
      SQLite::Database db(source.string(), SQLite::OPEN_READONLY);
      db.exec("PRAGMA busy_timeout = 5000");
      return internal::copy_database(ctx, db, dest);
    } catch (const std::exception& e) {
      return fail(sqlite_error(e));
    }
  }();
  if (!st) return wrap("snapshot database", st.error());
  return ok();
}

std::filesystem::path staged_database_path(const std::filesystem::path& db_path) {
  std::filesystem::path staged = db_path;
  staged += ".staged";
  return staged;
}

Status stage_database(const Context& ctx, const std::filesystem::path& db_path,
                      const std::filesystem::path& replacement) {
  Status st = [&]() -> Status {
    try {
      SQLite::Database db(replacement.string(), SQLite::OPEN_READONLY);
      SQLite::Statement check(db, "PRAGMA quick_check");
      if (!check.executeStep() || check.getColumn(0).getString() != "ok")
        return fail(fmt::format("{} is damaged", replacement.string()), Errc::kCorrupt);
      return internal::copy_database(ctx, db, staged_database_path(db_path));
    } catch (const std::exception& e) {
      return fail(sqlite_error(e));
    }
  }();
  if (!st) return wrap("stage database", st.error());
  return ok();
}

Result<bool> apply_staged_database(const std::filesystem::path& db_path) {
  const std::filesystem::path staged = staged_database_path(db_path);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(staged, ec)) return false;
  remove_companions(db_path);
  std::filesystem::rename(staged, db_path, ec);
  if (ec) return wrap("apply staged database", rename_error(db_path, ec));
  return true;
}

}  // namespace zuvo::memory
