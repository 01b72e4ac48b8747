/*
 * Checks the small files that record where the data folder lies and whether it was initialized, on
 * real files in a temporary tree. The tests hand the code under test a path for the executable and
 * a home, then read back the marker text, the permission bits and the captured log. gtest builds a
 * new fixture for each test, so no test relies on what another one wrote.
 */
#include "app/markers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace zuvo::app {
namespace {

namespace fs = std::filesystem;
using zuvo::testing::LogCapture;
using zuvo::testing::TempDirTest;

class MarkersTest : public TempDirTest {
 protected:
  // Only the two parent folders are made here. The `.zuvolant` folder under home is left to the
  // code under test, so its mode can be checked afterwards.
  MarkersTest() {
    fs::create_directories(bin());
    fs::create_directories(home());
  }
  fs::path bin() const { return dir_ / "bin"; }
  fs::path home() const { return dir_ / "home"; }
  // The first member is the path of the executable itself, not its folder; the file need not
  // exist, as the marker is expected beside it.
  MarkerPlaces places() const { return {bin() / "zuvolant", home()}; }
  // Keeps the permission bits only, so a regular file's 0100644 gives 0644. A failed stat gives 0,
  // which makes a missing marker fail the comparison.
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
  }
  LogCapture log_;
};

TEST_F(MarkersTest, BothMarkersHoldTheAbsolutePathOfTheLatestDataFolder) {
  save_data_dir_marker(dir_ / "first", log_.logger(), places());
  save_data_dir_marker(dir_ / "second", log_.logger(), places());
  for (const fs::path& marker : {bin() / ".zuvolant_data_dir", home() / ".zuvolant" / ".zuvolant_data_dir"}) {
    // The whole content is compared, so the second save must replace the first, with no newline
    // after the path.
    EXPECT_EQ(read_file(marker).value_or(""), (dir_ / "second").string()) << marker;
    EXPECT_EQ(mode_of(marker), 0644u) << marker;
  }
  EXPECT_EQ(mode_of(home() / ".zuvolant"), 0755u);
  EXPECT_TRUE(log_.has({"data dir marker saved", "data_dir=" + (dir_ / "second").string()}));
  EXPECT_TRUE(log_.has("saved data dir marker (binary dir)"));
  EXPECT_TRUE(log_.has("saved data dir marker (home dir)"));
}

TEST_F(MarkersTest, ARelativeDataFolderIsMadeAbsolute) {
  save_data_dir_marker("relative/data", log_.logger(), places());
  // The working directory of the test process is the base for a relative folder.
  EXPECT_EQ(read_file(bin() / ".zuvolant_data_dir").value_or(""), (fs::current_path() / "relative/data").string());
}

TEST_F(MarkersTest, AMarkerThatCannotBeWrittenIsSkippedSilently) {
  // The executable's folder is a file: no marker beside it, the home marker and the record all the same.
  ASSERT_TRUE(write_file(dir_ / "not-a-folder", "x"));
  save_data_dir_marker(dir_ / "data", log_.logger(), {dir_ / "not-a-folder" / "zuvolant", home()});
  EXPECT_EQ(read_file(home() / ".zuvolant" / ".zuvolant_data_dir").value_or(""), (dir_ / "data").string());
  EXPECT_FALSE(log_.has("saved data dir marker (binary dir)"));
  EXPECT_TRUE(log_.has("data dir marker saved"));

  // Neither place is writable: still only the info record.
  LogCapture quiet;
  save_data_dir_marker(dir_ / "data", quiet.logger(),
                       {dir_ / "not-a-folder" / "zuvolant", dir_ / "not-a-folder" / "home"});
  // A capture of its own keeps the earlier save's lines out of the count; one line means neither
  // failed write logged anything.
  EXPECT_EQ(quiet.lines().size(), 1u);
  EXPECT_TRUE(quiet.has("data dir marker saved"));
}

TEST_F(MarkersTest, FirstRunUntilMarkedAndOnlyWhenTheMarkerIsMissing) {
  const fs::path data = dir_ / "data";
  fs::create_directories(data);
  EXPECT_TRUE(is_first_run(data));
  ASSERT_TRUE(mark_initialized(data, zuvo::real_clock()));
  EXPECT_FALSE(is_first_run(data));
  const std::string stamp = read_file(data / ".initialized").value_or("");
  // Whole seconds with the zone offset: "2026-12-14T13:10:16Z" or "...+01:00".
  EXPECT_TRUE(stamp.size() == 20 || stamp.size() == 25) << stamp;
  // Length alone is not enough: "2026-12-14T13:10:16.1234Z" also has 25 characters.
  EXPECT_EQ(stamp.find('.'), std::string::npos) << stamp;
  EXPECT_EQ(mode_of(data / ".initialized"), 0644u);

  fs::remove(data / ".initialized");
  EXPECT_TRUE(is_first_run(data)) << "removing the marker makes the next start a first run";

  // Asking fails for another reason than absence (the data folder is a file): not a first run.
  ASSERT_TRUE(write_file(dir_ / "file", "x"));
  EXPECT_FALSE(is_first_run(dir_ / "file"));
  EXPECT_FALSE(mark_initialized(dir_ / "file", zuvo::real_clock()));
}

}  // namespace
}  // namespace zuvo::app
