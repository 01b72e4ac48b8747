/*
 * Checks the writers that turn Markdown-like text into Word, PowerPoint, CSV and Excel files. The
 * line and slide parsers and the XML builders are tested directly, mostly with tables of cases,
 * while whole files are written to a temporary folder and read back, the office files through the
 * project's own readers. Packages are also opened as zip archives, to look at single parts and,
 * where Python is present, to have another program check them. Text without usable content must be
 * refused and leave no file behind.
 */
#include "documents/office_writers.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/text.h"
#include "documents/ooxml_text.h"
#include "documents/tool_text.h"
#include "documents/xlsx_reader.h"
#include "documents/xml_tokens.h"
#include "documents/zip_archive.h"
#include "document_fixtures.h"
#include "support/temp_dir.h"

namespace zuvo::documents {
namespace {

using ::zuvo::testing::command_output;
using ::zuvo::testing::have_program;

// Counts root elements and remembers the first one's name; a parse error fails the document.
class RootCounter : public XmlHandler {
 public:
  int depth = 0;
  int roots = 0;
  std::string root;
  void on_start(std::string_view name, const XmlAttributes&) override {
    // The depth is tested before it is raised, so an element counts as a root when nothing is open
    // around it. Two documents joined in one part would therefore count as two roots, if the
    // parser let them through.
    if (depth++ == 0) {
      ++roots;
      if (root.empty()) root = name;
    }
  }
  void on_end(std::string_view) override { --depth; }
  void on_text(std::string_view) override {}
};

// True when the archive passes an independent zip checker (skipped when none is installed).
void expect_independent_zip_check(const std::filesystem::path& path) {
  if (!have_program("python3")) return;
  // command_output gives a value just when the command exits with status 0, so has_value is the
  // checker's verdict. Sending its error output into the pipe keeps it out of the test's own
  // output.
  auto out = command_output("python3 -m zipfile -t '" + path.string() + "' 2>&1");
  EXPECT_TRUE(out.has_value()) << "python3 -m zipfile -t failed for " << path;
}

// Every part of a written package is one well-formed XML document whose root closes the part.
void expect_well_formed_parts(const std::filesystem::path& path) {
  auto zip = ZipReader::open(path);
  // A failed ASSERT leaves this helper, not the test that called it, which goes on with its next
  // line.
  ASSERT_TRUE(zip) << zip.error().text();
  for (std::size_t i = 0; i < zip->names().size(); ++i) {
    auto data = zip->read(i);
    ASSERT_TRUE(data);
    // The declaration is compared to the byte, including the line feed after it, and the next
    // check wants nothing after the last closing bracket, not even a line end.
    EXPECT_TRUE(data->starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n")) << zip->names()[i];
    EXPECT_TRUE(data->ends_with(">")) << zip->names()[i];
    RootCounter counter;
    XmlParser parser(counter);
    EXPECT_TRUE(parser.feed(*data, true)) << zip->names()[i] << ": " << parser.error();
    EXPECT_EQ(counter.roots, 1) << zip->names()[i];
  }
}

class OfficeWritersTest : public ::zuvo::testing::TempDirTest {};

TEST(XmlEscape, EscapesMarkupControlAndBrokenBytes) {
  // Tab, line feed and carriage return become numeric references because an XML parser turns them
  // into blanks in attribute values, and reads a bare carriage return as a line feed.
  EXPECT_EQ(xml_escape("a&b<c>\"d\"'e'\tf\ng\rh"), "a&amp;b&lt;c&gt;&#34;d&#34;&#39;e&#39;&#x9;f&#xA;g&#xD;h");
  EXPECT_EQ(xml_escape("中文 ok"), "中文 ok");
  // A control character that XML 1.0 forbids and a byte that is not UTF-8 each become one U+FFFD,
  // so the text around them keeps its place.
  EXPECT_EQ(xml_escape(std::string("x\x01y\xFFz", 5)), "x\uFFFDy\uFFFDz");
  EXPECT_EQ(xml_escape("\xEF\xBF\xBE"), "\uFFFD");  // U+FFFE lies outside the XML range
}

TEST(DocxBody, MarkdownLinesBecomeParagraphs) {
  // The attribute makes readers keep blanks at the edges of a run. Without it the blank that
  // starts " and rest" could be lost and the words would run together.
  const std::string text_open = "<w:t xml:space=\"preserve\">";
  // Four marks are no heading and stay in the text. Repeated list marks are all removed and give
  // one item at level 0. The bold marks switch bold on and off, so in "a **b** c **d" the last,
  // unclosed one holds to the end of the line. Blanks and a carriage return at the ends of a line
  // are dropped.
  struct Case {
    const char* line;
    std::string want;
  } cases[] = {
      {"", "    <w:p/>\n"},
      {"## Two", "    <w:p>\n      <w:pPr><w:pStyle w:val=\"Heading2\"/></w:pPr>\n      <w:r>" + text_open +
                     "Two</w:t></w:r>\n    </w:p>\n"},
      {"#### four", "    <w:p>\n      <w:r>" + text_open + "#### four</w:t></w:r>\n    </w:p>\n"},
      {"- - item", "    <w:p>\n      <w:pPr><w:pStyle w:val=\"ListParagraph\"/><w:numPr><w:ilvl w:val=\"0\"/><w:numId "
                   "w:val=\"1\"/></w:numPr></w:pPr>\n      <w:r>" +
                       text_open + "item</w:t></w:r>\n    </w:p>\n"},
      {"**all bold**", "    <w:p>\n      <w:r><w:rPr><w:b/></w:rPr>" + text_open + "all bold</w:t></w:r>\n    </w:p>\n"},
      {"**Lead** and rest", "    <w:p>\n      <w:r><w:rPr><w:b/></w:rPr>" + text_open + "Lead</w:t></w:r>\n      <w:r>" +
                                text_open + " and rest</w:t></w:r>\n    </w:p>\n"},
      {"a **b** c **d", "    <w:p>\n      <w:r>" + text_open + "a </w:t></w:r>\n      <w:r><w:rPr><w:b/></w:rPr>" +
                            text_open + "b</w:t></w:r>\n      <w:r>" + text_open +
                            " c </w:t></w:r>\n      <w:r><w:rPr><w:b/></w:rPr>" + text_open +
                            "d</w:t></w:r>\n    </w:p>\n"},
      {"  x < y & \"z\"\r", "    <w:p>\n      <w:r>" + text_open + "x &lt; y &amp; &#34;z&#34;</w:t></w:r>\n    </w:p>\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_docx_body(c.line), c.want) << c.line;
  }
}

TEST_F(OfficeWritersTest, DocxReadsBackAndIsAWellFormedPackage) {
  // Neither folder exists yet, so the writer has to create both levels.
  auto path = dir_ / "out" / "nested" / "report.docx";
  ASSERT_TRUE(write_docx_file(path, "# Title\n\nIntro with **bold** words\n- first\n* second\n\n\nEnd & <done>"));
  auto text = tool_text::extract_docx_text(path);
  ASSERT_TRUE(text) << text.error().text();
  // Blank lines in the source become empty paragraphs, which the extractor leaves out, and list
  // marks turn into paragraph properties, so neither shows in the text read back.
  EXPECT_EQ(*text, "Title\nIntro with bold words\nfirst\nsecond\nEnd & <done>");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // st_mode also holds the file type, so the mask leaves just the permission bits to compare.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto zip = ZipReader::open(path);
  ASSERT_TRUE(zip);
  // The names are compared as an ordered list, so adding, dropping or moving a part fails here.
  EXPECT_EQ(zip->names(), (std::vector<std::string>{"[Content_Types].xml", "_rels/.rels",
                                                    "word/_rels/document.xml.rels", "word/document.xml"}));
  expect_well_formed_parts(path);
  expect_independent_zip_check(path);

  // Writing again replaces the file; the same text gives the same bytes.
  auto first = read_file(path);
  ASSERT_TRUE(write_docx_file(path, "# Title\n\nIntro with **bold** words\n- first\n* second\n\n\nEnd & <done>"));
  EXPECT_EQ(*read_file(path), *first);
}

TEST(SlidesContent, SeparatorsTitlesAndBodies) {
  // A separator followed by an extractor marker starts one new slide, not an empty one between
  // them, and separators alone give no slide. The first line with text left after its heading
  // marks is the title. In the body, the blank line is dropped and the indentation trimmed.
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::pair<std::string, std::string>> want;  // title, body
  } cases[] = {
      {"separator then extractor marker", "Intro\n- point\n---\n--- Slide 2 ---\nClosing",
       {{"Intro", "- point"}, {"Closing", ""}}},
      {"separators only", "---\n\n---\n--- Slide 1 ---", {}},
      {"leading separator, heading marks", "---\n## Plan\n\n  indented\nnext\n", {{"Plan", "indented\nnext"}}},
      {"a title of marks only waits for the next line", "# \n#Real\nbody", {{"Real", "body"}}},
  };
  for (const auto& c : cases) {
    auto slides = parse_slides_content(c.text);
    // Has to stop the test on a mismatch, because the loop below uses one index for both lists.
    ASSERT_EQ(slides.size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < slides.size(); ++i) {
      EXPECT_EQ(slides[i].title, c.want[i].first) << c.name;
      EXPECT_EQ(slides[i].body, c.want[i].second) << c.name;
    }
  }
}

TEST(SlideXml, OneDocumentWithBulletsOrAnEmptyParagraph) {
  for (const SlideContent& slide : {SlideContent{"T & t", "- one\n\n  • two\n*three"}, SlideContent{"Only", ""}}) {
    std::string xml = build_slide_xml(slide);
    RootCounter counter;
    XmlParser parser(counter);
    ASSERT_TRUE(parser.feed(xml, true)) << parser.error();
    EXPECT_EQ(counter.roots, 1);
    // The handler gets the name without its prefix: the element is written as p:sld.
    EXPECT_EQ(counter.root, "sld");
    EXPECT_TRUE(xml.ends_with("</p:sld>"));
  }
  std::string bullets = build_slide_xml({"T", "- one\n\n  • two\n*three"});
  // All three kinds of bullet are stripped, even the star with no blank after it, and the blank
  // line adds no paragraph: one title and three points remain.
  EXPECT_EQ(extract_xml_text(bullets), "T\none\ntwo\nthree");
  std::string empty = build_slide_xml({"Only", ""});
  // A text body in this format needs at least one paragraph, so a slide without body text gets an
  // empty one.
  EXPECT_NE(empty.find("<a:p><a:endParaRPr lang=\"zh-CN\"/></a:p>"), std::string::npos);
}

TEST_F(OfficeWritersTest, PptxReadsBackWithThemeAndColourMap) {
  auto path = dir_ / "deck.pptx";
  // The second slide starts with a separator and the extractor's own marker, so text that came out
  // of the extractor can be written again without its marker lines becoming content.
  ASSERT_TRUE(write_pptx_file(path, "Intro & aims\n- one\n- two\n---\n--- Slide 2 ---\nClosing"));
  auto text = tool_text::extract_pptx_text(path);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, "[PowerPoint: 2 slides]\n\n--- Slide 1 ---\nIntro & aims\none\ntwo\n\n--- Slide 2 ---\nClosing");
  expect_well_formed_parts(path);
  expect_independent_zip_check(path);

  auto zip = ZipReader::open(path);
  ASSERT_TRUE(zip);
  // find returns a signed index, where 0 or more means that the part exists, while read takes an
  // unsigned one, hence the cast.
  auto master = zip->read(static_cast<std::size_t>(zip->find("ppt/slideMasters/slideMaster1.xml")));
  ASSERT_TRUE(master);
  // The map ties the slide's colour names to those of the theme, such as bg1 to lt1, so it depends
  // on the theme part that is checked next.
  EXPECT_NE(master->find("<p:clrMap bg1=\"lt1\""), std::string::npos);
  ASSERT_GE(zip->find("ppt/theme/theme1.xml"), 0);
  auto rels = zip->read(static_cast<std::size_t>(zip->find("ppt/_rels/presentation.xml.rels")));
  // Slide 1 has relationship rId3, and below rId4 goes with slide id 257. The relationship number
  // is thus the slide number plus 2 and the id is 255 plus it, in step with the format's smallest
  // allowed id of 256.
  EXPECT_NE(rels->find("Id=\"rId3\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/slide\" "
                       "Target=\"slides/slide1.xml\""),
            std::string::npos);
  auto presentation = zip->read(static_cast<std::size_t>(zip->find("ppt/presentation.xml")));
  EXPECT_NE(presentation->find("<p:sldId id=\"257\" r:id=\"rId4\"/>"), std::string::npos);

  auto refused = write_pptx_file(dir_ / "none" / "x.pptx", "---\n---");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "no slide content to write");
  // The folder must not appear either, so the content has to be checked before any folder is made.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "none"));
}

TEST(TableContent, PipesCommasTabsAndSkippedLines) {
  // Empty cells between pipes are dropped, so "c" moves up to the second place, while an empty
  // field between tabs is kept. A line that is not a well-formed CSV record is not split at all
  // but becomes one field, quotes included. Header lines that the extractors write give no row.
  struct Case {
    const char* line;
    std::vector<std::string> want;
  } cases[] = {
      {"| a |  | c |", {"a", "c"}},
      {"|:---|---:|", {}},  // a separator row is skipped as a whole
      {"x, \"y, z\"", {"x, \"y, z\""}},  // a blank before the quote makes the record malformed
      {"x,\"y, z\"", {"x", "y, z"}},
      {"one field", {"one field"}},
      {"a\t\tb ", {"a", "", "b"}},
      {"=== Sheet: x ===", {}},
      {"[Excel: 1 sheets]", {}},
      {"[PDF: 2 pages]", {}},
      {"\"unterminated,x", {"\"unterminated,x"}},
      {"a,b\"c", {"a,b\"c"}},
  };
  for (const auto& c : cases) {
    auto rows = parse_table_content(c.line);
    // An empty list stands for no row at all, not for a row without cells.
    if (c.want.empty()) {
      EXPECT_TRUE(rows.empty()) << c.line;
    } else {
      ASSERT_EQ(rows.size(), 1u) << c.line;
      EXPECT_EQ(rows[0], c.want) << c.line;
    }
  }
}

TEST_F(OfficeWritersTest, CsvQuotingAndByteOrderMark) {
  auto path = dir_ / "t.csv";
  ASSERT_TRUE(write_csv_file(path, "| name | note |\n|---|---|\n| a | x,y |\n| \\. | say \"hi\" |"));
  // The file starts with the UTF-8 byte order mark, by which Excel recognises the encoding. A
  // field is quoted when it holds a comma or a quote, with quotes inside doubled, and also when it
  // is just a backslash and a dot.
  EXPECT_EQ(*read_file(path), "\xEF\xBB\xBFname,note\na,\"x,y\"\n\"\\.\",\"say \"\"hi\"\"\"\n");
  // A leading blank and a line feed force quotes, an empty field does not, and the record comes
  // back without a line end; the file writer's output has one after each row.
  EXPECT_EQ(csv_record({" lead", "", "plain", "line\nbreak"}), "\" lead\",,plain,\"line\nbreak\"");
  // A blank line and a separator row both yield no row, so there is nothing to write.
  auto refused = write_csv_file(dir_ / "n.csv", "\n|---|\n");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "no data to write");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "n.csv"));
}

TEST_F(OfficeWritersTest, XlsxReadsBackWithHeaderStyleAndWidths) {
  auto path = dir_ / "sub" / "t.xlsx";
  // The data row is wider than the header on purpose: all four cells must be written, while the
  // column widths follow the header's two.
  ASSERT_TRUE(write_xlsx_file(path, "| Name | Amount |\n|---|---|\n| A very long cell text indeed | 12 | extra | more |"));
  auto book = XlsxReader::open(path);
  ASSERT_TRUE(book) << book.error().text();
  EXPECT_EQ(book->sheet_names(), std::vector<std::string>{"Sheet1"});
  auto rows = book->rows(0);
  ASSERT_TRUE(rows);
  // The number comes back as the text "12", and the header row is not padded to the length of the
  // longer one.
  EXPECT_EQ(*rows, (SheetRows{{"Name", "Amount"}, {"A very long cell text indeed", "12", "extra", "more"}}));
  expect_independent_zip_check(path);

  auto zip = ZipReader::open(path);
  ASSERT_TRUE(zip);
  auto sheet = zip->read(static_cast<std::size_t>(zip->find("xl/worksheets/sheet1.xml")));
  ASSERT_TRUE(sheet);
  // Widths for the header's two columns only: 28 bytes * 1.2 = 33.6 and the minimum 10, each with the
  // library's cell padding added.
  EXPECT_NE(sheet->find("<col min=\"1\" max=\"1\" width=\"34.2"), std::string::npos) << *sheet;
  // The longest text here is "Amount" with 6 bytes, and 6 * 1.2 = 7.2 is below 10, so the minimum
  // applies.
  EXPECT_NE(sheet->find("<col min=\"2\" max=\"2\" width=\"10.7"), std::string::npos) << *sheet;
  // Columns three and four hold cells but no header, so no width is set for them.
  EXPECT_EQ(sheet->find("<col min=\"3\""), std::string::npos);
  auto styles = zip->read(static_cast<std::size_t>(zip->find("xl/styles.xml")));
  EXPECT_NE(styles->find("4472C4"), std::string::npos);
  // Nothing but the workbook is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "sub"), std::filesystem::directory_iterator()), 1);

  // Blanks alone count as no data, just as an empty table does.
  auto refused = write_xlsx_file(dir_ / "e.xlsx", "  \n");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "no data to write");
}

}  // namespace
}  // namespace zuvo::documents
