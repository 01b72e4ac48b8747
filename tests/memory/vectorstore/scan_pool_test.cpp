/*
 * Checks ScanPool::run from outside: several threads give one pool their scans at once and count
 * each chunk's calls, and a second test measures how many chunks overlap.
 */
#include "memory/vectorstore/scan_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zuvo::memory {
namespace {

TEST(ScanPool, EveryChunkRunsOnceAlsoWithManyScansAtOnce) {
  // With no helpers, the calling threads have to do all the work.
  for (std::size_t helpers : {0u, 1u, 3u}) {
    ScanPool pool(helpers);
    std::vector<std::thread> callers;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
      callers.emplace_back([&, t] {
        for (int round = 0; round < 50; ++round) {
          // Gives sizes from 1 to 40: t = 3 and round = 49 make 1 + 70 % 40 = 31.
          const std::size_t chunks = 1 + static_cast<std::size_t>((t * 7 + round) % 40);
          std::vector<std::atomic<int>> calls(chunks);
          pool.run(chunks, [&](std::size_t c) { ++calls[c]; });
          // Every call has returned when run() does.
          for (auto& n : calls) {
            if (n.load() != 1) ++wrong;
          }
        }
      });
    }
    for (auto& c : callers) c.join();
    EXPECT_EQ(wrong.load(), 0) << helpers << " helpers";
  }
}

TEST(ScanPool, HelpersShareTheWork) {
  ScanPool pool(3);
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  // Chunks that wait a little for company: more than one thread must take part.
  pool.run(64, [&](std::size_t) {
    const int now = ++running;
    int seen = most.load();
    // Raises most to now; a failed exchange reloads seen, so the test is repeated.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    --running;
  });
  EXPECT_GT(most.load(), 1);
}

}  // namespace
}  // namespace zuvo::memory
