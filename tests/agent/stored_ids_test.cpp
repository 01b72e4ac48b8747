// A set of ids kept on disk: both forms of its files are read back, whoever wrote them; a file
// that cannot be read is set aside and the others still count; take() and add() share one set.
#include "agent/stored_ids.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/files.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace zuvo::agent::testing {
namespace {

namespace fs = std::filesystem;
using zuvo::testing::LogCapture;
using zuvo::testing::TempDir;

class StoredIdsTest : public ::testing::Test {
 protected:
  std::unique_ptr<StoredIds> open() {
    return std::make_unique<StoredIds>(
        StoredIdsOptions{.files = {.dir = folder(), .what = "id file", .suffix = ".ids", .mode = 0600, .dir_mode = 0700},
                         .time_key = "at"},
        zuvo::testing::test_env(clock_, log_.logger()));
  }
  fs::path folder() const { return dir_.path() / "ids"; }
  void put(const std::string& file, const std::string& text) {
    fs::create_directories(folder());
    ASSERT_TRUE(write_file(folder() / file, text));
  }
  TempDir dir_;
  FakeClock clock_{Time{} + std::chrono::seconds(1700000000)};  // 2023-11-14T22:13:20Z
  LogCapture log_;
};

TEST_F(StoredIdsTest, FilesOfBothFormsAreReadAndAnUnreadableOneIsSetAside) {
  put("single-1.ids", R"({"at":"2023-11-14T22:13:20Z"})");
  put("00000000000000000001-abc.ids", R"({"at":"2023-11-14T22:13:20.000000001Z","ids":["batch-1","batch-2",7]})");
  struct Unreadable {
    const char* name;
    const char* text;
  };
  const Unreadable unreadable[] = {
      {"not-json", "{"},
      {"not-an-object", R"(["x"])"},
      {"no-time", R"({"ids":["no-time-id"]})"},
      {"ids-no-list", R"({"at":"2023-11-14T22:13:20Z","ids":"x"})"},
      {"bad-time", R"({"at":"yesterday"})"},
  };
  for (const Unreadable& u : unreadable) put(std::string(u.name) + ".ids", u.text);

  auto ids = open();
  for (const char* id : {"single-1", "batch-1", "batch-2"}) EXPECT_TRUE(ids->contains(id)) << id;
  for (const char* id : {"no-time-id", "x", "7", "00000000000000000001-abc"}) EXPECT_FALSE(ids->contains(id)) << id;
  for (const Unreadable& u : unreadable) {
    EXPECT_FALSE(ids->contains(u.name)) << u.name;
    EXPECT_FALSE(fs::exists(folder() / (std::string(u.name) + ".ids"))) << u.name << " set aside";
    EXPECT_TRUE(log_.has({"level=WARN", u.name})) << u.name;
  }
}

// An id taken is in the set for add() and the other way round; each id is written once, and a
// new run over the folder finds them all.
TEST_F(StoredIdsTest, TakeAndAddShareOneSet) {
  {
    auto ids = open();
    EXPECT_TRUE(ids->take("a").value_or(false));
    const std::string batch[] = {"a", "b", ""};
    ASSERT_TRUE(ids->add(batch));
    EXPECT_FALSE(ids->take("b").value_or(true));
    EXPECT_FALSE(ids->take("a").value_or(true));
    EXPECT_FALSE(ids->contains(""));
    ASSERT_TRUE(ids->add(batch)) << "nothing new: nothing written";
  }
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(folder())) files += e.path().extension() == ".ids";
  EXPECT_EQ(files, 2u) << "one file for a, one for b";
  auto next = open();
  for (const char* id : {"a", "b"}) EXPECT_TRUE(next->contains(id)) << id;
  EXPECT_FALSE(next->contains("c"));
}

}  // namespace
}  // namespace zuvo::agent::testing
