// PostgresStore: the cognitive store in a PostgreSQL database, the twin of SQLiteStore for owners
// whose memory outgrows one file. The same records in the same five tables, with these
// differences: times are TIMESTAMP columns (kept in UTC, to the microsecond), substring searches
// use ILIKE (case-insensitive; "%" and "_" of the caller's text keep their wildcard meaning),
// there is no full-text index (message and episode searches are substring searches), real
// numbers are single precision, the size in the statistics is the whole database's, and a NUL
// character inside a text (which PostgreSQL text cannot hold) is kept as the stand-in "␀", the
// rest of the text with it.
//
// The connection URL may hold a password: it is never logged or put into an error. Thread-safe;
// a bounded pool (10 connections, 5 idle, each retired after 30 minutes) serves all callers.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/logger.h"
#include "memory/store/cognitive_store.h"

namespace zuvo::memory {

// The `memory.store_type` setting that puts the memory in PostgreSQL.
inline constexpr std::string_view kPostgresStoreType = "postgres";

// How long the store waits for the server: to open a connection, for one statement (the server
// is told the same limit and ends the statement itself; the store gives up a second later whatever
// holds the answer back, and ends the statement on the server), for a table lock another client
// holds (told to the server), for a free pooled connection, and for an answer before it checks
// whether the server answers at all. A server that does not answer within the connect limit counts
// as silent: every call then fails at once (Errc::kUnavailable) until it answers again, so a
// paused server holds nothing back for more than a few seconds. A write given up on after it was
// sent fails with Errc::kOutcomeUnknown: it may have been carried out.
struct PostgresLimits {
  std::chrono::milliseconds connect_timeout{5'000};
  std::chrono::milliseconds statement_timeout{5'000};
  std::chrono::milliseconds lock_timeout{2'000};
  std::chrono::milliseconds pool_wait{5'000};
  std::chrono::milliseconds answer_check{2'000};
  // How many rows a passage search ranks at most (internal/postgres_passage.h): what fits the
  // statement limit on a large store.
  int64_t passage_rows = 10'000;
  // The statement limit of a text search whose index is not there (being built, or one the role may
  // not build): it scans the table, and a question's recall must not wait long for it. Once one
  // ended there, the searches needing that index fail at once for a minute; such a failure says so,
  // with what the owner can do (search_limit.h).
  std::chrono::milliseconds unindexed_search_timeout{1'000};
};

class PostgresStore final : public CognitiveStore {
 public:
  // Connects, checks that the tables of the store's names are its own and usable by the role
  // (internal/postgres_shape.h), creates the missing ones and marks the tables not marked yet; the
  // indexes not made yet are built afterwards while the store serves, blocking no write
  // (internal/postgres_indexes.h). Errors: "ping postgres: ...", "init postgres: tables that are
  // not this program's: messages (its columns differ); ..." (Errc::kCorrupt: nothing was changed),
  // "init postgres: tables the role R may not use: messages (no INSERT); ..." (nothing was
  // changed), "init postgres: create schema: ...". An index that cannot be created is logged and
  // skipped. A server that does not answer fails the open within the connect limit ("postgres: no
  // connection within N ms", Errc::kUnavailable); one that takes no writes (transaction_read_only on)
  // fails it ("postgres: the server takes no writes ..."). Every later new connection is checked the
  // same way before its first statement, whatever answers at the address now (the next host of a
  // multi-host address, another server started on the same host and port), its tables all there,
  // and refused otherwise: the call fails with "postgres: refused the server
  // at H:P (not the one checked before): ...", the store writes nothing there.
  static Result<std::unique_ptr<PostgresStore>> open(const std::string& url, Logger& log, Clock& clock,
                                                     const PostgresLimits& limits = {});
  // The same store for a report while the program may run: the tables are checked as by open(),
  // and nothing in the database is made or changed (no table, index or mark; the session only
  // reads, so a write fails). A call on a table not made yet fails.
  static Result<std::unique_ptr<PostgresStore>> open_to_read(const std::string& url, Logger& log, Clock& clock,
                                                             const PostgresLimits& limits = {});
  ~PostgresStore() override;
  PostgresStore(const PostgresStore&) = delete;
  PostgresStore& operator=(const PostgresStore&) = delete;

  // The CognitiveStore operations, as its contract describes them (cognitive_store.h).
  ZUVO_COGNITIVE_STORE_OVERRIDES

  struct Impl;

 private:
  explicit PostgresStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zuvo::memory
