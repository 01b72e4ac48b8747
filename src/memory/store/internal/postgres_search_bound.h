// Private to the memory area: how long a text search may run on the PostgreSQL store, and what it
// says when it ran past that.
//
// A search answered from its index runs under the session's statement limit. One whose index is not
// there (still being built after an upgrade, or missing for good: the role may not build it, the
// pg_trgm extension cannot be added) scans the table: it runs under a short limit of its own, and
// once one ended there, the searches that need the same index fail at once for a while (kPause, on
// the store's clock), so
// the recall of a question (several searches) does not wait for scans past the limit. A search
// ended at a limit fails with a text that says so and what can be done (search_limit.h), never as a
// busy database. Thread-safe.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "memory/store/internal/postgres_indexes.h"
#include "memory/store/internal/postgres_pool.h"

namespace zuvo::memory::pg {

class SearchBound {
 public:
  // How long, after a search without its index ended at the limit, the searches that need that
  // index fail at once.
  static constexpr auto kPause = std::chrono::seconds(60);

  SearchBound(Pool& pool, const IndexStates& indexes, Clock& clock, std::chrono::milliseconds statement_limit,
              std::chrono::milliseconds unindexed_limit)
      : pool_(pool),
        indexes_(indexes),
        clock_(clock),
        statement_limit_(statement_limit),
        unindexed_limit_(unindexed_limit) {}

  // Runs one statement of a search answered from `needs` (index names of postgres_indexes.h).
  Result<QueryResult> exec(const Context& ctx, const std::vector<std::string_view>& needs, std::string_view sql,
                           const Params& params);

 private:
  Pool& pool_;
  const IndexStates& indexes_;
  Clock& clock_;
  const std::chrono::milliseconds statement_limit_;
  const std::chrono::milliseconds unindexed_limit_;
  std::mutex mu_;
  // Per index not there: until when its searches fail at once, with the error they fail with.
  struct Paused {
    Time until;
    Error error;
  };
  std::map<std::string, Paused, std::less<>> paused_;  // guarded by mu_
};

}  // namespace zuvo::memory::pg
