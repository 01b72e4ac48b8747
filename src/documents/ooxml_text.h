// Text of Office Open XML parts, and the package-level steps both text forms share.
//
// The walkers look at local names only and never fail: a malformed part gives the text gathered
// before the damage, untrimmed; a well-formed part gives its text trimmed at both ends.
// Every function is thread-safe (no shared state).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "documents/zip_archive.h"

namespace zuvo::documents {

// Text of the "t" elements of a slide (or any drawing part); "p" and "br" start a new line.
std::string extract_xml_text(std::string_view xml);

// Text of word/document.xml: paragraphs on their own lines (runs of empty paragraphs give one
// line break), "tab" as a tab, "br" as a line break.
std::string parse_document_xml(std::string_view xml);

// The paragraphs of a .docx file, no header. Errors: "open docx: <cause>",
// "word/document.xml not found in docx", "open document.xml: <cause>".
Result<std::string> read_docx_text(const std::filesystem::path& path);

// True when the file opens as a zip archive (a newer format saved under an old extension).
bool opens_as_zip(const std::filesystem::path& path);

// Indexes of the slide parts ("ppt/slides/slide*.xml") in archive order.
std::vector<std::size_t> slide_entries(const ZipReader& archive);

// Appends "--- Slide <number> ---\n", the slide's text and a blank line, unless the slide has no text.
void append_slide_text(std::string& out, std::size_t number, std::string_view slide_xml);

}  // namespace zuvo::documents
