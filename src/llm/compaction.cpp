#include "llm/compaction.h"

#include <cstddef>

#include <fmt/format.h>

namespace zuvo::llm {

namespace {

constexpr int kDefaultKeep = 20;
constexpr int kAggressiveKeep = 10;
// Lists at most this much longer than the keep count are not worth compacting.
constexpr std::size_t kSlack = 6;
constexpr std::size_t kMinOmitted = 3;
constexpr std::string_view kCompactedMarker =
    "[Context compacted: {} earlier messages omitted to fit context window. The conversation continued with tool "
    "calls and analysis. Below are the most recent exchanges.]";

}  // namespace

CompactResult compact_messages(const std::vector<ChatMessage>& messages, int keep) {
  if (keep <= 0) keep = kDefaultKeep;
  const std::size_t n = messages.size();
  const auto k = static_cast<std::size_t>(keep);
  CompactResult unchanged{messages, false};
  if (n <= k + kSlack) return unchanged;

  // Head: up to and including the first user message; the first message alone when none.
  std::size_t head_len = 1;
  for (std::size_t i = 0; i < n; ++i) {
    if (messages[i].role == "user") {
      head_len = i + 1;
      break;
    }
  }

  std::size_t tail_start = n - k;
  if (tail_start <= head_len) return unchanged;
  // Never start the tail with a tool result cut off from the call that asked for it.
  while (messages[tail_start].role == "tool" && tail_start > head_len) --tail_start;

  const std::size_t omitted = tail_start - head_len;
  if (omitted < kMinOmitted) return unchanged;

  CompactResult out;
  out.compacted = true;
  out.messages.reserve(head_len + 1 + (n - tail_start));
  out.messages.insert(out.messages.end(), messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(head_len));
  out.messages.push_back(ChatMessage{.role = "user", .content = fmt::format(kCompactedMarker, omitted)});
  out.messages.insert(out.messages.end(), messages.begin() + static_cast<std::ptrdiff_t>(tail_start), messages.end());
  return out;
}

CompactResult compact_messages_aggressive(const std::vector<ChatMessage>& messages) {
  return compact_messages(messages, kAggressiveKeep);
}

}  // namespace zuvo::llm
