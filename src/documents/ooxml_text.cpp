/*
 * Pulls plain text out of Word and PowerPoint parts. walk runs an XmlParser over a part, and the
 * parser calls back one of two walkers, which copy characters only while in_text_ is set, between
 * the start and end of a "t" element. read_docx_text opens the archive and takes that path for the
 * Word body. For slides, slide_entries finds the parts and append_slide_text extracts one and puts
 * a numbered heading above it.
 */
#include "documents/ooxml_text.h"

#include "base/text.h"
#include "documents/xml_tokens.h"

namespace zuvo::documents {

namespace {

// Gathers slide text: characters inside "t", a line break before each later "p" or "br".
class SlideTextWalker : public XmlHandler {
 public:
  std::string text;

  void on_start(std::string_view name, const XmlAttributes&) override {
    if (name == "t") {
      in_text_ = true;
    } else if ((name == "p" || name == "br") && !text.empty()) {
      text += '\n';
    }
  }
  void on_end(std::string_view name) override {
    if (name == "t") in_text_ = false;
  }
  void on_text(std::string_view data) override {
    if (in_text_) text.append(data);
  }

 private:
  bool in_text_ = false;
};

// Gathers Word body text; break_written keeps runs of empty paragraphs to one line break.
class DocumentTextWalker : public XmlHandler {
 public:
  std::string text;

  void on_start(std::string_view name, const XmlAttributes&) override {
    if (name == "t") {
      in_text_ = true;
    } else if (name == "p") {
      // With "A", two empty paragraphs and "B", the first empty one writes the break and sets the
      // flag, the next two starts add nothing, and "B" clears it again: "A\nB".
      if (!text.empty() && !break_written_) {
        text += '\n';
        break_written_ = true;
      }
    } else if (name == "tab") {
      text += '\t';
    } else if (name == "br") {
      text += '\n';
    }
  }
  void on_end(std::string_view name) override {
    if (name == "t") in_text_ = false;
  }
  void on_text(std::string_view data) override {
    if (!in_text_) return;
    text.append(data);
    break_written_ = false;
  }

 private:
  bool in_text_ = false;
  bool break_written_ = false;
};

template <typename Walker>
std::string walk(std::string_view xml) {
  Walker walker;
  XmlParser parser(walker);
  if (!parser.feed(xml, true)) return walker.text;
  return std::string(trim_space(walker.text));
}

}  // namespace

std::string extract_xml_text(std::string_view xml) { return walk<SlideTextWalker>(xml); }

std::string parse_document_xml(std::string_view xml) { return walk<DocumentTextWalker>(xml); }

Result<std::string> read_docx_text(const std::filesystem::path& path) {
  auto archive = ZipReader::open(path);
  if (!archive) return wrap("open docx", archive.error());
  int64_t index = archive->find("word/document.xml");
  if (index < 0) return fail("word/document.xml not found in docx");
  auto xml = archive->read(static_cast<std::size_t>(index));
  if (!xml) return wrap("open document.xml", xml.error());
  return parse_document_xml(*xml);
}

// Any zip archive passes, as no entry is looked for.
bool opens_as_zip(const std::filesystem::path& path) { return ZipReader::open(path).has_value(); }

std::vector<std::size_t> slide_entries(const ZipReader& archive) {
  std::vector<std::size_t> out;
  const auto& names = archive.names();
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string_view name = names[i];
    // The prefix leaves out relationship parts such as "ppt/slides/_rels/slide1.xml.rels". Nothing
    // sorts the indexes, so slide10 may come before slide2.
    if (name.starts_with("ppt/slides/slide") && name.ends_with(".xml")) out.push_back(i);
  }
  return out;
}

void append_slide_text(std::string& out, std::size_t number, std::string_view slide_xml) {
  std::string text = extract_xml_text(slide_xml);
  // Trimmed here as well, since a damaged part can come back as nothing but blanks. The number is
  // the caller's, so skipping a slide does not renumber the others.
  if (trim_space(text).empty()) return;
  out += "--- Slide " + std::to_string(number) + " ---\n";
  out += text;
  out += "\n\n";
}

}  // namespace zuvo::documents
