#include "app/shutdown_watchdog.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace zuvo::app {
namespace {

using namespace std::chrono_literals;

TEST(ShutdownWatchdogTest, AFinishedTearDownStandsItDown) {
  { ShutdownWatchdog watchdog(10s); }
  SUCCEED();  // still running
}

TEST(ShutdownWatchdogDeathTest, ATearDownThatHangsEndsTheProcess) {
  EXPECT_EXIT(
      {
        ShutdownWatchdog watchdog(50ms);
        std::this_thread::sleep_for(10s);  // a join that never returns
      },
      ::testing::ExitedWithCode(1), "tear-down still running after 50 ms; exiting now");
}

}  // namespace
}  // namespace zuvo::app
