#include "gateway/webui/upload_carriers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/files.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace zuvo::gateway::webui {
namespace {

namespace fs = std::filesystem;

class UploadCarriersTest : public zuvo::testing::TempDirTest {
 protected:
  UploadCarriersTest() {
    fs::create_directories(uploads());
    for (const char* name : {"1.png", "2.pdf", "3.txt", "4.png", "5.png"}) EXPECT_TRUE(write_file(uploads() / name, "data"));
  }
  fs::path uploads() const { return dir_ / "uploads"; }
  std::unique_ptr<UploadCarriers> open() {
    return std::make_unique<UploadCarriers>(uploads(), dir_ / "carriers", zuvo::testing::test_env(clock_, log_.logger()));
  }
  std::set<std::string> left() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(uploads())) out.insert(e.path().filename().string());
    return out;
  }

  FakeClock clock_;
  zuvo::testing::LogCapture log_;
};

// The markers a message's text names its uploads with; nothing else counts, nor a name that could
// reach another folder. File markers also give the name each file was sent by, in order.
TEST_F(UploadCarriersTest, TheUploadsATextNames) {
  struct Case {
    std::string text;
    std::set<std::string> names;
    std::vector<SentFile> files;
  };
  const Case cases[] = {
      {"look [image:/api/uploads/1.png] and [file:/api/uploads/2.pdf|report.pdf]",
       {"1.png", "2.pdf"},
       {{"/api/uploads/2.pdf", "report.pdf"}}},
      {"[file:/api/uploads/3.txt|notes (v2) | draft.txt]\n[file:/api/uploads/2.pdf|a.pdf][file:/api/uploads/3.txt|again.txt]",
       {"2.pdf", "3.txt"},
       {{"/api/uploads/3.txt", "notes (v2) | draft.txt"}, {"/api/uploads/2.pdf", "a.pdf"}, {"/api/uploads/3.txt", "again.txt"}}},
      {"[file:/api/uploads/2.pdf] [file:/api/uploads/3.txt|] [file:/api/uploads/4.png|unclosed", {"2.pdf", "3.txt", "4.png"}, {}},
      {"[file:/api/screenshots/s.png|s.png] [image:/api/screenshots/s.png]", {}, {}},
      {"[image:/api/uploads/../config.yaml] [file:/api/uploads/.hidden|x] [image:/api/uploads/]", {}, {}},
      {"[image:/api/uploads/a/b.png] [image:/api/uploads/1.png", {}, {}},
      {"plain /api/uploads/1.png words", {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UploadCarriers::named_in(c.text), c.names) << c.text;
    EXPECT_EQ(UploadCarriers::files_in(c.text), c.files) << c.text;
  }
}

// A message's files are known as it sent them (the quote's first, as its texts are noted), after a
// restart too, until the message goes.
TEST_F(UploadCarriersTest, AMessagesFilesAreKnownAsSentUntilItGoes) {
  {
    auto carriers = open();
    carriers->uploaded("3.txt");
    carriers->note("q-1", "c-a", {"[file:/api/uploads/2.pdf|quoted.pdf]", "see [image:/api/uploads/1.png]\n[file:/api/uploads/3.txt|notes.txt]"});
    carriers->note("q-2", "c-a", {"[image:/api/uploads/4.png]"});
    EXPECT_EQ(carriers->files_of("q-1"),
              (std::vector<SentFile>{{"/api/uploads/2.pdf", "quoted.pdf"}, {"/api/uploads/3.txt", "notes.txt"}}));
  }
  auto reopened = open();
  EXPECT_EQ(reopened->files_of("q-1"),
            (std::vector<SentFile>{{"/api/uploads/2.pdf", "quoted.pdf"}, {"/api/uploads/3.txt", "notes.txt"}}));
  EXPECT_EQ(reopened->files_of("q-2"), std::vector<SentFile>{});
  EXPECT_EQ(reopened->files_of("q-unknown"), std::vector<SentFile>{});
  ASSERT_TRUE(reopened->forget({"q-1"}, ""));
  EXPECT_EQ(reopened->files_of("q-1"), std::vector<SentFile>{});
  EXPECT_EQ(open()->files_of("q-1"), std::vector<SentFile>{});
}

// A delete by id removes the files only that message carried; a file another message carries (a
// quote of it) stays until that one goes too; a clear removes what the chat's messages carried,
// known across a restart; other chats' files and files no message names stay.
TEST_F(UploadCarriersTest, AFileGoesWithTheLastMessageThatCarriedIt) {
  {
    auto carriers = open();
    for (const char* name : {"1.png", "2.pdf", "3.txt", "4.png", "5.png"}) carriers->uploaded(name);
    carriers->note("q-1", "c-a", {"[image:/api/uploads/1.png][file:/api/uploads/2.pdf|r.pdf]", ""});
    carriers->note("q-2", "c-a", {"about it", "[image:/api/uploads/1.png]"});  // quotes q-1's picture
    carriers->note("q-3", "c-b", {"[file:/api/uploads/3.txt|notes.txt]"});
    carriers->note("q-4", "c-a", {"no uploads"});

    EXPECT_EQ(carriers->forget({"q-1"}, ""), 1u);
    EXPECT_EQ(left(), (std::set<std::string>{"1.png", "3.txt", "4.png", "5.png"}));
    EXPECT_EQ(carriers->forget({"q-unknown"}, ""), 0u);
    carriers->note("q-5", "c-a", {"[image:/api/uploads/4.png]"});
  }
  auto reopened = open();
  EXPECT_EQ(reopened->forget({}, "c-a"), 2u) << "the chat's files, known after a restart";
  EXPECT_EQ(left(), (std::set<std::string>{"3.txt", "5.png"}));
  EXPECT_EQ(reopened->forget({"q-3"}, ""), 1u);
  EXPECT_EQ(left(), (std::set<std::string>{"5.png"}));
  EXPECT_EQ(open()->forget({}, "c-a"), 0u) << "nothing is known of the deleted messages any more";
}

// A file from before the records (taken in by no uploaded()) may be named by messages nobody noted:
// it stays when the only noted message naming it goes; one taken in since goes, after a restart too.
TEST_F(UploadCarriersTest, AFileFromBeforeTheRecordsStays) {
  {
    auto carriers = open();
    carriers->uploaded("2.pdf");
    carriers->note("q-1", "c-a", {"[image:/api/uploads/1.png][file:/api/uploads/2.pdf|r.pdf]", ""});
  }
  EXPECT_EQ(open()->forget({"q-1"}, ""), 1u);
  EXPECT_EQ(left(), (std::set<std::string>{"1.png", "3.txt", "4.png", "5.png"}));
}

}  // namespace
}  // namespace zuvo::gateway::webui
