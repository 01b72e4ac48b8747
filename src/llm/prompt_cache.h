// PromptCache: recent model answers kept in memory, so that an identical plain request (no tools)
// made again within the time to live is answered without calling the service.
//
// A least-recently-used table with a time to live, keyed by the SHA-256 of who answers (the
// provider's address and the model it asks), the request's model, system prompt and each message's
// role and content (nothing else). One cache may be shared by many providers: each reads only the
// answers it gave, so a failover to another never reads the entry of the one it left. Only answers
// are stored (the client stores a reply that shows text, never a reply that is no answer). Thread-safe: lookups share a reader lock, changes take the writer lock, and the
// hit and miss counters are atomic. Stored answers are handed out shared and must not be changed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/clock.h"
#include "llm/provider.h"

namespace zuvo::llm {

class PromptCache {
 public:
  // `clock` measures entry ages.
  PromptCache(std::size_t max_size, Duration ttl, const Clock& clock);

  // The stored answer when one is fresh (age up to and including the time to live); an expired
  // entry is removed. A hit makes the entry the most recently used.
  std::shared_ptr<const CompletionResponse> get(std::string_view answerer, const CompletionRequest& request);
  // Stores (or replaces, resetting its age) the answer for the request, evicting the least recently
  // used entries beyond the maximum size.
  void set(std::string_view answerer, const CompletionRequest& request, CompletionResponse response);
  // (hits, misses).
  std::pair<uint64_t, uint64_t> stats() const;

  // The key: 64 lower-case hexadecimal digits.
  static std::string cache_key(std::string_view answerer, const CompletionRequest& request);

 private:
  struct CacheEntry {
    std::string key;
    std::shared_ptr<const CompletionResponse> response;
    Duration created_at{0};  // on the age clock
  };
  using Order = std::list<CacheEntry>;

  Duration age_clock_now() const;

  const std::size_t max_size_;
  const Duration ttl_;
  const Clock& clock_;

  mutable std::shared_mutex mu_;
  Order order_;                                                // guarded by mu_; most recent first
  std::unordered_map<std::string, Order::iterator> entries_;  // guarded by mu_
  std::atomic<uint64_t> hits_{0};
  std::atomic<uint64_t> misses_{0};
};

}  // namespace zuvo::llm
