/*
 * Checks the cache that hands back an earlier answer when the same question is put to the same
 * answerer. A request is reduced to a hash key, get() returns the stored answer or null and counts
 * a hit or a miss, and set() stores an answer under that key. Entries leave by age or, once the
 * cache is full, by longest disuse. The fake clock moves only when a test advances it, so the two
 * causes can be tested apart.
 */
#include "llm/prompt_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/fake_clock.h"

namespace zuvo::llm {
namespace {

using namespace std::chrono_literals;

// Names who answers, by endpoint and model. It is the first part of the hashed text, which keeps
// the answers of different providers apart.
constexpr std::string_view kAnswerer = "http://127.0.0.1:1/v1/chat/completions gpt-a";

// The defaults are the same for all callers, so requests that differ just in text get different
// keys for that reason alone.
CompletionRequest cache_ask(std::string text, std::string model = "", std::string system = "sys") {
  CompletionRequest r;
  r.model = std::move(model);
  r.system_prompt = std::move(system);
  r.messages.push_back(ChatMessage{.role = "user", .content = std::move(text)});
  return r;
}

CompletionResponse said(std::string text) {
  return CompletionResponse{.content = std::move(text),
                            .usage = {.prompt_tokens = 7, .completion_tokens = 3, .total_tokens = 10},
                            .latency = 250ms};
}

TEST(PromptCache, KeyIsSha256OfAnswererModelSystemAndMessages) {
  // sha256("http://127.0.0.1:1/v1/chat/completions gpt-a|gpt|be brief|user:hi|assistant:hello|")
  CompletionRequest r = cache_ask("hi", "gpt", "be brief");
  r.messages.push_back(ChatMessage{.role = "assistant", .content = "hello"});
  // The literal digest pins the layout of the hashed text: another separator or order would change
  // it, which comparing two computed keys could not reveal.
  EXPECT_EQ(PromptCache::cache_key(kAnswerer, r), "7b833ff17127934015f2e0480ab19b4492de1d1deadd3daba972ce6cad8faaea");
}

TEST(PromptCache, OnlyModelSystemRoleAndContentFormTheKey) {
  const CompletionRequest base = cache_ask("hi");
  std::vector<CompletionRequest> same(4, base);
  same[0].max_tokens = 99;
  same[1].temperature = 0.7;
  same[2].stop = {"END"};
  same[3].messages[0].name = "bob";
  same[3].messages[0].tool_call_id = "call-1";
  for (const auto& r : same) EXPECT_EQ(PromptCache::cache_key(kAnswerer, r), PromptCache::cache_key(kAnswerer, base));

  std::vector<CompletionRequest> different(3, base);
  different[0].model = "other";
  different[1].system_prompt = "else";
  different[2].messages[0].role = "assistant";
  for (const auto& r : different) EXPECT_NE(PromptCache::cache_key(kAnswerer, r), PromptCache::cache_key(kAnswerer, base));
  // Another provider, or another model of one, never reads the entry.
  for (std::string_view other : {"http://127.0.0.1:2/v1/chat/completions gpt-a", "http://127.0.0.1:1/v1/chat/completions gpt-b"}) {
    EXPECT_NE(PromptCache::cache_key(other, base), PromptCache::cache_key(kAnswerer, base));
  }
}

TEST(PromptCache, HitReturnsTheStoredAnswerWithItsUsageAndLatency) {
  FakeClock clock;
  PromptCache cache(100, 5min, clock);
  EXPECT_EQ(cache.get(kAnswerer, cache_ask("hi")), nullptr);
  cache.set(kAnswerer, cache_ask("hi"), said("hello"));
  CompletionRequest other = cache_ask("hi");
  other.max_tokens = 5;  // not part of the key
  auto hit = cache.get(kAnswerer, other);
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit->content, "hello");
  EXPECT_EQ(hit->usage.total_tokens, 10);
  EXPECT_EQ(hit->latency, 250ms);
  EXPECT_EQ(hit, cache.get(kAnswerer, cache_ask("hi")));  // the stored answer itself, not a copy
  // The lookup before set() is the one miss; the changed request and the repeated one are the two
  // hits.
  EXPECT_EQ(cache.stats(), std::make_pair(uint64_t{2}, uint64_t{1}));
}

TEST(PromptCache, EntriesExpireAfterTheTimeToLive) {
  FakeClock clock;
  PromptCache cache(100, 5min, clock);
  cache.set(kAnswerer, cache_ask("a"), said("A"));
  clock.advance(5min);
  EXPECT_NE(cache.get(kAnswerer, cache_ask("a")), nullptr);  // exactly the time to live is still fresh
  clock.advance(1s);
  EXPECT_EQ(cache.get(kAnswerer, cache_ask("a")), nullptr);
  // An expired entry counts as a miss, just like one that was not there.
  EXPECT_EQ(cache.stats(), std::make_pair(uint64_t{1}, uint64_t{1}));
  // The expired entry was removed: storing again starts a fresh age.
  cache.set(kAnswerer, cache_ask("a"), said("A2"));
  ASSERT_NE(cache.get(kAnswerer, cache_ask("a")), nullptr);
  EXPECT_EQ(cache.get(kAnswerer, cache_ask("a"))->content, "A2");
}

TEST(PromptCache, SetOnAnExistingKeyResetsItsAge) {
  FakeClock clock;
  PromptCache cache(100, 5min, clock);
  cache.set(kAnswerer, cache_ask("a"), said("old"));
  clock.advance(4min);
  cache.set(kAnswerer, cache_ask("a"), said("new"));
  clock.advance(4min);
  // Eight minutes after the first set() but four after the second: with a limit of five, the entry
  // is found only because storing again restarted its age.
  auto hit = cache.get(kAnswerer, cache_ask("a"));
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit->content, "new");
}

TEST(PromptCache, EvictsTheLeastRecentlyUsed) {
  FakeClock clock;
  PromptCache cache(100, 5min, clock);
  // Fills the cache exactly to its limit, so the next new key has to push one out. The clock
  // stands still, which rules out expiry as the cause.
  for (int i = 0; i < 100; ++i) cache.set(kAnswerer, cache_ask("q" + std::to_string(i)), said("a" + std::to_string(i)));
  ASSERT_NE(cache.get(kAnswerer, cache_ask("q0")), nullptr);  // q0 becomes the most recently used; q1 is now the oldest
  cache.set(kAnswerer, cache_ask("q100"), said("a100"));
  EXPECT_EQ(cache.get(kAnswerer, cache_ask("q1")), nullptr);
  EXPECT_NE(cache.get(kAnswerer, cache_ask("q0")), nullptr);
  EXPECT_NE(cache.get(kAnswerer, cache_ask("q2")), nullptr);
  EXPECT_NE(cache.get(kAnswerer, cache_ask("q100")), nullptr);
}

TEST(PromptCache, MaximumSizeZeroKeepsNothing) {
  FakeClock clock;
  PromptCache cache(0, 5min, clock);
  // With no room at all, storing must leave nothing behind.
  cache.set(kAnswerer, cache_ask("a"), said("A"));
  EXPECT_EQ(cache.get(kAnswerer, cache_ask("a")), nullptr);
}

TEST(PromptCache, ConcurrentUseIsSafe) {
  FakeClock clock;
  PromptCache cache(16, 5min, clock);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Since 7 and 40 share no factor, each thread passes through all 40 questions, starting at
        // its own offset. Forty keys for 16 places keep entries being evicted while other threads
        // read.
        const std::string q = "q" + std::to_string((i * 7 + t) % 40);
        if (auto hit = cache.get(kAnswerer, cache_ask(q))) {
          // The answer is made from its question, so an entry handed out under the wrong key would
          // show here.
          EXPECT_EQ(hit->content, "a" + q);
        } else {
          cache.set(kAnswerer, cache_ask(q), said("a" + q));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  auto [hits, misses] = cache.stats();
  // Each of the 4 * 2000 lookups counts once, as a hit or a miss, and set() counts nothing; a
  // smaller sum would mean lost updates.
  EXPECT_EQ(hits + misses, 8000u);
}

}  // namespace
}  // namespace zuvo::llm
