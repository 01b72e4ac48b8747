#include "memory/layers/episode_sources.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "memory/store/sqlite_store.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace zuvo::memory::layers {
namespace {

using Ids = std::vector<std::string>;

class EpisodeSourcesTest : public zuvo::testing::TempDirTest {
 protected:
  void SetUp() override {
    auto s = SQLiteStore::open(dir_ / "memory.db", logs_.logger(), clock_);
    ASSERT_TRUE(s) << s.error().text();
    store_ = std::move(*s);
    sources_ = std::make_unique<EpisodeSources>(*store_);
  }

  Context ctx_ = Context::background();
  FakeClock clock_;
  zuvo::testing::LogCapture logs_;
  std::unique_ptr<SQLiteStore> store_;
  std::unique_ptr<EpisodeSources> sources_;
};

// Episodes are found by their messages and by their chat, through every merge since; what was
// merged away is listed apart (it no longer holds the words, its merged episode does); a forgotten
// record finds nothing more, and a file without records finds nothing. Each episode names the
// messages it was made from, a merged one its members' (what quotes it goes with them).
TEST_F(EpisodeSourcesTest, EpisodesAreFoundByMessageAndChatThroughTheirMerges) {
  const auto of_messages = [&](const Ids& ids) { return sources_->episodes_of_messages(ctx_, ids).value(); };
  const auto of_chat = [&](const std::string& chat) { return sources_->episodes_of_chat(ctx_, chat).value(); };
  EXPECT_TRUE(of_chat("c-a").holding.empty());
  EXPECT_TRUE(of_messages({"m1"}).holding.empty());

  ASSERT_TRUE(sources_->record(ctx_, "e1", "c-a", {"m1", "m2"}));
  ASSERT_TRUE(sources_->record(ctx_, "e2", "c-a", {"m3"}));
  ASSERT_TRUE(sources_->record(ctx_, "e3", "c-b", {"m4"}));
  EXPECT_EQ(of_chat("c-a").holding, (Ids{"e1", "e2"}));
  EXPECT_EQ(of_messages({"m2", "m4"}).holding, (Ids{"e1", "e3"}));

  // e1 and e3 merged into m-1, which merged with e2 into m-2.
  ASSERT_TRUE(sources_->record_merge(ctx_, "m-1", {"e1", "e3"}));
  ASSERT_TRUE(sources_->record_merge(ctx_, "m-2", {"m-1", "e2"}));
  const FoundEpisodes chat_a = of_chat("c-a");
  EXPECT_EQ(chat_a.holding, (Ids{"m-2"}));
  EXPECT_EQ(chat_a.merged_away, (Ids{"e1", "m-1", "e2"}));
  EXPECT_EQ(of_messages({"m4"}).holding, (Ids{"m-2"}));
  const auto made_from = [&](const std::string& episode) {
    const std::vector<StoredRef> messages = sources_->messages_of_episode(ctx_, episode).value();
    std::vector<std::string> out;
    for (const StoredRef& m : messages) out.push_back(m.id + "@" + m.chat_id);
    return out;
  };
  EXPECT_EQ(made_from("e2"), (Ids{"m3@c-a"}));
  EXPECT_EQ(made_from("m-2"), (Ids{"m1@c-a", "m2@c-a", "m4@c-b", "m3@c-a"}));
  EXPECT_TRUE(made_from("e-unknown").empty()) << "an episode from before the records names none";

  ASSERT_TRUE(sources_->forget_chat(ctx_, "c-a"));
  ASSERT_TRUE(sources_->forget_messages(ctx_, {"m4"}));
  EXPECT_TRUE(of_chat("c-a").holding.empty());
  EXPECT_TRUE(of_messages({"m4"}).holding.empty());
  EXPECT_EQ(of_messages({"m1"}).holding, (Ids{"m-2"})) << "another message's record stays";
}

// Work made of episodes: a delete that takes one of them ends the work's context and refuses its
// store step, also when the work starts only after the delete (it read the episode before); work
// made of other episodes goes on and stores.
TEST_F(EpisodeSourcesTest, WorkMadeOfATakenEpisodeStoresNothing) {
  ASSERT_TRUE(sources_->record(ctx_, "e1", "c-a", {"m1"}));
  ASSERT_TRUE(sources_->record(ctx_, "e2", "c-b", {"m2"}));
  auto before = sources_->begin_work(ctx_, {"e1", "e2"});
  auto other = sources_->begin_work(ctx_, {"e2"});
  ASSERT_FALSE(before->ctx().done());

  auto taken = sources_->take_episodes_of_chat(ctx_, "c-a");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->holding, Ids{"e1"});
  EXPECT_TRUE(before->ctx().done()) << "its model call is cut";
  EXPECT_FALSE(other->ctx().done());
  auto after = sources_->begin_work(ctx_, {"e1"});
  EXPECT_TRUE(after->ctx().done());

  int writes = 0;
  const auto write = [&] { ++writes; return ok(); };
  for (EpisodeWork* work : {before.get(), after.get()}) {
    const Status refused = work->store(write);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), Errc::kCanceled);
  }
  EXPECT_EQ(writes, 0);
  ASSERT_TRUE(other->store(write));
  EXPECT_EQ(writes, 1);
  // A delete of a message finds and takes its episode as well.
  ASSERT_TRUE(sources_->take_episodes_of_messages(ctx_, {"m2"}));
  EXPECT_TRUE(other->ctx().done());
  EXPECT_FALSE(other->store(write));
}

}  // namespace
}  // namespace zuvo::memory::layers
