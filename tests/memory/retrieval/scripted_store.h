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
using memory::EpisodeAccess;
using memory::Procedure;
using memory::StoredMessage;
using memory::StoreStats;
using memory::Triple;

// The query and the limit do not shape the answer: a search returns the whole script even when it
// is longer than the limit, and the position in the script is the rank the caller sees. The mutex
// covers only the recorded limits. The script and the hook are read without it, so set them before
// a search starts and leave them alone while one runs on another thread.
class ScriptedStore final : public CognitiveStore {
 public:
  // Starts as an empty list, which is a successful search without hits. Assign a std::unexpected
  // error to make the search fail.
  Result<std::vector<StoredMessage>> messages = std::vector<StoredMessage>{};
  // Independent of the message script, so one search can fail while the other answers.
  Result<std::vector<Episode>> episodes = std::vector<Episode>{};
  // Runs at the start of each search, on the searching thread.
  std::function<void()> on_search;

  // The limits the searches were asked for, in call order.
  std::vector<int> limits() const {
    // The copy is made before the lock is released, so the caller's list does not change when
    // later searches add to it.
    std::lock_guard lock(mu_);
    return limits_;
  }

  Result<std::vector<StoredMessage>> search_messages(const Context&, std::string_view, int limit) override {
    // Recording comes first, so the hook has finished before the script is copied, and a search
    // that is scripted to fail is still counted.
    record(limit);
    return messages;
  }
  Result<std::vector<Episode>> search_episodes_fts(const Context&, std::string_view, int limit) override {
    // Goes into the same list as the message searches, so limits() does not tell the two kinds
    // apart.
    record(limit);
    return episodes;
  }

  // Succeeds, unlike the other unscripted operations, so closing the store raises no error in a
  // test.
  Status close() override { return {}; }
  // From here on an unscripted call gives an error rather than an empty value, so code that takes
  // an unexpected path through the store does not mistake it for a store without data.
  Result<CognitiveStoreStats> cognitive_stats(const Context&) override { return unused(); }
  Status delete_episode(const Context&, std::string_view) override { return unused(); }
  Status delete_message(const Context&, std::string_view) override { return unused(); }
  Status delete_messages(const Context&, const std::vector<std::string>&) override { return unused(); }
  Result<int64_t> delete_messages_by_chat_id(const Context&, std::string_view) override { return unused(); }
  Status delete_triple(const Context&, std::string_view) override { return unused(); }
  Result<int64_t> delete_triples_by_source(const Context&, const std::vector<std::string>&) override { return unused(); }
  Result<std::vector<Procedure>> get_best_procedure(const Context&, std::string_view, int) override { return unused(); }
  Result<std::vector<Episode>> get_decayable_episodes(const Context&, int) override { return unused(); }
  Result<std::vector<Episode>> get_episodes(const Context&, int) override { return unused(); }
  Result<std::string> get_kv(const Context&, std::string_view) override { return unused(); }
  Result<std::vector<StoredMessage>> get_messages_by_chat_id(const Context&, std::string_view, int) override {
    return unused();
  }
  Result<bool> has_message(const Context&, std::string_view, std::string_view) override { return unused(); }
  Result<std::string> message_text(const Context&, std::string_view) override { return unused(); }
  Result<std::vector<StoredMessage>> get_old_messages(const Context&, Duration, int) override { return unused(); }
  Result<int64_t> get_procedure_count(const Context&) override { return unused(); }
  Result<std::vector<StoredMessage>> get_recent_messages(const Context&, int) override { return unused(); }
  Result<int64_t> get_triple_count(const Context&) override { return unused(); }
  // Saving leaves the scripts as they are; what the searches return changes only by assigning
  // messages or episodes.
  Status save_episode(const Context&, const Episode&) override { return unused(); }
  Status save_message(const Context&, const StoredMessage&) override { return unused(); }
  Status save_procedure(const Context&, const Procedure&) override { return unused(); }
  Status save_triple(const Context&, const Triple&) override { return unused(); }
  // Not the scripted episode search: that one is search_episodes_fts, and a caller that lands here
  // gets an error.
  Result<std::vector<Episode>> search_episodes(const Context&, std::string_view, int) override { return unused(); }
  Result<std::vector<Procedure>> search_procedures(const Context&, std::string_view, int) override { return unused(); }
  Result<std::vector<Triple>> search_triples(const Context&, std::string_view, std::string_view, int) override {
    return unused();
  }
  Result<std::vector<Triple>> search_triples_by_entity(const Context&, std::string_view, int) override {
    return unused();
  }
  Status set_kv(const Context&, std::string_view, std::string_view) override { return unused(); }
  Result<StoreStats> stats(const Context&) override { return unused(); }
  Status update_episode_access(const Context&, std::string_view) override { return unused(); }
  Status add_episode_accesses(const Context&, const std::vector<EpisodeAccess>&) override { return unused(); }
  Status update_episode_importance(const Context&, std::string_view, double) override { return unused(); }
  Status update_procedure_outcome(const Context&, std::string_view, bool, int64_t) override { return unused(); }

 private:
  // A std::unexpected<Error> converts to every return type used above, whatever its value type, so
  // one helper serves them all.
  static std::unexpected<Error> unused() { return fail("not scripted"); }
  void record(int limit) {
    // Runs before the lock is taken. A hook may therefore block, or call limits(), without holding
    // up other threads or deadlocking on the non-recursive mutex; the current limit is not in the
    // list yet. The test for empty is needed because calling an empty std::function throws.
    if (on_search) on_search();
    std::lock_guard lock(mu_);
    limits_.push_back(limit);
  }

  // Mutable because limits() is const but still has to lock.
  mutable std::mutex mu_;
  std::vector<int> limits_;  // guarded by mu_
};

}  // namespace zuvo::testing
