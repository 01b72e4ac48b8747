/*
 * Searches messages or episodes by full text and by vectors at the same time and merges both
 * ranked lists into one. Each search sizes a candidate pool, lets run_sides fill two local
 * results, feeds the hits to a RankFusion by list position, and has finish weight, sort and cut
 * them. Full-text hits must be added before vector hits, because the first hit of an id supplies
 * the fields that the merged entry keeps.
 */
#include "memory/retrieval/hybrid_retriever.h"

#include <algorithm>
#include <chrono>
#include <functional>

#include "base/task_group.h"
#include "base/text.h"

namespace zuvo::memory::retrieval {

namespace {

// Runs `full_text` on the calling thread and, when given, `vector` beside it on a task of its own;
// returns once both ended. Without a vector side no thread is started (recall runs on every
// message). The vector task sees a child of `ctx`, so a cancelled caller ends it as well.
void run_sides(const Context& ctx, Logger& log, const std::function<void(const Context&)>& full_text,
               std::function<void(const Context&)> vector) {
  if (!vector) {
    full_text(ctx);
    return;
  }
  TaskGroup sides(ctx, log);
  sides.spawn("search-vector", std::move(vector));
  full_text(sides.context());
  // Waits in slices of a second until the task has ended. Returning earlier would leave it writing
  // through references to the caller's locals.
  while (!sides.join_for(std::chrono::seconds(1))) {
  }
}

// The failure a side reports when its task ended without a result (it crashed).
Error side_lost() { return Error("search task ended without a result"); }

// Weighted reciprocal-rank fusion into one list of unique ids, in order of first appearance.
class RankFusion {
 public:
  // The full-text hit at `position` (from 1); a new entry takes the given fields.
  void add_full_text(RankedResult hit, int position) {
    // First place here gives 0.35 / 61 = 0.00574 and first place on the vector side 0.65 / 61 =
    // 0.01066; an id leading both lists gets the sum, 0.01639.
    const double score = kFullTextWeight / (kRankOffset + position);
    if (auto it = index_.find(hit.id); it != index_.end()) {
      entries_[it->second].score += score;
      entries_[it->second].source = "hybrid";
      return;
    }
    hit.score = score;
    hit.source = "bm25";
    // Must come before the move below, which may empty hit.id. The size is the position the new
    // entry is about to take; positions stay valid when the vector grows, unlike pointers.
    index_.emplace(hit.id, entries_.size());
    entries_.push_back(std::move(hit));
  }

  // The vector hit at `position` (from 1); an id already present keeps its own content, metadata
  // and time.
  void add_vector(const VectorResult& hit, int position) {
    const double score = kVectorWeight / (kRankOffset + position);
    // Only the score and source change here, so a message found by both sides keeps the text and
    // time read from the database.
    if (auto it = index_.find(hit.id); it != index_.end()) {
      entries_[it->second].score += score;
      entries_[it->second].source = "hybrid";
      return;
    }
    RankedResult entry{.id = hit.id,
                       .content = hit.content,
                       .score = score,
                       .source = "vector",
                       .metadata = {hit.metadata.begin(), hit.metadata.end()},
                       .created_at = Time{}};
    // A missing or unreadable time leaves created_at zero, which finish takes as age unknown.
    if (auto created = hit.metadata.find("created_at"); created != hit.metadata.end()) {
      if (auto at = parse_rfc3339(created->second)) entry.created_at = *at;
    }
    index_.emplace(hit.id, entries_.size());
    entries_.push_back(std::move(entry));
  }

  void add_vector_list(const std::vector<VectorResult>& hits) {
    for (std::size_t i = 0; i < hits.size(); ++i) add_vector(hits[i], static_cast<int>(i) + 1);
  }

  // Call last: index_ still holds positions into the list that has been moved out.
  std::vector<RankedResult> take() { return std::move(entries_); }

 private:
  std::vector<RankedResult> entries_;
  std::map<std::string, std::size_t, std::less<>> index_;
};

}  // namespace

// For example, n = 2 asks for 10 candidates (3 x 2 is below the minimum) and n = 5 asks for 15.
int candidate_pool(int n) { return std::max(kCandidateFactor * n, kMinCandidates); }

HybridRetriever::HybridRetriever(CognitiveStore& store, std::shared_ptr<VectorStore> vector,
                                 std::optional<RecencyScorer> recency, Logger& log)
    : bm25_(store), vector_(std::move(vector)), recency_(recency), log_(log) {}

Result<std::vector<RankedResult>> HybridRetriever::search(const Context& ctx, std::string_view query, int n) {
  return search_for_chat(ctx, query, "", n);
}

Result<std::vector<RankedResult>> HybridRetriever::search_for_chat(const Context& ctx, std::string_view query,
                                                                   std::string_view chat_id, int n) {
  // Checked first because candidate_pool would still ask for 10, and finish casts n to an unsigned
  // size, where a negative value would become huge.
  if (n < 1) return std::vector<RankedResult>{};
  const int pool = candidate_pool(n);
  // Read once, so that the choice to run the vector side and the error checks below agree even if
  // the store's state changes meanwhile.
  const bool use_vector = vector_enabled();
  // Both start out as errors, so a side that ends without assigning counts as failed, not as an
  // empty list. Each side writes only its own result, and both are read only after run_sides has
  // returned.
  Result<std::vector<StoredMessage>> text_hits = fail(side_lost());
  Result<std::vector<VectorResult>> vector_hits = fail(side_lost());
  run_sides(
      ctx, log_, [&](const Context& side) { text_hits = bm25_.search(side, query, pool); },
      use_vector ? std::function<void(const Context&)>(
                       [&](const Context& side) { vector_hits = vector_->search_messages(side, query, pool, chat_id); })
                 : nullptr);

  if (!text_hits) log_.warn("bm25 search failed", {{"error", text_hits.error()}});
  if (use_vector && !vector_hits) log_.warn("vector search failed", {{"error", vector_hits.error()}});
  // A vector side that succeeded with no hits still counts as an answer, giving an empty list.
  // When both sides fail, the vector error appears only in the log.
  if (!text_hits && (!use_vector || !vector_hits)) return fail(text_hits.error());

  RankFusion fusion;
  std::size_t text_count = 0;
  std::size_t vector_count = 0;
  if (text_hits) {
    text_count = text_hits->size();
    for (std::size_t i = 0; i < text_hits->size(); ++i) {
      const StoredMessage& m = (*text_hits)[i];
      fusion.add_full_text(RankedResult{.id = m.id,
                                        .content = m.content,
                                        .score = 0,
                                        .source = {},
                                        .metadata = {{"chat_id", m.chat_id}, {"role", m.role}},
                                        .created_at = m.created_at},
                           static_cast<int>(i) + 1);
    }
  }
  if (use_vector && vector_hits) {
    vector_count = vector_hits->size();
    fusion.add_vector_list(*vector_hits);
  }
  auto results = finish(fusion.take(), n);
  // The two hit counts are taken before fusion, while "fused" is what remains after the cut to n.
  log_.debug("hybrid search complete", {{"query_len", query.size()},
                                        {"bm25_hits", text_count},
                                        {"vector_hits", vector_count},
                                        {"fused", results.size()}});
  return results;
}

// Same steps as search_for_chat, but the summary serves as content and the vector side gets no
// chat filter.
Result<std::vector<RankedResult>> HybridRetriever::search_episodes(const Context& ctx, std::string_view query,
                                                                   int n) {
  if (n < 1) return std::vector<RankedResult>{};
  const int pool = candidate_pool(n);
  const bool use_vector = vector_enabled();
  Result<std::vector<Episode>> text_hits = fail(side_lost());
  Result<std::vector<VectorResult>> vector_hits = fail(side_lost());
  run_sides(
      ctx, log_, [&](const Context& side) { text_hits = bm25_.search_episodes(side, query, pool); },
      use_vector ? std::function<void(const Context&)>(
                       [&](const Context& side) { vector_hits = vector_->search_episodes(side, query, pool); })
                 : nullptr);

  if (!text_hits) log_.warn("episode FTS search failed", {{"error", text_hits.error()}});
  if (use_vector && !vector_hits) log_.warn("episode vector search failed", {{"error", vector_hits.error()}});
  if (!text_hits && (!use_vector || !vector_hits)) return fail(text_hits.error());

  RankFusion fusion;
  if (text_hits) {
    for (std::size_t i = 0; i < text_hits->size(); ++i) {
      const Episode& e = (*text_hits)[i];
      fusion.add_full_text(RankedResult{.id = e.id,
                                        .content = e.summary,
                                        .score = 0,
                                        .source = {},
                                        .metadata = {{"key_topics", e.key_topics}, {"category", e.category}},
                                        .created_at = e.created_at},
                           static_cast<int>(i) + 1);
    }
  }
  if (use_vector && vector_hits) fusion.add_vector_list(*vector_hits);
  return finish(fusion.take(), n);
}

// Age is applied before sorting because it can change the order: a hit leading both lists
// (0.01639) drops to 0.00410 after two weeks, below a fresh hit that leads only the full-text list
// (0.00574). Needs n of at least 1.
std::vector<RankedResult> HybridRetriever::finish(std::vector<RankedResult> fused, int n) const {
  if (recency_) {
    for (auto& r : fused) {
      // Hits of unknown age keep their full score instead of being aged from the zero time.
      if (!is_zero(r.created_at)) r.score = recency_->score(r.score, r.created_at);
    }
  }
  // Stable, so equal scores keep the fusion order, with full-text hits ahead of vector-only ones.
  std::stable_sort(fused.begin(), fused.end(),
                   [](const RankedResult& a, const RankedResult& b) { return a.score > b.score; });
  if (fused.size() > static_cast<std::size_t>(n)) fused.resize(static_cast<std::size_t>(n));
  return fused;
}

}  // namespace zuvo::memory::retrieval
