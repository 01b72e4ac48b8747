/*
 * Runs a search according to whether the text indexes it needs are ready. If all are, the query
 * goes straight to the pool. Otherwise it gets a limit of its own, and hitting that limit pauses
 * the index: until the pause ends, searches stopped by the same unready index fail at once with
 * the stored error.
 */
#include "memory/store/internal/postgres_search_bound.h"

#include <algorithm>

#include <fmt/format.h>

#include "memory/store/search_limit.h"

namespace zuvo::memory::pg {
namespace {

constexpr std::string_view kBeingBuilt =
    "its text index is still being built (after an upgrade this takes minutes on a large store); searches are fast "
    "again once it is done";
constexpr std::string_view kMissingIndex = "its text index {}";
constexpr std::string_view kIndexedTooSlow =
    "it was answered from its text index and still took too long; search with fewer, more distinctive words";

bool ended_at_limit(const Error& e) { return e.is(Errc::kLimitReached); }

}  // namespace

Result<QueryResult> SearchBound::exec(const Context& ctx, const std::vector<std::string_view>& needs,
                                      std::string_view sql, const Params& params) {
  std::string_view unready;
  IndexStates::State state;
  // Stops at the first unready index, so `state` still describes `unready` below.
  for (std::string_view name : needs) {
    state = indexes_.of(name);
    if (!state.ready) {
      unready = name;
      break;
    }
  }
  if (unready.empty()) {
    auto r = pool_.exec(ctx, sql, params);
    if (!r && ended_at_limit(r.error())) return fail(search_limit_error(statement_limit_, kIndexedTooSlow, r.error()));
    return r;
  }
  {
    // Held only for the lookup, so a slow query never blocks other searches; several may therefore
    // pass before the first pause is stored.
    std::lock_guard lock(mu_);
    if (const auto it = paused_.find(unready); it != paused_.end() && clock_.now() < it->second.until) {
      return fail(it->second.error);
    }
  }
  const auto limit = std::min(unindexed_limit_, statement_limit_);
  auto r = pool_.exec(ctx, sql, params, limit);
  if (r || !ended_at_limit(r.error())) return r;
  const std::string why = state.missing.empty() ? std::string(kBeingBuilt) : fmt::format(kMissingIndex, state.missing);
  Error e = search_limit_error(limit, why, r.error());
  std::lock_guard lock(mu_);
  // Overwrites an expired entry, which nothing here erases.
  paused_.insert_or_assign(std::string(unready), Paused{.until = clock_.now() + kPause, .error = e});
  return fail(e);
}

}  // namespace zuvo::memory::pg
