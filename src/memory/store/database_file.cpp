#include "memory/store/database_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include <SQLiteCpp/Backup.h>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/logger.h"
#include "memory/store/connection_pool.h"
#include "memory/store/internal/database_copy.h"
#include "memory/store/internal/database_shape.h"
#include "memory/store/internal/database_uri.h"
#include "memory/store/internal/deleted_bytes.h"
#include "memory/store/sqlite_store.h"

namespace zuvo::memory {

namespace {

constexpr mode_t kCopyMode = 0600;

std::function<void(std::string_view)>& step_hook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

void note_step(std::string_view name) {
  if (step_hook()) step_hook()(name);
}

void remove_file_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
}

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

// A read-only URI for a file nothing writes: no lock, shared-memory or log files beside it.
std::string immutable_uri(const std::filesystem::path& p) { return internal::database_uri(p, "immutable=1"); }

}  // namespace

namespace internal {

Status copy_database(const Context& ctx, SQLite::Database& source, const std::filesystem::path& dest) {
  std::filesystem::path tmp = dest;
  tmp += ".tmp-" + short_id();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kCopyMode);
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
    // A copy made before the live store cleared a delete's bytes is cleared here: no copy carries
    // what was deleted before it was made. Its log goes with the connection.
    if (deleted_bytes_pending(out) || rewrite_pending(out)) {
      clear_deleted_bytes(out);
      out.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
  } catch (const std::exception& e) {
    std::filesystem::remove(tmp, ec);
    return fail(sqlite_error(e));
  }
  note_step("copied");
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

std::filesystem::path database_file_of(const std::filesystem::path& db_path) {
  constexpr int kMaxLinks = 40;  // a loop of links ends as the kernel's would: unresolved
  std::filesystem::path cur = db_path;
  for (int i = 0; i < kMaxLinks; ++i) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(cur, ec))) return cur.lexically_normal();
    std::filesystem::path target = std::filesystem::read_symlink(cur, ec);
    if (ec) return db_path;
    cur = target.is_absolute() ? target : cur.parent_path() / target;
  }
  return db_path;
}

bool database_expected(const std::filesystem::path& data_dir, const std::filesystem::path& db_path) {
  // Anything but a clear "not there" (access refused, say) may hide one: expected.
  auto maybe_there = [](const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
  };
  // A database kept aside by an interrupted apply goes back at the next start: it is not missing.
  return maybe_there(db_path) || maybe_there(data_dir / ".initialized") ||
         maybe_there(replaced_database_path(database_file_of(db_path)));
}

std::filesystem::path staged_database_path(const std::filesystem::path& db_path) {
  std::filesystem::path staged = db_path;
  staged += ".staged";
  return staged;
}

std::filesystem::path replaced_database_path(const std::filesystem::path& db_path) {
  std::filesystem::path kept = db_path;
  kept += ".replaced";
  return kept;
}

std::filesystem::path applying_database_path(const std::filesystem::path& db_path) {
  std::filesystem::path marker = db_path;
  marker += ".applying";
  return marker;
}

namespace {

Status not_a_memory_database(const std::filesystem::path& path, const Error& why) {
  return failf(Errc::kCorrupt, "{} is not a memory database: {}", path.string(), why.text());
}

// The checks of a file as it is, on a connection that reads only: SQLite's integrity check (pages,
// and every index against its table), then the schema objects.
Status check_unopened(SQLite::Database& db, const std::filesystem::path& path) {
  SQLite::Statement pages(db, "PRAGMA integrity_check(1)");
  if (!pages.executeStep()) return failf(Errc::kCorrupt, "{} is damaged", path.string());
  if (const std::string verdict = pages.getColumn(0).getString(); verdict != "ok")
    return failf(Errc::kCorrupt, "{} is damaged: {}", path.string(), verdict);
  if (auto shape = internal::check_database_shape(db, internal::ShapeRule::kEarlierShapes); !shape)
    return not_a_memory_database(path, shape.error());
  return ok();
}

// Once the store has opened a file (and made its shape current): every object as the store makes
// it now, and each full-text index whole (a damaged one would fail every later message's write).
Status check_opened(const std::filesystem::path& path) {
  try {
    SQLite::Database db(path.string(), SQLite::OPEN_READWRITE);
    db.exec("PRAGMA busy_timeout = 5000");
    if (auto shape = internal::check_database_shape(db, internal::ShapeRule::kCurrentShape); !shape)
      return not_a_memory_database(path, shape.error());
    if (auto text = internal::check_full_text_tables(db); !text)
      return failf(Errc::kCorrupt, "{} is damaged: {}", path.string(), text.error().text());
  } catch (const std::exception& e) {
    return fail(sqlite_error(e));
  }
  return ok();
}

// Opens the memory store on the existing file `path` once its objects are the store's (the store
// would add missing ones to any SQLite file), takes its row counts again when asked, makes the
// reads every start makes, and checks what the open made of it.
Status open_and_check(const std::filesystem::path& path, Clock& clock, bool retake_counts) {
  Status shape = [&]() -> Status {
    try {
      SQLite::Database db(path.string(), SQLite::OPEN_READONLY);
      return internal::check_database_shape(db, internal::ShapeRule::kEarlierShapes);
    } catch (const std::exception& e) {
      return fail(sqlite_error(e));
    }
  }();
  if (!shape) return not_a_memory_database(path, shape.error());
  auto store = SQLiteStore::open_existing(path, discard_logger(), clock);
  if (!store) return fail(store.error());
  const Context ctx = Context::background();
  Status st = retake_counts ? (*store)->retake_row_counts(ctx) : ok();
  if (auto rows = (*store)->get_recent_messages(ctx, 1); st && !rows) st = fail(rows.error());
  if (auto rows = (*store)->get_episodes(ctx, 1); st && !rows) st = fail(rows.error());
  if (auto kv = (*store)->get_kv(ctx, "schema-check"); st && !kv) st = fail(kv.error());
  (void)(*store)->close();
  if (!st) return st;
  return check_opened(path);
}

}  // namespace

Status check_database_file(const std::filesystem::path& path) {
  try {
    SQLite::Database db(immutable_uri(path), SQLite::OPEN_READONLY | SQLite::OPEN_URI);
    return check_unopened(db, path);
  } catch (const std::exception& e) {
    return failf(Errc::kCorrupt, "{} is damaged: {}", path.string(), sqlite_error(e).text());
  }
}

Status check_memory_database(const std::filesystem::path& path, Clock& clock) {
  return open_and_check(path, clock, false);
}

namespace {

// The journals a database file is whole only together with: its write-ahead log, holding commits
// not yet copied into the file, and a rollback journal, holding the pages of a transaction a crash
// cut short.
constexpr std::array<std::string_view, 2> kJournalSuffixes = {"-wal", "-journal"};

bool regular_file_with_bytes(const std::filesystem::path& p) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(p, ec))) return false;
  const auto size = std::filesystem::file_size(p, ec);
  return !ec && size > 0;
}

bool file_present(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

std::filesystem::path with_suffix(const std::filesystem::path& p, std::string_view suffix) {
  std::filesystem::path out = p;
  out += suffix;
  return out;
}

Status copy_private(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::none, ec);
  if (ec) return fail(fmt::format("copy {}: {}", from.string(), ec.message()), errno_code(ec.value()));
  std::filesystem::permissions(to, static_cast<std::filesystem::perms>(kCopyMode), ec);
  if (ec) return fail(fmt::format("chmod {}: {}", to.string(), ec.message()), errno_code(ec.value()));
  return ok();
}

void remove_journal_copy(const std::filesystem::path& merged) {
  remove_file_quietly(merged);
  remove_companions(merged);
  remove_file_quietly(with_suffix(merged, "-journal"));
}

// When `replacement` has a journal beside it, copies the file and its journals to `merged` and has
// SQLite take them in there (a log checkpointed into the file, a cut transaction rolled back), so
// the copy holds every committed row and nothing beside `replacement` changes. Gives the merged
// file, or an empty path when there is no journal and `replacement` is whole as it is.
Result<std::filesystem::path> with_its_journal(const std::filesystem::path& replacement,
                                               const std::filesystem::path& merged) {
  const bool journaled = std::ranges::any_of(kJournalSuffixes, [&](std::string_view suffix) {
    return regular_file_with_bytes(with_suffix(replacement, suffix));
  });
  if (!journaled) return std::filesystem::path();
  if (auto st = copy_private(replacement, merged); !st) return fail(st.error());
  for (std::string_view suffix : kJournalSuffixes) {
    const std::filesystem::path journal = with_suffix(replacement, suffix);
    if (!regular_file_with_bytes(journal)) continue;
    if (auto st = copy_private(journal, with_suffix(merged, suffix)); !st) return fail(st.error());
  }
  try {
    SQLite::Database db(merged.string(), SQLite::OPEN_READWRITE);
    // The first read rolls a cut transaction back; the checkpoint copies every committed frame of
    // the log into the file, and fails when it cannot copy them all.
    (void)db.execAndGet("SELECT COUNT(*) FROM sqlite_master");
    SQLite::Statement checkpoint(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    if (checkpoint.executeStep() && checkpoint.getColumn(0).getInt() != 0)
      return failf(Errc::kCorrupt, "{}: its write-ahead log could not be taken in", replacement.string());
  } catch (const std::exception& e) {
    return failf(Errc::kCorrupt, "{} is damaged: {}", replacement.string(), sqlite_error(e).text());
  }
  remove_companions(merged);
  return merged;
}

}  // namespace

PreparedDatabase::PreparedDatabase(std::filesystem::path db_path, std::filesystem::path checked)
    : db_path_(std::move(db_path)), checked_(std::move(checked)) {}

PreparedDatabase::~PreparedDatabase() {
  if (committed_) return;
  remove_file_quietly(checked_);
  remove_companions(checked_);
}

Status PreparedDatabase::commit() {
  const std::filesystem::path staged = staged_database_path(db_path_);
  remove_companions(staged);
  std::error_code ec;
  std::filesystem::rename(checked_, staged, ec);
  if (ec) return wrap("stage database", rename_error(staged, ec));
  committed_ = true;
  note_step("staged");
  return ok();
}

Result<std::unique_ptr<PreparedDatabase>> prepare_database(const Context& ctx, const std::filesystem::path& db_path,
                                                           const std::filesystem::path& replacement, Clock& clock) {
  // The copy is checked where it will wait (beside the file a link at `db_path` leads to), under a
  // temporary name that the start-up sweep knows.
  const std::filesystem::path target = database_file_of(db_path);
  auto temporary_name = [&] {
    return target.parent_path() / ("." + staged_database_path(target).filename().string() + ".tmp-" + short_id());
  };
  const std::filesystem::path check = temporary_name();
  auto prepared = std::make_unique<PreparedDatabase>(target, check);
  // A replacement with its journal beside it is read together with it, from a private copy.
  const std::filesystem::path merged = temporary_name();
  Status st = [&]() -> Status {
    auto joined = with_its_journal(replacement, merged);
    if (!joined) return fail(joined.error());
    const std::filesystem::path source = joined->empty() ? replacement : *joined;
    try {
      // Nothing writes the replacement (an extracted entry, a backup, a bundle): read as it is,
      // without leaving lock or log files beside it, and refused before anything is copied or
      // opened with the store.
      SQLite::Database db(immutable_uri(source), SQLite::OPEN_READONLY | SQLite::OPEN_URI);
      if (auto checked = check_unopened(db, replacement); !checked) return checked;
      if (auto copied = internal::copy_database(ctx, db, check); !copied) return copied;
    } catch (const std::exception& e) {
      return failf(Errc::kCorrupt, "{} is damaged: {}", replacement.string(), sqlite_error(e).text());
    }
    // The counts a file carries are its writer's: taken again from its rows.
    if (auto opened = open_and_check(check, clock, true); !opened)
      return not_a_memory_database(replacement, opened.error());
    remove_companions(check);
    note_step("checked copy");
    return ok();
  }();
  remove_journal_copy(merged);
  if (!st) return wrap("stage database", st.error());
  return prepared;
}

Status stage_database(const Context& ctx, const std::filesystem::path& db_path,
                      const std::filesystem::path& replacement, Clock& clock) {
  auto prepared = prepare_database(ctx, db_path, replacement, clock);
  if (!prepared) return fail(prepared.error());
  return (*prepared)->commit();
}

bool staged_database_waits(const std::filesystem::path& db_path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(
      std::filesystem::symlink_status(staged_database_path(database_file_of(db_path)), ec));
}

namespace {


// Renames `from` with its log to `to` (the log first); a missing file is no error. A log at `to`
// while neither `to` nor a log of `from` exists is the one an interrupted move of `from` carried
// ahead: it stays and belongs to the file that follows it. Any other log at `to` belongs to no file
// that moves here and goes.
Status move_database(const std::filesystem::path& from, const std::filesystem::path& to, Logger& log) {
  std::error_code ec;
  const std::filesystem::path from_wal = with_suffix(from, "-wal");
  const std::filesystem::path to_wal = with_suffix(to, "-wal");
  const bool carried_ahead = !file_present(from_wal) && !file_present(to) && file_present(to_wal) && file_present(from);
  if (carried_ahead) {
    log.info("memory database log found moved ahead of its file, kept with it",
             {{"log", to_wal.string()}, {"database", from.string()}});
  } else {
    remove_file_quietly(to_wal);
  }
  remove_file_quietly(with_suffix(to, "-shm"));
  if (file_present(from_wal)) {
    std::filesystem::rename(from_wal, to_wal, ec);
    if (ec) return fail(rename_error(to_wal, ec));
    note_step("moved log");
  }
  remove_file_quietly(with_suffix(from, "-shm"));
  if (!file_present(from)) return ok();
  std::filesystem::rename(from, to, ec);
  if (ec) return fail(rename_error(to, ec));
  note_step("moved file");
  return ok();
}

// True when `a` and `b` are names of one file (neither followed through a link).
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat sa {};
  struct stat sb {};
  return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Moves `file` (with its log) to "<db>.refused" for a look: a staged database that is refused or
// does not open, or a file found where the kept database goes back.
Status set_aside_refused(const std::filesystem::path& file, const std::filesystem::path& db_path, Logger& log) {
  const std::filesystem::path refused = with_suffix(db_path, ".refused");
  remove_file_quietly(refused);
  remove_companions(refused);
  log.warn("memory database set aside", {{"database", file.string()}, {"moved_to", refused.string()}});
  return move_database(file, refused, log);
}

// Puts the kept database back; whatever stands in its place is set aside first, never deleted.
Status put_back(const std::filesystem::path& db_path, Logger& log) {
  if (file_present(db_path)) {
    if (auto st = set_aside_refused(db_path, db_path, log); !st) return st;
  }
  if (auto st = move_database(replaced_database_path(db_path), db_path, log); !st) return st;
  log.info("kept memory database put back", {{"database", db_path.string()}});
  return ok();
}

// Drops the database a finished apply kept: its log first, so that a kill in between never leaves a
// log without its file (a start would take it for one carried ahead by a move).
void remove_kept_database(const std::filesystem::path& db_path) {
  const std::filesystem::path kept = replaced_database_path(db_path);
  remove_file_quietly(with_suffix(kept, "-wal"));
  note_step("removed kept log");
  remove_file_quietly(kept);
  note_step("removed kept file");
}

// Ends an apply that a kill interrupted. It is finished only when the file in place is the one the
// apply renamed (the marker is a second name of it) and it opens; otherwise the kept database goes
// back, whatever was made at its name meanwhile (an empty file, say) set aside. The marker goes
// last, so while it is there it tells which file the apply put in place.
Status finish_interrupted_apply(const std::filesystem::path& db_path, Clock& clock, Logger& log) {
  const std::filesystem::path kept = replaced_database_path(db_path);
  const std::filesystem::path marker = applying_database_path(db_path);
  const std::filesystem::path kept_wal = with_suffix(kept, "-wal");
  const bool applied_in_place = same_file(db_path, marker);
  Status st = ok();
  if (!file_present(kept)) {
    if (file_present(kept_wal) && applied_in_place) {
      // The apply had put its file in place and was dropping the kept one (a version that dropped
      // the file before its log): that log belongs to no file any more, and replayed into the
      // applied database it would damage it.
      log.info("log of the memory database a finished apply replaced removed",
               {{"database", db_path.string()}, {"log", kept_wal.string()}});
      remove_file_quietly(kept_wal);
    } else if (file_present(kept_wal)) {
      // Killed between the log and the file of keeping the database: both are still at its name.
      log.info("memory database log moved back to its file after an interrupted apply",
               {{"database", db_path.string()}});
      st = move_database(kept, db_path, log);
    } else if (applied_in_place) {
      log.info("interrupted apply of a staged memory database finished", {{"database", db_path.string()}});
    } else if (file_present(marker)) {
      log.info("second name left by an interrupted apply of a staged memory database removed",
               {{"database", db_path.string()}});
    }
  } else if (applied_in_place && check_memory_database(db_path, clock)) {
    log.info("interrupted apply of a staged memory database finished", {{"database", db_path.string()}});
    remove_kept_database(db_path);
  } else {
    log.warn("interrupted apply of a staged memory database undone", {{"database", db_path.string()}});
    st = put_back(db_path, log);
  }
  if (st) remove_file_quietly(marker);
  return st;
}

// Something at the staged name that is not a regular file never applies: it is moved out of the way.
void set_aside_unusable_stage(const std::filesystem::path& db_path, Logger& log) {
  const std::filesystem::path staged = staged_database_path(db_path);
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(staged, ec);
  if (ec || !std::filesystem::exists(status) || std::filesystem::is_regular_file(status)) return;
  const std::filesystem::path aside = with_suffix(staged, ".refused");
  std::filesystem::remove_all(aside, ec);
  std::filesystem::rename(staged, aside, ec);
  log.warn("staged memory database set aside: not a regular file",
           {{"staged", staged.string()}, {"moved_to", aside.string()}, {"error", ec ? ec.message() : ""}});
}

}  // namespace

void set_database_step_hook(std::function<void(std::string_view step)> hook) { step_hook() = std::move(hook); }

Result<bool> apply_staged_database(const std::filesystem::path& db_path, Clock& clock) {
  return apply_staged_database(db_path, clock, discard_logger());
}

Result<bool> apply_staged_database(const std::filesystem::path& given, Clock& clock, Logger& log) {
  // A link at the configured name stays: the file it leads to is the one replaced.
  const std::filesystem::path db_path = database_file_of(given);
  if (auto st = finish_interrupted_apply(db_path, clock, log); !st) return wrap("apply staged database", st.error());
  set_aside_unusable_stage(db_path, log);
  if (!staged_database_waits(db_path)) return false;
  const std::filesystem::path staged = staged_database_path(db_path);
  std::error_code ec;
  // Refused as it is, before the owner's database moves.
  if (auto checked = check_database_file(staged); !checked) {
    if (auto moved = set_aside_refused(staged, db_path, log); !moved) return wrap("apply staged database", moved.error());
    return failf(Errc::kCorrupt,
                 "apply staged database: the staged database is refused (set aside as {}), the previous one stays: {}",
                 with_suffix(db_path, ".refused").string(), checked.error().text());
  }
  // A second name of the staged file, so that after a kill the next start can tell the file it
  // renamed from one made at the database's name meanwhile.
  const std::filesystem::path marker = applying_database_path(db_path);
  remove_file_quietly(marker);
  if (::link(staged.c_str(), marker.c_str()) != 0)
    return wrap("apply staged database", file_error("link", marker, errno));
  note_step("linked");
  // The database it replaces (with its log) is kept until the new one has opened.
  if (auto st = move_database(db_path, replaced_database_path(db_path), log); !st) {
    remove_file_quietly(marker);
    return wrap("apply staged database", st.error());
  }
  std::filesystem::rename(staged, db_path, ec);
  if (ec) {
    Error err = rename_error(db_path, ec);
    if (put_back(db_path, log)) remove_file_quietly(marker);
    return wrap("apply staged database", err);
  }
  note_step("renamed");
  if (auto opened = check_memory_database(db_path, clock); !opened) {
    // The staged file goes aside for a look; the owner's database is back in place.
    const std::filesystem::path refused = with_suffix(db_path, ".refused");
    if (auto back = put_back(db_path, log); !back) return wrap("apply staged database", back.error());
    remove_file_quietly(marker);
    return failf(Errc::kCorrupt,
                 "apply staged database: the staged database does not open (set aside as {}), the previous one is back: {}",
                 refused.string(), opened.error().text());
  }
  note_step("checked");
  remove_kept_database(db_path);
  remove_file_quietly(marker);
  return true;
}

}  // namespace zuvo::memory
