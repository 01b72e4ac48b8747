#include "agent/question_copies.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <span>

#include "agent/pending_messages.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_env.h"
#include "support/waits.h"

namespace zuvo::agent::testing {
namespace {

using zuvo::testing::kWait;

// What each copy's remover was given, in order.
struct Calls {
  std::mutex mu;
  std::vector<std::string> seen;
  QuestionCopies::Remover remover(std::string name, std::size_t count = 1) {
    return [this, name, count](const DeletedMessages&) {
      std::lock_guard lock(mu);
      seen.push_back(name);
      return count;
    };
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(seen, {});
  }
};

// A delete by id reaches the copies held of that message, a clear those of its chat; keepers hear
// of every delete; a copy whose work is over is not called again; the total counts what went.
TEST(QuestionCopiesTest, ADeleteReachesTheCopiesOfItsMessagesAndEveryKeeper) {
  zuvo::testing::LogCapture log;
  QuestionCopies copies(log.logger());
  Calls calls;
  copies.keep("store", calls.remover("store", 2));
  auto history = copies.hold({"q-1", "a-1", "q-2"}, "c-1", "history", calls.remover("history"));
  auto description = copies.hold({"q-3"}, "c-1", "description", calls.remover("description"));
  auto other_chat = copies.hold({"q-9"}, "c-2", "other chat", calls.remover("other chat"));
  {
    auto over = copies.hold({"q-1"}, "c-1", "over", calls.remover("over"));
  }
  EXPECT_EQ(copies.held(), 3u);

  struct Case {
    DeletedMessages deleted;
    std::vector<std::string> called;
    std::size_t total;
  };
  const Case cases[] = {
      {.deleted = {.ids = {"a-1"}, .chat_id = ""}, .called = {"store", "history"}, .total = 3},
      {.deleted = {.ids = {"q-3", "q-9"}, .chat_id = ""}, .called = {"store", "description", "other chat"}, .total = 4},
      {.deleted = {.ids = {"unknown"}, .chat_id = ""}, .called = {"store"}, .total = 2},
      {.deleted = {.ids = {}, .chat_id = "c-1"}, .called = {"store", "history", "description"}, .total = 4},
      {.deleted = {.ids = {}, .chat_id = ""}, .called = {}, .total = 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(copies.remove(c.deleted), c.total) << ::testing::PrintToString(c.deleted.ids) << c.deleted.chat_id;
    EXPECT_EQ(calls.take(), c.called) << ::testing::PrintToString(c.deleted.ids) << c.deleted.chat_id;
  }
  EXPECT_TRUE(log.has({"deleted messages' copies removed", "what=store", "count=2"}));

  description = {};
  (void)copies.remove({.ids = {"q-3"}, .chat_id = ""});
  EXPECT_EQ(calls.take(), std::vector<std::string>{"store"}) << "a copy whose work is over is not called";
  EXPECT_EQ(copies.held(), 2u);
}

// A held copy that goes while its remover runs waits for it: no remover is called after its Held
// went, so it may use what the work owns. Every wait is bounded, and the remover is let go on any
// way out, so a failure ends the test instead of hanging it.
TEST(QuestionCopiesTest, AHeldCopyGoesOnlyAfterItsRemoverReturned) {
  zuvo::testing::LogCapture log;
  QuestionCopies copies(log.logger());
  std::promise<void> entered, go_on;
  std::shared_future<void> let_go = go_on.get_future().share();
  auto held = std::make_unique<QuestionCopies::Held>(copies.hold({"q-1"}, "c-1", "slow", [&, let_go](const DeletedMessages&) {
    entered.set_value();
    (void)let_go.wait_for(kWait);
    return std::size_t{1};
  }));
  // Declared before the guard below, so they are waited for only after it let the remover go.
  std::future<std::size_t> deleting;
  std::future<void> releasing;
  bool released = false;
  const auto release = [&] {
    if (!std::exchange(released, true)) go_on.set_value();
  };
  struct LetGo {
    std::function<void()> fn;
    ~LetGo() { fn(); }
  } on_exit{release};
  deleting = std::async(std::launch::async, [&] { return copies.remove({.ids = {"q-1"}, .chat_id = ""}); });
  ASSERT_EQ(entered.get_future().wait_for(kWait), std::future_status::ready);
  releasing = std::async(std::launch::async, [&] { held.reset(); });
  EXPECT_EQ(releasing.wait_for(zuvo::testing::kSettle), std::future_status::timeout) << "the Held went while its remover ran";
  release();
  ASSERT_EQ(releasing.wait_for(kWait), std::future_status::ready);
  ASSERT_EQ(deleting.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(deleting.get(), 1u);
  EXPECT_EQ(copies.held(), 0u);
}

// A settled delete reaches the checked keepers first, whose failures it names, then every copy
// built from the stores whatever the delete names; the first walk reaches neither, and a rebuilt
// copy whose work is over is not called.
TEST(QuestionCopiesTest, ASettledDeleteReachesTheCheckedKeepersThenTheRebuiltCopies) {
  zuvo::testing::LogCapture log;
  QuestionCopies copies(log.logger());
  Calls calls;
  auto prompt = copies.hold_rebuilt("prompt", calls.remover("prompt"));
  bool fails = false;
  copies.keep_checked("log", [&](const Context&, const DeletedMessages& d) -> Result<std::size_t> {
    calls.remover("log", 0)(d);
    if (fails) return fail("disk full");
    return std::size_t{2};
  });
  auto history = copies.hold({"q-1"}, "c-1", "history", calls.remover("history"));
  EXPECT_EQ(copies.held(), 2u);

  EXPECT_EQ(copies.remove({.ids = {"q-1"}, .chat_id = ""}), 1u);
  EXPECT_EQ(calls.take(), std::vector<std::string>{"history"}) << "the first walk is the held and kept copies'";

  QuestionCopies::Settled settled = copies.settled(Context::background(), {.ids = {"unrelated"}, .chat_id = ""});
  EXPECT_EQ(calls.take(), (std::vector<std::string>{"log", "prompt"})) << "the stores before what is built from them";
  EXPECT_EQ(settled.removed, 3u);
  EXPECT_TRUE(settled.not_removed.empty());

  fails = true;
  settled = copies.settled(Context::background(), {.ids = {}, .chat_id = "c-2"});
  EXPECT_EQ(calls.take(), (std::vector<std::string>{"log", "prompt"}));
  EXPECT_EQ(settled.not_removed, std::vector<std::string>{"log"});
  EXPECT_TRUE(log.has({"copies of deleted messages not removed", "what=log", "disk full"}));

  prompt = {};
  (void)copies.settled(Context::background(), {.ids = {"q-1"}, .chat_id = ""});
  EXPECT_EQ(calls.take(), std::vector<std::string>{"log"}) << "a rebuilt copy whose work is over is not called";
  EXPECT_TRUE(copies.settled(Context::background(), {}).not_removed.empty());
  EXPECT_TRUE(calls.take().empty()) << "an empty delete reaches nothing";
}

// The journal walks the list with each withdrawal: what it withdrew by id, by chat and as received.
TEST(QuestionCopiesTest, TheJournalTellsWhatEachDeleteWithdrew) {
  zuvo::testing::TempDir dir;
  FakeClock clock;
  zuvo::testing::LogCapture log;
  PendingMessages journal(dir.path() / "pending", zuvo::testing::test_env(clock, log.logger()));
  std::vector<DeletedMessages> told;
  journal.set_on_withdrawn([&](const DeletedMessages& d) { told.push_back(d); });
  Message kept;
  kept.source = "webui";
  kept.chat_id = "c-1";
  kept.text = "kept";
  kept.record_id = "q-kept";
  ASSERT_TRUE(journal.add(kept));

  const std::string by_id[] = {"q-1"};
  (void)journal.withdraw(by_id);
  const std::string received[] = {"q-received"};
  (void)journal.withdraw({}, "c-1", received);
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0].ids, std::vector<std::string>{"q-1"});
  EXPECT_EQ(told[0].chat_id, "");
  EXPECT_EQ(told[1].chat_id, "c-1");
  EXPECT_EQ(told[1].ids, (std::vector<std::string>{"q-received", "q-kept"}));
}

}  // namespace
}  // namespace zuvo::agent::testing
