// OcrEngine: text recognition of an image file, one line of output per recognised line.
// TesseractOcr runs `tesseract <image> stdout -l <languages>` by argv (no script file, no shell),
// with the Chinese (simplified) and English models when installed, and reads standard output
// only (tesseract reports progress on standard error). Thread-safe: each call runs its own process.
#pragma once

#include <filesystem>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace zuvo::platform {

class OcrEngine {
 public:
  virtual ~OcrEngine() = default;
  // The recognised lines joined by line feeds, empty lines and the final form feed dropped.
  // An error when the engine is missing, fails or outlives `timeout`.
  virtual Result<std::string> recognise(const Context& ctx, const std::filesystem::path& image, Duration timeout) = 0;
};

class TesseractOcr final : public OcrEngine {
 public:
  // `languages` empty: chosen from the installed models (languages()).
  explicit TesseractOcr(std::string program = "tesseract", std::string languages = {})
      : program_(std::move(program)), languages_(std::move(languages)) {}
  Result<std::string> recognise(const Context& ctx, const std::filesystem::path& image, Duration timeout) override;
  // "chi_sim+eng", "eng" or "chi_sim" from what `tesseract --list-langs` names; "eng" when unknown.
  std::string languages(const Context& ctx);

 private:
  std::string program_;
  std::string languages_;
};

}  // namespace zuvo::platform
