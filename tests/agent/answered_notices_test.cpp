// Platform messages a channel answers by itself (a notice that only text is read) are answered
// once, however often the platform delivers them: in this run, after a restart, after a crash.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/agent_fixture.h"
#include "agent/answered_notices.h"
#include "agent/gateway.h"
#include "agent/pending_messages.h"
#include "base/files.h"
#include "support/faulty_file_system.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace zuvo::agent::testing {
namespace {

namespace fs = std::filesystem;
using zuvo::testing::TempDir;

Message picture(const std::string& id, const std::string& chat = "p-222") {
  Message m;
  m.source = "qq";
  m.chat_id = chat;
  m.id = id;
  return m;
}

class AnsweredNoticesTest : public ::testing::Test {
 protected:
  std::shared_ptr<StoredIds> open(FileSystem& fs = real_file_system()) {
    return open_answered_notices(dir_.path() / "answered", zuvo::testing::test_env(clock_, log_.logger(), fs));
  }
  // A run's inbound queue over the notices (and the journal) in the test's folder.
  std::unique_ptr<InboundQueue> queue(std::shared_ptr<StoredIds> notices,
                                      std::shared_ptr<PendingMessages> journal = nullptr) {
    return std::make_unique<InboundQueue>(8, log_.logger(), std::move(journal), nullptr, std::move(notices));
  }
  TempDir dir_;
  FakeClock clock_{Time{} + std::chrono::seconds(1700000000)};
  LogCapture log_;
};

// The first delivery is answered, every copy after it is not, in the same run, after a restart
// and after a crash (the record is on disk before the answer goes out); another message, or the
// same platform id in another chat, is a message of its own.
TEST_F(AnsweredNoticesTest, AMessageIsAnsweredAtItsFirstDeliveryOnly) {
  {
    auto run = queue(open());
    EXPECT_TRUE(run->answer_once(Context::background(), picture("9001")));
    EXPECT_FALSE(run->answer_once(Context::background(), picture("9001")));
    EXPECT_TRUE(run->answer_once(Context::background(), picture("9001", "g-7"))) << "another chat";
  }  // a crash leaves the folder as it is: nothing is written at close
  auto next = queue(open());
  struct Case {
    const char* name;
    Message message;
    bool answered;
  };
  const Case cases[] = {
      {"delivered again after the restart", picture("9001"), false},
      {"the other chat's, again", picture("9001", "g-7"), false},
      {"a new message", picture("9002"), true},
      {"the new one again", picture("9002"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(next->answer_once(Context::background(), c.message), c.answered) << c.name;
  EXPECT_TRUE(log_.has({"platform message already answered: not answered again", "id=9001"}));
}

// Without the store (a queue of a test or a tool) every delivery is answered; a store that cannot
// write its record still lets the first notice out (better twice than never) and says so.
TEST_F(AnsweredNoticesTest, WithoutARecordEveryDeliveryIsStillAnswered) {
  auto bare = queue(nullptr);
  EXPECT_TRUE(bare->answer_once(Context::background(), picture("1")));
  EXPECT_TRUE(bare->answer_once(Context::background(), picture("1")));

  zuvo::testing::FaultyFileSystem disk;
  disk.fail_write = true;
  auto notices = open(disk);
  auto run = queue(notices);
  EXPECT_TRUE(run->answer_once(Context::background(), picture("2")));
  EXPECT_TRUE(log_.has({"level=WARN", "answered platform message not recorded", "id=2"}));
  EXPECT_FALSE(notices->contains(agent::platform_record_id(picture("2"))));
  disk.fail_write = false;
  EXPECT_TRUE(run->answer_once(Context::background(), picture("2"))) << "not recorded: answered again";
  EXPECT_FALSE(run->answer_once(Context::background(), picture("2")));
}

// A record is kept far longer than any platform delivers a message again, then swept at a start.
TEST_F(AnsweredNoticesTest, OldRecordsAreSweptAtAStart) {
  const std::string id = platform_record_id(picture("old"));
  ASSERT_TRUE(open()->take(id).value_or(false));
  clock_.advance(StoredIds::kKeepFor - std::chrono::hours(1));
  EXPECT_TRUE(open()->contains(id));
  clock_.advance(std::chrono::hours(2));
  EXPECT_FALSE(open()->contains(id));
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path() / "answered"));
}

// A record an earlier run wrote (its file named by the record id, the time under "taken_at") holds.
TEST_F(AnsweredNoticesTest, ARecordAnEarlierRunWroteHolds) {
  fs::create_directories(dir_.path() / "answered");
  const std::string id = platform_record_id(picture("earlier"));
  ASSERT_TRUE(write_file(dir_.path() / "answered" / (id + ".json"), R"({"taken_at":"2023-11-14T22:13:20Z"})"));
  EXPECT_FALSE(queue(open())->answer_once(Context::background(), picture("earlier")));
}

}  // namespace
}  // namespace zuvo::agent::testing
