// ScriptedStore: a CognitiveStore whose two full-text searches answer from a script, for tests that
// need exact result positions or a failing search. Every other operation fails. Thread-safe.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "memory/store/cognitive_store.h"

namespace zuvo::testing {

using memory::CognitiveStore;
using memory::CognitiveStoreStats;
using memory::Episode;
using memory::Procedure;
using memory::StoredMessage;
using memory::StoreStats;
using memory::Triple;

// A search hands out a copy of its script in full, without looking at the query or cutting to the
// limit, so a test controls the rank of each hit by its place in the list. Only the recorded
// limits are behind the mutex; messages, episodes and on_search have to be in place before
// searches run on other threads.
class ScriptedStore final : public CognitiveStore {
 public:
  // The default is success with no hits; a failing search is scripted by assigning a
  // std::unexpected error instead of a list.
  Result<std::vector<StoredMessage>> messages = std::vector<StoredMessage>{};
  // Has its own outcome, so the episode search can fail while the message search answers, or the
  // other way round.
  Result<std::vector<Episode>> episodes = std::vector<Episode>{};
  // Runs at the start of each search, on the searching thread.
  std::function<void()> on_search;

  // The limits the searches were asked for, in call order.
  std::vector<int> limits() const {
    // The lock is held until the returned copy is complete, so a search that records at the same
    // moment cannot disturb it.
    std::lock_guard lock(mu_);
    return limits_;
  }

  Result<std::vector<StoredMessage>> SearchMessages(const Context&, std::string_view, int limit) override {
    // The limit is noted and the hook has run before the script is read, whether the script holds
    // a list or an error.
    record(limit);
    return messages;
  }
  Result<std::vector<Episode>> SearchEpisodesFTS(const Context&, std::string_view, int limit) override {
    // Shares one list of limits with SearchMessages; with both kinds of search in a test, only the
    // order tells which entry belongs to which.
    record(limit);
    return episodes;
  }

  // Reports success, so code that closes its store at the end does not see the "not scripted"
  // error.
  Status Close() override { return {}; }
  // The operations below answer with an error and not with an empty result, which makes a call the
  // test did not plan for visible to the caller.
  Result<CognitiveStoreStats> CognitiveStats(const Context&) override { return unused(); }
  Status DeleteEpisode(const Context&, std::string_view) override { return unused(); }
  Status DeleteMessage(const Context&, std::string_view) override { return unused(); }
  Status DeleteMessages(const Context&, const std::vector<std::string>&) override { return unused(); }
  Result<int64_t> DeleteMessagesByChatID(const Context&, std::string_view) override { return unused(); }
  Status DeleteTriple(const Context&, std::string_view) override { return unused(); }
  Result<std::vector<Procedure>> GetBestProcedure(const Context&, std::string_view, int) override { return unused(); }
  Result<std::vector<Episode>> GetDecayableEpisodes(const Context&, int) override { return unused(); }
  Result<std::vector<Episode>> GetEpisodes(const Context&, int) override { return unused(); }
  Result<std::string> GetKV(const Context&, std::string_view) override { return unused(); }
  Result<std::vector<StoredMessage>> GetMessagesByChatID(const Context&, std::string_view, int) override {
    return unused();
  }
  Result<std::vector<StoredMessage>> GetOldMessages(const Context&, Duration, int) override { return unused(); }
  Result<int64_t> GetProcedureCount(const Context&) override { return unused(); }
  Result<std::vector<StoredMessage>> GetRecentMessages(const Context&, int) override { return unused(); }
  Result<int64_t> GetTripleCount(const Context&) override { return unused(); }
  // Nothing is stored: an episode passed here does not turn up in a later search.
  Status SaveEpisode(const Context&, const Episode&) override { return unused(); }
  Status SaveMessage(const Context&, const StoredMessage&) override { return unused(); }
  Status SaveProcedure(const Context&, const Procedure&) override { return unused(); }
  Status SaveTriple(const Context&, const Triple&) override { return unused(); }
  // Fails even when episodes is filled, since only SearchEpisodesFTS reads that script.
  Result<std::vector<Episode>> SearchEpisodes(const Context&, std::string_view, int) override { return unused(); }
  Result<std::vector<Procedure>> SearchProcedures(const Context&, std::string_view, int) override { return unused(); }
  Result<std::vector<Triple>> SearchTriples(const Context&, std::string_view, std::string_view, int) override {
    return unused();
  }
  Result<std::vector<Triple>> SearchTriplesByEntity(const Context&, std::string_view, int) override {
    return unused();
  }
  Status SetKV(const Context&, std::string_view, std::string_view) override { return unused(); }
  Result<StoreStats> Stats(const Context&) override { return unused(); }
  Status UpdateEpisodeAccess(const Context&, std::string_view) override { return unused(); }
  Status UpdateEpisodeImportance(const Context&, std::string_view, double) override { return unused(); }
  Status UpdateProcedureOutcome(const Context&, std::string_view, bool, int64_t) override { return unused(); }

 private:
  // Returning the std::unexpected itself, not a finished result type, lets the same helper fit
  // operations with a Status and those with a value.
  static std::unexpected<Error> unused() { return fail("not scripted"); }
  void record(int limit) {
    // The hook is called without the lock held, so it can wait for another thread or read limits()
    // without a deadlock. The entry for the running search is added only after the hook returns.
    // An unset hook is skipped, as calling an empty std::function would throw.
    if (on_search) on_search();
    std::lock_guard lock(mu_);
    limits_.push_back(limit);
  }

  // Lockable from the const limits(), hence mutable.
  mutable std::mutex mu_;
  // Grows by one entry per scripted search and is not reset, so a test that reuses the store sees
  // the limits of its earlier searches too.
  std::vector<int> limits_;  // guarded by mu_
};

}  // namespace zuvo::testing
