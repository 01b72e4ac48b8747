// A chat platform delivers a message again after a stop, a crash or a retry of its own: the inbound
// queue takes it once, keyed by its platform, chat and the platform's own id, while its journal
// record lives and after it is stored.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "agent/agent_fixture.h"
#include "agent/pending_messages.h"
#include "agent/ports/memory_adapter.h"
#include "agent/stored_once.h"
#include "memory/memory_manager.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace zuvo::agent::testing {
namespace {

using zuvo::testing::TempDir;

Message platform_message(std::string source, std::string chat, std::string id, std::string text) {
  Message m = user_message(std::move(source), std::move(chat), std::move(text));
  m.id = std::move(id);
  return m;
}

class PlatformIntakeTest : public ::testing::Test {
 protected:
  std::shared_ptr<PendingMessages> open_journal() {
    return std::make_shared<PendingMessages>(dir_.path() / "pending", zuvo::testing::test_env(clock_, log_.logger()));
  }
  // What the memory holds, as (chat, record id).
  InboundQueue::StoredCheck stored_check() {
    return [this](const Context&, const Message& m) {
      std::lock_guard lock(mu_);
      return stored_.contains({m.chat_id, m.record_id});
    };
  }
  void store(const Message& m) {
    std::lock_guard lock(mu_);
    stored_.insert({m.chat_id, m.record_id});
  }

  TempDir dir_;
  FakeClock clock_{Time{} + std::chrono::seconds(1700000000)};
  LogCapture log_;
  std::mutex mu_;
  std::set<std::pair<std::string, std::string>> stored_;  // guarded by mu_
};

TEST_F(PlatformIntakeTest, AMessageDeliveredAgainIsTakenOnceWhileKeptAndOnceStored) {
  const Context ctx = Context::background();
  auto journal = open_journal();
  {
    InboundQueue queue(8, log_.logger(), journal, stored_check());
    ASSERT_TRUE(queue.push_new(ctx, platform_message("telegram", "1001", "5", "hello")));
    auto first = queue.try_pop();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->record_id, platform_record_id(*first));
    EXPECT_FALSE(first->pending_key.empty());

    // Delivered again while its record lives: taken (true), not queued a second time.
    EXPECT_TRUE(queue.push_new(ctx, platform_message("telegram", "1001", "5", "hello")));
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_TRUE(log_.has({"platform message already taken: not handed over again", "source=telegram", "id=5"}));
    EXPECT_EQ(journal->count(), 1u);

    // Another chat, another platform, another id: other messages. One without a platform id is
    // never taken for another.
    struct Case {
      const char* what;
      Message message;
    };
    const Case others[] = {
        {"same id, other chat", platform_message("telegram", "1002", "5", "hello")},
        {"same id and chat, other platform", platform_message("slack", "1001", "5", "hello")},
        {"other id", platform_message("telegram", "1001", "6", "hello")},
        {"no id", platform_message("telegram", "1001", "", "hello")},
        {"no id again", platform_message("telegram", "1001", "", "hello")},
    };
    for (const Case& c : others) {
      ASSERT_TRUE(queue.push_new(ctx, c.message)) << c.what;
      auto taken = queue.try_pop();
      ASSERT_TRUE(taken) << c.what;
      EXPECT_FALSE(taken->record_id.empty()) << c.what;
      journal->settle(taken->pending_key);
    }
  }

  // The next start: the record left by the last run holds it still.
  auto next = open_journal();
  auto left = next->take_over();
  ASSERT_EQ(left.size(), 1u);
  InboundQueue queue(8, log_.logger(), next, stored_check());
  EXPECT_TRUE(queue.push_new(ctx, platform_message("telegram", "1001", "5", "hello")));
  EXPECT_EQ(queue.size(), 0u);

  // Answered and stored: the record goes, the stored copy stands for it.
  store(left[0].message);
  next->settle(left[0].message.pending_key);
  EXPECT_TRUE(queue.push_new(ctx, platform_message("telegram", "1001", "5", "hello")));
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_EQ(next->count(), 0u);
}

// A platform that delivers again while the first copy still waits for room (a callback retried
// because its answer was held): the copy finds the first one's record and is not queued.
TEST_F(PlatformIntakeTest, ACopyDeliveredWhileTheFirstWaitsForRoomIsNotQueued) {
  auto journal = open_journal();
  InboundQueue queue(1, log_.logger(), journal, stored_check());
  ASSERT_TRUE(queue.push_new(Context::background(), platform_message("dingtalk", "cid", "msg-1", "one")));
  const Context waiting = Context::background().with_cancel();
  std::atomic<bool> first_done{false};
  std::thread first([&] {
    EXPECT_TRUE(queue.push_new(waiting, platform_message("dingtalk", "cid", "msg-2", "two")));
    first_done = true;
  });
  ASSERT_TRUE(eventually([&] { return journal->count() == 2; })) << "the first copy is kept while it waits";
  EXPECT_TRUE(queue.push_new(Context::background(), platform_message("dingtalk", "cid", "msg-2", "two")));
  EXPECT_FALSE(first_done.load());
  ASSERT_EQ(queue.try_pop()->id, "msg-1");
  first.join();
  EXPECT_EQ(queue.try_pop()->id, "msg-2");
  EXPECT_EQ(queue.size(), 0u);
}

// Without a journal the memory alone tells what was taken.
TEST_F(PlatformIntakeTest, WithoutAJournalAStoredMessageIsNotTakenAgain) {
  InboundQueue queue(8, log_.logger(), nullptr, stored_check());
  Message m = platform_message("discord", "chan", "99", "question");
  m.record_id = platform_record_id(m);
  store(m);
  EXPECT_TRUE(queue.push_new(Context::background(), platform_message("discord", "chan", "99", "question")));
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_TRUE(queue.push_new(Context::background(), platform_message("discord", "chan", "100", "question")));
  EXPECT_EQ(queue.size(), 1u);
}

// A new message under an id its platform used before in that chat (a OneBot server whose numbering
// started over) is another message: it is handed over, while a copy of the first, delivered again,
// is not. A message an earlier version stored (under the id without its text) is still recognised.
TEST_F(PlatformIntakeTest, ANewMessageUnderAnIdUsedBeforeIsHandedOverAndACopyIsNot) {
  InboundQueue queue(8, log_.logger(), open_journal(), stored_check());
  const Context ctx = Context::background();
  Message first = platform_message("qq", "p-111", "7", "what time is it");
  first.record_id = platform_record_id(first);
  store(first);
  Message earlier = platform_message("qq", "p-111", "8", "stored by an earlier version");
  earlier.record_id = platform_record_id_without_text(earlier);
  store(earlier);
  struct Case {
    Message message;
    bool handed_over;
  };
  for (const Case& c : {Case{platform_message("qq", "p-111", "7", "what time is it"), false},
                        Case{platform_message("qq", "p-111", "7", "a new question under an old id"), true},
                        Case{platform_message("qq", "p-111", "8", "stored by an earlier version"), false}}) {
    SCOPED_TRACE(c.message.text);
    ASSERT_TRUE(queue.push_new(ctx, c.message));
    auto taken = queue.try_pop();
    ASSERT_EQ(taken.has_value(), c.handed_over);
    if (taken) {
      EXPECT_NE(taken->record_id, first.record_id);
    }
  }
}

// The memory's own check, as the agent's run builds it, over a real memory: a message stored long
// ago is recognised however many messages its chat took since, and one stored in no chat is not.
TEST_F(PlatformIntakeTest, AStoredMessageIsRecognisedPastTheChatsLaterMessages) {
  const Context ctx = Context::background();
  auto manager = memory::MemoryManager::open({.db_path = dir_.path() / "memory.db", .max_working = 10},
                                             memory::compression::fixed_provider(nullptr), nullptr, log_.logger(),
                                             clock_);
  ASSERT_TRUE(manager) << manager.error().text();
  auto memory = make_memory_service(std::shared_ptr<memory::MemoryManager>(std::move(*manager)));

  Message first = platform_message("telegram", "1001", "5", "hello");
  first.record_id = platform_record_id(first);
  first.received_at = clock_.now();
  ASSERT_TRUE(store_question_once(*memory, first, "hello"));
  for (int i = 0; i < 250; ++i) {
    ASSERT_TRUE(memory->record_message(ctx, {.role = i % 2 == 0 ? "assistant" : "user",
                                             .content = "later " + std::to_string(i),
                                             .source = "telegram",
                                             .chat_id = "1001",
                                             .created_at = first.received_at + std::chrono::seconds(i + 1)}));
  }

  InboundQueue queue(8, log_.logger(), nullptr,
                     [&](const Context& c, const Message& m) { return stored_in_chat(c, *memory, m.chat_id, m.record_id); });
  EXPECT_TRUE(queue.push_new(ctx, platform_message("telegram", "1001", "5", "hello")));
  EXPECT_EQ(queue.size(), 0u) << "delivered again after 250 newer messages: not handed over a second time";
  EXPECT_TRUE(log_.has({"platform message already taken: not handed over again", "source=telegram", "id=5"}));
  ASSERT_TRUE(queue.push_new(ctx, platform_message("telegram", "1002", "5", "hello")));
  EXPECT_EQ(queue.size(), 1u) << "the same platform id in another chat is another message";
  // The stored copy makes a second store of it no error and no second row.
  EXPECT_TRUE(store_question_once(*memory, first, "hello"));
  EXPECT_EQ(memory->get_messages_by_chat_id(ctx, "1001", -1)->size(), 251u);
}

}  // namespace
}  // namespace zuvo::agent::testing
