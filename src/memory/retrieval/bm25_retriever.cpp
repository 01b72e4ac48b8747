/*
 * Passes each search to the store's full-text operations with context, query and limit unchanged;
 * ranking and fallback happen in the store.
 */
#include "memory/retrieval/bm25_retriever.h"

namespace zuvo::memory::retrieval {

Result<std::vector<StoredMessage>> BM25Retriever::search(const Context& ctx, std::string_view query, int n) {
  return store_.search_messages(ctx, query, n);
}

Result<std::vector<Episode>> BM25Retriever::search_episodes(const Context& ctx, std::string_view query, int n) {
  return store_.search_episodes_fts(ctx, query, n);
}

}  // namespace zuvo::memory::retrieval
