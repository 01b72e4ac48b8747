// Images and videos in chat turned into text for the model.
//
// An image gets two independent readings, each when it can be had: a description by a vision
// model of the local Ollama server (the image sent whole, Base64, in the chat request), and the
// text in it read by OCR (tesseract). A video gets a few still frames cut out by ffmpeg, each read
// one of the two ways (the vision model when there is one, else OCR), and a block that lists them
// with their times and tells the model how to retell the video.
//
// Thread-safe: several messages may describe images at the same time. The vision model found by a
// live detection is kept (under a lock) so later calls do not ask the server again.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "platform/ocr.h"
#include "platform/video_frames.h"

namespace zuvo::net {
class HttpClient;
}

namespace zuvo::agent {

struct MediaOptions {
  // The Ollama server's base address ("http://127.0.0.1:11434"); empty: no vision model.
  std::string ollama_url{};
  // The vision model the software probe found; empty: detected live when needed.
  std::string vision_model{};
  // OCR is known to be available (the probe found tesseract).
  bool ocr_available = false;
  platform::VideoTools video{};
  std::chrono::milliseconds model_list_limit{5'000};
  std::chrono::milliseconds vision_limit{60'000};
  std::chrono::milliseconds ocr_limit{30'000};
  // Where the frames' temporary folders go; empty: the system's temporary folder.
  std::filesystem::path temp_dir{};
};

// The vision capability: 2 a vision model, 1 OCR only.
inline constexpr int kVisionModel = 2;
inline constexpr int kOcrOnly = 1;

class MediaDescriber {
 public:
  MediaDescriber(MediaOptions options, std::shared_ptr<platform::OcrEngine> ocr, Logger& log);
  ~MediaDescriber();

  // Both readings of an image, the vision description first ("【视觉识别】\n..." and
  // "【文字提取(OCR)】\n..."); an error when the file is missing or neither gave anything.
  Result<std::string> describe_image(const Context& ctx, const std::filesystem::path& image,
                                     const std::string& prompt) const;
  // The vision model's description (an empty prompt means the default one).
  Result<std::string> describe_via_vision(const Context& ctx, const std::filesystem::path& image,
                                          const std::string& prompt) const;
  // The text in the image by OCR, cut at 8,000 bytes.
  Result<std::string> run_ocr(const Context& ctx, const std::filesystem::path& image) const;
  // The installed vision model's full name by the preference list, or empty.
  std::string detect_vision_model(const Context& ctx) const;
  // kVisionModel or kOcrOnly.
  int vision_capability(const Context& ctx) const;
  // The attachment block for a video (display name shown), or an error (ffmpeg missing, file
  // missing, no frame could be cut). The frames' temporary folder is removed in every case.
  Result<std::string> process_video(const Context& ctx, const std::filesystem::path& video,
                                    const std::string& display) const;

 private:
  std::string vision_model() const;

  MediaOptions options_;
  std::shared_ptr<platform::OcrEngine> ocr_;
  Logger& log_;
  std::unique_ptr<net::HttpClient> http_;
  mutable std::mutex mu_;
  mutable std::string detected_model_;  // guarded by mu_: a live detection's find
};

}  // namespace zuvo::agent
