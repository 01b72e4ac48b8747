// The OCR engine with the real tesseract: text in a picture made here, its languages, and hostile
// images (a huge header, a bomb that would decode into gigabytes, a run that does not end).
#include "platform/ocr.h"

#include <chrono>
#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "media_fixtures.h"
#include "support/temp_dir.h"
#include "support/waits.h"

namespace zuvo::platform {
namespace {

using namespace std::chrono_literals;
using zuvo::testing::kProgramWait;
using zuvo::testing::media::script;
using zuvo::testing::media::text_png;

// A PNG whose header claims `width` x `height`, with a tiny (not even valid) body.
std::string png_header_only(std::uint32_t width, std::uint32_t height) {
  // This part holds no zero byte, so the plain constructor takes all eight signature bytes. The
  // later parts do hold zeros and pass their lengths explicitly; without them each would be cut at
  // its first zero.
  std::string png = "\x89PNG\r\n\x1a\n";
  // The chunk length is 13: four bytes each for width and height, then the five bytes that follow
  // them.
  png += std::string("\0\0\0\x0d", 4) + "IHDR";
  for (std::uint32_t v : {width, height}) {
    // PNG numbers are big-endian, so the highest byte goes first: 20,000 is 0x4E20 and becomes 00
    // 00 4E 20.
    for (int shift = 24; shift >= 0; shift -= 8) png.push_back(static_cast<char>((v >> shift) & 0xff));
  }
  png += std::string("\x08\x00\x00\x00\x00", 5) + std::string(4, '\0');  // depth 8, gray; CRC left zero
  png += std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12);
  return png;
}

class OcrTest : public zuvo::testing::TempDirTest {};

TEST_F(OcrTest, ReadsEnglishAndChineseTextFromAPicture) {
  const auto png = dir_.path() / "note.png";
  // Two lines make a picture of 900 x 240 (40 + 100 * 2), with the text at y = 20 and y = 120. A
  // failed ffmpeg run stops the test here, before tesseract is blamed for it.
  ASSERT_TRUE(text_png(png, {"Invoice 2042", "你好世界"}));
  TesseractOcr ocr;
  // No language was given to the engine, so this holds only where tesseract has both language
  // packs installed.
  EXPECT_EQ(ocr.languages(Context::background()), "chi_sim+eng");
  auto text = ocr.recognise(Context::background(), png, kProgramWait);
  ASSERT_TRUE(text) << text.error().text();
  // The match is exact: a trailing newline or a space between the Chinese characters would fail
  // it.
  EXPECT_EQ(*text, "Invoice 2042\n你好世界");
}

TEST_F(OcrTest, ImageHeadersGiveTheirSize) {
  const auto png = dir_.path() / "note.png";
  // One line of text gives 900 x 140 (40 + 100 * 1). The conversions below do not scale, so that
  // one size is expected from all four formats.
  ASSERT_TRUE(text_png(png, {"A"}));
  const auto jpg = dir_.path() / "note.jpg";
  ASSERT_TRUE(zuvo::testing::media::ffmpeg({"-i", png.string(), jpg.string()}));
  const auto gif = dir_.path() / "note.gif";
  ASSERT_TRUE(zuvo::testing::media::ffmpeg({"-i", png.string(), gif.string()}));
  const auto bmp = dir_.path() / "note.bmp";
  ASSERT_TRUE(zuvo::testing::media::ffmpeg({"-i", png.string(), bmp.string()}));
  const auto text = dir_.path() / "note.txt";
  std::ofstream(text) << "not an image";
  struct Case {
    std::filesystem::path path;
    bool known;
  } cases[] = {{png, true}, {jpg, true}, {gif, true}, {bmp, true}, {text, false}};
  for (const Case& c : cases) {
    auto size = read_image_size(c.path);
    ASSERT_EQ(size.has_value(), c.known) << c.path;
    if (!c.known) continue;
    EXPECT_EQ(size->width, 900u) << c.path;
    EXPECT_EQ(size->height, 140u) << c.path;
  }
}

TEST_F(OcrTest, HostileImagesAreRefusedOrStoppedNeverLeftToRun) {
  const auto huge = dir_.path() / "huge.png";
  // The claim is 400 million pixels with no pixel data behind it, so the size in the expected
  // message can come only from the header.
  std::ofstream(huge, std::ios::binary) << png_header_only(20'000, 20'000);
  // A real bomb: 8,000 x 6,000 white pixels, a few hundred kilobytes on disk.
  const auto bomb = dir_.path() / "bomb.png";
  ASSERT_TRUE(zuvo::testing::media::ffmpeg({"-f", "lavfi", "-i", "color=white:s=8000x6000", "-pix_fmt", "gray", "-frames:v", "1",
                               bomb.string()}));
  // Under the pixel cap, but more than a small memory limit lets tesseract take.
  const auto large = dir_.path() / "large.png";
  ASSERT_TRUE(zuvo::testing::media::ffmpeg({"-f", "lavfi", "-i", "color=white:s=4000x4000", "-pix_fmt", "gray", "-frames:v", "1",
                               large.string()}));
  // A recognizer that never finishes.
  const auto slow = dir_.path() / "slow-tesseract";
  // The language query is answered at once, so a hang can only come from the recognition itself.
  script(slow, "if [ \"$1\" = --list-langs ]; then echo 'List of available languages (1):'; echo eng; exit 0; fi\n"
               "sleep 60");
  const auto fine = dir_.path() / "fine.png";
  // The picture is small and valid, which leaves the sleeping program as the only reason for its
  // row to fail.
  ASSERT_TRUE(text_png(fine, {"OK"}));

  // Only the start of each message is compared, because the rest may carry a path or the program's
  // own words.
  struct Case {
    const char* name;
    std::filesystem::path image;
    std::string program;
    std::size_t memory_limit;
    Duration timeout;
    std::string error_start;
    Errc code;
  } cases[] = {
      {"header of 20,000 x 20,000", huge, "tesseract", TesseractOcr::kDefaultMemoryLimit, kProgramWait,
       "image too large for OCR: 20000 x 20000", Errc::kInvalidArgument},
      {"decompression bomb", bomb, "tesseract", TesseractOcr::kDefaultMemoryLimit, kProgramWait,
       "image too large for OCR: 8000 x 6000", Errc::kInvalidArgument},
      {"over the memory limit", large, "tesseract", 48u << 20, kProgramWait, "tesseract: ", Errc::kGeneric},
      {"a run that hangs", fine, slow.string(), TesseractOcr::kDefaultMemoryLimit, 300ms,
       "tesseract: no result within", Errc::kTimeout},
      {"missing file", dir_.path() / "missing.png", "tesseract", TesseractOcr::kDefaultMemoryLimit, kProgramWait,
       "image not found: ", Errc::kNotFound},
  };
  for (const Case& c : cases) {
    // The engine is built anew for each row, since the program and the memory limit are given at
    // construction.
    auto text = TesseractOcr(c.program, "", c.memory_limit).recognise(Context::background(), c.image, c.timeout);
    // The text is dereferenced only when the assertion fails, which is just when there is a text
    // to show.
    ASSERT_FALSE(text) << c.name << ": " << *text;
    EXPECT_TRUE(text.error().text().starts_with(c.error_start)) << c.name << ": " << text.error().text();
    // The row marked kGeneric is checked by its message alone; its code is not compared.
    if (c.code != Errc::kGeneric) {
      EXPECT_EQ(text.error().code(), c.code) << c.name;
    }
  }
}

}  // namespace
}  // namespace zuvo::platform
