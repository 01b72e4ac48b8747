#include "base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "base/crash_guard.h"
#include "base/ids.h"

namespace zuvo {
namespace {

using namespace std::chrono_literals;

struct CapturedLog {
  std::string text;
  std::mutex mu;
  Logger logger{LogLevel::kDebug, Logger::Shape::kStructured, [this](std::string_view line) {
                  std::lock_guard lock(mu);
                  text += line;
                }};
};

TEST(TaskGroup, CloseCancelsAndJoinsRunningTasks) {
  CapturedLog log;
  TaskGroup group(Context::background(), log.logger);
  std::atomic<int> ended{0};
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(group.spawn("sleeper", [&](const Context& ctx) {
      (void)ctx.sleep_for(1h);
      ++ended;
    }));
  }
  EXPECT_TRUE(group.close(5s));
  EXPECT_EQ(ended.load(), 4);
  EXPECT_FALSE(group.spawn("late", [](const Context&) {}));
}

TEST(TaskGroup, CrashInATaskIsReportedAndTheGroupGoesOn) {
  CapturedLog log;
  TaskGroup group(Context::background(), log.logger);
  std::atomic<bool> second_ran{false};
  ASSERT_TRUE(group.spawn("bad job", [](const Context&) { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(group.join_for(5s));
  ASSERT_TRUE(group.spawn("good job", [&](const Context&) { second_ran = true; }));
  ASSERT_TRUE(group.join_for(5s));
  EXPECT_TRUE(second_ran);
  EXPECT_NE(log.text.find("msg=\"goroutine panic recovered\" goroutine=\"bad job\" panic=boom"), std::string::npos)
      << log.text;
  EXPECT_NE(log.text.find("level=ERROR"), std::string::npos);
}

TEST(CrashGuard, PrintsTheTwoPanicLines) {
  CapturedLog log;
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(run_guarded("tick", [] { throw 42; }, log.logger));
  EXPECT_TRUE(run_guarded("fine", [] {}, log.logger));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("[PANIC] goroutine \"tick\" crashed: unknown exception\n[PANIC] stack trace:\n", 0), 0u) << out;
}

TEST(Ids, UuidsAreVersion4AndShortIdsArePrefixedEightCharacters) {
  const std::string id = new_uuid();
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_NE(new_uuid(), id);
  const std::string grp = short_id("grp-");
  EXPECT_EQ(grp.size(), 12u);
  EXPECT_EQ(grp.rfind("grp-", 0), 0u);
}

TEST(Logger, WritesKeyValueRecordsAndQuotesWhenNeeded) {
  CapturedLog log;
  log.logger.info("task saved", {{"task_id", "abc"}, {"title", "two words"}, {"count", 3}, {"ok", true},
                                 {"empty", ""}, {"error", Error::wrap("load", Error("bad \"x\""))}});
  log.logger.debug("hidden?");
  log.logger.set_level(LogLevel::kWarn);
  log.logger.info("dropped");
  const std::string& t = log.text;
  EXPECT_EQ(t.rfind("time=", 0), 0u);
  EXPECT_NE(t.find(" level=INFO msg=\"task saved\" task_id=abc title=\"two words\" count=3 ok=true empty=\"\" "
                   "error=\"load: bad \\\"x\\\"\"\n"),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("hidden?"), std::string::npos);
  EXPECT_EQ(t.find("dropped"), std::string::npos);
}

TEST(Error, WrapKeepsTheCauseAndItsCode) {
  Error cause("context canceled", Errc::kCanceled);
  Error e = Error::wrap("init memory", Error::wrap("open db", cause));
  EXPECT_EQ(e.text(), "init memory: open db: context canceled");
  EXPECT_TRUE(e.is(Errc::kCanceled));
  EXPECT_EQ(e.message(), "init memory");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->text(), "open db: context canceled");
  EXPECT_EQ(fmt::format("{}", e), e.text());
}

}  // namespace
}  // namespace zuvo
