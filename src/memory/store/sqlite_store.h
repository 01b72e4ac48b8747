// SQLiteStore: the CognitiveStore kept in one SQLite file, memory.db, in write-ahead-log mode with
// FTS5 full-text indexes over message texts and episodes.
//
// Opening creates the folder and the file (mode 0600: the memory holds what the owner said,
// tokens included; its -wal and -shm companions take the same mode), applies the connection
// PRAGMAs, creates the schema, adds the extended episode columns to older files and rebuilds the
// episode full-text index. Every statement binds its values; no SQL is built from input.
//
// Thread-safe: every operation may run at the same time as any other. The store keeps no lock or
// cache of its own; a pool of at most four connections (each with the PRAGMAs, a 5 s busy wait
// included) serves reads and writes, and SQLite serialises the writers. No operation opens a
// transaction, so a multi-statement operation (DeleteMessages, the statistics) is not atomic.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/logger.h"
#include "memory/store/cognitive_store.h"

namespace zuvo::memory {

class SQLiteStore final : public CognitiveStore {
 public:
  // Opens (creating when missing) the database at `path`. Errors: "create db directory: ...",
  // "open db: ...", "init db: pragma <statement>: ..." and "init db: create schema: ...".
  // `clock` gives "now" for the age cut-offs and the access and use times; both references must
  // outlive the store.
  static Result<std::unique_ptr<SQLiteStore>> open(const std::filesystem::path& path, Logger& log,
                                                   Clock& clock = real_clock());
  ~SQLiteStore() override;
  SQLiteStore(const SQLiteStore&) = delete;
  SQLiteStore& operator=(const SQLiteStore&) = delete;

  Status Close() override;
  Result<CognitiveStoreStats> CognitiveStats(const Context& ctx) override;
  Status DeleteEpisode(const Context& ctx, std::string_view id) override;
  Status DeleteMessage(const Context& ctx, std::string_view id) override;
  Status DeleteMessages(const Context& ctx, const std::vector<std::string>& ids) override;
  Result<int64_t> DeleteMessagesByChatID(const Context& ctx, std::string_view chat_id) override;
  Status DeleteTriple(const Context& ctx, std::string_view id) override;
  Result<std::vector<Procedure>> GetBestProcedure(const Context& ctx, std::string_view action, int limit) override;
  Result<std::vector<Episode>> GetDecayableEpisodes(const Context& ctx, int days) override;
  Result<std::vector<Episode>> GetEpisodes(const Context& ctx, int limit) override;
  Result<std::string> GetKV(const Context& ctx, std::string_view key) override;
  Result<std::vector<StoredMessage>> GetMessagesByChatID(const Context& ctx, std::string_view chat_id,
                                                         int limit) override;
  Result<std::vector<StoredMessage>> GetOldMessages(const Context& ctx, Duration age, int limit) override;
  Result<int64_t> GetProcedureCount(const Context& ctx) override;
  Result<std::vector<StoredMessage>> GetRecentMessages(const Context& ctx, int limit) override;
  Result<int64_t> GetTripleCount(const Context& ctx) override;
  Status SaveEpisode(const Context& ctx, const Episode& episode) override;
  Status SaveMessage(const Context& ctx, const StoredMessage& message) override;
  Status SaveProcedure(const Context& ctx, const Procedure& procedure) override;
  Status SaveTriple(const Context& ctx, const Triple& triple) override;
  Result<std::vector<Episode>> SearchEpisodes(const Context& ctx, std::string_view text, int limit) override;
  Result<std::vector<Episode>> SearchEpisodesFTS(const Context& ctx, std::string_view text, int limit) override;
  Result<std::vector<StoredMessage>> SearchMessages(const Context& ctx, std::string_view text, int limit) override;
  Result<std::vector<Procedure>> SearchProcedures(const Context& ctx, std::string_view text, int limit) override;
  Result<std::vector<Triple>> SearchTriples(const Context& ctx, std::string_view subject, std::string_view predicate,
                                            int limit) override;
  Result<std::vector<Triple>> SearchTriplesByEntity(const Context& ctx, std::string_view entity, int limit) override;
  Status SetKV(const Context& ctx, std::string_view key, std::string_view value) override;
  Result<StoreStats> Stats(const Context& ctx) override;
  Status UpdateEpisodeAccess(const Context& ctx, std::string_view id) override;
  Status UpdateEpisodeImportance(const Context& ctx, std::string_view id, double importance) override;
  Status UpdateProcedureOutcome(const Context& ctx, std::string_view id, bool success, int64_t duration_ms) override;

  // The session's messages, newest first (not part of the contract).
  Result<std::vector<StoredMessage>> GetMessages(const Context& ctx, std::string_view session_id, int limit);

  // Copies the live database to `dest` through SQLite's online backup (a consistent snapshot while
  // writers go on). The copy is written to a temporary file beside `dest` with mode 0600 and
  // renamed over it; stale "-wal"/"-shm" files of `dest` are removed first. "backup database: ...".
  Status BackupTo(const Context& ctx, const std::filesystem::path& dest);

  const std::filesystem::path& path() const;

  struct Impl;

 private:
  explicit SQLiteStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zuvo::memory
