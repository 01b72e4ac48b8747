// A bounded pool of PostgreSQL connections (libpq) and the one way statements run on them: text
// parameters ($1, $2, ...), text results, the caller's Context honoured. Nothing waits without a
// bound: opening a connection (connect_timeout), waiting for a free one (pool_wait) and each
// statement (statement_timeout, also set on the server, which stops the work itself; the client
// gives up a little later). A call whose Context ends or whose time runs out drops its connection
// at once (a cancel request could itself hang on a server that stopped answering). A connection
// that breaks is dropped, so the next call opens a fresh one. A NUL inside a text parameter is sent
// as kNulStandIn (PostgreSQL text cannot hold one).
//
// A server that stops answering (paused, or its machine gone quiet) is told from a slow statement:
// a statement unanswered for answer_check has the server probed with a fresh connection; when that
// probe, or any connect, gets no answer within connect_timeout, the server counts as silent. While
// it is silent every call fails at once (Errc::kUnavailable), the calls waiting on it give up, and
// a background probe tries again every second until the server answers. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/task_group.h"

typedef struct pg_conn PGconn;

namespace zuvo::memory::pg {

// What a NUL character of a stored text becomes: "␀", SYMBOL FOR NULL.
inline constexpr std::string_view kNulStandIn = "\u2400";

using Params = std::vector<std::optional<std::string>>;  // nullopt: NULL
using Row = std::vector<std::optional<std::string>>;     // nullopt: NULL

struct QueryResult {
  std::vector<Row> rows;
  int64_t affected = 0;  // rows changed by INSERT, UPDATE or DELETE
};

struct PoolOptions {
  int max_open = 10;
  int max_idle = 5;
  std::chrono::seconds max_lifetime{30 * 60};
  std::chrono::milliseconds connect_timeout{5'000};
  std::chrono::milliseconds statement_timeout{60'000};
  std::chrono::milliseconds pool_wait{30'000};
  std::chrono::milliseconds answer_check{2'000};
};

class Pool {
 public:
  Pool(std::string url, PoolOptions options, Logger& log);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // One statement with parameters. Errors: the server's message (a full disk Errc::kNoSpace, a
  // missing table or column Errc::kCorrupt); a server that cannot be reached or does not answer
  // Errc::kUnavailable ("postgres: no connection within N ms", "postgres: the server has not
  // answered for N s"); "sql: database is closed" (Errc::kClosed) after close().
  Result<QueryResult> exec(const Context& ctx, std::string_view sql, const Params& params = {});
  // Several statements separated by ";", no parameters (the schema).
  Status exec_batch(const Context& ctx, std::string_view sql);
  // The same, with the rows of all of them in order.
  Result<QueryResult> run_batch(const Context& ctx, std::string_view sql);
  Status ping(const Context& ctx);
  void close();
  bool closed() const;

 private:
  struct Conn {
    PGconn* conn = nullptr;
    std::chrono::steady_clock::time_point opened;
  };
  Result<Conn> acquire(const Context& ctx);
  // A new connection, ready for statements.
  Result<Conn> connect(const Context& ctx);
  // A new connection through the server's greeting only. `silent` is set when the server did not
  // answer within the connect limit (a refusal or a refused login is an answer).
  Result<PGconn*> greet(const Context& ctx, bool& silent);
  // The server did not answer: calls fail at once from now until a probe gets an answer. mu_ held.
  void mark_silent_locked();
  // Starts the background probe unless one runs. mu_ held.
  void start_probe_locked();
  // The probe: greets the server until it answers (or the pool closes), marking it silent or not.
  void probe(const Context& ctx);
  // The error of a call made while the server is silent; empty when it answers. mu_ held.
  std::optional<Error> silence_error_locked() const;
  void release(Conn c, bool broken);
  Result<QueryResult> run(const Context& ctx, std::string_view sql, const Params* params);
  // Sends one statement on `conn` and reads its answer, within the statement limit. On an error
  // other than the server's own the connection is no longer usable (`broken` is set).
  Result<QueryResult> run_on(PGconn* conn, const Context& ctx, std::string_view sql, const Params* params,
                             bool& broken);

  const std::string url_;
  const PoolOptions options_;
  Logger& log_;
  mutable std::mutex mu_;  // guards idle_, open_, closed_ and the server's state below
  std::condition_variable_any cv_;
  std::deque<Conn> idle_;
  int open_ = 0;
  bool closed_ = false;
  // The server's state: silent since when (unset while it answers), when a probe last found it
  // answering, and whether a probe runs.
  std::optional<std::chrono::steady_clock::time_point> silent_since_;
  std::chrono::steady_clock::time_point answered_at_;
  bool probing_ = false;
  TaskGroup prober_;  // runs probe(); declared last, so it stops first
};

}  // namespace zuvo::memory::pg
