// PdfText: page count and plain text of each page of a PDF file (poppler underneath).
//
// The reader runs in a child process with a memory budget and a time limit: a small file with one
// highly compressed stream can cost a gigabyte and many seconds, and a damaged one can crash the
// library; neither may reach the program. The child reads every page's text at once and hands it
// back through a pipe; the object only holds that text.
//
// Thread-safe in the sense that distinct objects share nothing; one object is used by one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace zuvo::documents {

struct PdfLimits {
  // Address space the reader may take beyond what the program had when it started it.
  std::size_t memory_budget = 768u << 20;
  // Wall-clock time (and CPU time) of the reader.
  std::chrono::milliseconds time_limit{20'000};
  // Text handed back, all pages together.
  std::size_t max_text_bytes = 64u << 20;
};

class PdfText {
 public:
  // Largest file handed to the PDF reader.
  static constexpr std::uintmax_t kMaxPdfBytes = 256ull << 20;

  // Fails when the file cannot be read, is no regular file, is larger than kMaxPdfBytes, is no PDF,
  // is damaged beyond repair or is encrypted, and when the reader passes a limit or crashes
  // ("pdf reader stopped: ...", Errc::kInvalidArgument; Errc::kTimeout for the time limit).
  static Result<PdfText> open(const std::filesystem::path& path, const PdfLimits& limits = {});

  int page_count() const { return static_cast<int>(pages_.size()); }
  // The UTF-8 text of page `number` (from 1), or nothing when the reader cannot give that page.
  std::optional<std::string> page_text(int number) const;

 private:
  explicit PdfText(std::vector<std::optional<std::string>> pages) : pages_(std::move(pages)) {}
  std::vector<std::optional<std::string>> pages_;
};

}  // namespace zuvo::documents
