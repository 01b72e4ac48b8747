// Images and videos made in a test with the real ffmpeg (its test sources and text drawing), and
// small programs standing in for tesseract, ffmpeg or ffprobe where a test needs one that hangs.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "platform/process.h"
#include "support/waits.h"

namespace zuvo::testing::media {

namespace fs = std::filesystem;

inline constexpr const char* kTestFont = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";

// Runs ffmpeg quietly with `args`; true when it succeeded.
inline bool ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::ProcessOptions options;
  options.timeout = kProgramWait;
  auto r = platform::run(Context::background(), argv, options);
  return r && r->success();
}

// A white PNG with each of `lines` drawn in black, large.
inline bool text_png(const fs::path& out, const std::vector<std::string>& lines) {
  std::string filters;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!filters.empty()) filters += ",";
    filters += "drawtext=fontfile=" + std::string(kTestFont) + ":text='" + lines[i] +
               "':fontsize=72:fontcolor=black:x=30:y=" + std::to_string(20 + 100 * i);
  }
  return ffmpeg({"-f", "lavfi", "-i", "color=white:s=900x" + std::to_string(40 + 100 * lines.size()), "-vf", filters,
                 "-frames:v", "1", out.string()});
}

// A video of `seconds` from ffmpeg's test source.
inline bool test_video(const fs::path& out, int seconds) {
  return ffmpeg({"-f", "lavfi", "-i", "testsrc=duration=" + std::to_string(seconds) + ":size=320x240:rate=10",
                 "-pix_fmt", "yuv420p", out.string()});
}

// An executable shell script at `path`.
inline void script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
}

inline std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace zuvo::testing::media
