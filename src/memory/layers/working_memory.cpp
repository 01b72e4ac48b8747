/*
 * Holds the recent messages of the chats in one deque and turns what falls out of it into short
 * digests, one per chat. add() appends and then evicts; an eviction writes the digest line first
 * and removes the message after it. forget() and forget_chat() take messages straight out of the
 * window, so these leave no digest line. The lock is taken once per call, and the _locked helpers
 * rely on their caller holding it, because one thread must not lock a std::shared_mutex twice.
 * Pins only steer which message add() evicts.
 */
#include "memory/layers/working_memory.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "base/named_cut.h"
#include "base/text.h"

namespace zuvo::memory::layers {

namespace {

constexpr std::string_view kDigestOmittedPrefix = "...(更早的记录已省略)\n";

}  // namespace

WorkingMemory::WorkingMemory(int max_items, SecretsSource secrets)
    : max_items_(static_cast<std::size_t>(std::max(max_items, 0))), secrets_(std::move(secrets)) {}

void WorkingMemory::add(const StoredMessage& message) {
  std::unique_lock lock(mu_);
  messages_.push_back(message);
  while (messages_.size() > max_items_) {
    // The search runs from the oldest message and can reach the one just added: with room for 2
    // and both older messages pinned, a third, unpinned message is evicted at once.
    auto unpinned = std::find_if(messages_.begin(), messages_.end(),
                                 [&](const StoredMessage& m) { return !pinned_.contains(m.id); });
    if (unpinned != messages_.end()) {
      evict_locked(static_cast<std::size_t>(unpinned - messages_.begin()));
    } else {
      // Everything is pinned: the oldest message goes and frees its pin.
      pinned_.erase(messages_.front().id);
      evict_locked(0);
    }
  }
}

void WorkingMemory::evict_locked(std::size_t index) {
  // The digest line comes first: it reads the message through a reference into the deque, which
  // the erase below invalidates.
  write_digest_line_locked(messages_[index]);
  messages_.erase(messages_.begin() + static_cast<std::ptrdiff_t>(index));
}

void WorkingMemory::write_digest_line_locked(const StoredMessage& message) {
  if (message.chat_id.empty() || message.content.empty()) return;
  const std::size_t limit = message.role == "assistant" ? kDigestAssistantChars : kDigestOtherChars;
  ChatDigest& digest = history_digest_[message.chat_id];
  std::string line = fmt::format("- [{}]: {}\n", message.role, truncate_named_runes(secrets_, message.content, limit));
  digest.text += line;
  digest.lines.push_back(DigestLine{.id = message.id, .line = std::move(line)});
  if (digest.text.size() > kDigestLimitBytes) {
    digest.text = std::string(kDigestOmittedPrefix) + digest.text.substr(digest.text.size() - kDigestKeepBytes);
    // The kept tail is made of whole lines and, at its head, the cut end of one more: each piece
    // keeps its message's id, so that a forgotten message leaves no part of its line behind.
    std::size_t kept_bytes = 0;
    // Walks back from the newest line until 2500 bytes are covered. With 26 lines of 120 bytes the
    // text reaches 3120, over the limit of 3000: the last 20 lines give 2400 bytes, and the line
    // before them keeps its last 100. The pieces then add up to exactly the tail kept in the text,
    // which forget() needs to find their offsets.
    auto first_kept = digest.lines.end();
    while (first_kept != digest.lines.begin() && kept_bytes < kDigestKeepBytes) {
      --first_kept;
      const std::size_t room = kDigestKeepBytes - kept_bytes;
      if (first_kept->line.size() > room) first_kept->line.erase(0, first_kept->line.size() - room);
      kept_bytes += first_kept->line.size();
    }
    digest.lines.erase(digest.lines.begin(), first_kept);
  }
}

void WorkingMemory::forget(const std::vector<std::string>& ids) {
  const std::set<std::string, std::less<>> gone(ids.begin(), ids.end());
  std::unique_lock lock(mu_);
  std::erase_if(messages_, [&](const StoredMessage& m) { return gone.contains(m.id); });
  for (const auto& id : gone) pinned_.erase(id);
  for (auto& [chat, digest] : history_digest_) {
    // The tracked lines stand one after the other at the end of the text.
    std::size_t end = digest.text.size();
    // Going backwards, an erase shifts only text already handled, so the offsets of earlier pieces
    // hold. With pieces of 40, 30 and 50 bytes ending at 120, the last starts at 70 and the middle
    // one at 40, whether or not the last was erased.
    for (auto it = digest.lines.rbegin(); it != digest.lines.rend();) {
      const std::size_t start = end - it->line.size();
      if (gone.contains(it->id)) {
        digest.text.erase(start, it->line.size());
        it = std::make_reverse_iterator(digest.lines.erase(std::next(it).base()));
      } else {
        ++it;
      }
      end = start;
    }
  }
  // A digest left with no line (only the marker of a cut, or nothing) goes.
  std::erase_if(history_digest_, [](const auto& entry) { return entry.second.lines.empty(); });
}

void WorkingMemory::forget_chat(std::string_view chat_id) {
  std::unique_lock lock(mu_);
  std::erase_if(messages_, [&](const StoredMessage& m) {
    if (m.chat_id != chat_id) return false;
    pinned_.erase(m.id);
    return true;
  });
  if (auto it = history_digest_.find(chat_id); it != history_digest_.end()) history_digest_.erase(it);
}

// `keep` runs while the lock is held, so it must not call back into this object.
std::vector<llm::ChatMessage> WorkingMemory::context_if(const std::function<bool(const StoredMessage&)>& keep) const {
  std::shared_lock lock(mu_);
  std::vector<llm::ChatMessage> out;
  for (const auto& m : messages_) {
    if (keep(m)) out.push_back(llm::ChatMessage{.role = m.role, .content = m.content});
  }
  return out;
}

std::vector<llm::ChatMessage> WorkingMemory::context() const {
  return context_if([](const StoredMessage&) { return true; });
}

std::vector<llm::ChatMessage> WorkingMemory::context_for_chat(std::string_view chat_id, std::string_view up_to_id) const {
  std::vector<llm::ChatMessage> out;
  for (auto& m : messages_for_chat(chat_id, up_to_id)) {
    out.push_back(llm::ChatMessage{.role = std::move(m.role), .content = std::move(m.content)});
  }
  return out;
}

std::vector<StoredMessage> WorkingMemory::messages_for_chat(std::string_view chat_id, std::string_view up_to_id) const {
  std::shared_lock lock(mu_);
  std::vector<StoredMessage> out;
  for (const auto& m : messages_) {
    if (m.chat_id != chat_id) continue;
    out.push_back(m);
    if (!up_to_id.empty() && m.id == up_to_id) return out;
  }
  // The id was not met among this chat's messages, so where to stop is unknown and the messages
  // collected are dropped.
  if (!up_to_id.empty()) return {};
  return out;
}

std::string WorkingMemory::history_digest_for_chat(std::string_view chat_id) const {
  std::shared_lock lock(mu_);
  auto it = history_digest_.find(chat_id);
  return it == history_digest_.end() ? std::string() : it->second.text;
}

// With max_items 50, up to 10 ids can be pinned; with 9 the division gives 1 and the floor of 2
// applies.
std::size_t WorkingMemory::pin_limit() const { return std::max<std::size_t>(2, max_items_ / 5); }

void WorkingMemory::pin(std::string_view id) {
  std::unique_lock lock(mu_);
  if (pinned_.size() < pin_limit()) pinned_.emplace(id);
}

void WorkingMemory::unpin(std::string_view id) {
  std::unique_lock lock(mu_);
  if (auto it = pinned_.find(id); it != pinned_.end()) pinned_.erase(it);
}

int WorkingMemory::pinned_count() const {
  std::shared_lock lock(mu_);
  return static_cast<int>(pinned_.size());
}

std::vector<StoredMessage> WorkingMemory::messages() const {
  std::shared_lock lock(mu_);
  return {messages_.begin(), messages_.end()};
}

void WorkingMemory::clear() {
  std::unique_lock lock(mu_);
  // The messages do not pass through evict_locked(), so they add no digest lines.
  messages_.clear();
  pinned_.clear();
}

int WorkingMemory::len() const {
  std::shared_lock lock(mu_);
  return static_cast<int>(messages_.size());
}

}  // namespace zuvo::memory::layers
