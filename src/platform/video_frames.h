// Still frames out of a video file with ffmpeg, and the video's duration with ffprobe (or
// ffmpeg's own report), each run by argv with a time limit. Pure functions over child processes;
// thread-safe.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace zuvo::platform {

struct VideoTools {
  std::string ffmpeg{};   // absolute path; empty when ffmpeg is not installed
  std::string ffprobe{};  // absolute path; empty when there is none
  std::chrono::milliseconds duration_limit{10'000};
  std::chrono::milliseconds frame_limit{15'000};
};

// ffmpeg from PATH (or `path_list`, a colon-separated list), with ffprobe from the same folder or
// else from PATH.
VideoTools find_video_tools(std::optional<std::string_view> path_list = std::nullopt);

// The duration in seconds: ffprobe's format duration when it reads as a number above 0, else the
// "Duration: hh:mm:ss.ff" line of ffmpeg's report (whole seconds plus 0.5). 0 when unknown. One
// time limit (duration_limit) covers both steps.
double video_duration(const Context& ctx, const VideoTools& tools, const std::filesystem::path& video);

// Writes the frame at `seconds` as a PNG to `out` (seeking before decoding). The error carries
// ffmpeg's exit status; `output` receives what it printed (a short part).
Status extract_video_frame(const Context& ctx, const VideoTools& tools, const std::filesystem::path& video,
                           double seconds, const std::filesystem::path& out, std::string& output);

}  // namespace zuvo::platform
