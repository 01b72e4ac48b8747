/*
 * Builds zip archives with make_zip, writes them to a temporary folder and reads them back through
 * ZipReader, directly or by way of the document extractors. A reader is opened with limits: the
 * number of entries is checked on opening, sizes when an entry is read. The remaining tests pass
 * cut, foreign, missing and non-regular files to the extractors and check that each failure names
 * the step that failed.
 */
#include "documents/zip_archive.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "documents/tool_text.h"
#include "document_fixtures.h"
#include "support/temp_dir.h"

namespace zuvo::documents {
namespace {

using ::zuvo::testing::make_zip;
using ::zuvo::testing::put_file;

class ZipArchiveTest : public ::zuvo::testing::TempDirTest {};

// Constant time fields keep the clock out of the archive bytes. Entries keep the order they were
// written in, and their index in that order is what find returns and read expects.
TEST_F(ZipArchiveTest, WrittenEntriesReadBackInOrderWithZeroTimes) {
  std::string bytes = make_zip({{"b.xml", "<b/>"}, {"a/ä.txt", "unicode name"}, {"empty", ""}});
  ASSERT_FALSE(bytes.empty());
  // Local header of the first entry: compression method 8 (deflate), time and date fields zero.
  ASSERT_GT(bytes.size(), 14u);
  // The size check above keeps these offsets in range: the signature fills bytes 0 to 3, the
  // method starts at 8, and time and date fill 10 to 13.
  EXPECT_EQ(bytes.substr(0, 4), std::string("PK\x03\x04", 4));
  EXPECT_EQ(bytes[8], 8);
  EXPECT_EQ(bytes.substr(10, 4), std::string(4, '\0'));
  put_file(dir_ / "x.zip", bytes);

  auto zip = ZipReader::open(dir_ / "x.zip");
  ASSERT_TRUE(zip) << zip.error().text();
  EXPECT_EQ(zip->names(), (std::vector<std::string>{"b.xml", "a/ä.txt", "empty"}));
  EXPECT_EQ(zip->find("a/ä.txt"), 1);
  // Lookup is case-sensitive and reports a missing name as -1.
  EXPECT_EQ(zip->find("B.xml"), -1);
  EXPECT_EQ(*zip->read(1), "unicode name");
  EXPECT_EQ(*zip->read(2), "");
  EXPECT_FALSE(zip->read(3));
}

TEST_F(ZipArchiveTest, CapsRefuseBombsAndCrowdedArchives) {
  std::string zeros(2u << 20, '\0');
  put_file(dir_ / "bomb.zip", make_zip({{"small", "abc"}, {"big", zeros}}));
  put_file(dir_ / "many.zip", make_zip({{"1", "a"}, {"2", "b"}, {"3", "c"}, {"4", "d"}}));

  // Two entries fit under the limit of three, so the archive opens and "small" can be read. Only
  // reading the 2 MiB entry exceeds the 1 MiB cap. The archive with four entries is refused on
  // opening.
  ZipLimits limits{.max_entries = 3, .max_entry_bytes = 1u << 20, .max_total_bytes = 1u << 30};
  auto bomb = ZipReader::open(dir_ / "bomb.zip", limits);
  ASSERT_TRUE(bomb);
  EXPECT_EQ(*bomb->read(0), "abc");
  auto big = bomb->read(1);
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().text().find("too large"), std::string::npos) << big.error().text();
  EXPECT_EQ(big.error().code(), Errc::kInvalidArgument);

  auto many = ZipReader::open(dir_ / "many.zip", limits);
  ASSERT_FALSE(many);
  EXPECT_NE(many.error().text().find("4 entries"), std::string::npos) << many.error().text();
  EXPECT_EQ(many.error().code(), Errc::kInvalidArgument);

  // The total over all entries of one archive is capped too.
  ZipLimits total{.max_entries = 10, .max_entry_bytes = 1u << 30, .max_total_bytes = (2u << 20) + 1};
  auto capped = ZipReader::open(dir_ / "bomb.zip", total);
  ASSERT_TRUE(capped);
  // Order matters here: this read uses 2 MiB of the total and leaves one byte, so the three bytes
  // of "small" no longer fit.
  ASSERT_TRUE(capped->read(1));
  auto over = capped->read(0);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code(), Errc::kInvalidArgument) << over.error().text();
}

TEST_F(ZipArchiveTest, ExtractorRefusesADocumentThatDecompressesPastTheDefaultCap) {
  ZipLimits defaults;
  // One byte past the cap is the smallest size that must fail.
  std::string body(defaults.max_entry_bytes + 1, ' ');
  put_file(dir_ / "bomb.docx", make_zip({{"word/document.xml", body}}));
  // Releases the large buffer before the extractor starts its own work.
  body.clear();
  body.shrink_to_fit();
  auto text = tool_text::extract_docx_text(dir_ / "bomb.docx");
  ASSERT_FALSE(text);
  // This prefix shows that the archive itself opened and the entry inside it was refused.
  EXPECT_TRUE(text.error().text().starts_with("open document.xml: ")) << text.error().text();
  EXPECT_NE(text.error().text().find("too large"), std::string::npos);
}

TEST_F(ZipArchiveTest, TruncatedAndForeignFilesGiveClearErrors) {
  std::string bytes = make_zip({{"word/document.xml", "<w:document><w:body><w:p><w:t>hi</w:t></w:p></w:body></w:document>"}});
  // A zip's directory sits at its end, so the first half alone cannot be opened as an archive.
  put_file(dir_ / "cut.docx", bytes.substr(0, bytes.size() / 2));
  put_file(dir_ / "plain.docx", "just some text, not an archive");

  struct Case {
    const char* file;
  } cases[] = {{"cut.docx"}, {"plain.docx"}, {"missing.docx"}};
  for (const auto& c : cases) {
    auto text = tool_text::extract_docx_text(dir_ / c.file);
    ASSERT_FALSE(text) << c.file;
    EXPECT_TRUE(text.error().text().starts_with("open docx: ")) << text.error().text();
    // Some detail must follow the prefix, so that the message says more than which step failed.
    EXPECT_GT(text.error().text().size(), std::string("open docx: ").size()) << c.file;
  }
}

TEST_F(ZipArchiveTest, PipesAndFoldersAreRefusedWithoutReading) {
  // Opening a pipe that has no writer would block, so the extractors have to check the file type
  // before they open it. Otherwise this test would hang rather than fail.
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  std::filesystem::create_directories(dir_ / "folder");
  for (const char* name : {"pipe", "folder"}) {
    auto path = dir_ / name;
    struct Case {
      Result<std::string> (*extract)(const std::filesystem::path&);
      const char* prefix;
    } cases[] = {{&tool_text::extract_docx_text, "open docx: "},
                 {&tool_text::extract_pptx_text, "open pptx: "},
                 {&tool_text::extract_xlsx_text, "open xlsx: "},
                 {&tool_text::extract_pdf_text, "open pdf: "},
                 {&tool_text::extract_legacy_doc_text, "read file: "},
                 {&tool_text::extract_doc_text, "read file: "}};
    for (const auto& c : cases) {
      auto text = c.extract(path);
      ASSERT_FALSE(text) << name << " " << c.prefix;
      // The whole message is compared, so every extractor must use the same wording after its own
      // prefix.
      EXPECT_EQ(text.error().text(), std::string(c.prefix) + path.string() + " is not a regular file");
    }
  }
}

}  // namespace
}  // namespace zuvo::documents
