// The desktop opener: the target reaches the opener program whole as one argument, bare program
// names are started, failures and time-outs are reported with the opener's output.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/opener.h"
#include "support/temp_dir.h"
#include "support/waits.h"

namespace zuvo::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that does not exist reads as an empty string, so a stub that never ran shows up as a
// mismatch and not as an error here.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class OpenerTest : public ::testing::Test {
 protected:
  // A stub opener that writes each argument on its own line into `args`.
  fs::path stub(std::string_view extra = "") {
    // The name is fixed, so a second call in the same test overwrites the first stub, and openers
    // made from either call run the newer script.
    const fs::path p = dir_.path() / "stub-open";
    // Arguments are appended, so several opens in one test add up in one file. They are written
    // before `extra` runs, so they are on disk even when `extra` sleeps or fails.
    std::ofstream(p) << fmt::format("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> {}; done\n{}\n",
                                    args().string(), extra);
    ::chmod(p.c_str(), 0755);
    return p;
  }
  // The file appears only once the stub has run, so its existence also tells whether the opener
  // was started.
  fs::path args() const { return dir_.path() / "args"; }
  // These tests run without an X server: the desktop counts as there.
  static XdgOpener with_desktop(std::string program, Duration timeout = kOpenerTimeout) {
    return XdgOpener(std::move(program), timeout, [] { return true; });
  }
  testing::TempDir dir_;
};

TEST_F(OpenerTest, TargetArrivesWholeAndNothingElseRuns) {
  // Each touch hidden in the targets below would create this file if a shell ever interpreted
  // them.
  const fs::path marker = dir_.path() / "pwned";
  XdgOpener opener = with_desktop(stub().string());
  const std::string targets[] = {
      "https://a/?x=1&y=2",
      fmt::format("https://a/?q=1;touch {}", marker.string()),
      fmt::format("https://a/$(touch {})`touch {}`", marker.string(), marker.string()),
      dir_.path().string(),
  };
  std::string expected;
  for (const std::string& t : targets) {
    OpenResult r = opener.open(t);
    EXPECT_TRUE(r.ok()) << t;
    // The stub writes one line for each argument. A target split at its space would add a line and
    // break the comparison.
    expected += t + "\n";
  }
  EXPECT_EQ(slurp(args()), expected);
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(OpenerTest, FailuresCarryTheOutput) {
  // The exit status ends up in the error and the standard error text in the output; neither is
  // mixed into the other.
  XdgOpener failing = with_desktop(stub("echo 'no handler' >&2; exit 4").string());
  OpenResult r = failing.open("https://a/");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->text(), "exit status 4");
  EXPECT_EQ(r.output, "no handler\n");

  XdgOpener missing = with_desktop("no-such-opener-program");
  r = missing.open("https://a/");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->code(), Errc::kNotFound);

  // A leading dash would be read as an option by the opener program. The stub exits with 4
  // whenever it runs, so kInvalidArgument shows that the target itself was refused.
  EXPECT_EQ(failing.open("--help").error->code(), Errc::kInvalidArgument);
}

TEST_F(OpenerTest, SlowOpenerTimesOut) {
  XdgOpener slow = with_desktop(stub("sleep 120").string(), 300ms);
  const auto start = std::chrono::steady_clock::now();
  OpenResult r = slow.open("https://a/");
  EXPECT_LT(std::chrono::steady_clock::now() - start, zuvo::testing::kWait) << "the opener ran on past its limit";
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->code(), Errc::kTimeout);
}

TEST_F(OpenerTest, CancellingTheContextStopsTheOpener) {
  // With a limit of an hour only the cancellation can end the run early; the stub's 30 seconds
  // bound the test if it does not.
  XdgOpener slow = with_desktop(stub("sleep 30").string(), std::chrono::hours(1));
  const Context ctx = Context::background().with_cancel();
  std::thread canceller([&] {
    // Once the opener has started (the stub has written its argument), the message is cancelled.
    (void)zuvo::testing::eventually([&] { return fs::exists(args()); });
    // This is reached even if the stub never showed up, so the open below is not left waiting for
    // a cancellation.
    ctx.cancel();
  });
  OpenResult r = slow.open(ctx, "https://a/");
  // The join comes before the assertions: one that returned early would destroy a joinable thread
  // and end the whole program. It also keeps the captured references valid.
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->code(), Errc::kCanceled);
}

TEST_F(OpenerTest, BareProgramNameIsStarted) {
  const fs::path bin = dir_.path() / "bin";
  fs::create_directories(bin);
  const fs::path marker = dir_.path() / "launched";
  std::ofstream(bin / "myapp") << fmt::format("#!/bin/sh\ntouch {}\n", marker.string());
  ::chmod((bin / "myapp").c_str(), 0755);
  // The value is copied because the pointer from getenv may not survive the setenv below. PATH
  // must be set for this line to work.
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  XdgOpener opener = with_desktop(stub().string());
  // The changed PATH is needed only during this call and is put back right after it, before
  // anything is checked.
  OpenResult r = opener.open("myapp");
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_TRUE(r.ok());
  // The marker is polled because open may return before the started program has touched it.
  EXPECT_TRUE(zuvo::testing::eventually([&] { return fs::exists(marker); }));
  EXPECT_FALSE(fs::exists(args()));  // the opener program was not asked
}

TEST_F(OpenerTest, NothingStartsWithoutADesktop) {
  // Built directly, because with_desktop would report a desktop as present.
  XdgOpener opener(stub().string(), kOpenerTimeout, [] { return false; });
  OpenResult r = opener.open("https://a/");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->text(), "cannot open X display");
  // The stub records its arguments before anything else, so a missing file means it was not
  // started.
  EXPECT_FALSE(fs::exists(args()));
}

}  // namespace
}  // namespace zuvo::platform
