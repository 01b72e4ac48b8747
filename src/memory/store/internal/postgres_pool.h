// A bounded pool of PostgreSQL connections (libpq) and the one way statements run on them: text
// parameters ($1, $2, ...), text results, the caller's Context honoured. Nothing waits without a
// bound: opening a connection (connect_timeout), waiting for a free one (pool_wait), a table lock
// (lock_timeout, told to the server) and each statement (statement_timeout, told to the server,
// which ends the work itself; the client gives up a second later whatever holds the answer back: a
// stalled or half-open connection, a stuck backend). A statement given up on after it was sent has
// its connection dropped and its backend ended from a fresh connection to the same server (in the
// background, briefly bounded), only while that backend is still the connection's (Backend); the
// idle connections are dropped with it (a network path that stalls one stalls them
// all). A write given up on that way fails with Errc::kOutcomeUnknown (also Errc::kUnavailable):
// it may have been carried out before its answer was lost. A connection that breaks is
// dropped, so the next call opens a fresh one; a statement whose session the server ended in its
// place (rolled back) is sent once more on another connection. A NUL inside a text parameter is sent as
// kNulStandIn (PostgreSQL text cannot hold one). The server's notices are logged at debug level.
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
#include <functional>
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

// The error of a statement the server ended at its statement limit: "postgres: the server ended
// the statement at its time limit (statement timeout)", Errc::kTimeout, its cause
// Errc::kLimitReached (what tells it from the other time limits).
Error statement_limit_error();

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
  std::chrono::milliseconds statement_timeout{5'000};
  std::chrono::milliseconds lock_timeout{2'000};
  std::chrono::milliseconds pool_wait{5'000};
  std::chrono::milliseconds answer_check{2'000};
  bool read_only = false;  // every session only reads: a write fails on the server
};

class Pool {
 public:
  // Runs one statement on the connection being checked (ServerCheck).
  using RunOnConnection = std::function<Result<QueryResult>(std::string_view sql)>;
  // What every new connection must pass before its first use. Whatever answers at an address may
  // not be the server checked there before: an address of several hosts (or a name that resolves to
  // several addresses) reaches another server once the first stops answering, and a server stopped
  // and another started on its host and port (a container made again, a moved service address, a
  // pooler in front of changing servers) looks the same from here.
  using ServerCheck = std::function<Status(const RunOnConnection& run)>;

  Pool(std::string url, PoolOptions options, Logger& log);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // One statement with parameters. Errors: the server's message in short, "postgres: ..." (its
  // whole message is logged at debug level; a full disk Errc::kNoSpace, a missing table or column
  // Errc::kCorrupt, a lock or statement limit Errc::kTimeout: nothing was done; a lock wait ended
  // at the limit is "postgres: another client holds a lock on the table; ... (lock timeout)", a
  // statement ended at the statement limit "postgres: the server ended the statement at its time
  // limit (statement timeout)"); a server that cannot be reached or does not answer Errc::kUnavailable ("postgres: no
  // connection within N ms", "postgres: the server has not answered for N s", "postgres: no
  // answer within N ms (statement cancelled, connection dropped)"), for a statement other than a
  // SELECT given up on after it was sent wrapped as "outcome unknown: ..." (Errc::kOutcomeUnknown);
  // "sql: database is closed" (Errc::kClosed) after close().
  Result<QueryResult> exec(const Context& ctx, std::string_view sql, const Params& params = {});
  // The same with a statement limit of its own in place of statement_timeout (a shorter one for a
  // search that cannot use its index); a statement ended there fails with "postgres: the server
  // ended the statement at its time limit (statement timeout)" (Errc::kTimeout), as at the
  // session's own limit.
  Result<QueryResult> exec(const Context& ctx, std::string_view sql, const Params& params,
                           std::chrono::milliseconds limit);
  // Several statements separated by ";", no parameters (the schema).
  Status exec_batch(const Context& ctx, std::string_view sql);
  // The same with a statement limit of its own in place of statement_timeout, for work that takes
  // long on a healthy server (building an index over a large table); the lock limit still holds.
  Status exec_batch(const Context& ctx, std::string_view sql, std::chrono::milliseconds limit);
  // The same, with the rows of all of them in order.
  Result<QueryResult> run_batch(const Context& ctx, std::string_view sql);
  Status ping(const Context& ctx);
  // From now on every new connection runs `check` before its first statement; one that fails is
  // closed and the call that wanted it fails with "postgres: refused the server at H:P (not the one
  // checked before): <why>" (the check's code), logged as a warning; the next connection is checked
  // again. Set it once the caller checked the server of the connections made so far.
  void set_server_check(ServerCheck check);
  void close();
  bool closed() const;

  // What tells a connection's backend from any other: its pid and start time (UTC, to the
  // microsecond) on the server the connection is on, which is the host, the address it resolved to
  // and the port the connection used.
  struct Backend {
    int pid = 0;
    std::string started;
    std::string host;
    std::string hostaddr;
    std::string port;
  };

 private:
  struct Conn {
    PGconn* conn = nullptr;
    std::chrono::steady_clock::time_point opened;
    Backend backend;
  };
  Result<Conn> acquire(const Context& ctx);
  // A new connection, ready for statements.
  Result<Conn> connect(const Context& ctx);
  // Runs the server check on a new connection.
  Status check_server(PGconn* conn, const Context& ctx, const Backend& backend);
  // A new connection through the server's greeting only, its notices logged. `silent` is set when
  // the server did not answer within `bound` (a refusal or a refused login is an answer). With `at`,
  // to that backend's server only.
  Result<PGconn*> greet(const Context& ctx, std::chrono::milliseconds bound, bool& silent,
                        const Backend* at = nullptr);
  // The server did not answer: calls fail at once from now until a probe gets an answer. mu_ held.
  void mark_silent_locked();
  // Starts the background probe unless one runs. mu_ held.
  void start_probe_locked();
  // The probe: greets the server until it answers (or the pool closes), marking it silent or not.
  void probe(const Context& ctx);
  // The error of a call made while the server is silent; empty when it answers. mu_ held.
  std::optional<Error> silence_error_locked() const;
  void release(Conn c, bool broken);
  // Drops every idle connection (after one stalled: they may share its fate).
  void drop_idle();
  // Ends `backend` from a fresh connection to its own server, in the background within a short
  // bound, if it is still that backend; a failure is logged. A backend not known is left alone.
  void end_backend(const Backend& backend);
  Result<QueryResult> run(const Context& ctx, std::string_view sql, const Params* params,
                          std::optional<std::chrono::milliseconds> limit);
  // One try of run(); `session_ended` tells that the server ended the session before it answered
  // (the statement was rolled back).
  Result<QueryResult> run_once(const Context& ctx, std::string_view sql, const Params* params,
                               std::optional<std::chrono::milliseconds> limit, bool& session_ended);
  // How a statement on a connection ended short of the server's answer.
  struct Cut {
    bool broken = false;      // the connection is no longer usable
    bool stalled = false;     // given up on: the time ran out, the server fell silent, the Context ended
    bool unanswered = false;  // the statement went out in full and its answer never came
    bool session_ended = false;  // the server ended the session instead of answering: rolled back
  };
  // Sends one statement on `conn` and reads its answer, waiting no longer than `bound`. On an
  // error other than the server's own the connection is no longer usable (`cut.broken`).
  Result<QueryResult> run_on(PGconn* conn, const Context& ctx, std::string_view sql, const Params* params,
                             std::chrono::milliseconds bound, Cut& cut);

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
  ServerCheck server_check_;  // guarded by mu_
  TaskGroup prober_;  // runs probe() and end_backend()'s work; declared last, so it stops first
};

}  // namespace zuvo::memory::pg
