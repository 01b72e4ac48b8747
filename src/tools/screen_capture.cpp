/*
 * Carries out one screenshot call, from the raw arguments to the reply text. execute decodes the
 * arguments, picks a file name inside the screenshots folder and hands region and path to
 * capture_to, which reads the screen size, resolves the region against it, grabs the pixels and
 * writes the PNG. run_ocr then works from the saved file, not from the image in memory, so it runs
 * only after a successful capture. Arguments that do not decode come back as an error; folder and
 * capture failures come back as ordinary reply text, and failed recognition only changes the end
 * of the reply.
 */
#include "tools/screen_capture.h"

#include <charconv>

#include <fmt/format.h>

#include "base/call_secrets.h"
#include "base/files.h"
#include "base/text.h"
#include "platform/png_image.h"

namespace zuvo::tools {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCaptureDescription =
    "Take a screenshot and optionally read all visible text on screen using OCR.\n"
    "Returns the screenshot file path and all text visible on screen (Chinese and English).\n"
    "Use this to see what is currently displayed on the screen.\n"
    "Screenshots are saved in workspace/screenshots/.\n"
    "OCR uses the tesseract engine (Chinese and English) when it is installed.\n"
    "IMPORTANT: Always use this tool before trying to click or interact with screen elements.";

// The property names and defaults here must match what execute decodes and assumes: "full" for a
// missing region, true for a missing ocr, a timestamp for a missing filename.
constexpr std::string_view kCaptureSchema = R"json({
	"type": "object",
	"properties": {
		"region": {
			"type": "string",
			"description": "Screen region to capture: 'full' for entire screen (default), or 'x,y,width,height' for a specific rectangle (e.g. '100,200,800,600')",
			"default": "full"
		},
		"filename": {
			"type": "string",
			"description": "Optional filename for the screenshot (without extension). If not specified, uses timestamp."
		},
		"ocr": {
			"type": "boolean",
			"description": "Whether to run OCR text recognition on the screenshot (default: true). Set to false for faster capture without text extraction.",
			"default": true
		}
	},
	"required": []
})json";

constexpr std::string_view kOcrTruncated = "\n... (text truncated, screen has more content)";
constexpr std::string_view kOcrNothing = "\n(OCR returned no text — screen may be blank or OCR unavailable)";

// A decimal integer with an optional sign, worded on failure as Go's strconv.Atoi does.
Result<int> capture_atoi(std::string_view s) {
  std::string_view digits = s;
  const bool negative = !digits.empty() && digits[0] == '-';
  // The sign is taken off by hand because std::from_chars accepts no leading plus.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars would itself accept a minus, so a second sign is refused here: "--5" and "+-5" both
  // still start with "-" after the first sign is gone. The end-pointer test refuses trailing
  // characters, as in "12px".
  if (digits.empty() || digits[0] == '-' || digits[0] == '+' || ptr != digits.data() + digits.size() ||
      ec == std::errc::invalid_argument) {
    return fail(Error(fmt::format("strconv.Atoi: parsing {}: invalid syntax", go_quote(s))));
  }
  // Negating in 64 bits before the range test lets "-2147483648" through while "2147483648" is
  // refused. The error code is tested too, because a number too large for 64 bits leaves value at
  // 0, which would look valid.
  if (negative) value = -value;
  if (ec == std::errc::result_out_of_range || value < INT32_MIN || value > INT32_MAX) {
    return fail(Error(fmt::format("strconv.Atoi: parsing {}: value out of range", go_quote(s))));
  }
  return static_cast<int>(value);
}

}  // namespace

// Only the exact word "full" takes the whole screen; anything else must split into four integers.
// Spaces around a number are trimmed, so "100, 200, 800, 600" gives x 100, y 200, width 800,
// height 600. The rectangle is not compared with the screen here.
Result<CaptureRegion> parse_capture_region(std::string_view region, platform::ScreenSize screen) {
  if (region == "full") return CaptureRegion{0, 0, screen.width, screen.height};
  const std::vector<std::string> parts = split(region, ",");
  if (parts.size() != 4) {
    return fail(Error(fmt::format("invalid region format '{}', expected 'x,y,width,height'", region)));
  }
  static constexpr std::string_view kNames[] = {"x", "y", "width", "height"};
  int values[4] = {};
  for (int i = 0; i < 4; ++i) {
    auto v = capture_atoi(trim_space(parts[static_cast<std::size_t>(i)]));
    if (!v) return wrap(fmt::format("invalid {}", kNames[i]), v.error());
    values[i] = *v;
  }
  // Only the size is limited: negative x and y pass, while "10,20,0,5" is refused for its zero
  // width.
  if (values[2] < 1 || values[3] < 1) return fail(Error("invalid region: width and height must be at least 1"));
  return CaptureRegion{values[0], values[1], values[2], values[3]};
}

ScreenCaptureTool::ScreenCaptureTool(fs::path work_dir, std::shared_ptr<platform::Desktop> desktop,
                                     std::shared_ptr<platform::OcrEngine> ocr, Clock& clock)
    : work_dir_(std::move(work_dir)), desktop_(std::move(desktop)), ocr_(std::move(ocr)), clock_(clock) {}

llm::ToolDef ScreenCaptureTool::definition() const {
  return make_tool_def(name(), std::string(kCaptureDescription), std::string(kCaptureSchema));
}

Result<std::string> ScreenCaptureTool::capture_to(std::string_view region, const fs::path& path) const {
  desktop_->ensure_dpi_aware();
  auto screen = desktop_->screen_size();
  if (!screen) return fail(screen.error());
  // Needed for "full", which copies the screen size into the region without the minimum-size check
  // that explicit rectangles get.
  if (screen->width <= 0 || screen->height <= 0) {
    return fail(Error(fmt::format("GetSystemMetrics returned zero screen size: {}x{}", screen->width, screen->height)));
  }
  auto r = parse_capture_region(region, *screen);
  if (!r) return fail(r.error());
  auto image = desktop_->capture(r->x, r->y, r->width, r->height);
  if (!image) return wrap(fmt::format("{} capture failed", desktop_->capture_method()), image.error());
  if (Status st = platform::write_png(path, *image); !st) return fail(st.error());
  return fmt::format("{}|{}|{}|{}|{}|screen:{}x{}|{}", desktop_->capture_method(), r->x, r->y, r->width, r->height,
                     screen->width, screen->height, desktop_->platform_word());
}

// Each failure, from a missing engine to blank output, becomes an empty string, so the caller has
// a single case to handle and the screenshot is still reported.
std::string ScreenCaptureTool::run_ocr(const Context& ctx, const fs::path& path) const {
  if (!ocr_) return {};
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  auto text = ocr_->recognise(ctx, ec ? path : abs, kOcrTimeout);
  if (!text) return {};
  std::string out(trim_space(*text));
  // Text starting with "OCR_ERROR" is treated as a failure message, not as something read from the
  // screen.
  if (out.empty() || out.starts_with("OCR_ERROR")) return {};
  // The cut goes through the call's masker instead of a plain substring. The note is appended
  // afterwards, so it does not count towards the limit.
  if (out.size() > kOcrMaxBytes) out = call_masker(ctx).masked_head(out, kOcrMaxBytes) + std::string(kOcrTruncated);
  return out;
}

Result<std::string> ScreenCaptureTool::execute(const Context& ctx, std::string_view arguments) const {
  std::string region, filename;
  bool ocr = true;
  if (auto s = decode_args(arguments, {{"region", &region}, {"filename", &filename}, {"ocr", &ocr}}); !s) {
    return wrap(kParseArgsStep, s.error());
  }
  if (region.empty()) region = "full";
  const fs::path dir = work_dir_ / "screenshots";
  if (Status st = make_dirs(dir, 0755); !st) {
    return fmt::format("Error creating screenshots directory: {}", st.error().text());
  }
  // Only the last element of a given name: the file always lands in the screenshots folder.
  std::string name = fs::path(filename).filename().string();
  // A trailing slash leaves filename() empty, so "shots/" takes its name from the parent path and
  // becomes "shots".
  if (!filename.empty() && name.empty()) name = fs::path(filename).parent_path().filename().string();
  if (filename.empty()) name = "screenshot_" + format_time(clock_.now(), "20060102_150405");
  // Catches what still names no file, such as "/" or "..", so that the path built below stays
  // inside the screenshots folder.
  if (name.empty() || name == "." || name == "..") name = "screenshot";
  const fs::path path = dir / (name + ".png");
  auto info = capture_to(region, path);
  if (!info) return fmt::format("Error capturing screen: {}", info.error().text());
  std::string out = fmt::format("Screenshot saved: {}\nScreen info: {}\n", path.string(), *info);
  if (!ocr) return out;
  const std::string text = run_ocr(ctx, path);
  if (text.empty()) return out + std::string(kOcrNothing);
  return out + "\n=== Screen Text (OCR) ===\n" + text + "\n=== End OCR ===";
}

}  // namespace zuvo::tools
