// Decay and consolidation of episodes.
//
// DecayEngine lowers each episode's importance with its age, lifts it again for episodes that were
// recalled (0.05 per access, at most five), and deletes episodes that fall below the low threshold.
// ConsolidationEngine runs the nightly sleep consolidation: decay, then clustering of the weak
// episodes by shared topic words with one merged episode per cluster, then extraction of knowledge
// triples (subject|predicate|object) from recent important episodes. The same extraction runs at
// once for an important new episode (extract_from_episode_immediate). The key-value record
// "kg_extracted_<episode id>" marks an episode whose triples were extracted, so the model is never
// asked twice for it. Each triple names the episode it was made from (its source).
//
// With sources set, a merge and an extraction run as work made of their episodes: an owner's delete
// of one of them cuts the model call (nothing of it is sent again), and the merged episode or the
// triples are not stored.
//
// Thread-safe: the engines keep nothing between runs and take no lock; the store guards itself.
// The model is reached through a provider getter, asked on every use, so a model configured after
// start is used.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/logger.h"
#include "memory/compression/summarizer.h"
#include "memory/layers/episode_sources.h"
#include "memory/store/cognitive_store.h"
#include "memory/vectorstore/vector_store.h"

namespace zuvo::memory::consolidation {

inline constexpr double kDefaultDecayRate = 0.002;  // per day
inline constexpr double kDefaultThreshLow = 0.2;
inline constexpr double kDefaultThreshMid = 0.4;
// Bonus per recall and the number of recalls that count.
inline constexpr double kAccessBonus = 0.05;
inline constexpr int64_t kMaxAccessBonusCount = 5;
// Merged summaries: above this many bytes the model is asked; without a model the lines are cut
// to kMergeCutBytes.
inline constexpr std::size_t kMergeModelBytes = 200;
inline constexpr std::size_t kMergeCutBytes = 500;
// The knowledge phase looks at this many newest episodes.
inline constexpr int kKnowledgeEpisodes = 20;
inline constexpr std::string_view kExtractedMarkerPrefix = "kg_extracted_";

struct DecayResult {
  int64_t processed = 0;
  int64_t deleted = 0;
  int64_t compressed = 0;  // kept below the middle threshold
  int64_t kept = 0;        // kept at or above the middle threshold
  int64_t errors = 0;

  bool operator==(const DecayResult&) const = default;
};

struct ConsolidationResult {
  std::optional<DecayResult> decay_result;  // none when the phase failed or did not run
  int64_t clusters_found = 0;               // always 0: the run does not count clusters
  int64_t episodes_merged = 0;
  int64_t triples_created = 0;
  int64_t errors = 0;  // failed phases
};

// JSON forms: "processed", "deleted", "compressed", "kept", "errors"; "decay_result" (null when
// absent), "clusters_found", "episodes_merged", "triples_created", "errors".
void to_json(nlohmann::ordered_json& j, const DecayResult& r);
void to_json(nlohmann::ordered_json& j, const ConsolidationResult& r);

// The decayed importance of an episode of `importance`, `days` old (fractional), recalled
// `access_count` times, not limited to 0..1.
double decay_value(double importance, double days, int64_t access_count, double rate);

class DecayEngine {
 public:
  // `store`, `log` and `clock` must outlive the engine.
  DecayEngine(CognitiveStore& store, double rate, double thresh_low, double thresh_mid, Logger& log,
              Clock& clock);

  // Decays every episode older than a day and deletes those below the low threshold. Error only
  // "get decayable episodes: ...".
  Result<DecayResult> run_decay(const Context& ctx);
  // Counts what run_decay would do; changes nothing. The store's error unchanged.
  Result<DecayResult> decay_preview(const Context& ctx);

  double rate() const { return rate_; }

 private:
  CognitiveStore& store_;
  const double rate_;
  const double thresh_low_;
  const double thresh_mid_;
  Logger& log_;
  Clock& clock_;
};

// A group of episodes sharing topic words, in the order they joined.
struct EpisodeCluster {
  std::vector<std::string> keywords;  // each word once
  std::vector<Episode> episodes;
};

// Words of a key-topics text: lower case, split at white space, longer than 2 bytes, each once.
// Topics are stored joined by ", ", so every topic but the last keeps its comma.
std::vector<std::string> topic_words(std::string_view key_topics);
// Clusters of two or more candidates sharing at least two words with the cluster, in the order the
// clusters were made.
std::vector<EpisodeCluster> cluster_by_topics(const std::vector<Episode>& candidates);
// The triples of a model answer, one per "subject|predicate|object" line with three non-empty
// parts (a further "|" stays in the object), for `episode`.
std::vector<Triple> parse_triple_lines(std::string_view answer, const Episode& episode, Time now);

class ConsolidationEngine {
 public:
  // `decay` and `vector` may be null; `provider` may give null (no model). `store`, `log` and
  // `clock` must outlive the engine.
  ConsolidationEngine(CognitiveStore& store, compression::ProviderGetter provider, std::shared_ptr<DecayEngine> decay,
                      std::shared_ptr<VectorStore> vector, double thresh_low, double thresh_mid, Logger& log,
                      Clock& clock);

  // Where merges are recorded, so that a delete of a member's messages finds the merged episode,
  // and where work made of episodes is registered; null: nowhere. Set before the first run.
  void set_sources(std::shared_ptr<layers::EpisodeSources> sources) { sources_ = std::move(sources); }

  // Decay, cluster-and-merge and knowledge phases; a failed phase is logged and counted. Never fails.
  ConsolidationResult run_nightly(const Context& ctx);
  // Triples of one new episode, stored at once; 0 without a model, below the middle threshold or
  // when the episode carries the marker. The model's error is returned.
  Result<int64_t> extract_from_episode_immediate(const Context& ctx, const Episode& episode);

  // The merged episode of a cluster (a model call when one is configured and the lines are long).
  Episode merge_episodes(const Context& ctx, const std::vector<Episode>& members);

 private:
  Result<int64_t> cluster_and_merge(const Context& ctx);
  Result<int64_t> extract_knowledge(const Context& ctx);
  Result<std::vector<Triple>> extract_triples_from_episode(const Context& ctx, const std::shared_ptr<llm::Provider>& llm,
                                                           const Episode& episode);
  // Work made of the episodes: registered with the sources when they are set.
  struct Work {
    std::unique_ptr<layers::EpisodeWork> held;
    Context ctx;
    // Runs `write` unless a delete took one of the episodes meanwhile (Errc::kCanceled).
    Status store(const std::function<Status()>& write) const { return held ? held->store(write) : write(); }
  };
  Work begin_work(const Context& ctx, std::vector<std::string> episode_ids);
  // Stores the episode's merge into `merged` (the merged episode, its record, the members deleted).
  Status store_merge(const Context& ctx, const Episode& merged, const std::vector<Episode>& members);
  // The triples of the episode, extracted and stored with the marker under one work; the number
  // stored.
  Result<int64_t> extract_and_store(const Context& ctx, const std::shared_ptr<llm::Provider>& llm,
                                    const Episode& episode);
  bool has_marker(const Context& ctx, const Episode& episode);

  CognitiveStore& store_;
  const compression::ProviderGetter provider_;
  const std::shared_ptr<DecayEngine> decay_;
  const std::shared_ptr<VectorStore> vector_;
  std::shared_ptr<layers::EpisodeSources> sources_;  // set before the first run
  const double thresh_low_;
  const double thresh_mid_;
  Logger& log_;
  Clock& clock_;
};

}  // namespace zuvo::memory::consolidation
