// BM25Retriever: the full-text side of hybrid retrieval, the memory database's own ranked search
// (with its substring fallback) over messages and episodes. Thread-safe: holds nothing but the store.
#pragma once

#include <string_view>
#include <vector>

#include "memory/store/cognitive_store.h"

namespace zuvo::memory::retrieval {

class BM25Retriever {
 public:
  // `store` must outlive the retriever.
  explicit BM25Retriever(CognitiveStore& store) : store_(store) {}

  // Messages, best match first; the store's error unchanged.
  Result<std::vector<StoredMessage>> search(const Context& ctx, std::string_view query, int n);
  // Episodes, best match first; the store's error unchanged.
  Result<std::vector<Episode>> search_episodes(const Context& ctx, std::string_view query, int n);

 private:
  CognitiveStore& store_;
};

}  // namespace zuvo::memory::retrieval
