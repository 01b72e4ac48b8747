// WorkingMemory: the agent's short-term window over the most recent chat messages of all chats,
// held in the process only. The agent takes one chat's recent conversation from it before every
// model call; a message that falls out of the window leaves a one-line trace in its chat's digest,
// which the agent shows the model as a summary of the older conversation.
//
// The window never holds more than `max_items` messages once add() returns. Eviction passes over
// pinned messages while an unpinned one is left. Digests are bounded (about 3000 bytes per chat),
// survive clear() and are lost at restart. Duplicates are allowed. Messages the owner deletes are
// forgotten (forget, forget_chat): their window copies, pins and digest lines go, so deleted text
// does not come back in a prompt.
//
// Thread-safety: one reader-writer lock guards the window, the pin set and the digests; readers get
// copies, so callers never see the window change under them.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/call_secrets.h"
#include "llm/provider.h"
#include "memory/store/memory_records.h"

namespace zuvo::memory::layers {

// A digest that grows past this many bytes keeps only its last kDigestKeepBytes bytes.
inline constexpr std::size_t kDigestLimitBytes = 3000;
inline constexpr std::size_t kDigestKeepBytes = 2500;
// Content of an evicted message is cut to this many characters in its digest line.
inline constexpr std::size_t kDigestAssistantChars = 120;
inline constexpr std::size_t kDigestOtherChars = 80;

class WorkingMemory {
 public:
  // `max_items` below 0 counts as 0 (every message is evicted as soon as it is added). A digest
  // line shows the secrets `secrets` gathers by their names, named before its content is cut.
  explicit WorkingMemory(int max_items, SecretsSource secrets = {});
  WorkingMemory(const WorkingMemory&) = delete;
  WorkingMemory& operator=(const WorkingMemory&) = delete;

  // Appends the message, then evicts (oldest unpinned first) until the window fits.
  void add(const StoredMessage& message);
  // Role and content of every message in window order.
  std::vector<llm::ChatMessage> context() const;
  // Role and content of the messages of exactly this chat id (case matters), in window order. With
  // `up_to_id`, only those up to and including the message of that id (none when it has left the
  // window): a request sees neither the messages recorded after its own nor another's question.
  std::vector<llm::ChatMessage> context_for_chat(std::string_view chat_id, std::string_view up_to_id = {}) const;
  // The same messages whole (their ids included).
  std::vector<StoredMessage> messages_for_chat(std::string_view chat_id, std::string_view up_to_id = {}) const;
  // The chat's digest of evicted messages; "" when it has none.
  std::string history_digest_for_chat(std::string_view chat_id) const;
  // Pins the id while fewer than max(2, max_items / 5) ids are pinned; otherwise does nothing.
  // The id need not be in the window.
  void pin(std::string_view id);
  void unpin(std::string_view id);
  int pinned_count() const;
  std::vector<StoredMessage> messages() const;
  // Empties the window and the pin set; the digests stay.
  void clear();
  // Drops the messages with these ids from the window, the pin set and the digests.
  void forget(const std::vector<std::string>& ids);
  // Drops every message of the chat from the window and the pin set, and the chat's digest.
  void forget_chat(std::string_view chat_id);
  int len() const;

 private:
  std::size_t pin_limit() const;
  // REQUIRES: mu_ is held for writing.
  void evict_locked(std::size_t index);
  // REQUIRES: mu_ is held for writing.
  void write_digest_line_locked(const StoredMessage& message);
  std::vector<llm::ChatMessage> context_if(const std::function<bool(const StoredMessage&)>& keep) const;

  // One chat's digest and the pieces of its text by message (oldest first): after a cut, the text
  // is the marker and then every piece, the first one possibly the cut end of its line; so that a
  // forgotten message's line, cut or whole, can be taken out again.
  struct DigestLine {
    std::string id;
    std::string line;
  };
  struct ChatDigest {
    std::string text;
    std::deque<DigestLine> lines;
  };

  const std::size_t max_items_;
  const SecretsSource secrets_;
  mutable std::shared_mutex mu_;
  std::deque<StoredMessage> messages_;                           // guarded by mu_; oldest first
  std::set<std::string, std::less<>> pinned_;                    // guarded by mu_
  std::map<std::string, ChatDigest, std::less<>> history_digest_;  // guarded by mu_; by chat id
};

}  // namespace zuvo::memory::layers
