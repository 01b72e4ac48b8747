// Images and videos in chat, with a scripted vision model (a fake Ollama server on 127.0.0.1),
// the real tesseract and the real ffmpeg.
#include "agent/media/media_describer.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/json.h"
#include "platform/media_fixtures.h"
#include "support/fake_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/waits.h"

namespace zuvo::agent {
namespace {

namespace fs = std::filesystem;
using zuvo::testing::FakeServer;
using zuvo::testing::LogCapture;

// The model the tests expect, minicpm-v:latest, stands last here, so a pick that simply took the
// first entry, or the first one that can read images, would fail the model check.
constexpr std::string_view kTags =
    R"({"models":[{"name":"llama3:8b"},{"name":"llava:13b"},{"name":"minicpm-v:latest"}]})";

// A separate Base64 encoder, so that the request is not checked with the code under test. Bits
// collect in an accumulator and leave six at a time from the top. For the single byte "M" (77), 77
// >> 2 = 19 gives "T" and two bits stay; shifted left by four they make 16, "Q", and padding
// completes "TQ==".
std::string base64_of(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  // Read as unsigned: a byte above 127 in a signed char would be sign-extended and overwrite the
  // pending bits with ones.
  for (unsigned char c : data) {
    // The accumulator is never cleared. At most 12 bits are pending, the mask with 63 hides older
    // ones, and unsigned overflow is well defined.
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) out.push_back(kAlphabet[(bits >> (count -= 6)) & 63]);
  }
  // Two or four bits can be left over; they are filled with zeros on the right to make the last
  // sextet.
  if (count > 0) out.push_back(kAlphabet[(bits << (6 - count)) & 63]);
  while (out.size() % 4 != 0) out.push_back('=');
  return out;
}

class MediaDescriberTest : public zuvo::testing::TempDirTest {
 protected:
  // The temp folder must exist before a test runs, because fs::is_empty throws on a missing path
  // and several tests end with that check.
  MediaDescriberTest() {
    ollama_.on_json("GET", "/api/tags", std::string(kTags));
    fs::create_directories(temp());
  }
  fs::path temp() const { return dir_.path() / "tmp"; }
  // Builds a fresh describer for each call. Vision is switched off by an empty server address. OCR
  // is switched off only by the flag, since the tesseract reader is handed over either way.
  MediaDescriber describer(bool with_vision, bool with_ocr = true) {
    MediaOptions o;
    o.ollama_url = with_vision ? ollama_.base_url() : "";
    o.ocr_available = with_ocr;
    o.video = platform::find_video_tools();
    // The real ffmpeg and tesseract and the fake model server must answer, however loaded the
    // machine.
    o.video.duration_limit = o.video.frame_limit = zuvo::testing::kProgramWait;
    o.model_list_limit = o.vision_limit = o.ocr_limit = zuvo::testing::kProgramWait;
    o.temp_dir = temp();
    return MediaDescriber(o, std::make_shared<platform::TesseractOcr>(), log_.logger());
  }
  // What the vision model answers, and the bodies it was sent.
  void vision_answers(const std::string& content, int status = 200) {
    // The body has the same shape whatever the status is, so an error case differs from a good one
    // by its status alone. The table test relies on a later call replacing the earlier answer.
    ollama_.on_json("POST", "/api/chat", json_dump(Json{{"message", Json{{"role", "assistant"}, {"content", content}}}}),
                    status);
  }
  // The model list is fetched from the same server, so other paths are left out. A body that does
  // not parse stays in the list as a null value, which keeps the number of requests right.
  std::vector<Json> chat_bodies() const {
    std::vector<Json> out;
    for (const auto& r : ollama_.requests()) {
      if (r.path == "/api/chat") out.push_back(json_parse(r.body).value_or(Json()));
    }
    return out;
  }

  FakeServer ollama_;
  LogCapture log_;
};

TEST_F(MediaDescriberTest, AnImageGetsTheVisionDescriptionThenItsText) {
  const auto png = dir_.path() / "note.png";
  ASSERT_TRUE(zuvo::testing::media::text_png(png, {"Invoice 2042", "你好世界"}));
  // The spaces around the answer are deliberate: the expected text below has none, so the
  // description must be trimmed.
  vision_answers("  一张白色的发票图片  ");

  auto text = describer(true).describe_image(Context::background(), png, "");
  ASSERT_TRUE(text) << text.error().text();
  // The headings and the model's words are compared exactly. What tesseract reads is only searched
  // for, because its spacing and line breaks may differ.
  EXPECT_TRUE(text->starts_with("【视觉识别】\n一张白色的发票图片\n\n【文字提取(OCR)】\n")) << *text;
  EXPECT_NE(text->find("Invoice 2042"), std::string::npos) << *text;
  EXPECT_NE(text->find("你好世界"), std::string::npos) << *text;

  // The request: the preferred installed model (the preference list walked first), the image
  // whole in Base64, no streaming, 500 tokens.
  const auto bodies = chat_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  const Json& b = bodies[0];
  EXPECT_EQ(b["model"], "minicpm-v:latest");
  EXPECT_EQ(b["stream"], false);
  EXPECT_EQ(b["options"]["num_predict"], 500);
  ASSERT_EQ(b["messages"].size(), 1u);
  EXPECT_EQ(b["messages"][0]["role"], "user");
  EXPECT_EQ(b["messages"][0]["content"],
            "请用中文详细描述这张图片的内容，包括画面中的场景、人物、物体、文字、颜色等所有可见元素。");
  ASSERT_EQ(b["messages"][0]["images"].size(), 1u);
  EXPECT_EQ(b["messages"][0]["images"][0], base64_of(zuvo::testing::media::file_bytes(png)));
  EXPECT_TRUE(log_.has({"ollama vision success", "model=minicpm-v:latest"}));
}

TEST_F(MediaDescriberTest, EachReadingFailsOnItsOwn) {
  const auto png = dir_.path() / "note.png";
  ASSERT_TRUE(zuvo::testing::media::text_png(png, {"Invoice 2042"}));
  const auto blank = dir_.path() / "blank.png";
  // A plain white picture gives OCR nothing to read, which is the way to have both readings come
  // back empty.
  ASSERT_TRUE(zuvo::testing::media::ffmpeg({"-f", "lavfi", "-i", "color=white:s=200x100", "-frames:v", "1", blank.string()}));

  struct Case {
    const char* name;
    bool vision;
    std::string answer;
    int status;
    fs::path image;
    std::string result_start;  // empty: an error
    std::string error;
  } cases[] = {
      {"model says 404", true, "no such model", 404, png, "【文字提取(OCR)】\nInvoice 2042", ""},
      {"empty description", true, "   ", 200, png, "【文字提取(OCR)】\nInvoice 2042", ""},
      {"no vision server", false, "", 200, png, "【文字提取(OCR)】\nInvoice 2042", ""},
      {"nothing at all", false, "", 200, blank, "", "无法识别图片内容（视觉模型和OCR均未返回结果）"},
      {"missing file", true, "x", 200, dir_.path() / "gone.png", "", "image not found: "},
  };
  for (const Case& c : cases) {
    // Set even for the cases without vision, where the empty server address keeps it from being
    // asked.
    vision_answers(c.answer, c.status);
    auto text = describer(c.vision).describe_image(Context::background(), c.image, "");
    if (c.result_start.empty()) {
      ASSERT_FALSE(text) << c.name << ": " << *text;
      // Compared as a prefix because the missing-file error goes on after the text given in the
      // table.
      EXPECT_TRUE(text.error().text().starts_with(c.error)) << c.name << ": " << text.error().text();
    } else {
      ASSERT_TRUE(text) << c.name << ": " << text.error().text();
      EXPECT_TRUE(text->starts_with(c.result_start)) << c.name << ": " << *text;
    }
  }
  // Each reason for falling back comes from a different case of the table, the 404 and the blank
  // description, so the log is checked after the loop.
  EXPECT_TRUE(log_.has({"ollama vision not available, falling back to OCR-only", "ollama returned 404"}));
  EXPECT_TRUE(log_.has({"ollama vision not available, falling back to OCR-only", "ollama returned empty response"}));
}

TEST_F(MediaDescriberTest, AThreeSecondVideoGivesThreeDescribedFrames) {
  const auto video = dir_.path() / "clip.mp4";
  ASSERT_TRUE(zuvo::testing::media::test_video(video, 3));
  vision_answers("彩色测试图案");

  // No OCR known from the probe: the capability comes from a live detection of the model.
  auto block = describer(true, false).process_video(Context::background(), video, "clip.mp4");
  ASSERT_TRUE(block) << block.error().text();
  // The times fit three seconds cut into four parts: 0.75, 1.5 and 2.25. Both outer values are
  // exact halves at one decimal, and rounding those to even prints 0.8 and 2.2.
  EXPECT_TRUE(block->starts_with("\n\n--- 🎬 用户上传的视频: clip.mp4 (时长约3.0秒) ---\n"
                                 "以下是由AI视觉模型逐帧识别的视频内容（共分析3帧）:\n\n"
                                 "• 第1帧 (0.8秒): 彩色测试图案\n"
                                 "• 第2帧 (1.5秒): 彩色测试图案\n"
                                 "• 第3帧 (2.2秒): 彩色测试图案\n"
                                 "\n[系统指令: 请你根据以上各帧内容"))
      << *block;
  EXPECT_TRUE(block->ends_with("--- 视频识别结束 ---"));
  // Each frame went to the model with the frame prompt.
  const auto bodies = chat_bodies();
  ASSERT_EQ(bodies.size(), 3u);
  // Taking the second request for frame 2 also pins the order in which the frames are asked about.
  EXPECT_EQ(bodies[1]["messages"][0]["content"],
            "这是一段3秒视频的第2帧（约1.5秒处）。用中文简洁描述画面：场景、角色、动作、视觉效果。限80字。");
  EXPECT_TRUE(fs::is_empty(temp())) << "the frames' folder is removed";
}

TEST_F(MediaDescriberTest, BrokenVideosGiveTheFailureTextAndLeaveNoFiles) {
  const auto good = dir_.path() / "good.mp4";
  ASSERT_TRUE(zuvo::testing::media::test_video(good, 3));
  const std::string bytes = zuvo::testing::media::file_bytes(good);
  const auto truncated = dir_.path() / "truncated.mp4";
  // The file keeps the start of a real mp4 but loses two thirds of its bytes, unlike the renamed
  // text, which was never a video. The temporary stream closes at the end of the statement, so the
  // file is complete before it is used.
  std::ofstream(truncated, std::ios::binary) << bytes.substr(0, bytes.size() / 3);
  const auto text = dir_.path() / "text.mp4";
  std::ofstream(text) << "this is a text file, renamed";

  for (const fs::path& video : {truncated, text}) {
    auto block = describer(false).process_video(Context::background(), video, video.filename().string());
    ASSERT_FALSE(block) << video << ": " << *block;
    EXPECT_EQ(block.error().text(), "ffmpeg 未能从视频中提取到任何帧") << video;
    EXPECT_TRUE(fs::is_empty(temp())) << video;
  }
  EXPECT_TRUE(log_.has("ffmpeg frame extract failed"));

  // Without ffmpeg the step fails before any folder is made.
  MediaOptions o;
  o.temp_dir = temp();
  // Default options name no ffmpeg. The intact video rules out the input as the cause, and the
  // null OCR reader is enough because the step ends before any reading.
  MediaDescriber none(o, nullptr, log_.logger());
  auto block = none.process_video(Context::background(), good, "good.mp4");
  ASSERT_FALSE(block);
  EXPECT_TRUE(block.error().text().starts_with("ffmpeg 未安装")) << block.error().text();
  EXPECT_TRUE(fs::is_empty(temp()));
}

}  // namespace
}  // namespace zuvo::agent
