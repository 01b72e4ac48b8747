// Video durations and frames with the real ffmpeg and ffprobe, and a probe that hangs.
#include "platform/video_frames.h"

#include "platform/ocr.h"

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "media_fixtures.h"
#include "support/temp_dir.h"
#include "support/waits.h"

namespace zuvo::platform {
namespace {

using namespace std::chrono_literals;
using zuvo::testing::media::script;

class VideoFramesTest : public zuvo::testing::TempDirTest {};

TEST_F(VideoFramesTest, DurationAndFramesOfARealVideo) {
  VideoTools tools = find_video_tools();
  tools.duration_limit = tools.frame_limit = zuvo::testing::kProgramWait;
  ASSERT_FALSE(tools.ffmpeg.empty());
  ASSERT_FALSE(tools.ffprobe.empty());
  const auto video = dir_.path() / "clip.mp4";
  ASSERT_TRUE(zuvo::testing::media::test_video(video, 3));
  EXPECT_NEAR(video_duration(Context::background(), tools, video), 3.0, 0.1);
  // Without ffprobe, ffmpeg's report: whole seconds plus one half.
  VideoTools no_probe = tools;
  no_probe.ffprobe.clear();
  EXPECT_DOUBLE_EQ(video_duration(Context::background(), no_probe, video), 3.5);

  const auto frame = dir_.path() / "frame.png";
  std::string output;
  ASSERT_TRUE(extract_video_frame(Context::background(), tools, video, 1.5, frame, output)) << output;
  auto size = read_image_size(frame);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 320u);
  EXPECT_GT(std::filesystem::file_size(frame), 0u);

  // Not a video: no duration, no frame.
  const auto text = dir_.path() / "notes.mp4";
  std::ofstream(text) << "just text";
  EXPECT_EQ(video_duration(Context::background(), tools, text), 0);
  EXPECT_FALSE(extract_video_frame(Context::background(), tools, text, 0.5, dir_.path() / "none.png", output));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "none.png"));
}

TEST_F(VideoFramesTest, AProbeThatHangsEndsAtTheTimeLimit) {
  const auto video = dir_.path() / "clip.mp4";
  ASSERT_TRUE(zuvo::testing::media::test_video(video, 3));
  const auto hang = dir_.path() / "ffprobe-hangs";
  script(hang, "sleep 60");
  VideoTools tools = find_video_tools();
  tools.ffprobe = hang.string();
  tools.ffmpeg = hang.string();
  tools.duration_limit = 300ms;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(video_duration(Context::background(), tools, video), 0);
  // Bounded by the limit, not by the sleep (a generous bound: this is no speed check).
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

}  // namespace
}  // namespace zuvo::platform
