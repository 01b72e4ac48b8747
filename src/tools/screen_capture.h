// screen_capture: grabs the primary screen or a rectangle of it into a PNG file in the
// workspace's screenshots folder and, unless asked not to, adds the text recognised on it.
// Every failure is reply text; recognition never fails the tool. Stateless: calls may run in
// parallel (each writes its own file; equal names replace each other).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/clock.h"
#include "platform/desktop/desktop.h"
#include "platform/ocr.h"
#include "tools/tool.h"

namespace zuvo::tools {

inline constexpr std::string_view kScreenCaptureName = "screen_capture";
inline constexpr std::chrono::seconds kOcrTimeout{20};
inline constexpr std::size_t kOcrMaxBytes = 6000;

// A capture region parsed from "full" or "x,y,width,height".
struct CaptureRegion {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const CaptureRegion&) const = default;
};
// Errors: "invalid region format '<r>', expected 'x,y,width,height'", "invalid x: ...", ...,
// "invalid region: width and height must be at least 1".
Result<CaptureRegion> parse_capture_region(std::string_view region, platform::ScreenSize screen);

class ScreenCaptureTool final : public Tool {
 public:
  // `ocr` null: captures without recognition (the reply then says recognition gave nothing).
  ScreenCaptureTool(std::filesystem::path work_dir, std::shared_ptr<platform::Desktop> desktop,
                    std::shared_ptr<platform::OcrEngine> ocr, Clock& clock);
  llm::ToolDef definition() const override;
  Result<std::string> execute(const Context& ctx, std::string_view arguments) const override;
  std::string name() const override { return std::string(kScreenCaptureName); }

  // Captures `region` into `path`; the information line "<method>|x|y|w|h|screen:WxH|<platform>".
  Result<std::string> capture_to(std::string_view region, const std::filesystem::path& path) const;
  // The recognised text, trimmed and cut to 6,000 bytes with a note; "" when there is none.
  std::string run_ocr(const Context& ctx, const std::filesystem::path& path) const;

 private:
  std::filesystem::path work_dir_;
  std::shared_ptr<platform::Desktop> desktop_;
  std::shared_ptr<platform::OcrEngine> ocr_;
  Clock& clock_;
};

}  // namespace zuvo::tools
