// Optical character recognition with tesseract, run by argv (no shell, no script file): the text
// in an image file. Shared by the attachment handling (images and video frames in chat) and the
// desktop screen capture.
//
// The languages are those `tesseract --list-langs` reports (read once), Chinese and English first
// when installed; "osd" (orientation detection) is no language. Every run has a time limit and a
// memory limit, reads only standard output, and refuses images larger than kMaxOcrPixels by their
// header (a 20,000 x 20,000 PNG of a few kilobytes would decode into gigabytes). Thread-safe:
// recognitions may run at the same time, each with its own child process.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zuvo::platform {

// Images with more pixels than this are not recognised.
inline constexpr std::uint64_t kMaxOcrPixels = 40'000'000;

struct OcrOptions {
  // The tesseract program, looked up on PATH when it holds no "/".
  std::string program = "tesseract";
  std::chrono::milliseconds time_limit{30'000};
  // Address space of one recognition.
  std::size_t memory_limit = 1536u << 20;
  // Recognised text kept (bytes); the rest is read and dropped.
  std::size_t max_output = 1u << 20;
};

// Width and height from an image file's header (PNG, JPEG, GIF, BMP, WebP); nothing when the
// format is not one of these or the header is damaged.
struct ImageSize {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};
std::optional<ImageSize> read_image_size(const std::filesystem::path& path);

class OcrEngine {
 public:
  explicit OcrEngine(OcrOptions options = {});

  // True when the program is on PATH.
  bool available() const;
  // The installed recognition languages (without "osd"), as tesseract lists them; read once.
  // An error when the program is missing or does not answer.
  Result<std::vector<std::string>> languages(const Context& ctx) const;
  // The text in the image, trimmed of white space at both ends (may be empty). Errors: the file is
  // missing, too large by its header ("image too large for OCR: W x H"), no language is installed,
  // or the run failed ("tesseract: exit status 1: <its message>", Errc::kTimeout on the time limit).
  Result<std::string> recognize(const Context& ctx, const std::filesystem::path& image) const;

 private:
  OcrOptions options_;
  mutable std::mutex mu_;
  mutable std::optional<std::vector<std::string>> languages_;  // guarded by mu_; read once
};

}  // namespace zuvo::platform
