/*
 * Keeps answers in a list ordered by recent use, with a hash map from key to list position, so
 * that lookup, promotion and eviction need no scan. Both get and set derive the same hashed key
 * from the request before they take a lock. The list and the map must change together under the
 * writer lock, since each map value is an iterator into the list.
 */
#include "llm/prompt_cache.h"

#include <openssl/sha.h>

#include <array>
#include <mutex>

namespace zuvo::llm {

namespace {

std::string sha256_hex(std::string_view data) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (unsigned char b : digest) {
    // The high four bits come first: byte 0xAF gives "af", so the 32-byte digest becomes 64
    // digits.
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

}  // namespace

PromptCache::PromptCache(std::size_t max_size, Duration ttl, const Clock& clock)
    : max_size_(max_size), ttl_(ttl), clock_(clock) {}

std::string PromptCache::cache_key(std::string_view answerer, const CompletionRequest& request) {
  std::string text;
  text.reserve(answerer.size() + request.model.size() + request.system_prompt.size() + 3);
  text += answerer;
  text += '|';
  text += request.model;
  text += '|';
  text += request.system_prompt;
  text += '|';
  for (const ChatMessage& m : request.messages) {
    text += m.role;
    text += ':';
    text += m.content;
    text += '|';
  }
  return sha256_hex(text);
}

Duration PromptCache::age_clock_now() const {
  return clock_.now().time_since_epoch();
}

std::shared_ptr<const CompletionResponse> PromptCache::get(std::string_view answerer, const CompletionRequest& request) {
  const std::string key = cache_key(answerer, request);
  const Duration now = age_clock_now();
  bool found = false;
  {
    // An absent key is settled under the reader lock alone; a hit needs the writer lock below,
    // because moving an entry to the front changes the list.
    std::shared_lock lock(mu_);
    found = entries_.contains(key);
  }
  if (!found) {
    misses_.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }

  // Re-find under the writer lock: the entry may have been replaced or evicted in between.
  std::shared_ptr<const CompletionResponse> response;
  {
    std::unique_lock lock(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      // The time was read before this lock was taken, so an entry replaced in between can have a
      // negative age, which counts as fresh.
      if (now - it->second->created_at <= ttl_) {
        // Splicing relinks the node without copying it, so the iterator held in the map stays
        // valid.
        order_.splice(order_.begin(), order_, it->second);
        response = it->second->response;
      } else {
        order_.erase(it->second);
        entries_.erase(it);
      }
    }
  }
  if (response) {
    hits_.fetch_add(1, std::memory_order_relaxed);
  } else {
    misses_.fetch_add(1, std::memory_order_relaxed);
  }
  return response;
}

void PromptCache::set(std::string_view answerer, const CompletionRequest& request, CompletionResponse response) {
  const std::string key = cache_key(answerer, request);
  auto stored = std::make_shared<const CompletionResponse>(std::move(response));
  std::unique_lock lock(mu_);
  const Duration now = age_clock_now();
  if (auto it = entries_.find(key); it != entries_.end()) {
    order_.splice(order_.begin(), order_, it->second);
    it->second->response = std::move(stored);
    it->second->created_at = now;
    return;
  }
  order_.push_front(CacheEntry{key, std::move(stored), now});
  entries_.emplace(key, order_.begin());
  // The new entry is already in, so a maximum size of 0 removes it at once. The map entry goes
  // first, because its key is read from the list node.
  while (order_.size() > max_size_) {
    entries_.erase(order_.back().key);
    order_.pop_back();
  }
}

std::pair<uint64_t, uint64_t> PromptCache::stats() const {
  return {hits_.load(std::memory_order_relaxed), misses_.load(std::memory_order_relaxed)};
}

}  // namespace zuvo::llm
