#include "base/record_files.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "support/fake_clock.h"
#include "support/faulty_file_system.h"
#include "support/file_permissions.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace zuvo {
namespace {

namespace fs = std::filesystem;
using testing::FaultyFileSystem;

class RecordFilesTest : public testing::TempDirTest {
 protected:
  fs::path folder() const { return dir_ / "records"; }
  RecordFiles open() {
    return RecordFiles(RecordFilesOptions{.dir = folder(), .what = "note file", .suffix = ".json", .mode = 0640,
                                          .dir_mode = 0700},
                       Env{.clock = clock_, .log = log_.logger(), .fs = fs_});
  }
  // Every record as load() hands it over, the decoder refusing texts that start with "bad".
  std::map<std::string, std::string> load_all(RecordFiles& files, RecordFilesLoad* report = nullptr) {
    std::map<std::string, std::string> got;
    const RecordFilesLoad r = files.load([&](std::string_view name, std::string_view text) -> Status {
      if (text.starts_with("bad")) return fail("not a note");
      got.emplace(name, text);
      return ok();
    });
    if (report != nullptr) *report = r;
    return got;
  }

  FakeClock clock_;
  testing::LogCapture log_;
  FaultyFileSystem fs_;
};

TEST_F(RecordFilesTest, RecordsRoundTripWithTheirModes) {
  RecordFiles files = open();
  ASSERT_TRUE(files.write("b", "two"));
  ASSERT_TRUE(files.write("a", "one"));
  ASSERT_TRUE(files.write("b", "two again"));
  EXPECT_EQ(testing::permission_bits(folder()), 0700u);
  EXPECT_EQ(testing::permission_bits(folder() / "a.json"), 0640u);
  EXPECT_EQ(files.read("b").value(), std::optional<std::string>("two again"));
  EXPECT_EQ(files.read("missing").value(), std::nullopt);

  RecordFiles reopened = open();
  EXPECT_EQ(load_all(reopened), (std::map<std::string, std::string>{{"a", "one"}, {"b", "two again"}}));
  ASSERT_TRUE(reopened.remove("a"));
  ASSERT_TRUE(reopened.remove("a"));  // already gone: no error
  EXPECT_EQ(load_all(reopened), (std::map<std::string, std::string>{{"b", "two again"}}));
}

TEST_F(RecordFilesTest, NamesThatAreNoPlainFileNameAreRefused) {
  RecordFiles files = open();
  for (const char* name : {"", ".hidden", "../escape", "a/b", "/abs"}) {
    auto written = files.write(name, "x");
    ASSERT_FALSE(written) << name;
    EXPECT_TRUE(written.error().is(Errc::kInvalidArgument)) << name;
    EXPECT_FALSE(files.read(name)) << name;
    EXPECT_FALSE(files.remove(name)) << name;
    EXPECT_FALSE(files.sync(std::vector<std::string>{name})) << name;
  }
  EXPECT_FALSE(fs::exists(dir_ / "escape.json"));
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(RecordFilesTest, LoadSetsAsideUnusableRecordsAndSkipsWhatIsNoRecord) {
  fs::create_directories(folder());
  ASSERT_TRUE(write_file(folder() / "good.json", "fine", 0644));
  ASSERT_TRUE(write_file(folder() / "broken.json", "bad text", 0644));
  ASSERT_TRUE(write_file(folder() / ".good.json.tmp-1234", "half", 0644));  // an interrupted write
  ASSERT_TRUE(write_file(folder() / "notes.txt", "other", 0644));
  fs::create_symlink(folder() / "good.json", folder() / "link.json");
  fs::create_directory(folder() / "dir.json");

  RecordFiles files = open();
  RecordFilesLoad report;
  EXPECT_EQ(load_all(files, &report), (std::map<std::string, std::string>{{"good", "fine"}}));
  EXPECT_EQ(report.loaded, 1);
  EXPECT_EQ(report.set_aside, 1);
  EXPECT_EQ(report.kept, 0);
  EXPECT_FALSE(fs::exists(folder() / "broken.json"));
  bool kept_copy = false;
  for (const auto& e : fs::directory_iterator(folder())) {
    kept_copy |= e.path().filename().string().starts_with("broken.json.corrupt-");
  }
  EXPECT_TRUE(kept_copy);
  EXPECT_TRUE(log_.has({"note file is unreadable; set aside", "broken.json"}));

  // The record can be written anew without touching the set-aside copy.
  ASSERT_TRUE(files.write("broken", "repaired"));
  EXPECT_EQ(load_all(files).at("broken"), "repaired");
}

TEST_F(RecordFilesTest, AnUnusableRecordThatCannotBeMovedIsCountedAsKept) {
  fs::create_directories(folder());
  ASSERT_TRUE(write_file(folder() / "broken.json", "bad text", 0644));
  fs_.fail_rename = true;
  RecordFiles files = open();
  RecordFilesLoad report;
  load_all(files, &report);
  EXPECT_EQ(report.kept, 1);
  EXPECT_EQ(report.kept_records, std::vector<std::string>{"broken"});
  EXPECT_EQ(read_file(folder() / "broken.json").value(), "bad text");
}

TEST_F(RecordFilesTest, AFailedWriteStepKeepsTheOldRecord) {
  RecordFiles files = open();
  ASSERT_TRUE(files.write("a", "old"));
  for (std::atomic<bool>* fault : {&fs_.fail_write, &fs_.fail_sync, &fs_.fail_rename}) {
    *fault = true;
    EXPECT_FALSE(files.write("a", "new"));
    *fault = false;
    EXPECT_EQ(files.read("a").value(), std::optional<std::string>("old"));
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"a.json"});  // no temporary file left behind
}

// Many records written for a later sync (a burst of messages) are made durable by one flush of the
// disk, not by one sync each; a failed flush is reported.
TEST_F(RecordFilesTest, ManyRecordsAreSyncedWithOneFlush) {
  RecordFiles files = open();
  std::vector<std::string> names;
  for (int i = 0; i < 50; ++i) {
    names.push_back("r" + std::to_string(i));
    ASSERT_TRUE(files.write(names.back(), "text", ReplaceSync::kLater));
  }
  fs_.fail_sync = true;
  EXPECT_FALSE(files.sync(names));
  fs_.fail_sync = false;
  ASSERT_TRUE(files.sync(names));
  EXPECT_EQ(fs_.whole_syncs.load(), 1);
}

// Written for a later sync, a record is in place at once whatever the disk's sync does; sync() then
// makes the named ones durable, passes over those removed meanwhile and reports a failed sync.
TEST_F(RecordFilesTest, ARecordWrittenForALaterSyncIsInPlaceAtOnce) {
  RecordFiles files = open();
  fs_.fail_sync = true;
  ASSERT_TRUE(files.write("a", "one", ReplaceSync::kLater));
  ASSERT_TRUE(files.write("b", "two", ReplaceSync::kLater));
  EXPECT_EQ(files.read("a").value(), std::optional<std::string>("one"));
  const std::vector<std::string> both = {"a", "b"};
  EXPECT_FALSE(files.sync(both));
  fs_.fail_sync = false;
  ASSERT_TRUE(files.remove("a"));
  EXPECT_TRUE(files.sync(both));
  EXPECT_TRUE(files.sync(std::vector<std::string>{"a"}));  // nothing left to sync
  RecordFiles reopened = open();
  EXPECT_EQ(load_all(reopened), (std::map<std::string, std::string>{{"b", "two"}}));
}

TEST_F(RecordFilesTest, AMissingFolderLoadsNothing) {
  RecordFiles files = open();
  RecordFilesLoad report;
  EXPECT_TRUE(load_all(files, &report).empty());
  EXPECT_EQ(report.loaded + report.set_aside + report.kept, 0);
  EXPECT_FALSE(log_.has("cannot list"));
  EXPECT_FALSE(report.list_error.has_value());
}

TEST_F(RecordFilesTest, AFolderThatCannotBeListedIsReported) {
  ASSERT_TRUE(write_file(folder(), "in the way").has_value());
  RecordFiles files = open();
  RecordFilesLoad report;
  EXPECT_TRUE(load_all(files, &report).empty());
  ASSERT_TRUE(report.list_error.has_value());
  EXPECT_TRUE(log_.has("cannot list note files"));
}

}  // namespace
}  // namespace zuvo
