// Compaction of a conversation that no longer fits the model's context window: keeps the opening
// up to the first user message and the most recent messages, and puts one marker message in place
// of everything between. Pure functions; thread-safe.
#pragma once

#include <vector>

#include "llm/provider.h"

namespace zuvo::llm {

struct CompactResult {
  std::vector<ChatMessage> messages;
  bool compacted = false;  // false: `messages` is the input unchanged
};

// Keeps the head (up to and including the first user message, else the first message) and the
// last `keep` messages (0 or less: 20), never starting the kept tail with a tool result cut off from
// the call that asked for it. Lists of keep + 6 messages or fewer, and cuts of 2 messages or fewer,
// are left unchanged.
CompactResult compact_messages(const std::vector<ChatMessage>& messages, int keep);
// compact_messages with a keep count of 10.
CompactResult compact_messages_aggressive(const std::vector<ChatMessage>& messages);

}  // namespace zuvo::llm
