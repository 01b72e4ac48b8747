// The mark of deletes under way lives in the data folder: a copy made by one process sees the
// deletes of another, and a delete whose process was killed holds no copy back.
#include "memory/deletes_under_way.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "base/files.h"
#include "support/temp_dir.h"
#include "support/waits.h"

namespace zuvo::memory {
namespace {

using zuvo::testing::TempDirTest;

// A delete held in a forked process (another process of the program, as the console is to a
// backup run from a terminal): it has begun once the constructor returns, and ends when the test
// says so, or with the process.
class OtherProcessDelete {
 public:
  explicit OtherProcessDelete(const std::filesystem::path& data_dir) {
    int begun[2];
    int end[2];
    if (::pipe(begun) != 0 || ::pipe(end) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(begun[0]);
      ::close(end[1]);
      const DeleteUnderWay deleting(data_dir);
      char c = 'b';
      (void)!::write(begun[1], &c, 1);
      (void)!::read(end[0], &c, 1);
      ::_exit(0);
    }
    ::close(begun[1]);
    ::close(end[0]);
    end_ = end[1];
    char c = 0;
    began_ = ::read(begun[0], &c, 1) == 1;
    ::close(begun[0]);
  }
  ~OtherProcessDelete() { finish(SIGKILL); }
  OtherProcessDelete(const OtherProcessDelete&) = delete;
  OtherProcessDelete& operator=(const OtherProcessDelete&) = delete;

  bool began() const { return began_; }
  // Ends the delete: it answers (0), or its process is killed on the spot (a signal).
  void finish(int signal = 0) {
    if (pid_ <= 0) return;
    if (signal != 0) ::kill(pid_, signal);
    ::close(end_);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int end_ = -1;
  bool began_ = false;
};

class DeletesUnderWay : public TempDirTest {};

TEST_F(DeletesUnderWay, ACopySeesADeleteOfAnotherProcessThatRanWhileItWasMade) {
  auto before = wait_for_no_delete(Context::background(), dir_.path());
  ASSERT_TRUE(before) << before.error().text();
  ASSERT_EQ(no_delete_since(dir_.path(), *before), true);
  OtherProcessDelete deleting(dir_.path());
  ASSERT_TRUE(deleting.began());
  EXPECT_EQ(no_delete_since(dir_.path(), *before), false) << "under way";
  const Context stopped = Context::background().with_cancel();
  stopped.cancel();
  EXPECT_FALSE(wait_for_no_delete(stopped, dir_.path())) << "a copy waits for it (until its context ends)";
  deleting.finish();
  EXPECT_EQ(no_delete_since(dir_.path(), *before), false) << "ended, but it ran since";
  auto after = wait_for_no_delete(Context::background(), dir_.path());
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_NE(*after, *before);
  EXPECT_EQ(no_delete_since(dir_.path(), *after), true);
  // Another data folder's deletes are not this one's.
  zuvo::testing::TempDir other;
  OtherProcessDelete elsewhere(other.path());
  ASSERT_TRUE(elsewhere.began());
  EXPECT_EQ(no_delete_since(dir_.path(), *after), true);
}

TEST_F(DeletesUnderWay, DeletesInThisProcessCountToo) {
  auto before = wait_for_no_delete(Context::background(), dir_.path());
  ASSERT_TRUE(before);
  {
    const DeleteUnderWay one(dir_.path());
    const DeleteUnderWay two(dir_.path());
    EXPECT_EQ(no_delete_since(dir_.path(), *before), false);
  }
  auto after = wait_for_no_delete(Context::background(), dir_.path());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->begun, before->begun + 2);
}

// kill -9 in the middle of a delete leaves no mark that holds copies back.
TEST_F(DeletesUnderWay, ADeleteWhoseProcessWasKilledHoldsNoCopyBack) {
  OtherProcessDelete deleting(dir_.path());
  ASSERT_TRUE(deleting.began());
  deleting.finish(SIGKILL);
  const Context bounded = Context::background().with_timeout(zuvo::testing::kWait);
  auto mark = wait_for_no_delete(bounded, dir_.path());
  ASSERT_TRUE(mark) << mark.error().text();
  EXPECT_EQ(no_delete_since(dir_.path(), *mark), true);
}

TEST_F(DeletesUnderWay, AFolderWithoutRoomForTheMarkIsAnErrorAMissingOneHasNoDeletes) {
  ASSERT_TRUE(write_file(dir_.path() / "a-file", "x"));
  EXPECT_FALSE(wait_for_no_delete(Context::background(), dir_.path() / "a-file"));
  EXPECT_FALSE(no_delete_since(dir_.path() / "a-file", {}));
  EXPECT_FALSE(wait_for_no_delete(Context::background(), {}));
  const DeleteUnderWay unmarked(dir_.path() / "a-file");  // the delete itself goes on
  auto none = wait_for_no_delete(Context::background(), dir_.path() / "missing");
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(no_delete_since(dir_.path() / "missing", *none), true);
}

}  // namespace
}  // namespace zuvo::memory
