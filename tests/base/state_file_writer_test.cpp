#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/state_file_writer.h"
#include "support/fake_clock.h"
#include "support/faulty_file_system.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/waits.h"

namespace zuvo {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::FaultyFileSystem;

using testing::kSettle;
using testing::kWait;

// A tiny store: its whole state is one string, written as the file's text.
class StateFileWriterTest : public testing::TempDirTest {
 protected:
  fs::path path() const { return dir_ / "state" / "data.txt"; }
  std::unique_ptr<StateFileWriter> open(Duration delay = Duration::zero(), mode_t mode = 0644) {
    return std::make_unique<StateFileWriter>(
        StateFileOptions{.path = path(), .what = "data file", .mode = mode, .save_delay = delay},
        [this] {
          ++snapshots_;
          std::lock_guard lock(mu_);
          return state_;
        },
        Env{.clock = clock_, .log = log_.logger(), .fs = fs_});
  }
  void change(StateFileWriter& w, std::string s) {
    {
      std::lock_guard lock(mu_);
      state_ = std::move(s);
    }
    w.mark_changed();
  }
  std::string on_disk() const { return read_file(path()).value_or("<missing>"); }
  std::vector<std::string> names_in_folder() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path().parent_path())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  FakeClock clock_;
  testing::LogCapture log_;
  FaultyFileSystem fs_;
  std::mutex mu_;
  std::string state_;
  std::atomic<int> snapshots_{0};
};

TEST_F(StateFileWriterTest, LoadTreatsMissingAndBlankAsEmptyAndSetsUnusableFilesAside) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    bool fail_read;
    bool decode_ok;
    bool present;
    bool set_aside;
  };
  const Case cases[] = {
      {"missing", std::nullopt, false, true, false, false},
      {"blank", " \n\t", false, true, false, false},
      {"good", "hello", false, true, true, false},
      {"refused by the decoder", "garbage", false, false, false, true},
      {"unreadable", "hello", true, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path().parent_path());
    fs::create_directories(path().parent_path());
    if (c.content) {
      ASSERT_TRUE(write_file(path(), *c.content));
    }
    fs_.fail_read = c.fail_read;
    auto w = open();
    std::string seen;
    const StateFileLoad load = w->load([&](std::string_view text) -> Status {
      seen = text;
      return c.decode_ok ? ok() : fail("not a data file");
    });
    fs_.fail_read = false;
    EXPECT_EQ(load.present, c.present);
    EXPECT_TRUE(load.save_allowed);
    EXPECT_FALSE(w->blocked());
    EXPECT_EQ(load.error.has_value(), c.set_aside);
    if (c.present) {
      EXPECT_EQ(seen, "hello");
    }
    const auto names = names_in_folder();
    if (c.set_aside) {
      ASSERT_EQ(names.size(), 1u);
      EXPECT_TRUE(names[0].starts_with("data.txt.corrupt-20260115-")) << names[0];
      EXPECT_FALSE(fs::exists(path()));
    } else {
      EXPECT_EQ(names.size(), c.content ? 1u : 0u);
    }
  }
}

TEST_F(StateFileWriterTest, RecordLeftOutByTheDecoderSetsTheFileAsideWithItsName) {
  fs::create_directories(path().parent_path());
  ASSERT_TRUE(write_file(path(), "good,bad"));
  auto w = open();
  const StateFileLoad load = w->load([&](std::string_view) -> Status {
    note_unreadable_record("record 2", "wrong type");
    return ok();
  });
  EXPECT_TRUE(load.present);  // the readable records load
  EXPECT_TRUE(load.save_allowed);
  EXPECT_TRUE(log_.has({"data file holds a record that cannot be read", "record 2", "wrong type", path().string()}))
      << ::testing::PrintToString(log_.lines());
  const auto names = names_in_folder();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with("data.txt.corrupt-")) << names[0];
  // Outside a load a note changes nothing.
  note_unreadable_record("stray", "none");
}

TEST_F(StateFileWriterTest, UnusableFileThatCannotBeMovedBlocksEveryWrite) {
  fs::create_directories(path().parent_path());
  ASSERT_TRUE(write_file(path(), "precious"));
  fs_.fail_rename = true;
  auto w = open();
  const StateFileLoad load = w->load([](std::string_view) -> Status { return fail("bad"); });
  EXPECT_FALSE(load.save_allowed);
  EXPECT_TRUE(w->blocked());
  EXPECT_TRUE(log_.has("data file kept in place; changes will not be saved"));
  fs_.fail_rename = false;

  change(*w, "new");
  EXPECT_TRUE(w->flush());
  w->close();
  EXPECT_EQ(on_disk(), "precious");
  EXPECT_EQ(snapshots_, 0);

  // Pointing the writer at the file again lifts the block.
  w->set_path(path());
  change(*w, "new");
  EXPECT_TRUE(w->flush());
  EXPECT_EQ(on_disk(), "new");
}

TEST_F(StateFileWriterTest, FailedStepKeepsTheOldFileAndTheChangePending) {
  struct Case {
    const char* name;
    std::atomic<bool> FaultyFileSystem::*fault;
    const char* logged;
    bool temp_left;  // a stop leaves the temporary file behind, as a killed process would
  };
  const Case cases[] = {
      {"write", &FaultyFileSystem::fail_write, "failed to write data file", false},
      {"sync", &FaultyFileSystem::fail_sync, "failed to write data file", false},
      {"rename", &FaultyFileSystem::fail_rename, "failed to rename data file", false},
      {"stop before rename", &FaultyFileSystem::stop_before_rename, "failed to rename data file", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path().parent_path());
    log_.clear();
    auto w = open();
    change(*w, "old");
    ASSERT_TRUE(w->flush());

    (fs_.*c.fault) = true;
    change(*w, "new");
    EXPECT_FALSE(w->flush());
    (fs_.*c.fault) = false;
    EXPECT_TRUE(log_.has(c.logged));
    EXPECT_EQ(on_disk(), "old");
    EXPECT_EQ(names_in_folder().size(), c.temp_left ? 2u : 1u);

    // A fresh start reads the old file intact.
    auto reopened = open();
    std::string seen;
    const bool present = reopened->load([&](std::string_view t) -> Status {
      seen = t;
      return ok();
    }).present;
    EXPECT_TRUE(present);
    EXPECT_EQ(seen, "old");
    reopened.reset();

    // Still pending: the next flush writes the change.
    EXPECT_TRUE(w->flush());
    EXPECT_EQ(on_disk(), "new");
    EXPECT_EQ(w->saves_completed(), 2);
  }
}

TEST_F(StateFileWriterTest, DelayedWritesHappenOncePerBurstAndCloseFlushes) {
  auto w = open(milliseconds(500));
  for (int i = 0; i < 10; ++i) {
    change(*w, "v" + std::to_string(i));
    clock_.advance(milliseconds(100));
  }
  EXPECT_FALSE(w->wait_for_saves(1, kSettle));
  clock_.advance(milliseconds(400));
  ASSERT_TRUE(w->wait_for_saves(1, kWait));
  EXPECT_EQ(on_disk(), "v9");
  EXPECT_EQ(snapshots_, 1);

  change(*w, "last");
  w->close();  // within the quiet period
  EXPECT_EQ(on_disk(), "last");
  EXPECT_EQ(w->saves_completed(), 2);

  // After close a change waits for an explicit flush.
  change(*w, "after");
  clock_.advance(std::chrono::seconds(5));
  EXPECT_FALSE(w->wait_for_saves(3, kSettle));
  EXPECT_TRUE(w->flush());
  EXPECT_EQ(on_disk(), "after");
}

TEST_F(StateFileWriterTest, WritesTheExactModeAndNothingInMemoryOnlyMode) {
  fs::create_directories(path().parent_path());
  ASSERT_TRUE(write_file(path(), "loose"));
  ::chmod(path().c_str(), 0666);
  auto w = open(Duration::zero(), 0600);
  change(*w, "secret");
  ASSERT_TRUE(w->flush());
  struct stat st{};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(on_disk(), "secret");

  w->set_path({});
  change(*w, "elsewhere");
  EXPECT_TRUE(w->flush());
  EXPECT_EQ(on_disk(), "secret");
  EXPECT_EQ(w->saves_completed(), 1);
}

// A change is made over the file as it is now while every change reached it: a hand edit and a
// removal by hand are taken (a missing file holds nothing); a change not written yet, a failed
// write or an unusable load leave memory standing; a file that cannot be used now refuses the
// change and stays as it is.
TEST_F(StateFileWriterTest, AChangeIsMadeOverTheFileAsItIsNow) {
  fs::create_directories(path().parent_path());
  ASSERT_TRUE(write_file(path(), "loaded"));
  auto w = open();
  const auto take_text = [&](std::string_view t) -> Status {
    std::lock_guard lock(mu_);
    state_ = std::string(t);
    return ok();
  };
  ASSERT_TRUE(w->load(take_text).present);
  // What the store's reread gives: the decoded text, or "<none>" when the file held nothing.
  const auto reread = [&](const std::function<Status(std::string_view)>& decode = nullptr) -> Status {
    std::optional<std::string> decoded;
    Status st = w->reread_for_change(
        [&](std::string_view t) -> Status {
          if (decode) {
            if (Status refused = decode(t); !refused) return refused;
          }
          decoded = std::string(t);
          return ok();
        },
        [&] {
          std::lock_guard lock(mu_);
          state_ = decoded.value_or("<none>");
        });
    return st;
  };
  const auto state = [&] {
    std::lock_guard lock(mu_);
    return state_;
  };

  ASSERT_TRUE(write_file(path(), "by hand"));
  ASSERT_TRUE(reread());
  EXPECT_EQ(state(), "by hand");
  fs::remove(path());
  ASSERT_TRUE(reread());
  EXPECT_EQ(state(), "<none>");
  ASSERT_TRUE(write_file(path(), "  \n"));
  ASSERT_TRUE(reread());
  EXPECT_EQ(state(), "<none>");

  // A change not written yet stands; once written, the file is read again.
  change(*w, "pending");
  ASSERT_TRUE(write_file(path(), "by hand 2"));
  ASSERT_TRUE(reread());
  EXPECT_EQ(state(), "pending");
  ASSERT_TRUE(w->flush());
  ASSERT_TRUE(write_file(path(), "by hand 3"));
  ASSERT_TRUE(reread());
  EXPECT_EQ(state(), "by hand 3");

  // A failed write leaves the change standing until a write succeeds.
  fs_.fail_write = true;
  change(*w, "unwritten");
  EXPECT_FALSE(w->flush());
  fs_.fail_write = false;
  ASSERT_TRUE(reread());
  EXPECT_EQ(state(), "unwritten");
  ASSERT_TRUE(w->flush());
  EXPECT_EQ(on_disk(), "unwritten");

  // A file that cannot be used now refuses the change, is left in place, and memory stays.
  struct Refusal {
    const char* name;
    bool fail_read;
    std::function<Status(std::string_view)> decode;
  };
  const Refusal refusals[] = {
      {"unreadable", true, nullptr},
      {"refused", false, [](std::string_view) -> Status { return fail("bad"); }},
      {"record left out", false,
       [](std::string_view) -> Status {
         note_unreadable_record("record 2", "wrong type");
         return ok();
       }},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(write_file(path(), "by hand 4"));
    fs_.fail_read = r.fail_read;
    Status st = reread(r.decode);
    fs_.fail_read = false;
    ASSERT_FALSE(st);
    if (!r.fail_read) {
      EXPECT_EQ(st.error().code(), Errc::kCorrupt);
    }
    EXPECT_EQ(state(), "unwritten");
    EXPECT_EQ(on_disk(), "by hand 4");
    EXPECT_EQ(names_in_folder().size(), 1u);
  }

  // After a load that could not read the file whole, memory stands for good.
  for (bool left_out : {false, true}) {
    SCOPED_TRACE(left_out ? "left out" : "refused");
    fs::remove_all(path().parent_path());
    fs::create_directories(path().parent_path());
    ASSERT_TRUE(write_file(path(), "broken"));
    auto partial = open();
    const StateFileLoad load = partial->load([&](std::string_view) -> Status {
      if (!left_out) return fail("bad");
      note_unreadable_record("record 1", "wrong type");
      return ok();
    });
    EXPECT_TRUE(load.save_allowed);
    ASSERT_TRUE(write_file(path(), "by hand 5"));
    bool taken = false;
    ASSERT_TRUE(partial->reread_for_change([](std::string_view) { return ok(); }, [&] { taken = true; }));
    EXPECT_FALSE(taken);
  }
}

}  // namespace
}  // namespace zuvo
