// ConnectionPool: up to a fixed number of SQLite connections to one database file, shared by reads
// and writes. A caller leases a connection for one operation and the lease hands it back; when all
// are in use, acquire waits until one is returned or the caller's context ends. Every connection
// the pool opens passes through the setup function first (the per-connection PRAGMAs).
//
// Thread-safe. Close refuses new leases and closes idle connections at once; leased ones are
// closed when they come back. The pool must outlive its leases.
#pragma once

#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace SQLite {
class Database;
}

namespace zuvo::memory {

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
    Lease(ConnectionPool* pool, std::unique_ptr<SQLite::Database> db);
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    SQLite::Database& db() { return *db_; }
    // Closes the connection instead of handing it back (its state is no longer trusted, e.g. an
    // interrupt may still be pending on it).
    void discard() { discard_ = true; }

   private:
    ConnectionPool* pool_;
    std::unique_ptr<SQLite::Database> db_;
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
  Result<std::unique_ptr<SQLite::Database>> open_connection();
  void release(std::unique_ptr<SQLite::Database> db, bool discard);

  const std::filesystem::path path_;
  const int max_open_;
  const Setup setup_;
  const FileCreation creation_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::unique_ptr<SQLite::Database>> idle_;  // guarded by mu_
  int open_ = 0;                                          // guarded by mu_: idle plus leased
  bool closed_ = false;                                   // guarded by mu_
};

// The error of every call after Close.
Error closed_database_error();

// The error for a failed SQLite call, its text as SQLite gives it: a damaged file is kCorrupt, a
// refusal of the disk or the operating system kIo, anything else (SQL, constraints) generic.
Error sqlite_error(const std::exception& e);

}  // namespace zuvo::memory
