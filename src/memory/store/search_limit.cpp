/*
 * Builds the time-limit error and later recognises it by its opening words, which both functions
 * take from one constant so that they can't drift apart.
 */
#include "memory/store/search_limit.h"

#include <fmt/format.h>

namespace zuvo::memory {
namespace {
constexpr std::string_view kSearchLimitLead = "the search ran past the memory database's time limit";
}  // namespace

Error search_limit_error(std::chrono::milliseconds limit, std::string_view why, const Error& cause) {
  return Error::wrap(fmt::format("{} ({} ms): {}", kSearchLimitLead, limit.count(), why), cause)
      .with_code(Errc::kTimeout);
}

std::optional<std::string> search_limit_text(const Error& e) {
  // Goes from the outermost error down through its causes, so the text is still found after
  // callers have wrapped the error.
  for (const Error* at = &e; at != nullptr; at = at->cause()) {
    if (at->message().starts_with(kSearchLimitLead)) return at->message();
  }
  return std::nullopt;
}

}  // namespace zuvo::memory
