#include "platform/allocator_tuning.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "support/log_capture.h"

namespace zuvo::platform {
namespace {

using namespace std::chrono_literals;

// Resident pages of this process, in bytes.
long resident_bytes() {
  long pages = 0;
  long resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * ::sysconf(_SC_PAGESIZE);
}

// A burst of blocks below the mmap threshold, freed again while a later block keeps the heap's
// top: the allocator keeps their pages until they are handed back.
TEST(FreeMemoryReturner, HandsBackWhatABurstFreedOnItsClock) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's allocator keeps freed memory in quarantine";
#else
  constexpr std::size_t kBlock = 64 << 10;
  constexpr int kBlocks = 1024;  // 64 MiB
  std::vector<char*> burst;
  for (int i = 0; i < kBlocks; ++i) {
    burst.push_back(new char[kBlock]);
    std::memset(burst.back(), 1, kBlock);
  }
  char* fence = new char[kBlock];
  for (char* block : burst) delete[] block;
  const long kept = resident_bytes();

  FakeClock clock;
  zuvo::testing::LogCapture log;
  {
    const FreeMemoryReturner returner(Context::background(), clock, log.logger(), 10s);
    ASSERT_TRUE(clock.wait_for_settled(1, 5000ms));
    clock.advance(9s);
    ASSERT_TRUE(clock.wait_for_settled(1, 5000ms));
    EXPECT_GT(resident_bytes(), kept - (32 << 20)) << "nothing handed back before its time";
    clock.advance(1s);
    ASSERT_TRUE(clock.wait_for_settled(1, 5000ms));
    EXPECT_LT(resident_bytes(), kept - (32 << 20)) << "the burst's pages handed back";
  }  // the returner's task ends with it
  delete[] fence;
#endif
}

}  // namespace
}  // namespace zuvo::platform
