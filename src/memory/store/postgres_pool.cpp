#include "memory/store/internal/postgres_pool.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "config/secret_mask.h"

namespace zuvo::memory::pg {

Error statement_limit_error() {
  return Error::wrap("postgres", Error("the server ended the statement at its time limit (statement timeout)",
                                       Errc::kLimitReached))
      .with_code(Errc::kTimeout);
}

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kPollMillis = 50;
// How often the background probe greets a silent server.
constexpr auto kProbeInterval = std::chrono::seconds(1);
// How long after the server's own statement limit the client stops waiting for its answer.
constexpr auto kAnswerGrace = std::chrono::seconds(1);
// How long ending the backend of a statement given up on may take, connecting included; the server
// waits up to the same time for the backend to be gone (pg_terminate_backend's time-out).
constexpr auto kEndBackendBound = std::chrono::milliseconds(2'000);
// The backend is ended only when it is still the one the connection had: its pid with its start
// time (a pid the server gave to another session since matches no row).
constexpr std::string_view kBackendStarted = "to_char(backend_start AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US')";
constexpr std::string_view kEndBackend =
    "SELECT pg_terminate_backend(pid, {}) FROM pg_stat_activity WHERE pid = $1::INTEGER AND {} = $2";

constexpr std::string_view kConnectTimedOut = "postgres: no connection within {} ms";
constexpr std::string_view kNoFreeConnection = "postgres: no free connection within {} ms";
constexpr std::string_view kNoAnswer = "postgres: no answer within {} ms (statement cancelled, connection dropped)";
constexpr std::string_view kSilentServer = "postgres: the server has not answered for {} s";
constexpr std::string_view kOutcomeUnknown = "outcome unknown";
constexpr std::string_view kServerSilentLog = "postgres server does not answer: memory calls fail at once until it does";
constexpr std::string_view kServerBackLog = "postgres server answers again";
constexpr std::string_view kBackendNotEndedLog = "postgres backend of a statement given up on not ended";
constexpr std::string_view kBackendEndedLog = "postgres backend of a statement given up on ended";
constexpr std::string_view kStatementFailedLog = "postgres statement failed";
// The short text of a failure the server reported; the server's whole message (with the statement's
// place in it) goes to the log only.
constexpr std::string_view kServerFailure = "postgres: {}";
constexpr std::string_view kLockHeld =
    "postgres: another client holds a lock on the table; the wait ended at the lock limit (lock timeout)";
constexpr std::string_view kServerNoticeLog = "postgres server notice";
constexpr std::string_view kServerRefused = "postgres: refused the server at {}:{} (not the one checked before)";
constexpr std::string_view kServerRefusedLog = "postgres server refused: its check failed";
constexpr std::string_view kServerCheckedLog = "postgres server checked";
constexpr std::string_view kSessionEndedLog =
    "postgres server ended the session before the statement was carried out: sent again on another connection";
// Times are kept in UTC and read in the ISO form; texts are UTF-8; the server ends a statement
// that runs past the limit and a lock wait past its own (milliseconds), and from version 14 on
// notices within a second that the client has gone. Statements are not compiled to machine code
// first (jit, from version 11): the store's are short, and on a large table the server's cost
// estimate calls for a compilation that takes longer than the statement runs.
constexpr std::string_view kSessionSettings =
    "SET client_encoding TO 'UTF8'; SET DateStyle TO 'ISO, MDY'; SET TimeZone TO 'UTC'; SET statement_timeout TO {}; "
    "SET lock_timeout TO {}; SELECT (SELECT {} FROM pg_stat_activity WHERE pid = pg_backend_pid()), "
    "CASE WHEN current_setting('server_version_num')::INTEGER >= 140000 "
    "THEN set_config('client_connection_check_interval', '1000', false) END, "
    "CASE WHEN current_setting('server_version_num')::INTEGER >= 110000 THEN set_config('jit', 'off', false) END";
constexpr std::string_view kStatementLimit = "SET statement_timeout TO {}";
constexpr std::string_view kReadOnlySession = "SET default_transaction_read_only TO on; ";

struct FinishConn {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
// A connection that is closed when it goes out of scope unless released.
using OwnedConn = std::unique_ptr<PGconn, FinishConn>;

Error closed_error() { return Error("sql: database is closed", Errc::kClosed); }

Error context_error(const Context& ctx) { return ctx.err().value_or(Error("context canceled", Errc::kCanceled)); }

// libpq's messages end in a line feed and may hold several lines; the first is the one that matters.
std::string trimmed(const char* message) {
  std::string text = message != nullptr ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// A connection that could not be made or broke: the server cannot be reached.
Error connection_error(PGconn* conn) { return Error(trimmed(PQerrorMessage(conn)), Errc::kUnavailable); }

// A connection that could not be made to the connection string `url`: the library's words quote
// pieces of the string, those that stand where a secret does shown masked.
Error greeting_error(PGconn* conn, std::string_view url) {
  return Error(config::mask_postgres_message(trimmed(PQerrorMessage(conn)), url), Errc::kUnavailable);
}

// What a failure the server reported means to the store's callers, by its SQLSTATE: the server
// going away, a full disk, tables that are not the store's, a key that is taken, or a lock or
// statement limit reached (the statement was not carried out).
Errc server_error_code(const PGresult* r) {
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  const std::string_view code = state != nullptr ? state : "";
  if (code.starts_with("08") || code == "57P01" || code == "57P02" || code == "57P03") return Errc::kUnavailable;
  if (code == "53100") return Errc::kNoSpace;
  if (code == "42P01" || code == "42703") return Errc::kCorrupt;
  if (code == "23505") return Errc::kAlreadyExists;
  if (code == "55P03" || code == "57014") return Errc::kTimeout;
  return Errc::kGeneric;
}

// A failure the server reported, told in short (a lock another client holds named as such): the
// caller's error reaches the owner's screens. The server's whole message (the statement's text
// around the fault, a detail that may quote stored values) goes to the log at debug level.
Error server_failure(const PGresult* r, Logger& log) {
  const Errc code = server_error_code(r);
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  const std::string whole = trimmed(PQresultErrorMessage(r));
  log.debug(kStatementFailedLog, {{"sqlstate", state != nullptr ? state : ""}, {"error", whole}});
  if (state != nullptr && std::string_view(state) == "55P03") return Error(std::string(kLockHeld), code);
  // 57014: the statement limit, or a cancel request (the pool sends none; an administrator may).
  if (state != nullptr && std::string_view(state) == "57014") return statement_limit_error();
  if (primary == nullptr) return Error(whole, code);
  return Error(fmt::format(kServerFailure, primary), code);
}

// Whether the server ended the session with this failure (an administrator's terminate, a shutdown,
// a crash of another backend): the statement's transaction was rolled back with it.
bool ends_session(const PGresult* r) {
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  const std::string_view code = state != nullptr ? state : "";
  return code == "57P01" || code == "57P02";
}

// Whether what a connection that broke still holds is the server's word that it ended the session,
// and no answer of the statement came before it.
bool session_ended_in_place(PGconn* conn) {
  bool ended = false;
  bool answered = false;
  for (PGresult* r = PQgetResult(conn); r != nullptr; r = PQgetResult(conn)) {
    const ExecStatusType status = PQresultStatus(r);
    answered = answered || status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    ended = ended || (status == PGRES_FATAL_ERROR && ends_session(r));
    PQclear(r);
  }
  return ended && !answered;
}

// Whether a statement only reads: one given up on after it was sent then changed nothing.
bool reads_only(std::string_view sql) {
  const auto start = sql.find_first_not_of(" \n");
  if (start == std::string_view::npos) return true;
  const std::string_view word = sql.substr(start, 7);
  return word.size() == 7 && (word.starts_with("SELECT ") || word.starts_with("select "));
}

// Server notices ("relation already exists, skipping") go to the log at debug level, never to the
// terminal, where libpq would print them by default.
void log_notice(void* log, const char* message) {
  static_cast<Logger*>(log)->debug(kServerNoticeLog, {{"notice", trimmed(message)}});
}

// A text as libpq sends it: as a C string, which would end at a NUL and drop the rest in silence.
// PostgreSQL text cannot hold a NUL, so it goes as the visible stand-in and the rest is kept.
const char* sendable_text(const std::string& text, std::string& spare) {
  if (text.find('\0') == std::string::npos) return text.c_str();
  spare.clear();
  for (char c : text) {
    if (c == '\0') {
      spare += kNulStandIn;
    } else {
      spare.push_back(c);
    }
  }
  return spare.c_str();
}

// How long the client waits for the answer to a statement the server ends at `limit`.
std::chrono::milliseconds statement_bound(std::chrono::milliseconds limit) { return limit + kAnswerGrace; }

// Waits for `fd` to be ready for `events`, no longer than one poll step and never past `until`, so
// the caller notices its Context ending. True when the socket is ready.
bool wait_socket(int fd, short events, SteadyClock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now()).count();
  const int millis = static_cast<int>(std::clamp<int64_t>(left, 0, kPollMillis));
  pollfd pfd{.fd = fd, .events = events, .revents = 0};
  return ::poll(&pfd, 1, millis) > 0;
}


// What the server said unasked while a connection sat idle. libpq hands such a message to the
// notice receiver; a FATAL one is the server's word that it ends the session (its backend was
// terminated, the server shuts down), which it says before it closes the connection, and so is a
// warning of an immediate shutdown or a crash (57P01, 57P02), the backend gone at once after it.
struct IdleWords {
  PQnoticeReceiver passed_on = nullptr;
  bool session_ends = false;
};

void hear_while_idle(void* arg, const PGresult* r) {
  auto* words = static_cast<IdleWords*>(arg);
  const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity == nullptr) severity = PQresultErrorField(r, PG_DIAG_SEVERITY);
  const std::string_view said = severity != nullptr ? severity : "";
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  const std::string_view code = state != nullptr ? state : "";
  if (said == "FATAL" || said == "PANIC" || code == "57P01" || code == "57P02") words->session_ends = true;
  // libpq's own receiver (the connections set none of theirs) passes the text on to the notice
  // processor, log_notice; it takes no argument.
  if (words->passed_on != nullptr) words->passed_on(nullptr, r);
}

// Whether the server closed a connection while it sat idle, or said it will (its backend ended,
// the server restarted). An idle connection has nothing to read but such words, so what is waiting
// is read and parsed now: a statement sent on a closed one would be lost without an answer, its
// fate unknown, where taking another connection tells a write that was never carried out from one
// that may have been. The server's FATAL message and its close may come in two reads, the close
// not yet there when the message is: the message alone tells.
bool closed_while_idle(PGconn* conn) {
  constexpr int kReads = 4;
  IdleWords words;
  words.passed_on = PQsetNoticeReceiver(conn, hear_while_idle, &words);
  bool closed = false;
  for (int i = 0; i < kReads && !closed; ++i) {
    pollfd pfd{.fd = PQsocket(conn), .events = POLLIN, .revents = 0};
    if (::poll(&pfd, 1, 0) <= 0) break;
    closed = PQconsumeInput(conn) == 0 || PQstatus(conn) != CONNECTION_OK;
    if (!closed) {
      (void)PQisBusy(conn);  // parses what came: an unasked message reaches hear_while_idle
      closed = words.session_ends || PQstatus(conn) != CONNECTION_OK;
    }
  }
  (void)PQsetNoticeReceiver(conn, words.passed_on, nullptr);
  return closed;
}

// A connection to the one server `at` is on (the address's other hosts are never tried): the
// address with its host, the address that host resolved to and its port in place of its own.
// Later keywords override those the address holds.
PGconn* start_at(const std::string& url, const Pool::Backend& at) {
  std::vector<const char*> keys{"dbname", "host", "port"};
  std::vector<const char*> values{url.c_str(), at.host.c_str(), at.port.c_str()};
  if (!at.hostaddr.empty()) {
    keys.push_back("hostaddr");
    values.push_back(at.hostaddr.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  return PQconnectStartParams(keys.data(), values.data(), 1);
}

}  // namespace

Pool::Pool(std::string url, PoolOptions options, Logger& log)
    : url_(std::move(url)), options_(options), log_(log), prober_(Context::background(), log) {}

Pool::~Pool() { close(); }

void Pool::close() {
  std::deque<Conn> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
  }
  cv_.notify_all();
  prober_.cancel();
  for (Conn& c : idle) PQfinish(c.conn);
}

std::optional<Error> Pool::silence_error_locked() const {
  if (!silent_since_) return std::nullopt;
  const auto silent = std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::now() - *silent_since_);
  return Error(fmt::format(kSilentServer, silent.count()), Errc::kUnavailable);
}

void Pool::mark_silent_locked() {
  if (!silent_since_) {
    silent_since_ = SteadyClock::now();
    log_.warn(kServerSilentLog);
  }
  start_probe_locked();
  cv_.notify_all();
}

void Pool::start_probe_locked() {
  if (probing_ || closed_) return;
  probing_ = prober_.spawn("postgres-probe", [this](const Context& ctx) { probe(ctx); });
}

void Pool::probe(const Context& ctx) {
  for (;;) {
    bool silent = false;
    if (auto greeted = greet(ctx, options_.connect_timeout, silent)) PQfinish(*greeted);
    {
      std::lock_guard lock(mu_);
      if (ctx.done() || closed_) {
        probing_ = false;
        return;
      }
      if (!silent) {
        if (silent_since_) log_.info(kServerBackLog);
        silent_since_.reset();
        answered_at_ = SteadyClock::now();
        probing_ = false;
        return;
      }
      mark_silent_locked();
    }
    if (!ctx.sleep_for(kProbeInterval)) {
      std::lock_guard lock(mu_);
      probing_ = false;
      return;
    }
  }
}

bool Pool::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

Result<Pool::Conn> Pool::acquire(const Context& ctx) {
  {
    std::unique_lock lock(mu_);
    const auto until = SteadyClock::now() + options_.pool_wait;
    const bool ready = cv_.wait_until(lock, ctx.stop_token(), until, [&] {
      return closed_ || silent_since_ || !idle_.empty() || open_ < options_.max_open;
    });
    if (closed_) return fail(closed_error());
    if (auto silent = silence_error_locked()) return fail(*silent);
    if (!ready) {
      if (ctx.done()) return fail(context_error(ctx));
      return failf(Errc::kTimeout, kNoFreeConnection, options_.pool_wait.count());
    }
    while (!idle_.empty()) {
      Conn c = idle_.front();
      idle_.pop_front();
      if (SteadyClock::now() - c.opened < options_.max_lifetime && PQstatus(c.conn) == CONNECTION_OK &&
          !closed_while_idle(c.conn)) {
        return c;
      }
      // Retired by age, or broken or closed by the server while idle.
      --open_;
      PQfinish(c.conn);
    }
    ++open_;
  }
  auto c = connect(ctx);
  if (!c) {
    {
      std::lock_guard lock(mu_);
      --open_;
    }
    cv_.notify_one();
    return fail(c.error());
  }
  return c;
}

Result<PGconn*> Pool::greet(const Context& ctx, std::chrono::milliseconds bound, bool& silent, const Backend* at) {
  const auto until = SteadyClock::now() + bound;
  // Started without blocking and driven here, so that a server that never answers costs at most
  // the connect limit.
  OwnedConn owned(at == nullptr ? PQconnectStart(url_.c_str()) : start_at(url_, *at));
  PGconn* conn = owned.get();
  if (conn == nullptr) return fail(Error("out of memory", Errc::kIo));
  if (PQstatus(conn) == CONNECTION_BAD) return fail(greeting_error(conn, url_));
  PQsetNoticeProcessor(conn, log_notice, &log_);
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK) {
    if (state == PGRES_POLLING_FAILED) return fail(greeting_error(conn, url_));
    if (ctx.done()) return fail(context_error(ctx));
    if (SteadyClock::now() >= until) {
      silent = true;
      return failf(Errc::kUnavailable, kConnectTimedOut, bound.count());
    }
    // libpq is asked again only once the socket is ready, as it requires.
    if (wait_socket(PQsocket(conn), state == PGRES_POLLING_READING ? POLLIN : POLLOUT, until)) {
      state = PQconnectPoll(conn);
    }
  }
  return owned.release();
}

Result<Pool::Conn> Pool::connect(const Context& ctx) {
  bool silent = false;
  auto greeted = greet(ctx, options_.connect_timeout, silent);
  if (!greeted) {
    if (silent) {
      std::lock_guard lock(mu_);
      mark_silent_locked();
    }
    return fail(greeted.error());
  }
  OwnedConn owned(*greeted);
  PGconn* conn = owned.get();
  if (PQsetnonblocking(conn, 1) != 0) return fail(connection_error(conn));
  Cut cut;
  Backend backend;
  const int64_t statement_millis = std::max<int64_t>(1, options_.statement_timeout.count());
  const int64_t lock_millis = std::max<int64_t>(1, options_.lock_timeout.count());
  const std::string settings = std::string(options_.read_only ? kReadOnlySession : "") +
                               fmt::format(kSessionSettings, statement_millis, lock_millis, kBackendStarted);
  if (auto set = run_on(conn, ctx, settings, nullptr,
                        statement_bound(options_.statement_timeout), cut);
      !set) {
    return fail(set.error());
  } else if (!set->rows.empty() && !set->rows[0].empty() && set->rows[0][0]) {
    backend.started = *set->rows[0][0];
  }
  backend.pid = PQbackendPID(conn);
  backend.host = trimmed(PQhost(conn));
  backend.hostaddr = trimmed(PQhostaddr(conn));
  backend.port = trimmed(PQport(conn));
  if (auto checked = check_server(conn, ctx, backend); !checked) return fail(checked.error());
  return Conn{.conn = owned.release(), .opened = SteadyClock::now(), .backend = std::move(backend)};
}

void Pool::set_server_check(ServerCheck check) {
  std::lock_guard lock(mu_);
  server_check_ = std::move(check);
}

Status Pool::check_server(PGconn* conn, const Context& ctx, const Backend& backend) {
  ServerCheck check;
  {
    std::lock_guard lock(mu_);
    if (!server_check_) return ok();
    check = server_check_;
  }
  const RunOnConnection run = [&](std::string_view sql) {
    Cut cut;
    return run_on(conn, ctx, sql, nullptr, statement_bound(options_.statement_timeout), cut);
  };
  Status passed = check(run);
  if (!passed) {
    // A broken connection or a silent server is the server's state, not its tables': told as such.
    if (passed.error().is(Errc::kUnavailable) || passed.error().is(Errc::kCanceled)) return passed;
    const std::string where = backend.hostaddr.empty() || backend.hostaddr == backend.host
                                  ? backend.host
                                  : fmt::format("{} ({})", backend.host, backend.hostaddr);
    log_.warn(kServerRefusedLog, {{"host", where}, {"port", backend.port}, {"error", passed.error()}});
    return fail(Error::wrap(fmt::format(kServerRefused, where, backend.port), passed.error()));
  }
  log_.debug(kServerCheckedLog, {{"host", backend.host}, {"port", backend.port}});
  return ok();
}

void Pool::release(Conn c, bool broken) {
  // One left inside a transaction (a script cut short by an error) would fail the next caller.
  bool finish = broken || PQstatus(c.conn) != CONNECTION_OK || PQtransactionStatus(c.conn) != PQTRANS_IDLE;
  {
    std::lock_guard lock(mu_);
    if (!finish && !closed_ && static_cast<int>(idle_.size()) < options_.max_idle) {
      idle_.push_back(c);
    } else {
      finish = true;
      --open_;
    }
  }
  cv_.notify_one();
  if (finish) PQfinish(c.conn);
}

void Pool::drop_idle() {
  std::deque<Conn> idle;
  {
    std::lock_guard lock(mu_);
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
  }
  cv_.notify_all();
  for (Conn& c : idle) PQfinish(c.conn);
}

void Pool::end_backend(const Backend& backend) {
  // A backend the connection never learnt (its pid and start time) is not guessed at.
  if (backend.pid <= 0 || backend.started.empty()) return;
  std::lock_guard lock(mu_);
  // A silent server ends nothing now; its own limits end the statement once it runs again.
  if (closed_ || silent_since_) return;
  (void)prober_.spawn("postgres-end-backend", [this, backend](const Context& ctx) {
    const auto until = SteadyClock::now() + kEndBackendBound;
    bool silent = false;
    auto greeted = greet(ctx, kEndBackendBound, silent, &backend);
    if (!greeted) {
      // Cut short by the pool's close: nothing to tell.
      if (!ctx.done()) log_.warn(kBackendNotEndedLog, {{"pid", backend.pid}, {"error", greeted.error()}});
      return;
    }
    OwnedConn owned(*greeted);
    if (PQsetnonblocking(owned.get(), 1) != 0) return;
    Cut cut;
    const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now()),
                               std::chrono::milliseconds(1));
    const Params params{std::to_string(backend.pid), backend.started};
    auto ended = run_on(owned.get(), ctx, fmt::format(kEndBackend, left.count(), kBackendStarted), &params, left, cut);
    if (!ended) {
      log_.warn(kBackendNotEndedLog, {{"pid", backend.pid}, {"error", ended.error()}});
    } else if (!ended->rows.empty()) {
      // No row: the backend had gone already.
      log_.info(kBackendEndedLog, {{"pid", backend.pid}});
    }
  });
}

Result<QueryResult> Pool::run(const Context& ctx, std::string_view sql, const Params* params,
                              std::optional<std::chrono::milliseconds> limit) {
  bool ended = false;
  auto out = run_once(ctx, sql, params, limit, ended);
  // The server ended the session before the statement's answer (its backend terminated, the server
  // shutting down): the statement's transaction was rolled back, so one statement is sent again, once,
  // on another connection (each new one is checked to be the same server).
  if (out || !ended || params == nullptr) return out;
  log_.info(kSessionEndedLog);
  ended = false;
  return run_once(ctx, sql, params, limit, ended);
}

Result<QueryResult> Pool::run_once(const Context& ctx, std::string_view sql, const Params* params,
                                   std::optional<std::chrono::milliseconds> limit, bool& session_ended) {
  if (auto e = ctx.err()) return fail(*e);
  auto lease = acquire(ctx);
  if (!lease) return fail(lease.error());
  Cut cut;
  Result<QueryResult> out;
  if (limit) {
    // A limit of its own for this statement, the session's own set back after it (a connection
    // that cannot have it back goes).
    out = run_on(lease->conn, ctx, fmt::format(kStatementLimit, std::max<int64_t>(1, limit->count())), nullptr,
                 statement_bound(options_.statement_timeout), cut);
    if (out) out = run_on(lease->conn, ctx, sql, params, statement_bound(*limit), cut);
    if (!cut.broken) {
      Cut reset;
      const auto back = run_on(lease->conn, ctx,
                               fmt::format(kStatementLimit, std::max<int64_t>(1, options_.statement_timeout.count())),
                               nullptr, statement_bound(options_.statement_timeout), reset);
      cut.broken = !back || PQtransactionStatus(lease->conn) != PQTRANS_IDLE;
    }
  } else {
    out = run_on(lease->conn, ctx, sql, params, statement_bound(options_.statement_timeout), cut);
  }
  const Backend backend = lease->backend;
  session_ended = cut.session_ended;
  release(*lease, cut.broken);
  // The connections kept beside one that stalled may be stalled too.
  if (cut.stalled) drop_idle();
  if (!cut.unanswered) return out;
  // The statement reached the server and its answer never came: it may have taken effect already.
  // Given up on, its backend is ended, which frees what it holds on the server (the server's own
  // limits have ended the statement itself by now, unless the server is paused). A connection that
  // broke has lost its backend already (the server ends one whose client has gone).
  if (cut.stalled) end_backend(backend);
  if (reads_only(sql) || out.error().is(Errc::kCanceled) || out.error().is(Errc::kDeadlineExceeded)) return out;
  return fail(Error::wrap(kOutcomeUnknown, out.error()).with_code(Errc::kOutcomeUnknown));
}

Result<QueryResult> Pool::run_on(PGconn* conn, const Context& ctx, std::string_view sql, const Params* params,
                                 std::chrono::milliseconds bound, Cut& cut) {
  const auto sent_at = SteadyClock::now();
  const auto until = sent_at + bound;
  // The Context ended, the time ran out or the server fell silent: the connection is given up (the
  // caller drops it and ends its backend). An answer slower than answer_check has the server
  // probed, at most once in that time.
  const auto given_up = [&]() -> std::optional<Error> {
    if (ctx.done()) return context_error(ctx);
    const auto now = SteadyClock::now();
    if (now >= until) return Error(fmt::format(kNoAnswer, bound.count()), Errc::kUnavailable);
    std::lock_guard lock(mu_);
    if (auto silent = silence_error_locked()) return silent;
    if (now - sent_at >= options_.answer_check && now - answered_at_ >= options_.answer_check) start_probe_locked();
    return std::nullopt;
  };
  const auto lost = [&](Error e) {
    cut.broken = true;
    return fail(std::move(e));
  };
  const auto stalled = [&](Error e) {
    cut.stalled = true;
    return lost(std::move(e));
  };

  const std::string text(sql);
  int sent = 0;
  if (params == nullptr) {
    sent = PQsendQuery(conn, text.c_str());
  } else {
    std::vector<const char*> values;
    std::vector<std::string> spares(params->size());
    values.reserve(params->size());
    for (std::size_t i = 0; i < params->size(); ++i) {
      const auto& p = (*params)[i];
      values.push_back(p ? sendable_text(*p, spares[i]) : nullptr);
    }
    sent = PQsendQueryParams(conn, text.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                             nullptr, 0);
  }
  if (sent == 0) return lost(connection_error(conn));
  // The statement goes out in full before the answer is awaited (the socket does not block); cut
  // short before that, the server never runs it.
  for (int flushed = PQflush(conn); flushed != 0; flushed = PQflush(conn)) {
    if (flushed < 0) return lost(connection_error(conn));
    if (auto e = given_up()) return stalled(*e);
    if (wait_socket(PQsocket(conn), POLLIN | POLLOUT, until) && PQconsumeInput(conn) == 0) {
      return lost(connection_error(conn));
    }
  }
  // From here on the server may carry it out, whether or not its answer arrives.
  const auto unanswered = [&](Error e) {
    cut.unanswered = true;
    return lost(std::move(e));
  };

  QueryResult out;
  std::optional<Error> failure;
  for (;;) {
    // Each result (a batch has several) is awaited without blocking in libpq.
    while (PQisBusy(conn) != 0) {
      if (auto e = given_up()) {
        cut.stalled = true;
        return unanswered(*e);
      }
      (void)wait_socket(PQsocket(conn), POLLIN, until);
      if (PQconsumeInput(conn) == 0) {
        // The server's last words may have come with its close: the session ended in the statement's
        // place, before anything of it was answered, rolled it back.
        if (out.rows.empty() && out.affected == 0 && session_ended_in_place(conn)) {
          cut.session_ended = true;
          return lost(connection_error(conn));
        }
        return unanswered(connection_error(conn));
      }
    }
    PGresult* r = PQgetResult(conn);
    if (r == nullptr) break;
    const ExecStatusType status = PQresultStatus(r);
    if (status == PGRES_TUPLES_OK) {
      const int rows = PQntuples(r);
      const int cols = PQnfields(r);
      out.rows.reserve(out.rows.size() + static_cast<std::size_t>(rows));
      for (int i = 0; i < rows; ++i) {
        Row row(static_cast<std::size_t>(cols));
        for (int j = 0; j < cols; ++j) {
          if (PQgetisnull(r, i, j) == 0) row[static_cast<std::size_t>(j)] = std::string(PQgetvalue(r, i, j), static_cast<std::size_t>(PQgetlength(r, i, j)));
        }
        out.rows.push_back(std::move(row));
      }
    } else if (status == PGRES_COMMAND_OK) {
      const char* affected = PQcmdTuples(r);
      if (affected != nullptr && *affected != '\0') out.affected += std::stoll(affected);
    } else if (!failure) {
      failure = server_failure(r, log_);
      // The session ended by the server before anything of the statement was answered.
      if (ends_session(r) && out.rows.empty() && out.affected == 0) {
        cut.session_ended = true;
        cut.broken = true;
      }
    }
    PQclear(r);
  }
  if (failure) return fail(*failure);
  return out;
}

Result<QueryResult> Pool::exec(const Context& ctx, std::string_view sql, const Params& params) {
  return run(ctx, sql, &params, std::nullopt);
}

Result<QueryResult> Pool::exec(const Context& ctx, std::string_view sql, const Params& params,
                               std::chrono::milliseconds limit) {
  return run(ctx, sql, &params, limit);
}

Result<QueryResult> Pool::run_batch(const Context& ctx, std::string_view sql) {
  return run(ctx, sql, nullptr, std::nullopt);
}

Status Pool::exec_batch(const Context& ctx, std::string_view sql) {
  auto r = run(ctx, sql, nullptr, std::nullopt);
  if (!r) return fail(r.error());
  return ok();
}

Status Pool::exec_batch(const Context& ctx, std::string_view sql, std::chrono::milliseconds limit) {
  auto r = run(ctx, sql, nullptr, limit);
  if (!r) return fail(r.error());
  return ok();
}

Status Pool::ping(const Context& ctx) { return exec_batch(ctx, "SELECT 1"); }

}  // namespace zuvo::memory::pg
