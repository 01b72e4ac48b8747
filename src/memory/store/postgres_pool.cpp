#include "memory/store/internal/postgres_pool.h"

#include <libpq-fe.h>
#include <poll.h>

#include <fmt/format.h>

namespace zuvo::memory::pg {

namespace {

constexpr int kPollMillis = 50;

Error closed_error() { return Error("sql: database is closed", Errc::kClosed); }

// libpq's messages end in a line feed and may hold several lines; the first is the one that matters.
std::string trimmed(const char* message) {
  std::string text = message != nullptr ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

Error connection_error(PGconn* conn) { return Error(trimmed(PQerrorMessage(conn)), Errc::kIo); }

// Asks the server to stop the statement running on `conn`.
void send_cancel(PGconn* conn) {
  if (PGcancel* cancel = PQgetCancel(conn)) {
    char buf[256];
    (void)PQcancel(cancel, buf, sizeof buf);
    PQfreeCancel(cancel);
  }
}

}  // namespace

Pool::Pool(std::string url, PoolOptions options) : url_(std::move(url)), options_(options) {}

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
  for (Conn& c : idle) PQfinish(c.conn);
}

bool Pool::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

Result<Pool::Conn> Pool::acquire(const Context& ctx) {
  {
    std::unique_lock lock(mu_);
    const bool woke = cv_.wait(lock, ctx.stop_token(),
                               [&] { return closed_ || !idle_.empty() || open_ < options_.max_open; });
    if (closed_) return fail(closed_error());
    if (!woke) return fail(ctx.err().value_or(Error("context canceled", Errc::kCanceled)));
    while (!idle_.empty()) {
      Conn c = idle_.front();
      idle_.pop_front();
      if (std::chrono::steady_clock::now() - c.opened < options_.max_lifetime && PQstatus(c.conn) == CONNECTION_OK)
        return c;
      // Retired by age, or broken while idle.
      --open_;
      PQfinish(c.conn);
    }
    ++open_;
  }
  Conn c{.conn = PQconnectdb(url_.c_str()), .opened = std::chrono::steady_clock::now()};
  if (c.conn == nullptr || PQstatus(c.conn) != CONNECTION_OK) {
    Error e = c.conn != nullptr ? connection_error(c.conn) : Error("out of memory", Errc::kIo);
    PQfinish(c.conn);
    {
      std::lock_guard lock(mu_);
      --open_;
    }
    cv_.notify_one();
    return fail(e);
  }
  // Times are kept in UTC and read in the ISO form; texts are UTF-8.
  PQsetClientEncoding(c.conn, "UTF8");
  PQclear(PQexec(c.conn, "SET DateStyle TO 'ISO, MDY'; SET TimeZone TO 'UTC'"));
  return c;
}

void Pool::release(Conn c, bool broken) {
  bool finish = broken || PQstatus(c.conn) != CONNECTION_OK;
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
  PGconn* conn = lease->conn;
  const std::string text(sql);
  int sent = 0;
  if (params == nullptr) {
    sent = PQsendQuery(conn, text.c_str());
  } else {
    std::vector<const char*> values;
    values.reserve(params->size());
    for (const auto& p : *params) values.push_back(p ? p->c_str() : nullptr);
    sent = PQsendQueryParams(conn, text.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                             nullptr, 0);
  }
  if (sent == 0) {
    Error e = connection_error(conn);
    release(*lease, true);
    return fail(e);
  }

  // Wait for the answer while watching the Context; a cancel request stops the server's work.
  bool canceled = false;
  while (PQisBusy(conn) != 0) {
    if (!canceled && ctx.done()) {
      send_cancel(conn);
      canceled = true;
    }
    pollfd pfd{.fd = PQsocket(conn), .events = POLLIN, .revents = 0};
    (void)::poll(&pfd, 1, kPollMillis);
    if (PQconsumeInput(conn) == 0) {
      Error e = connection_error(conn);
      release(*lease, true);
      return fail(e);
    }
  }
  QueryResult out;
  std::optional<Error> failure;
  while (PGresult* r = PQgetResult(conn)) {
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
      failure = Error(trimmed(PQresultErrorMessage(r)), Errc::kGeneric);
    }
    PQclear(r);
  }
  release(*lease, false);
  if (canceled) return fail(ctx.err().value_or(Error("context canceled", Errc::kCanceled)));
  if (failure) return fail(*failure);
  return out;
}

Result<QueryResult> Pool::exec(const Context& ctx, std::string_view sql, const Params& params) {
  return run(ctx, sql, &params);
}

Status Pool::exec_batch(const Context& ctx, std::string_view sql) {
  auto r = run(ctx, sql, nullptr);
  if (!r) return fail(r.error());
  return ok();
}

Status Pool::ping(const Context& ctx) { return exec_batch(ctx, "SELECT 1"); }

}  // namespace zuvo::memory::pg
