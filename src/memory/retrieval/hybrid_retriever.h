// HybridRetriever: finds stored messages and episodes for a query by running the memory database's
// full-text search and the vector store's semantic search side by side, fusing the two ranked
// lists by weighted reciprocal-rank fusion (0.35 / (60 + position) for the full-text side,
// 0.65 / (60 + position) for the vector side; similarity values take no part), weighting each
// fused score by the hit's age and keeping the best n. Without a vector store, or with a disabled
// one, only the full-text side runs and the same fusion applies to its list alone.
//
// Each side runs on a task of its own (never on a shared pool a caller may occupy) and a search
// waits for both. A failed side only contributes no hits; a search fails (with the full-text side's
// error) only when the full-text side failed and no vector hits could come in, so an empty result
// always means that nothing was found.
//
// Thread-safe: the retriever holds no state between calls; the store and the vector store guard
// themselves.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/logger.h"
#include "memory/retrieval/bm25_retriever.h"
#include "memory/retrieval/recency_scorer.h"
#include "memory/vectorstore/vector_store.h"

namespace zuvo::memory::retrieval {

inline constexpr double kRankOffset = 60;
inline constexpr double kFullTextWeight = 0.35;
inline constexpr double kVectorWeight = 0.65;
// Each side is asked for 3 x n candidates, at least 10.
inline constexpr int kCandidateFactor = 3;
inline constexpr int kMinCandidates = 10;

// One hit of a search.
struct RankedResult {
  std::string id;  // the message or episode id
  std::string content;
  double score = 0;  // higher is better
  // "bm25": full-text side only; "vector": vector side only; "hybrid": both.
  std::string source;
  std::map<std::string, std::string> metadata;
  Time created_at{};  // zero when unknown
};

// The candidate count asked of each side for n results.
int candidate_pool(int n);

class HybridRetriever {
 public:
  // `vector` may be null; without `recency` scores are not weighted by age. `store` and `log` must
  // outlive the retriever.
  HybridRetriever(CognitiveStore& store, std::shared_ptr<VectorStore> vector, std::optional<RecencyScorer> recency,
                  Logger& log);

  // Messages of every chat. Results carry metadata "chat_id" and "role" (full-text hits) or the
  // vector document's metadata. n < 1 gives no results.
  Result<std::vector<RankedResult>> search(const Context& ctx, std::string_view query, int n);
  // As search, but the vector side keeps only messages of `chat_id`; full-text hits of other chats
  // still count.
  Result<std::vector<RankedResult>> search_for_chat(const Context& ctx, std::string_view query,
                                                    std::string_view chat_id, int n);
  // Episodes, with metadata "key_topics" and "category" (full-text hits) or the vector document's
  // metadata. Fails as search does.
  Result<std::vector<RankedResult>> search_episodes(const Context& ctx, std::string_view query, int n);

 private:
  bool vector_enabled() const { return vector_ != nullptr && vector_->enabled(); }
  std::vector<RankedResult> finish(std::vector<RankedResult> fused, int n) const;

  BM25Retriever bm25_;
  const std::shared_ptr<VectorStore> vector_;
  const std::optional<RecencyScorer> recency_;
  Logger& log_;
};

}  // namespace zuvo::memory::retrieval
