// memory_search: the model recalls its own long-term memory on demand (stored messages, compressed
// episodes, or both) through the memory manager's hybrid search, written as a numbered list with
// scores. A search that could not be made is said to be so, also when only one of the two of scope
// "all" failed: "no matching memories" means only that nothing was found. The failure of the whole
// search is a failure text ("Error: ..."); each failure is told by a short reason of its kind
// (busy, unreachable, stopped, ...), never by the store's error text. Stateless: calls may run in
// parallel; the searcher takes its own locks.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "memory/retrieval/hybrid_retriever.h"
#include "tools/tool.h"

namespace zuvo::tools {

inline constexpr std::string_view kMemorySearchName = "memory_search";
inline constexpr int kMemorySearchDefaultLimit = 5;
inline constexpr int kMemorySearchMaxLimit = 20;

// What the tool needs of the memory manager: each search gives an error when it could not be
// made, never an empty list in its place.
class MemorySearcher {
 public:
  virtual ~MemorySearcher() = default;
  virtual Result<std::vector<memory::retrieval::RankedResult>> search_memory(const Context& ctx, std::string_view query,
                                                                             int limit) = 0;
  virtual Result<std::vector<memory::retrieval::RankedResult>> search_memory_episodes(const Context& ctx,
                                                                                      std::string_view query,
                                                                                      int limit) = 0;
  // Whether the searches find memories by meaning (the vector side is on), or by keywords only.
  virtual bool searches_by_meaning() const = 0;
};

class MemorySearchTool final : public Tool {
 public:
  // `searcher` null: "Memory search is not available.".
  explicit MemorySearchTool(std::shared_ptr<MemorySearcher> searcher);

  llm::ToolDef definition() const override;
  Result<std::string> execute(const Context& ctx, std::string_view arguments) const override;
  std::string name() const override { return std::string(kMemorySearchName); }

 private:
  // The answer to a query in `scope` (the search's rows, or what failed).
  std::string search(const Context& ctx, std::string_view query, std::string_view scope, int n) const;
  std::shared_ptr<MemorySearcher> searcher_;
};

}  // namespace zuvo::tools
