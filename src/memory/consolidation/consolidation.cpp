/*
 * Ages stored episodes, joins weak ones that share topic words and turns important ones into
 * triples. A nightly run takes these phases in turn, and they hand results to each other only
 * through the store: the importance that decay writes back decides which episodes are merged (from
 * the low up to the middle threshold) and which go to the model for triples (from the middle
 * threshold up). Model calls come before the guarded write: begin_work opens the work, the model
 * is asked, and only then does Work::store write, so a delete that came in between wins.
 */
#include "memory/consolidation/consolidation.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ids.h"
#include "base/json_fields.h"
#include "base/text.h"
#include "memory/compression/sourced_call.h"

namespace zuvo::memory::consolidation {

namespace {

constexpr std::string_view kMergeSystemPrompt =
    "You are a memory consolidation engine. Merge fragmented memories into concise summaries.";
constexpr std::string_view kMergeUserPrompt =
    "Consolidate these {} memory fragments into one concise summary (max 200 chars). Keep the most important facts "
    "and decisions:\n\n{}\n\nReply with ONLY the consolidated summary, nothing else.";
constexpr std::string_view kTripleSystemPrompt =
    "You extract knowledge graph triples from text. Output ONLY triples in subject|predicate|object format, one per "
    "line.";
constexpr std::string_view kTripleUserPrompt =
    "Extract knowledge triples from this memory. Each triple is (subject, predicate, object).\nOutput format: one "
    "triple per line, pipe-separated: subject|predicate|object\nOnly extract clear, factual relationships. Skip vague "
    "or uncertain information.\nMax 5 triples.\n\nMemory:\n{}";

double days_since(Time created, Time now) {
  return std::chrono::duration<double>(now - created).count() / 3600.0 / 24.0;
}

// Writing and looking up the marker both go through here, so the keys agree: episode "e1" gives
// "kg_extracted_e1".
std::string marker_key(const Episode& episode) { return std::string(kExtractedMarkerPrefix) + episode.id; }

// Joins the non-empty texts with ", ".
std::string join_non_empty(const std::vector<Episode>& members, std::string Episode::*field) {
  std::vector<std::string> parts;
  for (const auto& m : members) {
    if (!(m.*field).empty()) parts.push_back(m.*field);
  }
  return join(parts, ", ");
}

constexpr JsonField<DecayResult> kDecayResultFields[] = {
    json_field<&DecayResult::processed>("processed"),
    json_field<&DecayResult::deleted>("deleted"),
    json_field<&DecayResult::compressed>("compressed"),
    json_field<&DecayResult::kept>("kept"),
    json_field<&DecayResult::errors>("errors"),
};

constexpr JsonField<ConsolidationResult> kConsolidationResultFields[] = {
    json_nested<&ConsolidationResult::decay_result, kDecayResultFields>("decay_result", JsonOmit::kNullWhenEmpty),
    json_field<&ConsolidationResult::clusters_found>("clusters_found"),
    json_field<&ConsolidationResult::episodes_merged>("episodes_merged"),
    json_field<&ConsolidationResult::triples_created>("triples_created"),
    json_field<&ConsolidationResult::errors>("errors"),
};

}  // namespace

void to_json(nlohmann::ordered_json& j, const DecayResult& r) { j = json_object(r, kDecayResultFields); }

void to_json(nlohmann::ordered_json& j, const ConsolidationResult& r) { j = json_object(r, kConsolidationResultFields); }

double decay_value(double importance, double days, int64_t access_count, double rate) {
  return std::exp(-rate * days) * importance +
         kAccessBonus * static_cast<double>(std::min(access_count, kMaxAccessBonusCount));
}

// ---- DecayEngine ----------------------------------------------------------------------------

DecayEngine::DecayEngine(CognitiveStore& store, double rate, double thresh_low, double thresh_mid, Logger& log,
                         Clock& clock)
    : store_(store), rate_(rate), thresh_low_(thresh_low), thresh_mid_(thresh_mid), log_(log), clock_(clock) {}

// Every episode ends in exactly one of deleted, compressed, kept or errors, so these four add up
// to processed. A failed write is counted and the run goes on; only a failed read of the episode
// list ends it.
Result<DecayResult> DecayEngine::run_decay(const Context& ctx) {
  auto episodes = store_.get_decayable_episodes(ctx, 1);
  if (!episodes) return wrap("get decayable episodes", episodes.error());
  log_.info("decay engine starting", {{"eligible_episodes", episodes->size()}});
  const Time now = clock_.now();
  DecayResult result;
  for (const auto& e : *episodes) {
    ++result.processed;
    const double days = days_since(e.created_at, now);
    // The recall bonus can lift the value past 1 (importance 0.9 with five recalls is near 1.15
    // after a day), and the result is stored as the new importance.
    const double v = std::clamp(decay_value(e.importance, days, e.access_count, rate_), 0.0, 1.0);
    if (v < thresh_low_) {
      if (auto st = store_.delete_episode(ctx, e.id); !st) {
        log_.warn("decay delete failed", {{"episode_id", e.id}, {"error", st.error()}});
        ++result.errors;
        continue;
      }
      ++result.deleted;
      log_.debug("episode decayed and deleted", {{"episode_id", e.id},
                                                 {"original_importance", e.importance},
                                                 {"decayed_to", v},
                                                 {"days_old", static_cast<int64_t>(days)}});
      continue;
    }
    if (auto st = store_.update_episode_importance(ctx, e.id, v); !st) {
      ++result.errors;
    } else if (v < thresh_mid_) {
      ++result.compressed;
    } else {
      ++result.kept;
    }
  }
  log_.info("decay engine completed", {{"processed", result.processed},
                                       {"deleted", result.deleted},
                                       {"compressed", result.compressed},
                                       {"kept", result.kept},
                                       {"errors", result.errors}});
  return result;
}

// Takes the same decisions as run_decay without its writes, so errors stays 0. The missing clamp
// does not change a count while both thresholds lie above 0 and at most at 1.
Result<DecayResult> DecayEngine::decay_preview(const Context& ctx) {
  auto episodes = store_.get_decayable_episodes(ctx, 1);
  if (!episodes) return fail(episodes.error());
  const Time now = clock_.now();
  DecayResult result;
  for (const auto& e : *episodes) {
    ++result.processed;
    const double v = decay_value(e.importance, days_since(e.created_at, now), e.access_count, rate_);
    if (v < thresh_low_) {
      ++result.deleted;
    } else if (v < thresh_mid_) {
      ++result.compressed;
    } else {
      ++result.kept;
    }
  }
  return result;
}

// ---- clustering and triples -------------------------------------------------------------------

std::vector<std::string> topic_words(std::string_view key_topics) {
  std::vector<std::string> words;
  std::set<std::string, std::less<>> seen;
  for (auto& word : fields(to_lower(key_topics))) {
    // The size is taken after the split at white space, so a trailing comma counts. "Red Car, red
    // bus, ui" gives "red", "car," and "bus,": the second "red" is a repeat and "ui" is too short.
    if (word.size() <= 2) continue;
    if (seen.insert(word).second) words.push_back(std::move(word));
  }
  return words;
}

// Goes through the candidates once and puts each into the cluster it shares the most words with,
// the older one on a tie. The result therefore depends on their order, and an episode is never
// moved later.
std::vector<EpisodeCluster> cluster_by_topics(const std::vector<Episode>& candidates) {
  struct Working {
    std::set<std::string, std::less<>> keys;
    EpisodeCluster cluster;
  };
  std::vector<Working> clusters;
  for (const auto& episode : candidates) {
    const auto words = topic_words(episode.key_topics);
    Working* best = nullptr;
    std::size_t best_overlap = 0;
    for (auto& c : clusters) {
      const auto overlap = static_cast<std::size_t>(
          std::count_if(words.begin(), words.end(), [&](const std::string& w) { return c.keys.contains(w); }));
      if (overlap > best_overlap) {
        best_overlap = overlap;
        best = &c;
      }
    }
    // One shared word is not enough. An episode with fewer than two words therefore always starts
    // its own cluster, which nothing can join and which is dropped at the end. emplace_back may
    // move the clusters, so `best` is taken from its result and earlier pointers are not used
    // again.
    if (best == nullptr || best_overlap < 2) {
      best = &clusters.emplace_back();
    }
    for (const auto& w : words) {
      // The cluster's words grow with its members, so later episodes can match words that the
      // first one lacked: "red blue", then "red blue green gold", then "green gold" all end in one
      // cluster.
      if (best->keys.insert(w).second) best->cluster.keywords.push_back(w);
    }
    best->cluster.episodes.push_back(episode);
  }
  std::vector<EpisodeCluster> out;
  for (auto& c : clusters) {
    if (c.cluster.episodes.size() >= 2) out.push_back(std::move(c.cluster));
  }
  return out;
}

std::vector<Triple> parse_triple_lines(std::string_view answer, const Episode& episode, Time now) {
  std::vector<Triple> triples;
  for (const auto& raw : split(answer, "\n")) {
    const std::string_view line = trim_space(raw);
    if (line.empty()) continue;
    // Only the first two separators count. "server | runs | a|b" gives "server", "runs" and "a|b";
    // a line with fewer separators, such as a sentence around the triples, is skipped and does not
    // fail the answer.
    const auto first = line.find('|');
    if (first == std::string_view::npos) continue;
    const auto second = line.find('|', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view subject = trim_space(line.substr(0, first));
    const std::string_view predicate = trim_space(line.substr(first + 1, second - first - 1));
    const std::string_view object = trim_space(line.substr(second + 1));
    if (subject.empty() || predicate.empty() || object.empty()) continue;
    triples.push_back(Triple{.id = new_uuid(),
                             .subject = std::string(subject),
                             .predicate = std::string(predicate),
                             .object = std::string(object),
                             .confidence = episode.importance,
                             .source = episode.id,
                             .created_at = now,
                             .updated_at = now});
  }
  return triples;
}

// ---- ConsolidationEngine ---------------------------------------------------------------------

ConsolidationEngine::ConsolidationEngine(CognitiveStore& store, compression::ProviderGetter provider,
                                         std::shared_ptr<DecayEngine> decay, std::shared_ptr<VectorStore> vector,
                                         double thresh_low, double thresh_mid, Logger& log, Clock& clock)
    : store_(store),
      provider_(std::move(provider)),
      decay_(std::move(decay)),
      vector_(std::move(vector)),
      thresh_low_(thresh_low),
      thresh_mid_(thresh_mid),
      log_(log),
      clock_(clock) {}

// Decay comes first so that the later phases read updated importances and no longer see the
// episodes it deleted. A failed phase adds one to errors and leaves its own field at the default,
// and the next phase still runs. Failures of single episodes inside decay are counted in
// decay_result, not here.
ConsolidationResult ConsolidationEngine::run_nightly(const Context& ctx) {
  const auto started = std::chrono::steady_clock::now();
  log_.info("sleep consolidation starting");
  ConsolidationResult result;
  if (decay_) {
    if (auto decayed = decay_->run_decay(ctx); !decayed) {
      log_.warn("decay phase failed", {{"error", decayed.error()}});
      ++result.errors;
    } else {
      result.decay_result = *decayed;
    }
  }
  if (auto merged = cluster_and_merge(ctx); !merged) {
    log_.warn("cluster/merge phase failed", {{"error", merged.error()}});
    ++result.errors;
  } else {
    result.episodes_merged = *merged;
  }
  if (auto triples = extract_knowledge(ctx); !triples) {
    log_.warn("knowledge extraction phase failed", {{"error", triples.error()}});
    ++result.errors;
  } else {
    result.triples_created = *triples;
  }
  const auto elapsed = std::chrono::round<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  log_.info("sleep consolidation completed", {{"duration", Duration(elapsed)},
                                              {"merged", result.episodes_merged},
                                              {"triples", result.triples_created},
                                              {"errors", result.errors}});
  return result;
}

Result<int64_t> ConsolidationEngine::cluster_and_merge(const Context& ctx) {
  auto episodes = store_.get_decayable_episodes(ctx, 0);
  if (!episodes) return wrap("get episodes for clustering", episodes.error());
  std::vector<Episode> candidates;
  for (auto& e : *episodes) {
    // From the low threshold up to, but not including, the middle one: with the defaults 0.2 is a
    // candidate and 0.4 is not. Stronger episodes keep their own text.
    if (e.importance >= thresh_low_ && e.importance < thresh_mid_) candidates.push_back(std::move(e));
  }
  if (candidates.size() < 2) return 0;
  log_.debug("clustering candidates", {{"count", candidates.size()}});
  int64_t merged_count = 0;
  for (const auto& cluster : cluster_by_topics(candidates)) {
    std::vector<std::string> members;
    for (const auto& member : cluster.episodes) members.push_back(member.id);
    // The work is opened before the model is asked and lives until the store, so a delete of a
    // member during the call is noticed. A cancelled call makes merge_episodes fall back to the
    // joined lines, and work.store then refuses to write them.
    const Work work = begin_work(ctx, members);
    Episode merged = merge_episodes(work.ctx, cluster.episodes);
    if (auto st = work.store([&] { return store_merge(work.ctx, merged, cluster.episodes); }); !st) {
      if (st.error().is(Errc::kCanceled)) {
        log_.info("merge not stored: the owner deleted one of its episodes meanwhile", {{"members", members.size()}});
      }
      continue;
    }
    // Comes after the store, so that the index is not given an episode that was refused. Its
    // outcome is dropped: the merge stands even when indexing fails. Facts are split at the
    // separator join_non_empty put in.
    if (vector_ && vector_->enabled()) {
      std::vector<std::string> facts;
      if (!merged.facts.empty()) facts = split(merged.facts, ", ");
      (void)vector_->add_episode(ctx, merged.id, merged.summary, facts, merged.category);
    }
    // Counts members, not clusters: a cluster of three adds 3.
    merged_count += static_cast<int64_t>(cluster.episodes.size());
  }
  return merged_count;
}

ConsolidationEngine::Work ConsolidationEngine::begin_work(const Context& ctx, std::vector<std::string> episode_ids) {
  if (!sources_) return Work{.held = nullptr, .ctx = ctx};
  auto held = sources_->begin_work(ctx, std::move(episode_ids));
  // Its model call sends nothing more once a delete took one of the episodes.
  const Context work_ctx = compression::with_sources_check(
      held->ctx(), [work = held.get()]() -> Status { return work->taken() ? compression::sources_deleted() : ok(); });
  // The check inside the context holds a plain pointer to the work. Moving the unique_ptr leaves
  // the object where it is, but the context must not be used for a model call once the returned
  // Work is gone.
  return Work{.held = std::move(held), .ctx = work_ctx};
}

// The order protects the members: the merged episode is saved, then recorded, and only then are
// they deleted. If saving or recording fails, they are all still there and the error makes the
// caller skip the cluster.
Status ConsolidationEngine::store_merge(const Context& ctx, const Episode& merged, const std::vector<Episode>& members) {
  if (auto st = store_.save_episode(ctx, merged); !st) {
    log_.warn("save merged episode failed", {{"error", st.error()}});
    return st;
  }
  if (sources_) {
    std::vector<std::string> ids;
    for (const auto& member : members) ids.push_back(member.id);
    if (auto st = sources_->record_merge(ctx, merged.id, ids); !st) {
      // Without the record a delete of its messages would not find the merged episode.
      log_.warn("merge not recorded, merged episode dropped", {{"error", st.error()}});
      (void)store_.delete_episode(ctx, merged.id);
      return st;
    }
  }
  for (const auto& member : members) (void)store_.delete_episode(ctx, member.id);
  return ok();
}

// `members` must not be empty, as front() is read; cluster_by_topics gives at least two. With a
// model, joined lines of more than 200 bytes are replaced by its summary, and a failed or empty
// answer leaves them whole. Without one, lines of more than 500 bytes are cut and get "...". So
// 300 bytes go to a model if there is one and otherwise stay as they are.
Episode ConsolidationEngine::merge_episodes(const Context& ctx, const std::vector<Episode>& members) {
  std::vector<std::string> lines;
  lines.reserve(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) lines.push_back(fmt::format("[{}] {}", i + 1, members[i].summary));
  const std::string joined = join(lines, "\n");

  std::string summary = joined;
  if (auto llm = provider_ ? provider_() : nullptr) {
    if (joined.size() > kMergeModelBytes) {
      llm::CompletionRequest request{
          .system_prompt = std::string(kMergeSystemPrompt),
          .messages = {llm::ChatMessage{.role = "user",
                                        .content = fmt::format(kMergeUserPrompt, members.size(), joined)}},
      };
      if (auto reply = compression::complete_from_sources(ctx, *llm, request); reply && !reply->content.empty()) {
        summary = reply->content;
      }
    }
  } else if (joined.size() > kMergeCutBytes) {
    summary = cut_bytes(joined, kMergeCutBytes) + "...";
  }

  const Episode& first = members.front();
  Episode e;
  e.id = new_uuid();
  e.session_id = first.session_id;
  e.summary = std::move(summary);
  e.key_topics = first.key_topics;
  e.emotion = first.emotion;
  e.category = first.category;
  e.created_at = clock_.now();
  e.start_time = first.start_time;
  e.end_time = first.end_time;
  // Importance takes the highest value, message counts add up and the time span widens: 10:00 to
  // 10:30 and 09:00 to 09:20 give 09:00 to 10:30.
  for (const auto& m : members) {
    e.importance = std::max(e.importance, m.importance);
    e.msg_count += m.msg_count;
    e.start_time = std::min(e.start_time, m.start_time);
    e.end_time = std::max(e.end_time, m.end_time);
  }
  e.facts = join_non_empty(members, &Episode::facts);
  e.decisions = join_non_empty(members, &Episode::decisions);
  e.entities = join_non_empty(members, &Episode::entities);
  return e;
}

// A failed read counts as no marker, so the episode is taken as not yet extracted.
bool ConsolidationEngine::has_marker(const Context& ctx, const Episode& episode) {
  auto value = store_.get_kv(ctx, marker_key(episode));
  return value && !value->empty();
}

Result<int64_t> ConsolidationEngine::extract_and_store(const Context& ctx, const std::shared_ptr<llm::Provider>& llm,
                                                       const Episode& episode) {
  const Work work = begin_work(ctx, {episode.id});
  auto triples = extract_triples_from_episode(work.ctx, llm, episode);
  if (!triples) return fail(triples.error());
  int64_t stored = 0;
  // Triples and marker are written in one guarded step, so a refused work leaves neither. The
  // marker is also written when the answer held no triple, which spares the episode another model
  // call.
  const Status st = work.store([&] {
    for (const auto& t : *triples) {
      if (auto saved = store_.save_triple(work.ctx, t); !saved) {
        log_.debug("save triple failed", {{"error", saved.error()}});
        continue;
      }
      ++stored;
    }
    (void)store_.set_kv(work.ctx, marker_key(episode), format_rfc3339(clock_.now()));
    return ok();
  });
  if (!st) {
    log_.info("triples not stored: the owner deleted their episode meanwhile", {{"episode_id", episode.id}});
    return fail(st.error());
  }
  return stored;
}

Result<int64_t> ConsolidationEngine::extract_knowledge(const Context& ctx) {
  auto llm = provider_ ? provider_() : nullptr;
  if (!llm) return 0;
  auto episodes = store_.get_episodes(ctx, kKnowledgeEpisodes);
  if (!episodes) return wrap("get episodes for knowledge extraction", episodes.error());
  int64_t created = 0;
  for (const auto& e : *episodes) {
    // The importance is tested first, since the marker costs a store read.
    if (e.importance < thresh_mid_ || has_marker(ctx, e)) continue;
    auto stored = extract_and_store(ctx, llm, e);
    if (!stored) {
      log_.debug("triple extraction failed", {{"episode_id", e.id}, {"error", stored.error()}});
      continue;
    }
    created += *stored;
  }
  return created;
}

Result<int64_t> ConsolidationEngine::extract_from_episode_immediate(const Context& ctx, const Episode& episode) {
  auto llm = provider_ ? provider_() : nullptr;
  // Same conditions as in the nightly phase: whichever extraction comes first writes the marker,
  // and the other then skips the episode.
  if (!llm || episode.importance < thresh_mid_ || has_marker(ctx, episode)) return 0;
  auto stored = extract_and_store(ctx, llm, episode);
  if (!stored) {
    log_.debug("immediate triple extraction failed", {{"episode_id", episode.id}, {"error", stored.error()}});
    return fail(stored.error());
  }
  if (*stored > 0) {
    log_.info("immediate knowledge extraction completed",
              {{"episode_id", episode.id}, {"importance", episode.importance}, {"triples_created", *stored}});
  }
  return stored;
}

Result<std::vector<Triple>> ConsolidationEngine::extract_triples_from_episode(const Context& ctx,
                                                                              const std::shared_ptr<llm::Provider>& llm,
                                                                              const Episode& episode) {
  std::string memory_text = episode.summary;
  if (!episode.facts.empty()) memory_text += "\nFacts: " + episode.facts;
  if (!episode.entities.empty()) memory_text += "\nEntities: " + episode.entities;
  llm::CompletionRequest request{
      .system_prompt = std::string(kTripleSystemPrompt),
      .messages = {llm::ChatMessage{.role = "user", .content = fmt::format(kTripleUserPrompt, memory_text)}},
  };
  auto reply = compression::complete_from_sources(ctx, *llm, request);
  if (!reply) return fail(reply.error());
  // An answer without a readable line gives an empty list, not an error, so extract_and_store
  // still marks the episode.
  return parse_triple_lines(reply->content, episode, clock_.now());
}

}  // namespace zuvo::memory::consolidation
