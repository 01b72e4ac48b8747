#include "memory/store/connection_pool.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include <stop_token>

namespace zuvo::memory {

namespace {
// Until the PRAGMAs run, a fresh connection already waits for locks instead of failing at once.
constexpr int kOpenBusyTimeoutMs = 5000;
}  // namespace

Error closed_database_error() { return Error("sql: database is closed", Errc::kClosed); }

Error sqlite_error(const std::exception& e) {
  const auto* failure = dynamic_cast<const SQLite::Exception*>(&e);
  if (failure == nullptr) return Error(e.what());
  switch (failure->getErrorCode() & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return Error(e.what(), Errc::kCorrupt);
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_PERM:
      return Error(e.what(), Errc::kIo);
    default:
      return Error(e.what());
  }
}

ConnectionPool::Lease::Lease(ConnectionPool* pool, std::unique_ptr<SQLite::Database> db)
    : pool_(pool), db_(std::move(db)) {}

ConnectionPool::Lease::Lease(Lease&& other) noexcept
    : pool_(other.pool_), db_(std::move(other.db_)), discard_(other.discard_) {
  other.pool_ = nullptr;
}

ConnectionPool::Lease::~Lease() {
  if (pool_ != nullptr && db_) pool_->release(std::move(db_), discard_);
}

ConnectionPool::ConnectionPool(std::filesystem::path path, int max_open, Setup setup, FileCreation creation)
    : path_(std::move(path)), max_open_(max_open), setup_(std::move(setup)), creation_(creation) {}

ConnectionPool::~ConnectionPool() { close(); }

Result<std::unique_ptr<SQLite::Database>> ConnectionPool::open_connection() {
  try {
    const int create = creation_ == FileCreation::kCreate ? SQLite::OPEN_CREATE : 0;
    return std::make_unique<SQLite::Database>(path_.string(), SQLite::OPEN_READWRITE | create, kOpenBusyTimeoutMs);
  } catch (const std::exception& e) {
    return fail(sqlite_error(e));
  }
}

Result<ConnectionPool::Lease> ConnectionPool::open_first() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return fail(closed_database_error());
    ++open_;
  }
  auto db = open_connection();
  if (!db) {
    std::lock_guard lock(mu_);
    --open_;
    cv_.notify_one();
    return fail(db.error());
  }
  return Lease(this, std::move(*db));
}

Result<ConnectionPool::Lease> ConnectionPool::acquire(const Context& ctx) {
  std::unique_lock lock(mu_);
  std::stop_token stop = ctx.stop_token();
  for (;;) {
    if (closed_) return fail(closed_database_error());
    if (auto err = ctx.err()) return fail(*err);
    if (!idle_.empty()) {
      auto db = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(db));
    }
    if (open_ < max_open_) break;
    cv_.wait(lock, stop, [&] { return closed_ || !idle_.empty() || open_ < max_open_; });
  }
  ++open_;
  lock.unlock();

  auto db = open_connection();
  Status setup_status = db ? (setup_ ? setup_(**db) : ok()) : Status(fail(db.error()));
  if (!setup_status) {
    std::lock_guard relock(mu_);
    --open_;
    cv_.notify_one();
    return fail(setup_status.error());
  }
  return Lease(this, std::move(*db));
}

void ConnectionPool::release(std::unique_ptr<SQLite::Database> db, bool discard) {
  std::unique_ptr<SQLite::Database> to_close;
  {
    std::lock_guard lock(mu_);
    if (closed_ || discard) {
      --open_;
      to_close = std::move(db);
    } else {
      idle_.push_back(std::move(db));
    }
  }
  cv_.notify_one();
  // to_close ends here, outside the lock.
}

void ConnectionPool::close() {
  std::vector<std::unique_ptr<SQLite::Database>> to_close;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    open_ -= static_cast<int>(idle_.size());
    to_close.swap(idle_);
  }
  cv_.notify_all();
}

bool ConnectionPool::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace zuvo::memory
