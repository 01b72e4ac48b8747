#include "memory/store/connection_pool.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <cstdint>
#include <stop_token>
#include <unordered_map>

namespace zuvo::memory {

namespace {
// Until the PRAGMAs run, a fresh connection already waits for locks instead of failing at once.
constexpr int kOpenBusyTimeoutMs = 5000;
constexpr std::string_view kLogUnreadable = "another program keeps the memory database's log from being read";
}  // namespace

bool log_unreadable(const Error& e) { return e.is(Errc::kTimeout) && e.is(Errc::kUnavailable); }

Error closed_database_error() { return Error("sql: database is closed", Errc::kClosed); }

Error sqlite_error(const std::exception& e) {
  const auto* failure = dynamic_cast<const SQLite::Exception*>(&e);
  if (failure == nullptr) return Error(e.what());
  switch (failure->getErrorCode() & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return Error(e.what(), Errc::kCorrupt);
    case SQLITE_FULL:
      return Error(e.what(), Errc::kNoSpace);
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_PERM:
      return Error(e.what(), Errc::kIo);
    case SQLITE_BUSY:
      // Another writer kept the database for the whole busy wait.
      return Error(e.what(), Errc::kTimeout);
    case SQLITE_PROTOCOL:
      // Another program kept the write-ahead log's read locks through SQLite's own retries (about
      // 10 s): the file cannot be read now, as busy as a held write lock, and no call, read or write,
      // gets through until that program lets go (kUnavailable underneath tells it from a busy wait).
      return Error::wrap(kLogUnreadable, Error(e.what(), Errc::kUnavailable)).with_code(Errc::kTimeout);
    case SQLITE_CONSTRAINT: {
      const int extended = failure->getExtendedErrorCode();
      if (extended == SQLITE_CONSTRAINT_PRIMARYKEY || extended == SQLITE_CONSTRAINT_UNIQUE) {
        return Error(e.what(), Errc::kAlreadyExists);
      }
      return Error(e.what());
    }
    default:
      return Error(e.what());
  }
}

// ---- one connection and its statements ---------------------------------------------------------

struct Connection::Slot {
  std::unique_ptr<SQLite::Statement> statement;
  bool lent = false;
  uint64_t last_use = 0;
};

struct Connection::Cache {
  // unique_ptr: a lent statement's slot stays where it is while others come and go.
  std::unordered_map<std::string, std::unique_ptr<Slot>> slots;
  uint64_t uses = 0;

  // Finalises the least recently used statement that is not lent out, if any.
  void evict_one() {
    auto oldest = slots.end();
    for (auto it = slots.begin(); it != slots.end(); ++it) {
      if (it->second->lent) continue;
      if (oldest == slots.end() || it->second->last_use < oldest->second->last_use) oldest = it;
    }
    if (oldest != slots.end()) slots.erase(oldest);
  }
};

Connection::Connection(std::unique_ptr<SQLite::Database> db) : db_(std::move(db)), cache_(std::make_unique<Cache>()) {}

Connection::~Connection() = default;

Connection::Statement::Statement(SQLite::Statement* statement, Slot* slot, std::unique_ptr<SQLite::Statement> own)
    : statement_(statement), slot_(slot), own_(std::move(own)) {}

Connection::Statement::Statement(Statement&& other) noexcept
    : statement_(other.statement_), slot_(other.slot_), own_(std::move(other.own_)) {
  other.statement_ = nullptr;
  other.slot_ = nullptr;
}

Connection::Statement::~Statement() {
  if (slot_ == nullptr) return;  // a statement of its own is finalised with it
  statement_->tryReset();
  try {
    statement_->clearBindings();
  } catch (const std::exception&) {
    // sqlite3_clear_bindings has no failure; the next user binds every value anyway.
  }
  slot_->lent = false;
}

Connection::Statement Connection::statement(const std::string& sql) {
  Cache& cache = *cache_;
  auto it = cache.slots.find(sql);
  if (it == cache.slots.end()) {
    if (cache.slots.size() >= kMaxStatements) cache.evict_one();
    auto slot = std::make_unique<Slot>();
    slot->statement = std::make_unique<SQLite::Statement>(*db_, sql);
    it = cache.slots.emplace(sql, std::move(slot)).first;
  }
  Slot& slot = *it->second;
  if (slot.lent) {
    // The same text twice at once (a statement run inside another's rows): a second one, not kept.
    auto own = std::make_unique<SQLite::Statement>(*db_, sql);
    SQLite::Statement* raw = own.get();
    return Statement(raw, nullptr, std::move(own));
  }
  slot.lent = true;
  slot.last_use = ++cache.uses;
  return Statement(slot.statement.get(), &slot, nullptr);
}

// ---- the pool ------------------------------------------------------------------------------------

ConnectionPool::Lease::Lease(ConnectionPool* pool, std::unique_ptr<Connection> connection)
    : pool_(pool), connection_(std::move(connection)) {}

ConnectionPool::Lease::Lease(Lease&& other) noexcept
    : pool_(other.pool_), connection_(std::move(other.connection_)), discard_(other.discard_) {
  other.pool_ = nullptr;
}

ConnectionPool::Lease::~Lease() {
  if (pool_ != nullptr && connection_) pool_->release(std::move(connection_), discard_);
}

ConnectionPool::ConnectionPool(std::filesystem::path path, int max_open, Setup setup, FileCreation creation)
    : path_(std::move(path)), max_open_(max_open), setup_(std::move(setup)), creation_(creation) {}

ConnectionPool::~ConnectionPool() { close(); }

Result<std::unique_ptr<Connection>> ConnectionPool::open_connection() {
  try {
    // No mutex inside the connection: a lease holds it alone, and only sqlite3_interrupt, which
    // needs none, reaches it from another thread.
    const int create = creation_ == FileCreation::kCreate ? SQLite::OPEN_CREATE : 0;
    return std::make_unique<Connection>(std::make_unique<SQLite::Database>(
        path_.string(), SQLite::OPEN_READWRITE | create | SQLite::OPEN_NOMUTEX, kOpenBusyTimeoutMs));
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
  Status setup_status = db ? (setup_ ? setup_((*db)->db()) : ok()) : Status(fail(db.error()));
  if (!setup_status) {
    std::lock_guard relock(mu_);
    --open_;
    cv_.notify_one();
    return fail(setup_status.error());
  }
  return Lease(this, std::move(*db));
}

void ConnectionPool::release(std::unique_ptr<Connection> connection, bool discard) {
  std::unique_ptr<Connection> to_close;
  {
    std::lock_guard lock(mu_);
    if (closed_ || discard) {
      --open_;
      to_close = std::move(connection);
    } else {
      idle_.push_back(std::move(connection));
    }
  }
  cv_.notify_one();
  // to_close ends here, outside the lock.
}

void ConnectionPool::close() {
  std::vector<std::unique_ptr<Connection>> to_close;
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
