#include "documents/pdf_text.h"

#include <mutex>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include "documents/input_file.h"

namespace zuvo::documents {

namespace {

// Poppler reports recoverable damage on standard error; those notes are of no use to anyone here.
void quiet_poppler(const std::string&, void*) {}

}  // namespace

struct PdfText::Impl {
  std::unique_ptr<poppler::document> document;
};

PdfText::PdfText(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PdfText::PdfText(PdfText&&) noexcept = default;
PdfText& PdfText::operator=(PdfText&&) noexcept = default;
PdfText::~PdfText() = default;

Result<PdfText> PdfText::open(const std::filesystem::path& path) {
  static std::once_flag quiet_once;
  std::call_once(quiet_once, [] { poppler::set_debug_error_function(&quiet_poppler, nullptr); });
  // Poppler says only "could not load"; asking the file system first gives a useful cause.
  if (auto s = check_input_file(path, kMaxPdfBytes); !s) return fail(s.error());
  auto impl = std::make_unique<Impl>();
  impl->document.reset(poppler::document::load_from_file(path.string()));
  if (!impl->document) return fail("not a PDF file, or damaged beyond repair", Errc::kInvalidArgument);
  if (impl->document->is_locked()) return fail("pdf is encrypted", Errc::kInvalidArgument);
  return PdfText(std::move(impl));
}

int PdfText::page_count() const { return impl_->document->pages(); }

std::optional<std::string> PdfText::page_text(int number) const {
  std::unique_ptr<poppler::page> page(impl_->document->create_page(number - 1));
  if (!page) return std::nullopt;
  poppler::byte_array bytes = page->text(poppler::rectf(), poppler::page::raw_order_layout).to_utf8();
  std::string text(bytes.begin(), bytes.end());
  // The reader ends every page with a form feed; it separates pages and is no part of the text.
  if (text.ends_with('\f')) text.pop_back();
  return text;
}

}  // namespace zuvo::documents
