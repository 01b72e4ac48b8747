/*
 * Passes a shared SearchCut down a context under one private key, which the function that stores
 * it and the one that marks it must share.
 */
#include "memory/store/search_cut.h"

#include <string>

namespace zuvo::memory {
namespace {
constexpr std::string_view kSearchCutKey = "memory.search_cut";
}  // namespace

Context with_search_cut(const Context& ctx, const std::shared_ptr<SearchCut>& cut) {
  return ctx.with_value(std::string(kSearchCutKey), cut);
}

void note_search_cut(const Context& ctx) {
  // A stored pointer may itself be null, hence the second test.
  if (auto cut = ctx.value<std::shared_ptr<SearchCut>>(kSearchCutKey); cut && *cut) (*cut)->mark();
}

}  // namespace zuvo::memory
