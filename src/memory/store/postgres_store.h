// PostgresStore: the cognitive store in a PostgreSQL database, the twin of SQLiteStore for owners
// whose memory outgrows one file. The same records in the same five tables, with these
// differences: times are TIMESTAMP columns (kept in UTC, to the microsecond), substring searches
// use ILIKE (case-insensitive; "%" and "_" of the caller's text keep their wildcard meaning),
// there is no full-text index (message and episode searches are substring searches), real
// numbers are single precision, and the size in the statistics is the whole database's.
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
// is told the same limit and ends the statement itself), and for a free pooled connection.
struct PostgresLimits {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds statement_timeout{60'000};
  std::chrono::milliseconds pool_wait{30'000};
};

class PostgresStore final : public CognitiveStore {
 public:
  // Connects, creates the tables (IF NOT EXISTS) and the ten indexes. Errors: "ping postgres: ...",
  // "init postgres: create schema: ...". An index that cannot be created is logged and skipped. A
  // server that does not answer fails the open within the connect limit ("postgres: no connection
  // within N ms", Errc::kTimeout).
  static Result<std::unique_ptr<PostgresStore>> open(const std::string& url, Logger& log, Clock& clock,
                                                     const PostgresLimits& limits = {});
  ~PostgresStore() override;
  PostgresStore(const PostgresStore&) = delete;
  PostgresStore& operator=(const PostgresStore&) = delete;

  Status close() override;
  Result<CognitiveStoreStats> cognitive_stats(const Context& ctx) override;
  Status delete_episode(const Context& ctx, std::string_view id) override;
  Status delete_message(const Context& ctx, std::string_view id) override;
  Status delete_messages(const Context& ctx, const std::vector<std::string>& ids) override;
  Result<int64_t> delete_messages_by_chat_id(const Context& ctx, std::string_view chat_id) override;
  Status delete_triple(const Context& ctx, std::string_view id) override;
  Result<std::vector<Procedure>> get_best_procedure(const Context& ctx, std::string_view action, int limit) override;
  Result<std::vector<Episode>> get_decayable_episodes(const Context& ctx, int days) override;
  Result<std::vector<Episode>> get_episodes(const Context& ctx, int limit) override;
  Result<std::string> get_kv(const Context& ctx, std::string_view key) override;
  Result<std::vector<StoredMessage>> get_messages_by_chat_id(const Context& ctx, std::string_view chat_id,
                                                             int limit) override;
  Result<std::vector<StoredMessage>> get_old_messages(const Context& ctx, Duration age, int limit) override;
  Result<int64_t> get_procedure_count(const Context& ctx) override;
  Result<std::vector<StoredMessage>> get_recent_messages(const Context& ctx, int limit) override;
  Result<int64_t> get_triple_count(const Context& ctx) override;
  Status save_episode(const Context& ctx, const Episode& episode) override;
  Status save_message(const Context& ctx, const StoredMessage& message) override;
  Status save_procedure(const Context& ctx, const Procedure& procedure) override;
  Status save_triple(const Context& ctx, const Triple& triple) override;
  Result<std::vector<Episode>> search_episodes(const Context& ctx, std::string_view text, int limit) override;
  Result<std::vector<Episode>> search_episodes_fts(const Context& ctx, std::string_view text, int limit) override;
  Result<std::vector<StoredMessage>> search_messages(const Context& ctx, std::string_view text, int limit) override;
  Result<std::vector<Procedure>> search_procedures(const Context& ctx, std::string_view text, int limit) override;
  Result<std::vector<Triple>> search_triples(const Context& ctx, std::string_view subject, std::string_view predicate,
                                            int limit) override;
  Result<std::vector<Triple>> search_triples_by_entity(const Context& ctx, std::string_view entity, int limit) override;
  Status set_kv(const Context& ctx, std::string_view key, std::string_view value) override;
  Result<StoreStats> stats(const Context& ctx) override;
  Status update_episode_access(const Context& ctx, std::string_view id) override;
  Status update_episode_importance(const Context& ctx, std::string_view id, double importance) override;
  Status update_procedure_outcome(const Context& ctx, std::string_view id, bool success, int64_t duration_ms) override;

  struct Impl;

 private:
  explicit PostgresStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zuvo::memory
