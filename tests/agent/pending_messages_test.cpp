// Messages a channel took in but the agent has not stored yet are kept on disk: they survive a
// crash (here: the folder as a killed run leaves it, opened by a new run) and are handled then.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/agent_fixture.h"
#include "agent/pending_messages.h"
#include "base/files.h"
#include "support/faulty_file_system.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace zuvo::agent::testing {
namespace {

namespace fs = std::filesystem;
using zuvo::testing::FakeGateway;
using zuvo::testing::TempDir;

Message full_message() {
  Message m = user_message("webui", "c-abc", "第一条 with \"quotes\"");
  m.id = "uuid-1";
  m.record_id = "uuid-1";
  m.timestamp = Time{} + std::chrono::seconds(1700000000) + std::chrono::nanoseconds(123);
  m.metadata = {{"quote_text", "earlier"}, {"quote_role", "assistant"}};
  m.contact_id = "abc";
  m.group_id = "";
  return m;
}

class PendingMessagesTest : public ::testing::Test {
 protected:
  std::shared_ptr<PendingMessages> open(FileSystem& fs = real_file_system()) {
    return std::make_shared<PendingMessages>(dir_.path() / "pending", zuvo::testing::test_env(clock_, log_.logger(), fs));
  }
  TempDir dir_;
  FakeClock clock_{Time{} + std::chrono::seconds(1700000000)};
  LogCapture log_;
};

TEST_F(PendingMessagesTest, ARecordOutlivesItsWriterAndIsCountedAtEachTakeOver) {
  Message m = full_message();
  {
    auto journal = open();
    ASSERT_TRUE(journal->add(m));
    EXPECT_FALSE(m.pending_key.empty());
    clock_.advance(std::chrono::seconds(1));
    Message second = user_message("telegram", "42", "second");
    ASSERT_TRUE(journal->add(second));
    EXPECT_EQ(journal->count(), 2u);
    EXPECT_EQ(fs::status(journal->folder()).permissions() & fs::perms::all, fs::perms::owner_all);
  }
  // A new run over the same folder: both, oldest first, every field as it was.
  auto left = open()->take_over();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].message, m);
  EXPECT_EQ(left[0].replays, 0);
  EXPECT_EQ(left[1].message.text, "second");
  // Taken over again without being stored: counted once more each time.
  auto again = open()->take_over();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].replays, 1);

  auto journal = open();
  journal->settle(again[0].message.pending_key);
  journal->settle("../../etc/passwd");  // not one of its keys: nothing happens
  journal->settle("");
  ASSERT_EQ(journal->count(), 1u);
  EXPECT_EQ(journal->take_over().at(0).message.text, "second");
}

// The record's form is fixed: one written by an earlier run is read field by field and written
// back byte for byte, with its count raised; one without its source, chat or text is set aside.
TEST_F(PendingMessagesTest, RecordsKeepTheirFormAcrossRuns) {
  constexpr const char* kRecord =
      R"({"id":"uuid-1","source":"webui","chat_id":"c-abc","user_id":"u-1","user_name":"Ann","text":"hi \"there\"",)"
      R"("timestamp":"2023-11-14T22:13:20.000000123Z","metadata":{"quote_role":"assistant","quote_text":"earlier"},)"
      R"("contact_id":"abc","group_id":"","replays":2})";
  auto journal = open();
  ASSERT_TRUE(make_dirs(journal->folder()));
  const fs::path record = journal->folder() / "00000000000000000001-000000000001-a.json";
  ASSERT_TRUE(write_file(record, kRecord));
  ASSERT_TRUE(write_file(journal->folder() / "00000000000000000002-000000000001-b.json",
                         R"({"id":"x","source":"webui","chat_id":"c","replays":0})"));

  auto left = journal->take_over();
  ASSERT_EQ(left.size(), 1u);
  const Message want{.id = "uuid-1",
                     .source = "webui",
                     .chat_id = "c-abc",
                     .user_id = "u-1",
                     .user_name = "Ann",
                     .text = "hi \"there\"",
                     .timestamp = Time{} + std::chrono::seconds(1700000000) + std::chrono::nanoseconds(123),
                     .metadata = {{"quote_text", "earlier"}, {"quote_role", "assistant"}},
                     .contact_id = "abc",
                     .group_id = "",
                     .record_id = "",
                     .pending_key = record.stem().string()};
  EXPECT_EQ(left[0].message, want);
  EXPECT_EQ(left[0].replays, 2);
  std::string rewritten = kRecord;
  rewritten.replace(rewritten.find("\"replays\":2"), 11, "\"replays\":3");
  EXPECT_EQ(read_file(record).value(), rewritten);
  EXPECT_TRUE(log_.has("pending message"));
}

TEST_F(PendingMessagesTest, AnUnreadableRecordIsSetAsideNotDropped) {
  auto journal = open();
  Message m = user_message("webui", "c-1", "kept");
  ASSERT_TRUE(journal->add(m));
  ASSERT_TRUE(write_file(journal->folder() / "00000000000000000001-bad.json", "{not json"));
  auto left = journal->take_over();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].message.text, "kept");
  EXPECT_TRUE(log_.has("pending message"));
  bool set_aside = false;
  for (const auto& e : fs::directory_iterator(journal->folder())) {
    set_aside = set_aside || e.path().filename().string().starts_with("00000000000000000001-bad.json.corrupt-");
  }
  EXPECT_TRUE(set_aside);
}

// A temporary copy of a record that a killed write left (it holds the owner's words) goes at the
// next opening once it is old; a fresh one, the records and the owner's other files stay.
TEST_F(PendingMessagesTest, OldTemporaryCopiesOfRecordsAreSweptAtOpening) {
  const fs::path folder = dir_.path() / "pending";
  fs::create_directories(folder);
  struct Case {
    const char* name;
    bool old;
    bool swept;
  };
  const Case cases[] = {
      {".00000000000000000001-a.json.tmp-1a2b3c4d", true, true},
      {".00000000000000000002-b.json.tmp-0f0e0d0c", false, false},  // a write that may still run
      {"00000000000000000003-c.json", true, false},                 // a record
      {"notes.tmp-1a2b3c4d", true, false},                          // not a record's copy
      {".draft.json.tmp-backup", true, false},
  };
  const auto long_ago = fs::file_time_type::clock::from_sys(clock_.now() - std::chrono::hours(1));
  const auto just_now = fs::file_time_type::clock::from_sys(clock_.now());
  for (const Case& c : cases) {
    ASSERT_TRUE(write_file(folder / c.name, "{\"text\":\"mine\"}"));
    fs::last_write_time(folder / c.name, c.old ? long_ago : just_now);
  }
  auto journal = open();
  for (const Case& c : cases) EXPECT_EQ(fs::exists(folder / c.name), !c.swept) << c.name;
  EXPECT_TRUE(log_.has({"removed stale temporary files", "count=1"}));
}

// A record must not wait for the disk's sync, which would stand between every message and its
// answer: it is complete in its folder when add() returns (a killed program leaves it there), and
// synced afterwards; a sync that fails is reported, the message stays kept.
TEST_F(PendingMessagesTest, ARecordIsInPlaceAtOnceAndSyncedAfterwards) {
  zuvo::testing::FaultyFileSystem faulty;
  faulty.fail_sync = true;
  auto journal = open(faulty);
  Message m = user_message("webui", "c-1", "kept without waiting for the disk");
  ASSERT_TRUE(journal->add(m));
  std::vector<std::string> records;
  for (const auto& e : fs::directory_iterator(journal->folder())) records.push_back(e.path().filename().string());
  EXPECT_EQ(records, std::vector<std::string>{m.pending_key + ".json"}) << "whole and under its own name";
  EXPECT_EQ(open()->take_over().at(0).message.text, m.text);
  ASSERT_TRUE(eventually([&] { return log_.has({"level=WARN", "pending message not synced"}); }));
}

TEST_F(PendingMessagesTest, TheQueueKeepsAMessageBeforeItsSenderHearsAndForgetsARefusedOne) {
  auto journal = open();
  InboundQueue queue(1, log_.logger(), journal);
  auto one = queue.hold(user_message("webui", "c-1", "one"));
  ASSERT_TRUE(one);
  EXPECT_EQ(journal->count(), 1u) << "the sender hears only once the message is on disk";
  ASSERT_EQ(queue.enter(Context::background(), std::move(*one), real_clock(), std::chrono::seconds(1)), Offered::kTaken);
  // The queue is full: the second stays held while it may wait, is refused at the end of its time
  // (none left here) and leaves no record.
  auto two = queue.hold(user_message("webui", "c-1", "two"));
  ASSERT_TRUE(two);
  EXPECT_FALSE(queue.try_enter(*two));
  EXPECT_EQ(two->message.text, "two") << "a message that found no room is still whole";
  EXPECT_EQ(journal->count(), 2u);
  EXPECT_EQ(queue.enter(Context::background(), std::move(*two), real_clock(), std::chrono::milliseconds(0)),
            Offered::kRefused);
  EXPECT_EQ(journal->count(), 1u);
  auto taken = queue.try_pop();
  ASSERT_TRUE(taken);
  EXPECT_FALSE(taken->pending_key.empty());

  // A journal that cannot write (a full disk, a folder that cannot be written): a held message
  // is neither acknowledged nor queued, its channel tells the sender instead. A channel that
  // acknowledges nothing still hands its message over, only without the protection.
  zuvo::testing::FaultyFileSystem faulty;
  faulty.fail_write = true;
  InboundQueue unwritable(2, log_.logger(), open(faulty));
  EXPECT_FALSE(unwritable.hold(user_message("webui", "c-1", "three")));
  EXPECT_EQ(unwritable.size(), 0u);
  EXPECT_TRUE(log_.has({"level=ERROR", "inbound message not kept on disk"}));
  ASSERT_TRUE(unwritable.try_push(user_message("telegram", "42", "four")));
  EXPECT_TRUE(unwritable.try_pop()->pending_key.empty());
}

class PendingAcrossRunsTest : public AgentFixture {};

TEST_F(PendingAcrossRunsTest, MessagesWaitingForASlotAtACrashAreHandledByTheNextRun) {
  TempDir data;
  auto env = zuvo::testing::test_env(clock, log.logger());
  settings.max_concurrency = 1;
  components.pending = std::make_shared<PendingMessages>(data.path() / "pending", env);
  auto telegram = std::make_shared<FakeGateway>("telegram");
  agent().add_gateway(telegram);
  Latch release;
  pipeline.set([&](const Context&, const Message& m, const StreamCallback&) -> Result<Response> {
    if (m.text == "in flight") {
      EXPECT_TRUE(release.wait());
    }
    return Response{.text = "answer to " + m.text, .metadata = {}};
  });
  start();
  ASSERT_TRUE(telegram->inject(user_message("telegram", "1", "in flight")));
  ASSERT_TRUE(eventually([&] { return pipeline.calls() == 1; }));
  for (const char* text : {"waiting 1", "waiting 2", "waiting 3"}) {
    ASSERT_TRUE(telegram->inject(user_message("telegram", "1", text)));
  }
  // The disk as a kill -9 now leaves it: a copy of the folder (records are replaced whole, so a
  // copy never holds half of one).
  const fs::path crashed = data.path() / "crashed";
  fs::create_directories(crashed);
  fs::copy(data.path() / "pending", crashed / "pending", fs::copy_options::recursive);
  release.open();
  ASSERT_TRUE(eventually([&] { return pipeline.finished() == 4; }));
  stop();
  EXPECT_EQ(components.pending->count(), 0u) << "an answered message leaves no record";

  // The next run, over the folder the crash left: in flight (not stored by this fake pipeline) and
  // the three waiting ones are handed over again, in order, and answered.
  FakePipeline next_pipeline;
  next_pipeline.set([](const Context&, const Message& m, const StreamCallback&) -> Result<Response> {
    return Response{.text = "answer to " + m.text, .metadata = {}};
  });
  AgentComponents next_components = components;
  auto next_memory = std::make_shared<FakeMemory>();
  next_components.memory = next_memory;
  next_components.pending = std::make_shared<PendingMessages>(crashed / "pending", env);
  Agent next(settings, next_components, clock, log.logger());
  next.set_message_handler(next_pipeline.handler());
  auto next_telegram = std::make_shared<FakeGateway>("telegram");
  next.add_gateway(next_telegram);
  const Context run = Context::background().with_cancel();
  std::thread runner([&] { (void)next.run(run); });
  ASSERT_TRUE(next_telegram->wait_for_deliveries(4));
  run.cancel();
  runner.join();
  std::vector<std::string> texts;
  for (const Message& m : next_pipeline.seen()) texts.push_back(m.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"in flight", "waiting 1", "waiting 2", "waiting 3"}));
  EXPECT_EQ(next_telegram->deliveries().at(1), (zuvo::testing::Delivery{"1", "send", "answer to waiting 1"}));
  EXPECT_EQ(next_components.pending->count(), 0u);
  EXPECT_TRUE(log.has({"messages left pending by the last run", "count=4"}));
}

TEST_F(PendingAcrossRunsTest, AMessageHandedOverTooOftenIsStoredAndReportedInstead) {
  TempDir data;
  auto env = zuvo::testing::test_env(clock, log.logger());
  auto journal = std::make_shared<PendingMessages>(data.path() / "pending", env);
  Message poison = user_message("telegram", "7", "brings the program down");
  ASSERT_TRUE(journal->add(poison));
  Message fine = user_message("telegram", "7", "fine");
  ASSERT_TRUE(journal->add(fine));
  // Three starts that died before storing the first message.
  for (int i = 0; i < PendingMessages::kMaxReplays; ++i) {
    (void)std::make_shared<PendingMessages>(data.path() / "pending", env)->take_over();
  }
  journal->settle(fine.pending_key);
  Message fresh = user_message("telegram", "7", "fine");
  ASSERT_TRUE(journal->add(fresh));

  components.pending = journal;
  auto telegram = std::make_shared<FakeGateway>("telegram");
  agent().add_gateway(telegram);
  start();
  ASSERT_TRUE(telegram->wait_for_deliveries(1));
  ASSERT_TRUE(eventually([&] { return journal->count() == 0; }));
  stop();
  std::vector<std::string> handled;
  for (const Message& m : pipeline.seen()) handled.push_back(m.text);
  EXPECT_EQ(handled, std::vector<std::string>{"fine"});
  const auto recorded = memory->recorded();
  EXPECT_TRUE(std::any_of(recorded.begin(), recorded.end(), [](const auto& r) {
    return r.role == "user" && r.content == "brings the program down" && r.chat_id == "7";
  }));
  EXPECT_TRUE(log.has({"level=WARN", "message not handled: handed over too often", "chat_id=7"}));
}

}  // namespace
}  // namespace zuvo::agent::testing
