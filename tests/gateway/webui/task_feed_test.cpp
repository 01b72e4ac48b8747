// The console's task feed: changes filed under the tracker's lock reach the sender in order, a
// newer state of a step or of a task's fields replacing the one still waiting.
#include "gateway/webui/task_feed.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/waits.h"

namespace zuvo::gateway::webui::testing {
namespace {

core::TaskChange feed_change(const std::string& id, const std::string& status, int64_t step = -1) {
  core::TaskChange c;
  c.task.id = id;
  c.task.status = status == "completed" && step < 0 ? core::TaskStatus::kCompleted : core::TaskStatus::kRunning;
  if (step >= 0) {
    c.step.emplace();
    c.step->index = step;
    c.step->status = status == "completed" ? core::TaskStatus::kCompleted : core::TaskStatus::kRunning;
  }
  return c;
}

std::string feed_text(const core::TaskChange& c) {
  return c.task.id + ":" +
         (c.step ? std::to_string(c.step->index) + std::string(c.step->status.text()) : std::string(c.task.status.text()));
}

TEST(TaskFeedTest, WaitingChangesAreReplacedByNewerOnesAndGoBehindEverythingFiledBefore) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> sent;
  TaskFeed feed([&](const core::TaskChange& c) {
    std::lock_guard lock(mu);
    sent.push_back(feed_text(c));
    cv.notify_all();
  });
  // Filed before the feed runs, so that they wait together.
  feed.push(feed_change("a", "running"));
  feed.push(feed_change("a", "running", 0));
  feed.push(feed_change("b", "running", 0));
  feed.push(feed_change("a", "running", 1));
  feed.push(feed_change("a", "completed", 0));  // replaces a's step 0, behind a's step 1
  feed.push(feed_change("a", "completed"));     // replaces a's fields, behind everything of a
  Context ctx = Context::background().with_cancel();
  std::jthread runner([&] { feed.run(ctx); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, zuvo::testing::kWait, [&] { return sent.size() == 4; }));
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"b:0running", "a:1running", "a:0completed", "a:completed"}));

  // Later changes go out as they come.
  feed.push(feed_change("b", "completed", 0));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, zuvo::testing::kWait, [&] { return sent.size() == 5; }));
  }
  EXPECT_EQ(sent.back(), "b:0completed");
  ctx.cancel();
}

// A removal replaces every change of its task still waiting: nothing of the task goes out but the
// removal, and other tasks keep their changes.
TEST(TaskFeedTest, ARemovalReplacesEveryWaitingChangeOfItsTask) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> sent;
  TaskFeed feed([&](const core::TaskChange& c) {
    std::lock_guard lock(mu);
    sent.push_back(c.removed ? c.task.id + ":removed" : feed_text(c));
    cv.notify_all();
  });
  feed.push(feed_change("a", "running"));
  feed.push(feed_change("a", "running", 0));
  feed.push(feed_change("b", "running", 0));
  feed.push(feed_change("a", "running", 1));
  core::TaskChange removal;
  removal.task.id = "a";
  removal.removed = true;
  feed.push(removal);
  feed.push(feed_change("b", "completed"));
  Context ctx = Context::background().with_cancel();
  std::jthread runner([&] { feed.run(ctx); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, zuvo::testing::kWait, [&] { return sent.size() == 3; }));
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"b:0running", "a:removed", "b:completed"}));
  ctx.cancel();
}

}  // namespace
}  // namespace zuvo::gateway::webui::testing
