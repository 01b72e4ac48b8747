#include "base/files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/temp_dir.h"

namespace zuvo {
namespace {

using zuvo::testing::TempDirTest;

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

class Files : public TempDirTest {};

TEST_F(Files, AtomicWriteReplacesContentAndTightensAnExistingMode) {
  const fs::path target = dir_ / "config.yaml";
  ASSERT_TRUE(write_file(target, "old", 0644));
  ASSERT_EQ(mode_of(target), 0644u);
  ASSERT_TRUE(write_file_atomic(target, "new", 0600));
  EXPECT_EQ(read_file(target).value(), "new");
  EXPECT_EQ(mode_of(target), 0600u);
  // No temporary files left behind.
  int entries = 0;
  for (auto& e : fs::directory_iterator(dir_.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST_F(Files, AtomicWriteNeverShowsATornFile) {
  const fs::path target = dir_ / "tasks.json";
  const std::string a(200000, 'a'), b(300000, 'b');
  ASSERT_TRUE(write_file_atomic(target, a));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      auto data = read_file(target);
      if (!data || (*data != a && *data != b)) ++torn;
    }
  });
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(write_file_atomic(target, i % 2 ? a : b));
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST_F(Files, AtomicWriteIntoAMissingFolderFailsAndLeavesNothing) {
  auto st = write_file_atomic(dir_ / "missing" / "x.json", "{}");
  EXPECT_FALSE(st);
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(Files, PlainWriteKeepsAnExistingMode) {
  const fs::path target = dir_ / "growth.json";
  ASSERT_TRUE(write_file(target, "1", 0600));
  ASSERT_TRUE(write_file(target, "2", 0644));
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(read_file(target).value(), "2");
}

TEST_F(Files, ReadStateFileTreatsMissingAndBlankAsEmpty) {
  EXPECT_FALSE(read_state_file(dir_ / "none.json").value());
  ASSERT_TRUE(write_file(dir_ / "blank.json", " \n"));
  EXPECT_FALSE(read_state_file(dir_ / "blank.json").value());
  auto missing = read_file(dir_ / "none.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(Errc::kNotFound));
}

TEST_F(Files, MakeDirsAppliesModeToNewFoldersOnly) {
  ::umask(022);
  ASSERT_TRUE(make_dirs(dir_ / "a" / "b", 0750));
  EXPECT_EQ(mode_of(dir_ / "a" / "b"), 0750u);
  ASSERT_TRUE(make_dirs(dir_ / "a" / "b", 0700));
  EXPECT_EQ(mode_of(dir_ / "a" / "b"), 0750u);
  ASSERT_TRUE(write_file(dir_ / "file", "x"));
  EXPECT_FALSE(make_dirs(dir_ / "file" / "sub"));
}

TEST_F(Files, UnparsableStateFileIsSetAsideNotOverwritten) {
  const fs::path target = dir_ / "tasks.json";
  ASSERT_TRUE(write_file(target, "{broken"));
  std::string logged;
  Logger log(LogLevel::kInfo, Logger::Shape::kStructured, [&](std::string_view line) { logged += line; });
  FakeClock clock;
  set_aside_unparsable(target, "task list", Error("invalid JSON"), log, clock.now());
  set_aside_unparsable(target, "task list", Error("invalid JSON"), log, clock.now());  // nothing left to move
  EXPECT_FALSE(fs::exists(target));
  int corrupt = 0;
  for (auto& e : fs::directory_iterator(dir_.path())) {
    if (e.path().filename().string().starts_with("tasks.json.corrupt-")) {
      ++corrupt;
      EXPECT_EQ(read_file(e.path()).value(), "{broken");
    }
  }
  EXPECT_EQ(corrupt, 1);
  EXPECT_NE(logged.find("level=WARN"), std::string::npos);
}

}  // namespace
}  // namespace zuvo
