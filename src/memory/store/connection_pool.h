// ConnectionPool: up to a fixed number of SQLite connections to one database file, shared by reads
// and writes. A caller leases a connection for one operation and the lease hands it back; when all
// are in use, acquire waits until one is returned or the caller's context ends. Every connection
// the pool opens passes through the setup function first (the per-connection PRAGMAs).
//
// Each connection keeps the statements prepared on it (Connection::statement), so an operation
// that runs again on the same connection skips the compile step.
//
// Thread-safe. Close refuses new leases and closes idle connections at once; leased ones are
// closed when they come back. The pool must outlive its leases. A Connection is used by one
// lease holder at a time and is not thread-safe itself.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace SQLite {
class Database;
class Statement;
}

namespace zuvo::memory {

// One open connection with the statements prepared on it, at most kMaxStatements, the least
// recently used one finalised first to make room.
class Connection {
 public:
  static constexpr std::size_t kMaxStatements = 64;

  explicit Connection(std::unique_ptr<SQLite::Database> db);
  // Finalises the kept statements, then closes the connection.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  SQLite::Database& db() { return *db_; }

  struct Slot;
  // A statement lent out by statement(): on its end it is reset (so no finished read holds its
  // snapshot) and its bindings cleared, ready for the next user.
  class Statement {
   public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&&) = delete;
    ~Statement();
    SQLite::Statement& operator*() const { return *statement_; }
    SQLite::Statement* operator->() const { return statement_; }

   private:
    friend class Connection;
    Statement(SQLite::Statement* statement, Slot* slot, std::unique_ptr<SQLite::Statement> own);
    SQLite::Statement* statement_;
    Slot* slot_;                             // the kept statement's slot; null for `own_`
    std::unique_ptr<SQLite::Statement> own_;  // one not kept (the kept one of this text is lent out)
  };

  // The statement of `sql`, prepared on this connection at its first use and kept for the next;
  // no values bound. Throws what the statement's preparation throws (a SQL error).
  Statement statement(const std::string& sql);

 private:
  struct Cache;
  std::unique_ptr<SQLite::Database> db_;
  std::unique_ptr<Cache> cache_;  // declared after db_: its statements go before the connection
};

class ConnectionPool {
 public:
  using Setup = std::function<Status(SQLite::Database&)>;
  // Whether opening a connection may create the database file.
  enum class FileCreation { kCreate, kMustExist };

  ConnectionPool(std::filesystem::path path, int max_open, Setup setup,
                 FileCreation creation = FileCreation::kCreate);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  class Lease {
   public:
    Lease(ConnectionPool* pool, std::unique_ptr<Connection> connection);
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Connection& connection() { return *connection_; }
    SQLite::Database& db() { return connection_->db(); }
    // Closes the connection instead of handing it back (its state is no longer trusted, e.g. an
    // interrupt may still be pending on it).
    void discard() { discard_ = true; }

   private:
    ConnectionPool* pool_;
    std::unique_ptr<Connection> connection_;
    bool discard_ = false;
  };

  // Opens one connection now (without setup) and keeps it as a pool member: the opening sequence
  // runs its own first steps on it. Errors are the driver's.
  Result<Lease> open_first();
  // A connection, opened and set up when none is idle and fewer than the maximum are open.
  // "sql: database is closed" (Errc::kClosed) after close; the context's error when it ends first.
  Result<Lease> acquire(const Context& ctx);
  // Refuses new leases and closes idle connections. Idempotent.
  void close();
  bool closed() const;

 private:
  Result<std::unique_ptr<Connection>> open_connection();
  void release(std::unique_ptr<Connection> connection, bool discard);

  const std::filesystem::path path_;
  const int max_open_;
  const Setup setup_;
  const FileCreation creation_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::unique_ptr<Connection>> idle_;  // guarded by mu_
  int open_ = 0;                                   // guarded by mu_: idle plus leased
  bool closed_ = false;                            // guarded by mu_
};

// The error of every call after Close.
Error closed_database_error();

// The error for a failed SQLite call, its text as SQLite gives it: a damaged file is kCorrupt, a
// refusal of the disk or the operating system kIo, a full disk kNoSpace, a database another writer
// held for the whole busy wait (or whose log another program kept from being read) kTimeout, a key that is taken (primary key or unique) kAlreadyExists,
// anything else (SQL, other constraints) generic.
Error sqlite_error(const std::exception& e);

// Whether `e` (of sqlite_error) says that the file cannot be read at all now: another program keeps
// the write-ahead log's read locks (SQLite's "locking protocol", after its own retries of about
// 10 s). Such an error is kTimeout with a kUnavailable cause; a plain busy wait is kTimeout alone.
bool log_unreadable(const Error& e);

}  // namespace zuvo::memory
