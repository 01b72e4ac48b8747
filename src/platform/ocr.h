// OcrEngine: text recognition of an image file, one line of output per recognised line. Shared by
// the desktop's screen capture and the attachment handling (images and video frames in chat).
//
// TesseractOcr runs `tesseract <image> stdout -l <languages>` by argv (no script file, no shell),
// with the Chinese (simplified) and English models when installed, and reads standard output only
// (tesseract reports progress on standard error). Every run has the caller's time limit, an
// address-space limit and one thread; an image larger than kMaxOcrPixels by its header is refused
// before it is decoded (a 20,000 x 20,000 PNG of a few kilobytes would decode into gigabytes).
// Thread-safe: each call runs its own process; the installed languages are read once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace zuvo::platform {

// Images with more pixels than this are not recognised.
inline constexpr std::uint64_t kMaxOcrPixels = 40'000'000;

// Width and height from an image file's header (PNG, JPEG, GIF, BMP, WebP); nothing when the
// format is not one of these or the header is damaged.
struct ImageSize {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};
std::optional<ImageSize> read_image_size(const std::filesystem::path& path);

class OcrEngine {
 public:
  virtual ~OcrEngine() = default;
  // The recognised lines joined by line feeds, empty lines and the final form feed dropped.
  // An error when the engine is missing, fails or outlives `timeout` (Errc::kTimeout).
  virtual Result<std::string> recognise(const Context& ctx, const std::filesystem::path& image, Duration timeout) = 0;
};

class TesseractOcr final : public OcrEngine {
 public:
  // Address space of one recognition by default.
  static constexpr std::size_t kDefaultMemoryLimit = 1536u << 20;

  // `languages` empty: chosen from the installed models (languages()).
  explicit TesseractOcr(std::string program = "tesseract", std::string languages = {},
                        std::size_t memory_limit = kDefaultMemoryLimit)
      : program_(std::move(program)), languages_(std::move(languages)), memory_limit_(memory_limit) {}
  // Errors besides the run's: "image not found: ..." (Errc::kNotFound) and "image too large for
  // OCR: W x H" (Errc::kInvalidArgument).
  Result<std::string> recognise(const Context& ctx, const std::filesystem::path& image, Duration timeout) override;
  // "chi_sim+eng", "eng" or "chi_sim" from what `tesseract --list-langs` names; "eng" when unknown.
  std::string languages(const Context& ctx);

 private:
  std::string program_;
  std::string languages_;
  std::size_t memory_limit_;
  std::mutex mu_;
  std::optional<std::string> listed_;  // guarded by mu_: what --list-langs gave, once it answered
};

}  // namespace zuvo::platform
