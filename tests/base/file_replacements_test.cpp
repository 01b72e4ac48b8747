// Files replaced together: all of them or none, whichever step fails, and nothing left behind.
#include "base/file_replacements.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "base/files.h"
#include "support/temp_dir.h"

namespace zuvo {
namespace {

namespace fs = std::filesystem;
using zuvo::testing::TempDirTest;

// Starts each test with two old files in data. The copy source "from" lies beside that folder, so
// tree() does not list it and it cannot disturb a before/after comparison.
class FileReplacementsTest : public TempDirTest {
 protected:
  // EXPECT rather than ASSERT, because gtest's fatal assertions return from the function and
  // cannot be used in a constructor.
  FileReplacementsTest() {
    fs::create_directories(dir_ / "data");
    EXPECT_TRUE(write_file(dir_ / "data" / "a.json", "old a"));
    EXPECT_TRUE(write_file(dir_ / "data" / "b.json", "old b"));
    EXPECT_TRUE(write_file(dir_ / "from", "new"));
  }
  // Every entry below the data folder with its content.
  std::map<std::string, std::string> tree() const {
    std::map<std::string, std::string> out;
    // Folders appear as "/" and an unreadable file as "?", so a leftover temporary file or empty
    // folder shows up as an extra key.
    for (const auto& e : fs::recursive_directory_iterator(dir_ / "data"))
      out[fs::relative(e.path(), dir_ / "data").string()] = e.is_directory() ? "/" : read_file(e.path()).value_or("?");
    return out;
  }
  // Stages a.json, b.json (texts) and c/d/e.json (a copy in folders that do not exist yet).
  void stage_all(FileReplacements& files) {
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(files.stage_text(dir_ / "data" / "a.json", "new a", 0600));
    ASSERT_TRUE(files.stage_text(dir_ / "data" / "b.json", "new b", 0600));
    ASSERT_TRUE(files.stage_copy(dir_ / "from", dir_ / "data" / "c" / "d" / "e.json"));
  }
};

// Runs each way a replacement can end and compares the whole data folder with the state before or
// after. Only a commit followed by finish may keep the new files.
TEST_F(FileReplacementsTest, AllOrNoneWhicheverStepFails) {
  const auto before = tree();
  const std::map<std::string, std::string> after = {
      {"a.json", "new a"}, {"b.json", "new b"}, {"c", "/"}, {"c/d", "/"}, {"c/d/e.json", "new"}};
  struct Case {
    const char* name;
    std::function<void(FileReplacements&)> run;
    bool replaced;
  };
  const Case cases[] = {
      {"committed and finished", [](FileReplacements& f) { ASSERT_TRUE(f.commit()); f.finish(); }, true},
      {"dropped before the commit", [](FileReplacements&) {}, false},
      {"a file that cannot be put in place",
       [&](FileReplacements& f) {
         // The last staged file goes missing: the commit puts back the two it had placed.
         for (const auto& e : fs::directory_iterator(dir_ / "data" / "c" / "d")) fs::remove(e.path());
         auto st = f.commit();
         ASSERT_FALSE(st);
         // The message has to name the file that could not be placed.
         EXPECT_NE(st.error().text().find("e.json"), std::string::npos) << st.error().text();
       },
       false},
      {"a later step fails after the commit", [](FileReplacements& f) { ASSERT_TRUE(f.commit()); ASSERT_TRUE(f.undo()); }, false},
      {"committed, never finished", [](FileReplacements& f) { ASSERT_TRUE(f.commit()); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The inner block ends the object's life before the folder is compared. The cases that
      // neither undo nor finish depend on this, since their clean-up happens in the destructor.
      FileReplacements files;
      stage_all(files);
      EXPECT_EQ(read_file(dir_ / "data" / "a.json").value_or(""), "old a") << "nothing changes while staging";
      c.run(files);
    }
    EXPECT_EQ(tree(), c.replaced ? after : before);
    // Puts the old state back after a kept replacement, because the next case is compared with the
    // same "before" tree.
    if (c.replaced) {
      fs::remove_all(dir_ / "data" / "c");
      ASSERT_TRUE(write_file(dir_ / "data" / "a.json", "old a"));
      ASSERT_TRUE(write_file(dir_ / "data" / "b.json", "old b"));
    }
  }
}

TEST_F(FileReplacementsTest, OnlyAFileOrNothingIsReplaced) {
  fs::create_directories(dir_ / "data" / "folder");
  // The link points at an ordinary file that could itself be replaced; the link is still refused.
  fs::create_symlink(dir_ / "data" / "a.json", dir_ / "data" / "link.json");
  FileReplacements files;
  EXPECT_FALSE(files.stage_text(dir_ / "data" / "folder", "x", 0600));
  EXPECT_FALSE(files.stage_copy(dir_ / "from", dir_ / "data" / "link.json"));
  // A file in the way is an error, while a folder that already exists counts as success.
  EXPECT_FALSE(files.make_folder(dir_ / "data" / "a.json"));
  EXPECT_TRUE(files.make_folder(dir_ / "data" / "folder"));
}

}  // namespace
}  // namespace zuvo
