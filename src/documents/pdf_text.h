// PdfText: page count and plain text of each page of a PDF file (poppler underneath).
//
// Thread-safe in the sense that distinct objects share nothing; one object is used by one thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace zuvo::documents {

class PdfText {
 public:
  // Largest file handed to the PDF reader.
  static constexpr std::uintmax_t kMaxPdfBytes = 256ull << 20;

  // Fails when the file cannot be read, is no regular file, is larger than kMaxPdfBytes, is no PDF,
  // is damaged beyond repair or is encrypted.
  static Result<PdfText> open(const std::filesystem::path& path);

  PdfText(PdfText&&) noexcept;
  PdfText& operator=(PdfText&&) noexcept;
  ~PdfText();

  int page_count() const;
  // The UTF-8 text of page `number` (from 1), or nothing when the reader cannot give that page.
  std::optional<std::string> page_text(int number) const;

 private:
  struct Impl;
  explicit PdfText(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zuvo::documents
