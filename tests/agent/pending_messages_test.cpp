// Messages a channel took in but the agent has not stored yet are kept on disk: they survive a
// crash (here: the folder as a killed run leaves it, opened by a new run) and are handled then.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <future>
#include <mutex>
#include <set>
#include <span>
#include <thread>
#include <utility>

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

// Blocks until `ctx` ends (bounded, in case it never does).
void wait_for_end(const Context& ctx) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  (void)cv.wait_for(lock, ctx.stop_token(), std::chrono::seconds(30), [] { return false; });
}

// A delete by id of a message known to exist: withdrawn, and recorded on disk also when no record
// held it (as the console does once the memory found it stored).
Withdrawal withdraw_one(PendingMessages& journal, const std::string& record_id) {
  Withdrawal w = journal.withdraw(std::span(&record_id, 1));
  if (!w.unconfirmed.empty()) {
    if (Status st = journal.confirm_withdrawal(w.unconfirmed); !st) w.recorded = st;
  }
  return w;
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

TEST_F(PendingMessagesTest, ARecordOutlivesItsWriterAndIsCountedWhenItsHandlingBegins) {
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
  EXPECT_FALSE(left[1].message.record_id.empty()) << "its stored copy takes an id it is found by";
  // Taken over by a run that stopped before handling it: not counted. One whose handling began is
  // counted once more (only the first begin() of a run counts; a message of this run none).
  {
    auto journal = open();
    auto stopped = journal->take_over();
    ASSERT_EQ(stopped.size(), 2u);
    EXPECT_EQ(stopped[0].replays, 0);
    journal->begin(stopped[0].message.pending_key);
    journal->begin(stopped[0].message.pending_key);
    journal->begin("unknown");
  }
  auto again = open()->take_over();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].replays, 1);
  EXPECT_EQ(again[1].replays, 0);

  auto journal = open();
  journal->settle(again[0].message.pending_key);
  journal->settle("../../etc/passwd");  // not one of its keys: nothing happens
  journal->settle("");
  ASSERT_EQ(journal->count(), 1u);
  EXPECT_EQ(journal->take_over().at(0).message.text, "second");
}

// The record's form is fixed: one written by an earlier run is read field by field and written
// back byte for byte, with its count raised when its handling begins; one without its source, chat
// or text is set aside.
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
  EXPECT_FALSE(left[0].answered);
  EXPECT_EQ(read_file(record).value(), kRecord) << "taken over, not yet handled";
  journal->begin(left[0].message.pending_key);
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

// A temporary copy of a record or a delete that a killed write left (it holds the owner's words)
// goes at the next opening once it is old, and so does a record set aside as unreadable once it is
// a month old; a fresh one, the records and the owner's other files stay.
TEST_F(PendingMessagesTest, OldTemporaryAndSetAsideCopiesAreSweptAtOpening) {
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
      {".00000000000000000004-d.deleted.tmp-1a2b3c4d", true, true},
  };
  const auto long_ago = fs::file_time_type::clock::from_sys(clock_.now() - std::chrono::hours(1));
  const auto just_now = fs::file_time_type::clock::from_sys(clock_.now());
  for (const Case& c : cases) {
    ASSERT_TRUE(write_file(folder / c.name, "{\"text\":\"mine\"}"));
    fs::last_write_time(folder / c.name, c.old ? long_ago : just_now);
  }
  // Set aside just now (the time a set-aside copy counts from is its move).
  struct SetAside {
    const char* name;
    bool swept;  // a month later
  };
  const SetAside set_aside[] = {
      {"00000000000000000005-e.json.corrupt-20231114-221320", true},
      {"00000000000000000006-f.json.corrupt-20231114-221320-2", true},
      {"00000000000000000007-g.deleted.corrupt-20231114-221320", true},
      {"notes.txt.corrupt-20231114-221320", false},             // not a record of this folder
      {"00000000000000000008-h.json.corrupt-yesterday", false},  // not the program's name
  };
  for (const SetAside& c : set_aside) ASSERT_TRUE(write_file(folder / c.name, "{\"text\":\"mine\"}"));
  (void)open();
  for (const Case& c : cases) EXPECT_EQ(fs::exists(folder / c.name), !c.swept) << c.name;
  for (const SetAside& c : set_aside) EXPECT_TRUE(fs::exists(folder / c.name)) << c.name;
  EXPECT_TRUE(log_.has({"removed stale files", "count=1"}));

  FakeClock month_later{real_clock().now() + StoredIds::kKeepFor + std::chrono::hours(1)};
  (void)PendingMessages(folder, zuvo::testing::test_env(month_later, log_.logger()));
  for (const SetAside& c : set_aside) EXPECT_EQ(fs::exists(folder / c.name), !c.swept) << c.name;
  EXPECT_TRUE(fs::exists(folder / "00000000000000000003-c.json")) << "a record stays";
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

// An answered message's record goes once its question is stored; one whose question could not be
// stored stays, marked answered with what is left to store (so the next start stores it without
// asking the model again).
TEST_F(PendingMessagesTest, AnAnsweredMessageKeepsItsRecordUntilQuestionAndAnswerAreStored) {
  struct Case {
    const char* name;
    bool question_unstored;
    const char* answer_unstored;  // "" when the answer was stored
    bool kept;
  };
  const Case cases[] = {
      {"both stored", false, "", false},
      {"only the answer not stored", false, "the answer", true},
      {"only the question not stored", true, "", true},
      {"neither stored", true, "the answer", true},
  };
  const Error full("record message: database or disk is full", Errc::kIo);
  const Error gone("record message: postgres: server closed the connection", Errc::kIo);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto journal = open();
    Message m = user_message("telegram", "42", "question");
    ASSERT_TRUE(journal->add(m));
    clock_.advance(std::chrono::seconds(5));
    if (c.question_unstored) journal->note_unstored_question(m.pending_key, "prepared question", full);
    if (*c.answer_unstored != '\0') journal->note_unstored_answer(m.pending_key, c.answer_unstored, "answer-id", gone);
    const std::optional<PendingMessages::NotStored> unstored = journal->finish(m);
    ASSERT_EQ(unstored.has_value(), c.kept);
    auto left = open()->take_over();
    ASSERT_EQ(left.size(), c.kept ? 1u : 0u);
    if (!c.kept) continue;
    EXPECT_EQ(unstored->why.text(), c.question_unstored ? full.text() : gone.text());
    EXPECT_FALSE(unstored->record_error) << "marked answered: nothing is asked again";
    ASSERT_TRUE(left[0].answered);
    EXPECT_EQ(left[0].message.record_id, m.record_id);
    EXPECT_EQ(left[0].message.received_at, m.received_at) << "the time it was received";
    EXPECT_EQ(left[0].answered->question, c.question_unstored ? "prepared question" : "question");
    EXPECT_EQ(left[0].answered->question_stored, !c.question_unstored);
    EXPECT_EQ(left[0].answered->answer, c.answer_unstored);
    if (*c.answer_unstored != '\0') {
      EXPECT_EQ(left[0].answered->answer_id, "answer-id") << "the id it was to take";
    }
    EXPECT_FALSE(left[0].answered->answer_id.empty());
    EXPECT_EQ(left[0].answered->answered_at, clock_.now());
    journal->settle(m.pending_key);
    EXPECT_EQ(journal->count(), 0u);
  }
  // A mark that cannot be written leaves the record as it was: the model is asked once more at the
  // next start rather than the message lost.
  zuvo::testing::FaultyFileSystem faulty;
  auto journal = open(faulty);
  Message m = user_message("telegram", "42", "question");
  ASSERT_TRUE(journal->add(m));
  journal->note_unstored_question(m.pending_key, "prepared question", full);
  faulty.fail_write = true;
  const std::optional<PendingMessages::NotStored> unmarked = journal->finish(m);
  ASSERT_TRUE(unmarked);
  EXPECT_EQ(unmarked->why.text(), full.text());
  ASSERT_TRUE(unmarked->record_error) << "the caller must not say the answer was kept";
  EXPECT_TRUE(log_.has({"level=WARN", "failed to mark a pending message answered"}));
  auto left = open()->take_over();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_FALSE(left[0].answered);
}

// Only crashes count towards the replay cap: a handling a stop interrupted is uncounted again, so a
// message kept through any number of stops is still handed over; one whose handling a crash ended
// (no interrupted()) is counted.
TEST_F(PendingMessagesTest, AStopInterruptingAHandlingDoesNotCountTowardsTheCap) {
  Message m = user_message("webui", "c-1", "kept through stops");
  ASSERT_TRUE(open()->add(m));
  for (int stop = 0; stop < PendingMessages::kMaxReplays + 2; ++stop) {
    auto run = open();
    auto left = run->take_over();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].replays, 0) << "after stop " << stop;
    run->begin(m.pending_key);
    run->interrupted(m.pending_key);
    run->interrupted(m.pending_key);  // once only
  }
  {
    auto crashed = open();
    (void)crashed->take_over();
    crashed->begin(m.pending_key);
  }
  EXPECT_EQ(open()->take_over().at(0).replays, 1);
  // A message of this run (not taken over) was never counted: nothing is written for it.
  auto run = open();
  Message fresh = user_message("webui", "c-1", "new");
  ASSERT_TRUE(run->add(fresh));
  run->interrupted(fresh.pending_key);
  EXPECT_EQ(run->count(), 2u);
}

// A message the owner deleted is withdrawn: its record goes at once, whether it waits, was taken
// over or is being handled, and nothing its handling does afterwards writes it again.
TEST_F(PendingMessagesTest, AWithdrawnMessageLeavesNoRecordAndIsNeverWrittenAgain) {
  const Error full("record message: database or disk is full", Errc::kIo);
  Message taken = user_message("webui", "c-1", "taken over");
  Message begun = user_message("webui", "c-1", "taken over and begun");
  ASSERT_TRUE(open()->add(taken));
  ASSERT_TRUE(open()->add(begun));
  auto journal = open();
  (void)journal->take_over();
  journal->begin(begun.pending_key);
  Message waiting = user_message("webui", "c-1", "waiting");
  ASSERT_TRUE(journal->add(waiting));
  Message other = user_message("webui", "c-1", "not deleted");
  ASSERT_TRUE(journal->add(other));
  ASSERT_EQ(journal->count(), 4u);

  for (const Message* m : {&taken, &begun, &waiting}) {
    EXPECT_EQ(withdraw_one(*journal, m->record_id).withdrawn, 1u) << m->text;
    EXPECT_TRUE(journal->withdrawn(*m)) << m->text;
  }
  EXPECT_EQ(journal->count(), 1u);
  // What a handling still running does next writes nothing.
  journal->begin(taken.pending_key);
  journal->interrupted(begun.pending_key);
  journal->note_unstored_question(waiting.pending_key, "waiting", full);
  EXPECT_FALSE(journal->finish(waiting)) << "nothing to keep, nothing to tell";
  EXPECT_EQ(journal->count(), 1u);
  // Nothing to withdraw: an id without a record, a second delete (deleted before), no id.
  EXPECT_EQ(withdraw_one(*journal, "no-such-id").withdrawn, 0u);
  const Withdrawal again = withdraw_one(*journal, taken.record_id);
  EXPECT_EQ(again.withdrawn, 0u);
  EXPECT_EQ(again.deleted_before, 1u);
  EXPECT_EQ(withdraw_one(*journal, "").withdrawn, 0u);
  EXPECT_FALSE(journal->withdrawn(other));
  auto left = open()->take_over();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].message.text, "not deleted");
}

// A delete is on disk when withdraw() returns: the next run (after a crash) still refuses the
// message, whether a record held it or only the memory did (a platform message answered and
// stored, whose platform delivers it again), and drops a record that a power cut brought back.
TEST_F(PendingMessagesTest, ADeleteOutlivesTheRunThatMadeIt) {
  Message waiting = user_message("telegram", "42", "waiting");
  waiting.record_id = "platform-id-1";
  const std::string answered = "platform-id-2";  // stored and settled: no record any more
  fs::path record;
  std::string record_text;
  {
    auto journal = open();
    ASSERT_TRUE(journal->add(waiting));
    record = journal->folder() / (waiting.pending_key + ".json");
    record_text = read_file(record).value_or("");
    ASSERT_FALSE(record_text.empty());
    const std::string ids[] = {waiting.record_id, answered};
    const Withdrawal w = journal->withdraw(ids);
    EXPECT_EQ(w.withdrawn, 1u);
    EXPECT_TRUE(w.recorded);
    // Held by no record: on disk once it is known to exist.
    EXPECT_EQ(w.unconfirmed, std::vector<std::string>{answered});
    EXPECT_TRUE(journal->confirm_withdrawal(w.unconfirmed));
    EXPECT_EQ(journal->count(), 0u);
  }
  // The removal of the record undone, as a power cut may.
  ASSERT_TRUE(write_file(record, record_text));
  auto next = open();
  for (const std::string& id : {waiting.record_id, answered}) EXPECT_TRUE(next->holds(id)) << id;
  EXPECT_FALSE(next->holds("platform-id-3"));
  EXPECT_TRUE(next->take_over().empty());
  EXPECT_EQ(next->count(), 0u);
  EXPECT_EQ(withdraw_one(*next, answered).deleted_before, 1u);
}

// A cleared chat withdraws every question of the chat a record holds (waiting, taken over,
// begun) and the stored ones named; another chat's stay.
TEST_F(PendingMessagesTest, ClearingAChatWithdrawsEveryQuestionOfItAndNoOther) {
  Message taken = user_message("webui", "c-1", "taken over");
  ASSERT_TRUE(open()->add(taken));
  auto journal = open();
  (void)journal->take_over();
  journal->begin(taken.pending_key);
  Message waiting = user_message("webui", "c-1", "waiting");
  Message other = user_message("webui", "c-2", "another chat");
  ASSERT_TRUE(journal->add(waiting));
  ASSERT_TRUE(journal->add(other));
  const std::string stored[] = {"stored-1"};
  const Withdrawal w = journal->withdraw(stored, "c-1");
  EXPECT_EQ(w.withdrawn, 2u);
  for (const Message* m : {&taken, &waiting}) EXPECT_TRUE(journal->withdrawn(*m)) << m->text;
  EXPECT_FALSE(journal->withdrawn(other));
  EXPECT_TRUE(journal->holds("stored-1"));
  // A message of the chat that comes after the clear is a new one.
  Message later = user_message("webui", "c-1", "after the clear");
  ASSERT_TRUE(journal->add(later));
  EXPECT_FALSE(journal->withdrawn(later));
  std::vector<std::string> left;
  for (const auto& e : open()->take_over()) left.push_back(e.message.text);
  EXPECT_EQ(left, (std::vector<std::string>{"another chat", "after the clear"}));
}

// Deletes are kept long enough for any platform to have given up delivering again, then go.
TEST_F(PendingMessagesTest, ADeleteIsKeptForItsTimeThenForgotten) {
  withdraw_one(*open(), "old-id");
  clock_.advance(std::chrono::hours(24));
  withdraw_one(*open(), "new-id");
  clock_.advance(StoredIds::kKeepFor - std::chrono::hours(1));
  auto journal = open();
  EXPECT_FALSE(journal->holds("old-id"));
  EXPECT_TRUE(journal->holds("new-id"));
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(journal->folder())) files += e.path().extension() == ".deleted";
  EXPECT_EQ(files, 1u) << "the old delete's file went";
}

// A delete an earlier run wrote (a batch of ids with the time under "deleted_at") holds.
TEST_F(PendingMessagesTest, ADeleteAnEarlierRunWroteHolds) {
  const fs::path folder = dir_.path() / "pending";
  fs::create_directories(folder);
  ASSERT_TRUE(write_file(folder / "00000000000000000001-abc.deleted",
                         R"({"deleted_at":"2023-11-14T22:13:20.000000001Z","ids":["earlier-1","earlier-2"]})"));
  auto journal = open();
  for (const char* id : {"earlier-1", "earlier-2"}) EXPECT_TRUE(journal->holds(id)) << id;
  EXPECT_FALSE(journal->holds("00000000000000000001-abc"));
}

// A delete the disk cannot take holds for the run and says so; the next one writes both.
TEST_F(PendingMessagesTest, ADeleteThatCannotBeRecordedHoldsForTheRunAndIsWrittenWithTheNext) {
  zuvo::testing::FaultyFileSystem faulty;
  auto journal = open(faulty);
  Message waiting = user_message("webui", "c-1", "waiting");
  ASSERT_TRUE(journal->add(waiting));
  faulty.fail_write = true;
  const Withdrawal w = withdraw_one(*journal, waiting.record_id);
  EXPECT_FALSE(w.recorded);
  EXPECT_EQ(w.withdrawn, 1u);
  EXPECT_TRUE(journal->withdrawn(waiting));
  EXPECT_FALSE(open()->holds(waiting.record_id)) << "not on disk yet";
  faulty.fail_write = false;
  EXPECT_TRUE(withdraw_one(*journal, "next-id").recorded);
  auto next = open();
  for (const std::string& id : {waiting.record_id, std::string("next-id")}) EXPECT_TRUE(next->holds(id)) << id;
}

// What the handling of a message stores is stored only while the message is not withdrawn, and a
// withdrawal waits for a store under way: nothing of a question is stored after its delete.
TEST_F(PendingMessagesTest, NothingOfAWithdrawnMessageIsStoredAfterItsWithdrawal) {
  auto journal = open();
  Message m = user_message("webui", "c-1", "question");
  ASSERT_TRUE(journal->add(m));
  std::vector<std::string> order;
  std::mutex mu;
  const auto note = [&](std::string what) {
    std::lock_guard lock(mu);
    order.push_back(std::move(what));
  };
  std::jthread deleting;
  const std::optional<Status> stored = journal->store_unless_withdrawn(m, [&] {
    deleting = std::jthread([&] {
      withdraw_one(*journal, m.record_id);
      note("withdrawn");
    });
    note("stored");
    return ok();
  });
  deleting.join();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(order, (std::vector<std::string>{"stored", "withdrawn"}));
  bool ran = false;
  EXPECT_FALSE(journal->store_unless_withdrawn(m, [&] {
    ran = true;
    return ok();
  }));
  EXPECT_FALSE(ran);
}

// A delete waits for its own question's store or send under way and for no other: a slow send of
// another chat's answer holds up nobody's delete. Its record is synced under no lock the other
// messages need: while that sync waits for the disk, other messages come in, are stored and sent.
TEST_F(PendingMessagesTest, ADeleteWaitsOnlyForItsOwnQuestionAndSyncsUnderNoSharedLock) {
  constexpr auto kBound = std::chrono::seconds(30);
  zuvo::testing::FaultyFileSystem faulty;
  auto journal = open(faulty);
  Message deleted = user_message("webui", "c-1", "deleted");
  Message sending = user_message("telegram", "42", "its answer is being sent");
  ASSERT_TRUE(journal->add(deleted));
  ASSERT_TRUE(journal->add(sending));

  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const auto release_once = [&, done = std::make_shared<std::once_flag>()] { std::call_once(*done, [&] { release.set_value(); }); };
  std::jthread sender([&] {
    (void)journal->store_unless_withdrawn(sending, [&] {
      started.set_value();
      (void)released.wait_for(kBound);
      return ok();
    });
  });
  ASSERT_EQ(started.get_future().wait_for(kBound), std::future_status::ready);
  auto deleting = std::async(std::launch::async, [&] { return withdraw_one(*journal, deleted.record_id); });
  const bool not_held_up = deleting.wait_for(kBound) == std::future_status::ready;
  release_once();
  ASSERT_TRUE(not_held_up) << "a delete waited for another question's send";
  EXPECT_EQ(deleting.get().withdrawn, 1u);
  sender.join();

  // Its own question's send under way: the delete returns only after it.
  std::promise<void> own_started;
  std::atomic<bool> own_sent{false};
  std::jthread own([&] {
    (void)journal->store_unless_withdrawn(sending, [&] {
      own_started.set_value();
      std::this_thread::yield();
      own_sent = true;
      return ok();
    });
  });
  ASSERT_EQ(own_started.get_future().wait_for(kBound), std::future_status::ready);
  (void)withdraw_one(*journal, sending.record_id);
  EXPECT_TRUE(own_sent.load()) << "the delete returned before its question's send ended";
  own.join();

  faulty.stall_syncs(true);
  auto recording = std::async(std::launch::async, [&] { return withdraw_one(*journal, "stored-elsewhere"); });
  ASSERT_TRUE(faulty.wait_for_stalled_sync(std::chrono::milliseconds(30000)));
  auto others = std::async(std::launch::async, [&] {
    Message next = user_message("webui", "c-2", "another chat's question");
    if (!journal->add(next)) return false;
    const auto stored = journal->store_unless_withdrawn(next, [] { return ok(); });
    Message probe;
    probe.record_id = "stored-elsewhere";
    return stored.has_value() && !journal->withdrawn(next) && journal->withdrawn(probe);
  });
  const bool went_on = others.wait_for(kBound) == std::future_status::ready;
  faulty.stall_syncs(false);
  ASSERT_TRUE(went_on) << "other messages waited for a delete's sync";
  EXPECT_TRUE(others.get());
  EXPECT_TRUE(recording.get().recorded);
}

// A delete counts every question it withdrew, also one whose handling saw the delete and settled
// its record itself while the delete was still being written to disk.
TEST_F(PendingMessagesTest, ADeleteCountsAQuestionItsHandlingSettledWhileTheDeleteWasWritten) {
  zuvo::testing::FaultyFileSystem faulty;
  auto journal = open(faulty);
  Message m = user_message("webui", "c-1", "being answered");
  ASSERT_TRUE(journal->add(m));
  faulty.stall_syncs(true);
  auto deleting = std::async(std::launch::async, [&] { return journal->withdraw({}, "c-1"); });
  // Noted deleted, its delete held while it is synced to the disk.
  const bool noted = eventually([&] { return journal->withdrawn(m); });
  if (noted) {
    EXPECT_NE(deleting.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
    journal->settle(m.pending_key);  // as the handling does once it sees its question withdrawn
  }
  faulty.stall_syncs(false);
  ASSERT_TRUE(noted);
  const Withdrawal w = deleting.get();
  EXPECT_EQ(w.withdrawn, 1u);
  EXPECT_EQ(w.sources, std::set<std::string>{"webui"});
  EXPECT_EQ(journal->count(), 0u);
}

// A delete names the sends of its questions under way and leaves the waiting for them to its caller,
// bounded by the time it gives: a send a platform holds is still under way at that time, one that
// ended is not.
TEST_F(PendingMessagesTest, ADeleteNamesTheSendsUnderWayAndTheirWaitEndsWhenTheCallerSays) {
  constexpr auto kSendBound = std::chrono::seconds(30);
  auto journal = open();
  Message m = user_message("telegram", "42", "its answer is being sent");
  ASSERT_TRUE(journal->add(m));
  std::promise<void> sending;
  // Held until let go, or until the test ends however it ends.
  std::promise<void> let_go;
  auto send = std::async(std::launch::async, [&, held = let_go.get_future()] {
    return journal->send_unless_withdrawn(m, [&] {
      sending.set_value();
      (void)held.wait_for(kSendBound);
      return ok();
    });
  });
  // Declared after the send: let go before the send's end is waited for.
  struct LetGo {
    std::promise<void>& p;
    bool done = false;
    void now() {
      if (!std::exchange(done, true)) p.set_value();
    }
    ~LetGo() { now(); }
  } release{let_go};
  ASSERT_EQ(sending.get_future().wait_for(kSendBound), std::future_status::ready);
  const Withdrawal w = journal->withdraw(std::span(&m.record_id, 1));
  EXPECT_EQ(w.sending, std::vector<std::string>{m.record_id});
  EXPECT_EQ(journal->wait_for_sends(w.sending, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)), 1u);
  release.now();
  EXPECT_TRUE(send.get().has_value());
  EXPECT_EQ(journal->wait_for_sends(w.sending, std::chrono::steady_clock::now() + kSendBound), 0u);
}

// A delete of an id that names nothing writes nothing: taken back, no record of it on disk.
TEST_F(PendingMessagesTest, AnIdThatNamesNothingLeavesNothingOnDisk) {
  auto journal = open();
  const std::string id = "no-such-id";
  const Withdrawal w = journal->withdraw(std::span(&id, 1));
  EXPECT_EQ(w.withdrawn, 0u);
  EXPECT_EQ(w.unconfirmed, std::vector<std::string>{id});
  journal->cancel_withdrawal(w.unconfirmed);
  EXPECT_FALSE(journal->holds(id));
  EXPECT_FALSE(fs::exists(journal->folder())) << "nothing written";
  EXPECT_FALSE(open()->holds(id));
}

// A chat cleared while its channel holds a fetched batch not handed over yet (the queue is full):
// those messages are withdrawn too, refused when their turn comes and, after a crash, when their
// platform delivers them again; another chat's message of the batch goes on.
TEST_F(PendingMessagesTest, ClearingAChatCoversTheMessagesItsChannelFetchedAndHasNotHandedOver) {
  auto journal = open();
  InboundQueue queue(2, log_.logger(), journal);
  const auto platform_message = [](std::string chat_id, std::string id, std::string text) {
    Message m = user_message("telegram", std::move(chat_id), std::move(text));
    m.id = std::move(id);
    m.record_id.clear();
    return m;
  };
  const std::vector<Message> batch = {platform_message("42", "1", "handed over"), platform_message("42", "2", "fetched"),
                                      platform_message("43", "3", "another chat"), platform_message("42", "4", "fetched too")};
  std::vector<std::string> ids;
  for (const Message& m : batch) ids.push_back(platform_record_id(m));
  {
    const ReceivedBatch received(queue, batch);
    ASSERT_TRUE(queue.push_new(Context::background(), batch[0]));
    const Withdrawal w = queue.withdraw({}, "42");
    EXPECT_EQ(w.withdrawn, 3u);
    EXPECT_TRUE(w.recorded);
    EXPECT_TRUE(w.sources.contains("telegram"));
    for (std::size_t i = 1; i < batch.size(); ++i) EXPECT_TRUE(queue.push_new(Context::background(), batch[i]));
  }
  // Only the other chat's message joined the one handed over before the clear.
  ASSERT_EQ(queue.size(), 2u);
  (void)queue.try_pop();
  EXPECT_EQ(queue.try_pop()->text, "another chat");
  auto next = open();
  std::vector<std::string> left;
  for (const auto& e : next->take_over()) left.push_back(e.message.text);
  EXPECT_EQ(left, std::vector<std::string>{"another chat"});
  for (std::size_t i : {0u, 1u, 3u}) EXPECT_TRUE(next->holds(ids[i])) << batch[i].text << ": refused when delivered again";
  EXPECT_TRUE(next->holds(ids[2])) << "kept: not answered yet";
}

// A message the queue does not take because the run is stopping keeps its record, as a crash
// would; one refused for want of room (its sender hears so) leaves none.
TEST_F(PendingMessagesTest, AStopLeavesTheRecordOfAMessageNotQueuedAndARefusalDoesNot) {
  const Context ended = [] {
    Context c = Context::background().with_cancel();
    c.cancel();
    return c;
  }();
  struct Case {
    const char* name;
    bool close_first;
    std::function<bool(InboundQueue&, Message)> offer;  // true: queued
    bool kept;
  };
  const Case cases[] = {
      {"push as the run ends", false, [&](InboundQueue& q, Message m) { return q.push(ended, std::move(m)); }, true},
      {"push to a closed queue", true,
       [](InboundQueue& q, Message m) { return q.push(Context::background(), std::move(m)); }, true},
      {"try_push to a closed queue", true, [](InboundQueue& q, Message m) { return q.try_push(std::move(m)); }, true},
      {"try_push to a full queue", false, [](InboundQueue& q, Message m) { return q.try_push(std::move(m)); }, false},
      {"enter as the run ends", false,
       [&](InboundQueue& q, Message m) {
         return q.enter(ended, q.hold(std::move(m)).value(), real_clock(), std::chrono::seconds(30)) == Offered::kTaken;
       },
       true},
      {"enter a closed queue", true,
       [](InboundQueue& q, Message m) {
         auto held = q.hold(std::move(m)).value();
         const Offered o = q.enter(Context::background(), std::move(held), real_clock(), std::chrono::seconds(30));
         EXPECT_EQ(o, Offered::kKept);
         return o == Offered::kTaken;
       },
       true},
      {"enter without room in time", false,
       [](InboundQueue& q, Message m) {
         auto held = q.hold(std::move(m)).value();
         const Offered o = q.enter(Context::background(), std::move(held), real_clock(), Duration::zero());
         EXPECT_EQ(o, Offered::kRefused);
         return o == Offered::kTaken;
       },
       false},
      {"refused (the console's waiting line is full)", false,
       [](InboundQueue& q, Message m) { return q.refuse(q.hold(std::move(m)).value()) == Offered::kTaken; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    auto journal = std::make_shared<PendingMessages>(folder.path() / "pending",
                                                     zuvo::testing::test_env(clock_, log_.logger()));
    InboundQueue queue(1, log_.logger(), journal);
    ASSERT_TRUE(queue.try_push(user_message("webui", "c-1", "waiting in the queue")));
    if (c.close_first) queue.close();
    EXPECT_FALSE(c.offer(queue, user_message("webui", "c-1", "the one offered")));
    EXPECT_EQ(journal->count(), c.kept ? 2u : 1u);
  }
}

// A memory as the database keeps messages: one id once, each chat's messages readable newest first;
// it refuses writes while `full` (a full disk).
class StoringMemory : public FakeMemory {
 public:
  Status record_message(const Context& ctx, const memory::MessageToRecord& m) override {
    (void)FakeMemory::record_message(ctx, m);
    std::lock_guard lock(mu_);
    if (full) return fail("record message: database or disk is full", Errc::kIo);
    for (const auto& s : stored_) {
      if (!m.id.empty() && s.id == m.id) return fail("record message: UNIQUE constraint failed: messages.id");
    }
    memory::StoredMessage kept;
    kept.id = m.id.empty() ? "auto-" + std::to_string(stored_.size()) : m.id;
    kept.role = m.role;
    kept.content = m.content;
    kept.source = m.source;
    kept.chat_id = m.chat_id;
    kept.user_id = m.user_id;
    stored_.push_back(std::move(kept));
    return ok();
  }
  Result<std::vector<memory::StoredMessage>> get_messages_by_chat_id(const Context&, const std::string& chat_id,
                                                                     int) override {
    std::lock_guard lock(mu_);
    std::vector<memory::StoredMessage> out;
    for (auto it = stored_.rbegin(); it != stored_.rend(); ++it) {
      if (it->chat_id == chat_id) out.push_back(*it);
    }
    return out;
  }
  Result<bool> has_message(const Context&, const std::string& chat_id, const std::string& id) override {
    std::lock_guard lock(mu_);
    return std::ranges::any_of(stored_, [&](const memory::StoredMessage& m) { return m.chat_id == chat_id && m.id == id; });
  }
  std::vector<memory::StoredMessage> stored() const {
    std::lock_guard lock(mu_);
    return stored_;
  }
  bool full = false;  // set before the run

 private:
  mutable std::mutex mu_;
  std::vector<memory::StoredMessage> stored_;
};

class PendingAcrossRunsTest : public AgentFixture {
 protected:
  // With one concurrency slot: "in flight" is handled (its pipeline holds it), then "waiting 1" to
  // "waiting 3" wait in the queue.
  void hand_over_in_flight_and_waiting(FakeGateway& telegram) {
    ASSERT_TRUE(telegram.inject(user_message("telegram", "1", "in flight")));
    ASSERT_TRUE(eventually([&] { return pipeline.calls() == 1; }));
    for (const char* text : {"waiting 1", "waiting 2", "waiting 3"}) {
      ASSERT_TRUE(telegram.inject(user_message("telegram", "1", text)));
    }
  }
  // Runs a new agent over `next` with `telegram` and a pipeline answering "answer to <text>" until
  // `done` holds, then stops it; gives the texts its pipeline was asked, in order.
  std::vector<std::string> run_next(const AgentComponents& next, const std::shared_ptr<FakeGateway>& telegram,
                                    const std::function<bool()>& done) {
    FakePipeline next_pipeline;
    next_pipeline.set([](const Context&, const Message& m, const StreamCallback&) -> Result<Response> {
      return Response{.text = "answer to " + m.text, .metadata = {}};
    });
    Agent next_agent(settings, next, clock, log.logger());
    next_agent.set_message_handler(next_pipeline.handler());
    next_agent.add_gateway(telegram);
    const Context run = Context::background().with_cancel();
    std::thread runner([&] { (void)next_agent.run(run); });
    EXPECT_TRUE(eventually(done));
    run.cancel();
    runner.join();
    std::vector<std::string> texts;
    for (const Message& m : next_pipeline.seen()) texts.push_back(m.text);
    return texts;
  }
};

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
  ASSERT_NO_FATAL_FAILURE(hand_over_in_flight_and_waiting(*telegram));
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
  AgentComponents next_components = components;
  next_components.memory = std::make_shared<FakeMemory>();
  next_components.pending = std::make_shared<PendingMessages>(crashed / "pending", env);
  auto next_telegram = std::make_shared<FakeGateway>("telegram");
  EXPECT_EQ(run_next(next_components, next_telegram, [&] { return next_telegram->deliveries().size() == 4; }),
            (std::vector<std::string>{"in flight", "waiting 1", "waiting 2", "waiting 3"}));
  EXPECT_EQ(next_telegram->deliveries().at(1), (zuvo::testing::Delivery{"1", "send", "answer to waiting 1"}));
  EXPECT_EQ(next_components.pending->count(), 0u);
  EXPECT_TRUE(log.has({"messages left pending by the last run", "count=4"}));
}

// A message whose handling a crash ended at every start it was handed over to is given up: stored
// under its record id (one its last handling stored already is found there, not stored a second
// time under a new id) with a reply that tells the owner it could not be answered, that reply sent
// to its chat, and reported.
TEST_F(PendingAcrossRunsTest, AMessageHandedOverTooOftenIsStoredOnceWithAReplyThatItWasNotAnswered) {
  constexpr std::string_view kNotAnswered =
      "⚠️ 这条消息没能得到回答：程序每次处理它时都意外中断了，已不再重试。请换一种说法再发一次。";
  TempDir data;
  auto env = zuvo::testing::test_env(clock, log.logger());
  auto journal = std::make_shared<PendingMessages>(data.path() / "pending", env);
  Message poison = user_message("telegram", "7", "brings the program down");
  ASSERT_TRUE(journal->add(poison));
  Message stored_before = user_message("telegram", "7", "stored, then the program went down");
  ASSERT_TRUE(journal->add(stored_before));
  Message fine = user_message("telegram", "7", "fine");
  ASSERT_TRUE(journal->add(fine));
  auto stored = std::make_shared<StoringMemory>();
  ASSERT_TRUE(stored->record_message(Context::background(), {.role = "user",
                                                             .content = stored_before.text,
                                                             .source = stored_before.source,
                                                             .chat_id = stored_before.chat_id,
                                                             .id = stored_before.record_id}));
  // Three starts that died while handling the first two messages.
  for (int i = 0; i < PendingMessages::kMaxReplays; ++i) {
    auto run = std::make_shared<PendingMessages>(data.path() / "pending", env);
    (void)run->take_over();
    run->begin(poison.pending_key);
    run->begin(stored_before.pending_key);
  }
  journal->settle(fine.pending_key);
  Message fresh = user_message("telegram", "7", "fine");
  ASSERT_TRUE(journal->add(fresh));

  components.pending = journal;
  components.memory = stored;
  auto telegram = std::make_shared<FakeGateway>("telegram");
  agent().add_gateway(telegram);
  start();
  ASSERT_TRUE(telegram->wait_for_deliveries(3));
  ASSERT_TRUE(eventually([&] { return journal->count() == 0; }));
  stop();
  std::vector<std::string> handled;
  for (const Message& m : pipeline.seen()) handled.push_back(m.text);
  EXPECT_EQ(handled, std::vector<std::string>{"fine"});
  std::vector<std::pair<std::string, std::string>> kept;
  for (const auto& m : stored->stored()) kept.emplace_back(m.id, m.content);
  const std::string reply(kNotAnswered);
  EXPECT_EQ(kept, (std::vector<std::pair<std::string, std::string>>{
                      {stored_before.record_id, stored_before.text},
                      {poison.record_id, poison.text},
                      {poison.record_id + "-unanswered", reply},
                      {stored_before.record_id + "-unanswered", reply}}));
  const auto sent = telegram->deliveries();
  EXPECT_EQ(std::ranges::count(sent, zuvo::testing::Delivery{"7", "send", reply}), 2);
  EXPECT_EQ(log.count({"level=WARN", "message not handled: handed over too often", "chat_id=7"}), 2);
}

// The reply to a message given up goes as every answer goes: after its chat's kept answers (chat
// 7 has one the last run's crash may have cut), and kept while its channel refuses sends, its
// record staying until it is sent; then sent marked only when a send of it failed (chat 8).
TEST_F(PendingAcrossRunsTest, AGivenUpMessagesReplyGoesThroughItsChatsKeptAnswers) {
  constexpr std::string_view kNotAnswered =
      "⚠️ 这条消息没能得到回答：程序每次处理它时都意外中断了，已不再重试。请换一种说法再发一次。";
  TempDir data;
  auto env = zuvo::testing::test_env(clock, log.logger());
  auto stored = std::make_shared<StoringMemory>();
  Message answered = user_message("telegram", "7", "answered before the crash");
  Message poison7 = user_message("telegram", "7", "brings the program down");
  Message poison8 = user_message("telegram", "8", "brings it down too");
  {
    PendingMessages crashed(data.path() / "pending", env);
    ASSERT_TRUE(crashed.add(answered));
    ASSERT_TRUE(stored->record_message(Context::background(), {.role = "user", .content = answered.text,
                                                               .source = answered.source, .chat_id = "7",
                                                               .id = answered.record_id}));
    crashed.answering(answered, "the older answer", answered.record_id + "-answer");
    ASSERT_TRUE(crashed.add(poison7));
    ASSERT_TRUE(crashed.add(poison8));
  }
  for (int i = 0; i < PendingMessages::kMaxReplays; ++i) {
    auto run = std::make_shared<PendingMessages>(data.path() / "pending", env);
    (void)run->take_over();
    run->begin(poison7.pending_key);
    run->begin(poison8.pending_key);
  }

  components.pending = std::make_shared<PendingMessages>(data.path() / "pending", env);
  components.memory = stored;
  auto telegram = std::make_shared<FakeGateway>("telegram");
  telegram->fail_send_with(Error("telegram: the connection closed before the server replied", Errc::kClosed));
  agent().add_gateway(telegram);
  const auto tried_in = [&](const std::string& chat) {
    return std::ranges::any_of(telegram->deliveries(), [&](const auto& d) { return d.chat_id == chat; });
  };
  start();
  ASSERT_TRUE(eventually([&] { return tried_in("7") && tried_in("8"); }));
  EXPECT_EQ(components.pending->count(), 3u) << "a reply not sent keeps its record";
  telegram->take_sends();
  ASSERT_TRUE(eventually_resent(clock, [&] { return components.pending->count() == 0; }));
  stop();

  const std::string reply(kNotAnswered);
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> by_chat;
  const auto sent = telegram->deliveries();
  const auto ids = telegram->record_ids();
  for (std::size_t i = 0; i < sent.size(); ++i) by_chat[sent[i].chat_id].emplace_back(sent[i].content, ids[i]);
  ASSERT_GE(by_chat["7"].size(), 2u);
  // Chat 7's reply was never tried before its older answer went: it comes after it, unmarked.
  EXPECT_EQ(std::vector(by_chat["7"].end() - 2, by_chat["7"].end()),
            (std::vector<std::pair<std::string, std::string>>{
                {"🔁 程序中断后重发的回答（之前可能已经收到过）：\n\nthe older answer", answered.record_id + "-answer"},
                {reply, poison7.record_id + "-unanswered"}}));
  EXPECT_EQ(std::ranges::count(by_chat["7"], std::pair(reply, poison7.record_id + "-unanswered")), 1);
  ASSERT_FALSE(by_chat["8"].empty());
  EXPECT_EQ(by_chat["8"].back(), std::pair("🔁 发送失败后重发的回答（之前可能已经收到过）：\n\n" + reply,
                                           poison8.record_id + "-unanswered"));
}

// An error answer is marked in its question's record before it is stored, as every answer is: a
// crash during its store leaves the question answered, never to be asked again.
TEST_F(PendingAcrossRunsTest, AnErrorAnswerIsMarkedInItsRecordBeforeItsStore) {
  TempDir data;
  const std::filesystem::path folder = data.path() / "pending";
  components.pending = std::make_shared<PendingMessages>(folder, zuvo::testing::test_env(clock, log.logger()));
  // What the question's record said when its answer reached the store.
  class RecordAtStore final : public StoringMemory {
   public:
    explicit RecordAtStore(std::filesystem::path folder) : folder_(std::move(folder)) {}
    Status record_message(const Context& ctx, const memory::MessageToRecord& m) override {
      if (m.role == "assistant") {
        std::lock_guard lock(seen_mu_);
        for (const auto& e : std::filesystem::directory_iterator(folder_)) seen_ += read_file(e.path()).value_or("");
      }
      return StoringMemory::record_message(ctx, m);
    }
    std::string seen() const {
      std::lock_guard lock(seen_mu_);
      return seen_;
    }

   private:
    const std::filesystem::path folder_;
    mutable std::mutex seen_mu_;
    std::string seen_;
  };
  const auto memory = std::make_shared<RecordAtStore>(folder);
  components.memory = memory;
  pipeline.set([](const Context&, const Message&, const StreamCallback&) -> Result<Response> { return fail("the model service is gone"); });
  auto telegram = std::make_shared<FakeGateway>("telegram");
  agent().add_gateway(telegram);
  start();
  ASSERT_TRUE(telegram->inject(user_message("telegram", "7", "a question")));
  ASSERT_TRUE(telegram->wait_for_deliveries(1));
  stop();
  EXPECT_NE(memory->seen().find("the model service is gone"), std::string::npos)
      << "the record did not carry the error answer at its store: " << memory->seen();
}

// An answer is marked in its record before it is stored, with the text its chat is to be sent:
// whatever a crash cuts from then on (the store, the send), the next start stores it once (under
// the id it was to take) and sends it again headed as possibly repeated, and never asks the model
// again. A console chat is not sent it again: its pages show the stored history.
TEST_F(PendingAcrossRunsTest, AnAnswerMarkedBeforeItsStoreIsStoredOnceAndSentAgainAfterACrash) {
  constexpr std::string_view kResentHead = "🔁 程序中断后重发的回答（之前可能已经收到过）：\n\n";
  TempDir data;
  auto env = zuvo::testing::test_env(clock, log.logger());
  auto stored = std::make_shared<StoringMemory>();
  {
    // The run that crashed: three answers marked; the crash came before the first one's store,
    // after the second one's (its send cut), and after the console one's.
    PendingMessages crashed(data.path() / "pending", env);
    const struct {
      const char* source;
      const char* text;
      bool answer_stored;
    } cases[] = {{"telegram", "cut before its answer was stored", false},
                 {"telegram", "cut while its answer was sent", true},
                 {"webui", "asked at the console", true}};
    for (const auto& c : cases) {
      Message m = user_message(c.source, "7", c.text);
      ASSERT_TRUE(crashed.add(m));
      ASSERT_TRUE(stored->record_message(Context::background(), {.role = "user", .content = m.text, .source = m.source,
                                                                 .chat_id = m.chat_id, .id = m.record_id}));
      const std::string answer = std::string("answer to ") + c.text;
      crashed.answering(m, answer, m.record_id + "-answer");
      // Marked once: the worker's later mark does not replace it.
      crashed.answered(m, "not the answer");
      if (c.answer_stored) {
        ASSERT_TRUE(stored->record_message(Context::background(), {.role = "assistant", .content = answer,
                                                                   .source = m.source, .chat_id = m.chat_id,
                                                                   .id = m.record_id + "-answer"}));
      }
    }
  }
  components.pending = std::make_shared<PendingMessages>(data.path() / "pending", env);
  components.memory = stored;
  auto telegram = std::make_shared<FakeGateway>("telegram");
  auto console = std::make_shared<zuvo::testing::FakeStreamingGateway>("webui");
  agent().add_gateway(telegram);
  agent().add_gateway(console);
  start();
  ASSERT_TRUE(telegram->wait_for_deliveries(2));
  ASSERT_TRUE(eventually([&] { return components.pending->count() == 0; }));
  stop();
  EXPECT_TRUE(pipeline.seen().empty()) << "nothing is asked again";
  const auto sent = telegram->deliveries();
  EXPECT_EQ(sent, (std::vector<zuvo::testing::Delivery>{
                      {"7", "send", std::string(kResentHead) + "answer to cut before its answer was stored"},
                      {"7", "send", std::string(kResentHead) + "answer to cut while its answer was sent"}}));
  EXPECT_TRUE(console->deliveries().empty());
  std::map<std::string, int> answers;
  for (const auto& m : stored->stored()) answers[m.content] += m.role == "assistant";
  EXPECT_EQ(answers["answer to cut before its answer was stored"], 1);
  EXPECT_EQ(answers["answer to cut while its answer was sent"], 1);
  EXPECT_EQ(answers["answer to asked at the console"], 1);
  EXPECT_EQ(log.count({"answer sent again after the start"}), 2);
}

// Stops are no crashes: a message whose handling one stop after another interrupts keeps coming
// back, more often than the cap allows crashes, and is answered once a start lets it finish.
TEST_F(PendingAcrossRunsTest, StopsNeverUseUpTheReplayCap) {
  TempDir data;
  auto env = zuvo::testing::test_env(clock, log.logger());
  Message asked = user_message("telegram", "7", "long question");
  ASSERT_TRUE(PendingMessages(data.path() / "pending", env).add(asked));
  for (int stop = 0; stop < PendingMessages::kMaxReplays + 1; ++stop) {
    SCOPED_TRACE(stop);
    AgentComponents run_components = components;
    run_components.pending = std::make_shared<PendingMessages>(data.path() / "pending", env);
    FakePipeline cut;
    cut.set([](const Context& ctx, const Message&, const StreamCallback&) -> Result<Response> {
      wait_for_end(ctx);
      return fail("llm complete: interrupted by a stop", Errc::kCanceled);
    });
    Agent run_agent(settings, run_components, clock, log.logger());
    run_agent.set_message_handler(cut.handler());
    auto telegram = std::make_shared<FakeGateway>("telegram");
    run_agent.add_gateway(telegram);
    const Context run = Context::background().with_cancel();
    std::thread runner([&] { (void)run_agent.run(run); });
    EXPECT_TRUE(eventually([&] { return cut.calls() == 1; }));
    run.cancel();
    runner.join();
    EXPECT_EQ(telegram->deliveries(),
              (std::vector<zuvo::testing::Delivery>{{"7", "send", "⏹ 程序正在停止：这条消息已保留，下次启动后会继续回答。"}}));
  }
  AgentComponents next_components = components;
  next_components.pending = std::make_shared<PendingMessages>(data.path() / "pending", env);
  auto telegram = std::make_shared<FakeGateway>("telegram");
  EXPECT_EQ(run_next(next_components, telegram, [&] { return telegram->deliveries().size() == 1; }),
            std::vector<std::string>{"long question"});
  EXPECT_EQ(telegram->deliveries().at(0), (zuvo::testing::Delivery{"7", "send", "answer to long question"}));
  EXPECT_EQ(next_components.pending->count(), 0u);
  EXPECT_FALSE(log.has({"handed over too often"}));
}

// A stop loses no message it has taken: the ones waiting in the queue and the one its handling the
// stop interrupted keep their records (as a kill -9 leaves them), nothing is stored or answered for
// them in this run, and the next start answers each once.
TEST_F(PendingAcrossRunsTest, AStopLeavesWaitingAndRunningMessagesToTheNextStartAsACrashDoes) {
  TempDir data;
  auto env = zuvo::testing::test_env(clock, log.logger());
  settings.max_concurrency = 1;
  auto journal = std::make_shared<PendingMessages>(data.path() / "pending", env);
  components.pending = journal;
  auto telegram = std::make_shared<FakeGateway>("telegram");
  agent().add_gateway(telegram);
  // As the real pipeline does: a stop ends a handling with an error, no answer.
  pipeline.set([&](const Context& ctx, const Message& m, const StreamCallback&) -> Result<Response> {
    if (m.text == "in flight") {
      wait_for_end(ctx);
      return fail("llm complete: interrupted by a stop", Errc::kCanceled);
    }
    return Response{.text = "answer to " + m.text, .metadata = {}};
  });
  start();
  ASSERT_NO_FATAL_FAILURE(hand_over_in_flight_and_waiting(*telegram));
  stop();
  EXPECT_EQ(journal->count(), 4u);
  EXPECT_TRUE(memory->recorded().empty()) << "nothing set aside, no error answer stored";
  EXPECT_EQ(telegram->deliveries(),
            (std::vector<zuvo::testing::Delivery>{
                {"1", "send", "⏹ 程序正在停止：这条消息已保留，下次启动后会继续回答。"}}));
  EXPECT_EQ(telegram->stop_notices(), std::vector<bool>{true}) << "the notice is marked as no answer";
  EXPECT_EQ(log.count({"message kept for the next start: shutting down"}), 3);

  AgentComponents next_components = components;
  next_components.pending = std::make_shared<PendingMessages>(data.path() / "pending", env);
  auto next_telegram = std::make_shared<FakeGateway>("telegram");
  EXPECT_EQ(run_next(next_components, next_telegram, [&] { return next_telegram->deliveries().size() == 4; }),
            (std::vector<std::string>{"in flight", "waiting 1", "waiting 2", "waiting 3"}));
  EXPECT_EQ(next_telegram->stop_notices(), std::vector<bool>(4, false)) << "answers are no stop notices";
  EXPECT_EQ(next_components.pending->count(), 0u);
}

// A send the platform did not take while the program runs (a connection dropped under it) counts as
// no send: the answer is kept and sent again, marked, once the platform takes sends again; its
// record goes only then.
TEST_F(PendingAcrossRunsTest, AnAnswerWhoseSendFailsIsKeptAndSentAgainOnceThePlatformTakesIt) {
  TempDir data;
  auto journal = std::make_shared<PendingMessages>(data.path() / "pending", zuvo::testing::test_env(clock, log.logger()));
  components.pending = journal;
  auto qq = std::make_shared<FakeGateway>("qq");
  qq->fail_send_with(Error("onebot: the connection closed before the server replied", Errc::kClosed));
  agent().add_gateway(qq);
  pipeline.set([](const Context&, const Message& m, const StreamCallback&) -> Result<Response> {
    return Response{.text = "answer to " + m.text, .metadata = {}};
  });
  start();
  ASSERT_TRUE(qq->inject(user_message("qq", "5", "sent while the bridge was gone")));
  ASSERT_TRUE(eventually([&] { return log.count({"send response error: the answer is kept and sent again"}) == 1; }));
  EXPECT_EQ(journal->count(), 1u) << "the record stays while the answer is not sent";
  qq->take_sends();
  ASSERT_TRUE(eventually_resent(clock, [&] { return journal->count() == 0; }));
  stop();
  const auto sent = qq->deliveries();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent.back(), (zuvo::testing::Delivery{"5", "send", "🔁 发送失败后重发的回答（之前可能已经收到过）：\n\nanswer to sent while the bridge was gone"}));
  EXPECT_EQ(log.count({"answer sent again after its send failed"}), 1);
}

// A message handled without an answer because the stop came has no record to keep it when the
// journal could not write one: it is stored (once), and its chat hears that it was interrupted.
TEST_F(PendingAcrossRunsTest, AnInterruptedMessageWithoutARecordIsStoredAndItsChatTold) {
  auto telegram = std::make_shared<FakeGateway>("telegram");
  agent().add_gateway(telegram);
  pipeline.set([&](const Context& ctx, const Message&, const StreamCallback&) -> Result<Response> {
    wait_for_end(ctx);
    return fail("llm complete: interrupted by a stop", Errc::kCanceled);
  });
  start();
  ASSERT_TRUE(telegram->inject(user_message("telegram", "1", "in flight")));
  ASSERT_TRUE(eventually([&] { return pipeline.calls() == 1; }));
  stop();
  const auto recorded = memory->recorded();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].role, "user");
  EXPECT_EQ(recorded[0].content, "in flight");
  EXPECT_EQ(telegram->deliveries(),
            (std::vector<zuvo::testing::Delivery>{
                {"1", "send", "⏹ 程序正在停止，这条消息的处理被中断了，请在重新启动后再发一次。"}}));
  EXPECT_EQ(telegram->stop_notices(), std::vector<bool>{true});
}

// A platform that holds a send (a chat service that never answers, a bridge that stopped reading)
// holds the stop no longer than its bound: the notice of a message the stop cut is given up once
// the bound passes, and logged. Two chats on two such platforms share the one bound.
TEST_F(PendingAcrossRunsTest, AStopNoticeThatAPlatformHoldsIsGivenUpAtTheStopsBound) {
  // Holds every send until its context ends, or until the test lets it go (the bound before the fix).
  class HoldingGateway : public FakeGateway {
   public:
    using FakeGateway::FakeGateway;
    Status send(const Context& ctx, const std::string& chat_id, const std::string& text) override {
      {
        std::unique_lock lock(mu_);
        ++held_;
        cv_.notify_all();
        cv_.wait(lock, ctx.stop_token(), [&] { return released_; });
      }
      if (ctx.done()) return fail("request cancelled", Errc::kCanceled);
      return FakeGateway::send(ctx, chat_id, text);
    }
    void release() {
      std::lock_guard lock(mu_);
      released_ = true;
      cv_.notify_all();
    }
    int held() {
      std::lock_guard lock(mu_);
      return held_;
    }

   private:
    std::mutex mu_;
    std::condition_variable_any cv_;
    int held_ = 0;
    bool released_ = false;
  };
  settings.shutdown_wait = 100ms;
  auto slack = std::make_shared<HoldingGateway>("slack");
  auto wechat = std::make_shared<HoldingGateway>("wechat");
  agent().add_gateway(slack);
  agent().add_gateway(wechat);
  pipeline.set([&](const Context& ctx, const Message&, const StreamCallback&) -> Result<Response> {
    wait_for_end(ctx);
    return fail("llm complete: interrupted by a stop", Errc::kCanceled);
  });
  start();
  ASSERT_TRUE(slack->inject(user_message("slack", "C1", "cut on slack")));
  ASSERT_TRUE(wechat->inject(user_message("wechat", "wxid_1", "cut on wechat")));
  ASSERT_TRUE(eventually([&] { return pipeline.calls() == 2; }));
  std::atomic<bool> stopped{false};
  std::thread stopping([&] {
    stop();
    stopped = true;
  });
  const bool within_bound = eventually([&] { return stopped.load(); }, 20s);
  slack->release();
  wechat->release();
  stopping.join();
  EXPECT_TRUE(within_bound) << "the stop waited for the held sends";
  EXPECT_EQ(slack->held() + wechat->held(), 2);
  EXPECT_TRUE(slack->deliveries().empty() && wechat->deliveries().empty());
  // Each worker logs as its send returns at the bound, as the stop's own wait ends.
  EXPECT_TRUE(eventually([&] { return log.count({"level=WARN", "stop notice given up", "gateway=slack", "chat_id=C1"}) == 1; }));
  EXPECT_TRUE(eventually([&] { return log.count({"level=WARN", "stop notice given up", "gateway=wechat", "chat_id=wxid_1"}) == 1; }));
}

// A stop notice lost with the platform's connection (a bridge that went away) is logged as such,
// naming its chat; any other failure stays a send error.
TEST_F(PendingAcrossRunsTest, AStopNoticeLostWithTheConnectionIsLoggedAsSuch) {
  auto wechat = std::make_shared<FakeGateway>("wechat");
  auto slack = std::make_shared<FakeGateway>("slack");
  wechat->fail_send_with(Error("wechat bridge connection lost: Broken pipe", Errc::kClosed));
  slack->fail_send_with(Error("slack send: internal_error", Errc::kIo));
  agent().add_gateway(wechat);
  agent().add_gateway(slack);
  pipeline.set([&](const Context& ctx, const Message&, const StreamCallback&) -> Result<Response> {
    wait_for_end(ctx);
    return fail("llm complete: interrupted by a stop", Errc::kCanceled);
  });
  start();
  ASSERT_TRUE(wechat->inject(user_message("wechat", "wxid_1", "cut on wechat")));
  ASSERT_TRUE(slack->inject(user_message("slack", "C1", "cut on slack")));
  ASSERT_TRUE(eventually([&] { return pipeline.calls() == 2; }));
  stop();
  EXPECT_TRUE(eventually([&] {
    return log.count({"level=WARN", "stop notice lost: the connection closed", "gateway=wechat", "chat_id=wxid_1",
                      "Broken pipe"}) == 1;
  }));
  EXPECT_TRUE(eventually([&] { return log.count({"send response error", "gateway=slack"}) == 1; }));
  EXPECT_EQ(log.count({"send response error", "gateway=wechat"}), 0);
}

// A full disk: the message is answered but neither it nor its answer can be stored. Its record
// stays (marked answered), the owner hears why in the log and in the chat, and the next start with
// room again stores both, once, without asking the model again; while the disk is still full the
// record waits for the start after.
TEST_F(PendingAcrossRunsTest, AnAnsweredMessageThatCouldNotBeStoredIsStoredByTheNextStart) {
  TempDir data;
  auto env = zuvo::testing::test_env(clock, log.logger());
  auto journal = std::make_shared<PendingMessages>(data.path() / "pending", env);
  components.pending = journal;
  auto full = std::make_shared<StoringMemory>();
  full->full = true;
  components.memory = full;
  auto telegram = std::make_shared<FakeGateway>("telegram");
  agent().add_gateway(telegram);
  // As the real pipeline does when the store refuses the question and the answer.
  pipeline.set([&](const Context&, const Message& m, const StreamCallback&) -> Result<Response> {
    agent().note_unstored_question(m, "prepared " + m.text, Error("record message: database or disk is full", Errc::kNoSpace));
    agent().note_unstored_answer(m, "answer to " + m.text, "answer-" + m.text,
                                 Error("record message: database or disk is full", Errc::kNoSpace));
    return Response{.text = "answer to " + m.text, .metadata = {}};
  });
  start();
  Message asked = user_message("telegram", "7", "question");
  ASSERT_TRUE(telegram->inject(asked));
  ASSERT_TRUE(telegram->wait_for_deliveries(2));
  stop();
  EXPECT_EQ(telegram->deliveries().at(0), (zuvo::testing::Delivery{"7", "send", "answer to question"}));
  EXPECT_EQ(telegram->deliveries().at(1),
            (zuvo::testing::Delivery{"7", "send",
                                     "⚠️ 这条消息没能存入记忆数据库（磁盘已满）。请先腾出磁盘空间（数据库服务器的也算）。"
                                     "它已另行保留：排除这个故障后重新启动，它会被补存。"}));
  EXPECT_TRUE(log.has({"level=ERROR", "message not stored: kept for the next start", "database or disk is full"}));
  EXPECT_EQ(journal->count(), 1u);

  struct Run {
    const char* name;
    bool disk_full;
    std::size_t records_after;
  };
  for (const Run& r : {Run{"disk still full", true, 1u}, Run{"room again", false, 0u}, Run{"nothing left", false, 0u}}) {
    SCOPED_TRACE(r.name);
    AgentComponents next_components = components;
    auto memory_now = std::make_shared<StoringMemory>();
    memory_now->full = r.disk_full;
    next_components.memory = memory_now;
    next_components.pending = std::make_shared<PendingMessages>(data.path() / "pending", env);
    // Ready, and what is left to store is stored (or found unstorable) by then.
    const int ready_before = log.count({"agent ready"});
    const std::vector<std::string> asked_again =
        run_next(next_components, std::make_shared<FakeGateway>("telegram"), [&] {
          return log.count({"agent ready"}) > ready_before &&
                 (r.disk_full ? log.has({"message answered by the last run still not stored"})
                              : next_components.pending->count() == 0);
        });
    EXPECT_TRUE(asked_again.empty()) << "the model is not asked again";
    EXPECT_EQ(next_components.pending->count(), r.records_after);
    if (std::string(r.name) != "room again") continue;
    const auto stored = memory_now->stored();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].role, "user");
    EXPECT_EQ(stored[0].content, "prepared question");
    EXPECT_FALSE(stored[0].id.empty());
    EXPECT_EQ(stored[1].role, "assistant");
    EXPECT_EQ(stored[1].content, "answer to question");
  }
  EXPECT_TRUE(log.has({"level=ERROR", "message answered by the last run still not stored"}));
}

// A disk so full that the journal cannot mark the answer kept either: the chat is not promised what
// was not kept. It hears that the question will be answered again, and the next start does so.
TEST_F(PendingAcrossRunsTest, AnAnswerTheJournalCouldNotKeepIsAnnouncedAsAskedAgainAndIsAskedAgain) {
  TempDir data;
  zuvo::testing::FaultyFileSystem disk;
  auto journal = std::make_shared<PendingMessages>(data.path() / "pending", zuvo::testing::test_env(clock, log.logger(), disk));
  components.pending = journal;
  auto telegram = std::make_shared<FakeGateway>("telegram");
  agent().add_gateway(telegram);
  const Error full("record message: database or disk is full", Errc::kNoSpace);
  pipeline.set([&](const Context&, const Message& m, const StreamCallback&) -> Result<Response> {
    disk.fail_write = true;  // the disk fills while the message is answered
    agent().note_unstored_question(m, m.text, full);
    agent().note_unstored_answer(m, "answer to " + m.text, "answer-id-1", full);
    return Response{.text = "answer to " + m.text, .metadata = {}};
  });
  start();
  ASSERT_TRUE(telegram->inject(user_message("telegram", "7", "question")));
  ASSERT_TRUE(telegram->wait_for_deliveries(2));
  stop();
  const std::string told = telegram->deliveries().at(1).content;
  // Both failures are named by their causes; the journal's path and words stay in the log.
  EXPECT_EQ(told,
            "⚠️ 这条消息没能存入记忆数据库（磁盘已满），它的回答也没能另行保留（写入数据文件夹时出错，详情见日志）。"
            "请先腾出磁盘空间（数据库服务器的也算）。请检查数据文件夹所在的磁盘和权限。"
            "排除这些故障后重新启动，这个问题会被重新回答（回答可能与这次不同）。");
  EXPECT_TRUE(log.has({"level=ERROR", "message not stored and its answer not kept: asked again at the next start"}));
  EXPECT_FALSE(log.has({"message not stored: kept for the next start"}));

  disk.fail_write = false;
  AgentComponents next_components = components;
  next_components.pending = std::make_shared<PendingMessages>(data.path() / "pending", zuvo::testing::test_env(clock, log.logger()));
  EXPECT_EQ(run_next(next_components, std::make_shared<FakeGateway>("telegram"), [&] { return next_components.pending->count() == 0; }),
            (std::vector<std::string>{"question"}))
      << "asked again, as the chat was told";
}

// The question was stored, its answer not (the database server went away in between): the record
// stays, the chat hears why, and the next start stores the answer under the id it was to take,
// once, without storing the question again or asking the model again.
TEST_F(PendingAcrossRunsTest, AnAnswerThatCouldNotBeStoredIsStoredByTheNextStartAlone) {
  TempDir data;
  auto env = zuvo::testing::test_env(clock, log.logger());
  auto journal = std::make_shared<PendingMessages>(data.path() / "pending", env);
  components.pending = journal;
  auto stored = std::make_shared<StoringMemory>();
  components.memory = stored;
  auto telegram = std::make_shared<FakeGateway>("telegram");
  agent().add_gateway(telegram);
  const Error gone("record message: server closed the connection unexpectedly", Errc::kUnavailable);
  pipeline.set([&](const Context&, const Message& m, const StreamCallback&) -> Result<Response> {
    EXPECT_TRUE(stored->record_message(Context::background(),
                                       {.role = "user", .content = m.text, .source = m.source, .chat_id = m.chat_id,
                                        .id = m.record_id}));
    agent().note_unstored_answer(m, "answer to " + m.text, "answer-id-1", gone);
    return Response{.text = "answer to " + m.text, .metadata = {}};
  });
  start();
  ASSERT_TRUE(telegram->inject(user_message("telegram", "7", "question")));
  ASSERT_TRUE(telegram->wait_for_deliveries(2));
  stop();
  EXPECT_EQ(telegram->deliveries().at(1),
            (zuvo::testing::Delivery{"7", "send",
                                     "⚠️ 这条消息没能存入记忆数据库（数据库服务器连不上或没有回应）。"
                                     "请确认数据库服务器在运行、memory.postgres_url 的地址正确。"
                                     "它已另行保留：排除这个故障后重新启动，它会被补存。"}));
  EXPECT_EQ(journal->count(), 1u);

  AgentComponents next_components = components;
  next_components.pending = std::make_shared<PendingMessages>(data.path() / "pending", env);
  const std::vector<std::string> asked_again = run_next(next_components, std::make_shared<FakeGateway>("telegram"),
                                                        [&] { return next_components.pending->count() == 0; });
  EXPECT_TRUE(asked_again.empty()) << "the model is not asked again";
  std::vector<std::pair<std::string, std::string>> kept;
  for (const auto& m : stored->stored()) kept.emplace_back(m.role, m.content);
  EXPECT_EQ(kept, (std::vector<std::pair<std::string, std::string>>{{"user", "question"},
                                                                     {"assistant", "answer to question"}}));
  EXPECT_EQ(stored->stored().at(1).id, "answer-id-1");
  EXPECT_EQ(std::ranges::count_if(stored->recorded(), [](const auto& m) { return m.role == "user"; }), 1)
      << "the question was not offered to the store again";
}

}  // namespace
}  // namespace zuvo::agent::testing
