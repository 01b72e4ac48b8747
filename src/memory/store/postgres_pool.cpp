#include "memory/store/internal/postgres_pool.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

namespace zuvo::memory::pg {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kPollMillis = 50;
// How often the background probe greets a silent server.
constexpr auto kProbeInterval = std::chrono::seconds(1);
// How long after the server's own statement limit the client stops waiting for its answer.
constexpr auto kAnswerGrace = std::chrono::seconds(5);

constexpr std::string_view kConnectTimedOut = "postgres: no connection within {} ms";
constexpr std::string_view kNoFreeConnection = "postgres: no free connection within {} ms";
constexpr std::string_view kNoAnswer = "postgres: no answer within {} ms";
constexpr std::string_view kSilentServer = "postgres: the server has not answered for {} s";
constexpr std::string_view kServerSilentLog = "postgres server does not answer: memory calls fail at once until it does";
constexpr std::string_view kServerBackLog = "postgres server answers again";
// Times are kept in UTC and read in the ISO form; texts are UTF-8; the server ends a statement
// that runs past the limit (milliseconds).
constexpr std::string_view kSessionSettings =
    "SET client_encoding TO 'UTF8'; SET DateStyle TO 'ISO, MDY'; SET TimeZone TO 'UTC'; SET statement_timeout TO {}";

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

// What a failure the server reported means to the store's callers, by its SQLSTATE: the server
// going away, a full disk, or tables that are not the store's.
Errc server_error_code(const PGresult* r) {
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  const std::string_view code = state != nullptr ? state : "";
  if (code.starts_with("08") || code == "57P01" || code == "57P02" || code == "57P03") return Errc::kUnavailable;
  if (code == "53100") return Errc::kNoSpace;
  if (code == "42P01" || code == "42703") return Errc::kCorrupt;
  return Errc::kGeneric;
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

// Waits for `fd` to be ready for `events`, no longer than one poll step and never past `until`, so
// the caller notices its Context ending. True when the socket is ready.
bool wait_socket(int fd, short events, SteadyClock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now()).count();
  const int millis = static_cast<int>(std::clamp<int64_t>(left, 0, kPollMillis));
  pollfd pfd{.fd = fd, .events = events, .revents = 0};
  return ::poll(&pfd, 1, millis) > 0;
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
    if (auto greeted = greet(ctx, silent)) PQfinish(*greeted);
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
      if (SteadyClock::now() - c.opened < options_.max_lifetime && PQstatus(c.conn) == CONNECTION_OK) return c;
      // Retired by age, or broken while idle.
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

Result<PGconn*> Pool::greet(const Context& ctx, bool& silent) {
  const auto until = SteadyClock::now() + options_.connect_timeout;
  // Started without blocking and driven here, so that a server that never answers costs at most
  // the connect limit.
  OwnedConn owned(PQconnectStart(url_.c_str()));
  PGconn* conn = owned.get();
  if (conn == nullptr) return fail(Error("out of memory", Errc::kIo));
  if (PQstatus(conn) == CONNECTION_BAD) return fail(connection_error(conn));
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK) {
    if (state == PGRES_POLLING_FAILED) return fail(connection_error(conn));
    if (ctx.done()) return fail(context_error(ctx));
    if (SteadyClock::now() >= until) {
      silent = true;
      return failf(Errc::kUnavailable, kConnectTimedOut, options_.connect_timeout.count());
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
  auto greeted = greet(ctx, silent);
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
  bool broken = false;
  const int64_t statement_millis = std::max<int64_t>(1, options_.statement_timeout.count());
  if (auto set = run_on(conn, ctx, fmt::format(kSessionSettings, statement_millis), nullptr, broken); !set) {
    return fail(set.error());
  }
  return Conn{.conn = owned.release(), .opened = SteadyClock::now()};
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

Result<QueryResult> Pool::run(const Context& ctx, std::string_view sql, const Params* params) {
  if (auto e = ctx.err()) return fail(*e);
  auto lease = acquire(ctx);
  if (!lease) return fail(lease.error());
  bool broken = false;
  auto out = run_on(lease->conn, ctx, sql, params, broken);
  release(*lease, broken);
  return out;
}

Result<QueryResult> Pool::run_on(PGconn* conn, const Context& ctx, std::string_view sql, const Params* params,
                                 bool& broken) {
  const auto sent_at = SteadyClock::now();
  const auto until = sent_at + options_.statement_timeout + kAnswerGrace;
  // The Context ended, the time ran out or the server fell silent: the connection is dropped, not
  // asked to cancel (the request could hang as well); the server's own limit ends the work. An
  // answer slower than answer_check has the server probed, at most once in that time.
  const auto given_up = [&]() -> std::optional<Error> {
    if (ctx.done()) return context_error(ctx);
    const auto now = SteadyClock::now();
    if (now >= until) {
      return Error(fmt::format(kNoAnswer, (options_.statement_timeout + kAnswerGrace).count()), Errc::kUnavailable);
    }
    std::lock_guard lock(mu_);
    if (auto silent = silence_error_locked()) return silent;
    if (now - sent_at >= options_.answer_check && now - answered_at_ >= options_.answer_check) start_probe_locked();
    return std::nullopt;
  };
  const auto lost = [&](Error e) {
    broken = true;
    return fail(std::move(e));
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
  // The statement goes out in full before the answer is awaited (the socket does not block).
  for (int flushed = PQflush(conn); flushed != 0; flushed = PQflush(conn)) {
    if (flushed < 0) return lost(connection_error(conn));
    if (auto e = given_up()) return lost(*e);
    if (wait_socket(PQsocket(conn), POLLIN | POLLOUT, until) && PQconsumeInput(conn) == 0) {
      return lost(connection_error(conn));
    }
  }

  QueryResult out;
  std::optional<Error> failure;
  for (;;) {
    // Each result (a batch has several) is awaited without blocking in libpq.
    while (PQisBusy(conn) != 0) {
      if (auto e = given_up()) return lost(*e);
      (void)wait_socket(PQsocket(conn), POLLIN, until);
      if (PQconsumeInput(conn) == 0) return lost(connection_error(conn));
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
      failure = Error(trimmed(PQresultErrorMessage(r)), server_error_code(r));
    }
    PQclear(r);
  }
  if (failure) return fail(*failure);
  return out;
}

Result<QueryResult> Pool::exec(const Context& ctx, std::string_view sql, const Params& params) {
  return run(ctx, sql, &params);
}

Result<QueryResult> Pool::run_batch(const Context& ctx, std::string_view sql) { return run(ctx, sql, nullptr); }

Status Pool::exec_batch(const Context& ctx, std::string_view sql) {
  auto r = run(ctx, sql, nullptr);
  if (!r) return fail(r.error());
  return ok();
}

Status Pool::ping(const Context& ctx) { return exec_batch(ctx, "SELECT 1"); }

}  // namespace zuvo::memory::pg
