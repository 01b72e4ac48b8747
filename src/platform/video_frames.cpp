/*
 * Finds the ffmpeg programs and runs them as child processes to measure a video or take one frame
 * from it. find_video_tools fills the VideoTools that the other two functions take, with an empty
 * path meaning the program is absent. video_duration copes with either path being empty, while
 * extract_video_frame runs tools.ffmpeg as given and so needs it set.
 */
#include "platform/video_frames.h"

#include <cstdlib>
#include <regex>

#include <fmt/format.h>

#include "base/redact.h"
#include "base/text.h"
#include "platform/process.h"

namespace zuvo::platform {
namespace {

namespace fs = std::filesystem;

// What ffmpeg prints is kept only for a warning line.
constexpr std::size_t kOutputKept = 64u << 10;

}  // namespace

VideoTools find_video_tools(std::optional<std::string_view> path_list) {
  VideoTools tools;
  auto ffmpeg = look_path("ffmpeg", path_list);
  if (!ffmpeg) return tools;
  tools.ffmpeg = *ffmpeg;
  std::error_code ec;
  // The neighbour is preferred so that both programs come from the same installation.
  const fs::path beside = fs::path(tools.ffmpeg).parent_path() / "ffprobe";
  if (fs::is_regular_file(beside, ec)) {
    tools.ffprobe = beside.string();
  } else if (auto ffprobe = look_path("ffprobe", path_list)) {
    tools.ffprobe = *ffprobe;
  }
  return tools;
}

double video_duration(const Context& ctx, const VideoTools& tools, const fs::path& video) {
  // Both runs draw on this one deadline: if ffprobe takes 8 of 10 seconds, ffmpeg has 2 left.
  const Context limited = ctx.with_timeout(tools.duration_limit);
  ProcessOptions po;
  po.max_output = kOutputKept;
  if (!tools.ffprobe.empty()) {
    auto probe = run(limited, {tools.ffprobe, "-v", "error", "-show_entries", "format=duration", "-of",
                               "default=noprint_wrappers=1:nokey=1", video.string()},
                     po);
    if (probe && probe->success()) {
      const std::string text(trim_space(probe->out));
      char* end = nullptr;
      const double d = std::strtod(text.c_str(), &end);
      // The whole output must be a number, so "N/A" falls through to ffmpeg's report.
      if (!text.empty() && end == text.c_str() + text.size() && d > 0) return d;
    }
  }
  if (tools.ffmpeg.empty() || limited.done()) return 0;
  // ffmpeg writes its report to stderr. Merging starts only here, so ffprobe's messages could not
  // mix with the number parsed above.
  po.merge_output = true;
  auto report = run(limited, {tools.ffmpeg, "-hide_banner", "-i", video.string(), "-f", "null", "-"}, po);
  if (!report) return 0;
  static const std::regex kDuration(R"(Duration:\s*(\d+):(\d+):(\d+)\.(\d+))");
  std::smatch m;
  if (!std::regex_search(report->out, m, kDuration)) return 0;
  // "00:01:30.25" gives 0 + 60 + 30 + 0.5 = 90.5; the matched fraction is not used.
  return std::stod(m[1]) * 3600 + std::stod(m[2]) * 60 + std::stod(m[3]) + 0.5;
}

Status extract_video_frame(const Context& ctx, const VideoTools& tools, const fs::path& video, double seconds,
                           const fs::path& out, std::string& output) {
  ProcessOptions po;
  po.merge_output = true;
  po.max_output = kOutputKept;
  po.timeout = tools.frame_limit;
  auto r = run(ctx, {tools.ffmpeg, "-hide_banner", "-nostdin", "-ss", fmt::format("{:.2f}", seconds), "-i",
                     video.string(), "-frames:v", "1", "-q:v", "2", "-y", out.string()},
               po);
  if (!r) return fail(r.error());
  // Set before the status check, so a caller has the printed text when ffmpeg fails; if the run
  // itself fails, `output` stays untouched.
  output = quote_outside_body(r->out, 2000);
  if (!r->success()) return fail(*r->error);
  return ok();
}

}  // namespace zuvo::platform
