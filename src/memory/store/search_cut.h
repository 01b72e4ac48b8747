// Whether a search ranked the whole store. A search that had to stop early (it ranked only the
// rows it could reach within its bound) still answers with the best rows it saw, and says so
// through its context: whoever asks puts a SearchCut in the context it passes down, the store
// marks it, and the asker tells its reader that a better match may be missing. A context without
// one ignores the mark. Thread-safe.
#pragma once

#include <atomic>
#include <memory>

#include "base/context.h"

namespace zuvo::memory {

class SearchCut {
 public:
  void mark() noexcept { cut_.store(true, std::memory_order_relaxed); }
  bool marked() const noexcept { return cut_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> cut_{false};
};

// A child of `ctx` whose searches mark `cut`.
Context with_search_cut(const Context& ctx, const std::shared_ptr<SearchCut>& cut);
// Marks the SearchCut `ctx` carries, if any: the search under `ctx` ranked only part of the store.
void note_search_cut(const Context& ctx);

}  // namespace zuvo::memory
