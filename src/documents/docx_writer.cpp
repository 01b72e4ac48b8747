/*
 * Turns light Markdown into a Word package. write_docx_file passes the text to build_docx_body,
 * which sorts it line by line into blank, heading, bullet, wholly bold or ordinary and emits one
 * w:p element for each. The text of a line reaches the XML through xml_escape, while the markup
 * around it comes from literals here. The body is then set between a fixed opening and closing and
 * handed to write_package with three constant parts, whose part names and targets must agree with
 * the entry names used there.
 */
#include <fmt/format.h>

#include "base/text.h"
#include "documents/office_writers.h"
#include "documents/package_writer.h"

namespace zuvo::documents {

namespace {

// Code points an XML 1.0 document may hold. Control characters such as 0x0B, the surrogates and
// 0xFFFE fall outside, and one of them is enough for a parser to reject the part.
bool xml_char(char32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
         (r >= 0x10000 && r <= 0x10FFFF);
}

std::string_view trim_left_of(std::string_view s, std::string_view set) {
  auto i = s.find_first_not_of(set);
  return i == std::string_view::npos ? std::string_view{} : s.substr(i);
}

std::string_view trim_both_of(std::string_view s, std::string_view set) {
  s = trim_left_of(s, set);
  auto j = s.find_last_not_of(set);
  return j == std::string_view::npos ? std::string_view{} : s.substr(0, j + 1);
}

// Keeps blanks at the edges of a run. Splitting "a **b** c" leaves "a ", "b" and " c"; without
// xml:space Word may drop the edge blanks and join the words.
constexpr std::string_view kTextOpen = "<w:t xml:space=\"preserve\">";

// One paragraph with a single run, optionally with paragraph properties and run properties.
std::string docx_single_run_paragraph(std::string_view paragraph_props, std::string_view run_props,
                                      std::string_view text) {
  std::string p = "    <w:p>\n";
  // Property elements have to come first in their parent, pPr in the paragraph and rPr in the run.
  // Both arguments go in as raw markup, so callers must not pass document text in them.
  if (!paragraph_props.empty()) p += fmt::format("      <w:pPr>{}</w:pPr>\n", paragraph_props);
  p += "      <w:r>";
  if (!run_props.empty()) p += fmt::format("<w:rPr>{}</w:rPr>", run_props);
  p += fmt::format("{}{}</w:t></w:r>\n", kTextOpen, xml_escape(text));
  p += "    </w:p>\n";
  return p;
}

// Plain and bold runs of a line: pieces between "**" markers alternate plain, bold, plain, ...
std::string build_docx_runs(std::string_view line) {
  std::string out;
  auto pieces = split(line, "**");
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].empty()) continue;
    // The index has to count empty pieces too: "**b** c" splits into "", "b" and " c", so "b" sits
    // at 1 and is bold. A marker without a partner leaves the rest of the line bold.
    bool bold = i % 2 == 1;
    out += fmt::format("      <w:r>{}{}{}</w:t></w:r>\n", bold ? "<w:rPr><w:b/></w:rPr>" : "", kTextOpen,
                       xml_escape(pieces[i]));
  }
  return out;
}

constexpr std::string_view kContentTypes =
    R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">
  <Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>
  <Default Extension="xml" ContentType="application/xml"/>
  <Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>
</Types>)";

constexpr std::string_view kRootRels =
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">
  <Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/>
</Relationships>)";

constexpr std::string_view kDocumentRels =
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"></Relationships>)";

// The literals join into one start tag, so the space that ends a piece parts its attribute from
// the next. The elements written here use just the w prefix; another prefix must be declared in
// this list.
constexpr std::string_view kDocumentOpen =
    R"(<w:document xmlns:wpc="http://schemas.microsoft.com/office/word/2010/wordprocessingCanvas" )"
    R"(xmlns:mo="http://schemas.microsoft.com/office/mac/office/2008/main" )"
    R"(xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006" )"
    R"(xmlns:mv="urn:schemas-microsoft-com:mac:vml" )"
    R"(xmlns:o="urn:schemas-microsoft-com:office:office" )"
    R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" )"
    R"(xmlns:m="http://schemas.openxmlformats.org/officeDocument/2006/math" )"
    R"(xmlns:v="urn:schemas-microsoft-com:vml" )"
    R"(xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing" )"
    R"(xmlns:w10="urn:schemas-microsoft-com:office:word" )"
    R"(xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" )"
    R"(xmlns:wne="http://schemas.microsoft.com/office/word/2006/wordml">)";

}  // namespace

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    Rune r = decode_rune(text, i);
    char32_t c = r.value;
    // A bad byte shows up as U+FFFD with size 1, while a genuine U+FFFD takes three bytes in
    // UTF-8. Without this test the bad byte would pass xml_char and be copied raw into the part.
    bool invalid = c == 0xFFFD && r.size == 1 && static_cast<unsigned char>(text[i]) >= 0x80;
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default:
        if (invalid || !xml_char(c)) append_rune(out, 0xFFFD);
        else out.append(text.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

std::string build_docx_body(std::string_view text) {
  std::string out;
  for (const auto& raw : split(text, "\n")) {
    // Trimming first lets an indented marker count, so "  - x" becomes a bullet, at level 0 like
    // the others. A lone "#" or "-" has no blank after it and stays an ordinary paragraph.
    std::string_view line = trim_space(raw);
    if (line.empty()) {
      out += "    <w:p/>\n";
    } else if (line.starts_with("### ") || line.starts_with("## ") || line.starts_with("# ")) {
      // "## Plan" gives level 2, so the style is Heading2 and the text starts at offset 3, "Plan".
      int level = line.starts_with("### ") ? 3 : line.starts_with("## ") ? 2 : 1;
      out += docx_single_run_paragraph(fmt::format("<w:pStyle w:val=\"Heading{}\"/>", level), "",
                                       line.substr(static_cast<std::size_t>(level) + 1));
    } else if (line.starts_with("- ") || line.starts_with("* ")) {
      out += docx_single_run_paragraph(
          "<w:pStyle w:val=\"ListParagraph\"/><w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"1\"/></w:numPr>", "",
          trim_left_of(line, "-* "));
    } else if (line.starts_with("**") && line.ends_with("**")) {
      out += docx_single_run_paragraph("", "<w:b/>", trim_both_of(line, "*"));
    } else {
      out += "    <w:p>\n" + build_docx_runs(line) + "    </w:p>\n";
    }
  }
  return out;
}

Status write_docx_file(const std::filesystem::path& path, std::string_view text) {
  std::string header(kXmlDeclaration);
  std::string document =
      header + std::string(kDocumentOpen) + "\n  <w:body>\n" + build_docx_body(text) + "\n  </w:body>\n</w:document>";
  return write_package(path, {{"[Content_Types].xml", header + std::string(kContentTypes)},
                              {"_rels/.rels", header + std::string(kRootRels)},
                              {"word/_rels/document.xml.rels", header + std::string(kDocumentRels)},
                              {"word/document.xml", std::move(document)}});
}

}  // namespace zuvo::documents
