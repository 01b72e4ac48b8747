// Attachments: the markers the web console appends to a message ("[file:/api/uploads/x|name]" and
// "[image:/api/uploads/x]") replaced by text the model can read.
//
// Office documents and PDF files become their extracted text, text files their content, videos
// and images the blocks their hooks return (filled by the media handling; a missing hook counts
// as a failure of that step), anything else a line naming the file. Expansion never fails: every
// problem becomes a block of text in place of the marker and a warning in the log. Stored names
// resolve only inside their folder after canonicalising, so ".." segments and symbolic links
// cannot reach other files; only regular files are read, and text is read no further than what
// is shown. Thread-safe: the preprocessor holds no mutable state, so several messages may expand
// attachments at the same time (the hooks must allow that too).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/call_secrets.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"

namespace zuvo::documents {

struct AttachmentOptions {
  // "/api/uploads/<name>" resolves inside this folder (the data folder's "uploads").
  std::filesystem::path uploads_dir;
  // "/api/screenshots/<name>" resolves inside this folder (the folder the console serves them from).
  std::filesystem::path screenshots_dir;
  // Files never shown, whatever name reaches them: an attachment that is the same file (device
  // and inode; a hard link in the uploads folder) counts as missing.
  std::vector<std::filesystem::path> secret_files{};
  // Gathers the program's secrets, shown by their names in a file's text before it is cut, so no
  // piece of one reaches the model; empty: cut as it is.
  SecretsSource secrets{};
};

// Each hook runs under the context of the message's handling and ends with it.
struct AttachmentHooks {
  // The whole block for a video file (path, display name), or an error.
  std::function<Result<std::string>(const Context&, const std::filesystem::path&, const std::string&)> process_video;
  // A description of an image file (path, prompt; an empty prompt means the default), or an error.
  std::function<Result<std::string>(const Context&, const std::filesystem::path&, const std::string&)> describe_image;
};

class AttachmentPreprocessor {
 public:
  static constexpr std::size_t kMaxShownBytes = 15'000;
  static constexpr std::uintmax_t kMaxUnknownTextBytes = 102'400;

  AttachmentPreprocessor(AttachmentOptions options, AttachmentHooks hooks, Logger& log);
  ~AttachmentPreprocessor();
  AttachmentPreprocessor(const AttachmentPreprocessor&) = delete;
  AttachmentPreprocessor& operator=(const AttachmentPreprocessor&) = delete;

  // The text with every file marker, then every image marker, replaced by its block. Once `ctx`
  // ended (the message's handling was stopped or its question deleted) no hook is called any more:
  // the images and videos left are named as not described.
  std::string preprocess_attachments(const Context& ctx, std::string_view text) const;

 private:
  struct Patterns;
  std::string file_block(const Context& ctx, std::string_view url_path, std::string_view stored,
                         std::string_view display) const;
  std::string image_block(const Context& ctx, std::string_view url_path, std::string_view stored) const;
  // The regular file a marker names, or nothing when it is missing or lies outside its folder.
  Result<std::filesystem::path> locate(std::string_view url_path, std::string_view stored) const;

  AttachmentOptions options_;
  AttachmentHooks hooks_;
  Logger& log_;
  std::unique_ptr<Patterns> patterns_;
};

// The extension of a stored name in lower case ("" when there is none).
std::string attachment_extension(std::string_view stored_name);

}  // namespace zuvo::documents
