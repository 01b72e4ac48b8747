// The two text forms (the reading tool's and the attachment step's) over the same documents.
#include <xlsxwriter.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/text.h"
#include "documents/agent_text.h"
#include "documents/tool_text.h"
#include "documents/xlsx_reader.h"
#include "document_fixtures.h"
#include "documents/pdf_text.h"
#include "support/temp_dir.h"

namespace zuvo::documents {
namespace {

using ::zuvo::testing::make_pdf;
using ::zuvo::testing::make_zip;
using ::zuvo::testing::put_file;

// The text is inserted unescaped, so a caller passes entities ready made. An empty string still
// gives a slide, only one without text.
std::string slide(const std::string& text) {
  return "<p:sld xmlns:p=\"p\" xmlns:a=\"a\"><p:cSld><p:spTree><p:sp><p:txBody><a:p><a:r><a:t>" + text +
         "</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
}

std::string docx_xml(const std::string& paragraphs) {
  return "<w:document xmlns:w=\"w\"><w:body>" + paragraphs + "</w:body></w:document>";
}

// Each test builds its documents inside the temporary folder dir_ of the base fixture, then hands
// their paths to the extractors.
class TextExtractionTest : public ::zuvo::testing::TempDirTest {
 protected:
  // Returns the full path, so a test can create a document and pass it to an extractor in one
  // expression.
  std::filesystem::path file(const std::string& name, std::string_view data) {
    put_file(dir_ / name, data);
    return dir_ / name;
  }

  // A workbook made with the spreadsheet library: sheet "Empty" with no cells, then "Data".
  std::filesystem::path workbook(const std::string& name, int data_rows, bool inline_strings = false) {
    auto path = dir_ / name;
    lxw_workbook_options options{};
    // In constant memory mode the library writes strings inline in the sheet instead of in the
    // shared string table. This one flag therefore produces both kinds of string cell that the
    // reader has to understand.
    options.constant_memory = inline_strings ? LXW_TRUE : LXW_FALSE;
    lxw_workbook* wb = workbook_new_opt(path.c_str(), &options);
    workbook_add_worksheet(wb, "Empty");
    lxw_worksheet* ws = workbook_add_worksheet(wb, "Data");
    // Rows go in ascending order, which constant memory mode requires because it flushes a row
    // once a later one begins.
    for (int r = 0; r < data_rows; ++r) {
      worksheet_write_string(ws, static_cast<lxw_row_t>(r), 0, fmt::format("row{}", r + 1).c_str(), nullptr);
      worksheet_write_number(ws, static_cast<lxw_row_t>(r), 1, r + 1, nullptr);
    }
    // Closing writes the file and frees the workbook, so wb and ws must not be used after it. An
    // ASSERT would not compile here, since it returns void from a function that returns a path.
    EXPECT_EQ(workbook_close(wb), LXW_NO_ERROR);
    return path;
  }
};

// The middle page has no text and is left out, but it still counts: the tool form says 3 pages and
// goes from page 1 to page 3. The agent form has no headings and joins the remaining pages with a
// blank line.
TEST_F(TextExtractionTest, PdfPagesInBothForms) {
  auto pdf = file("three.pdf", make_pdf({{"First page", "second line"}, {}, {"Third (page)"}}));
  auto tool = tool_text::extract_pdf_text(pdf);
  ASSERT_TRUE(tool) << tool.error().text();
  EXPECT_EQ(*tool, "[PDF: 3 pages]\n\n--- Page 1 ---\nFirst page\nsecond line\n\n--- Page 3 ---\nThird (page)");
  auto agent = agent_text::extract_pdf_text(pdf);
  ASSERT_TRUE(agent) << agent.error().text();
  EXPECT_EQ(*agent, "First page\nsecond line\n\nThird (page)");

  // With no text on any page the two forms part ways: the tool form reports an error, the agent
  // form succeeds with an empty string.
  auto blank = file("blank.pdf", make_pdf({{}, {}}));
  auto blank_tool = tool_text::extract_pdf_text(blank);
  ASSERT_FALSE(blank_tool);
  EXPECT_EQ(blank_tool.error().text(), "pdf contains no extractable text (may be scanned/image-based)");
  auto blank_agent = agent_text::extract_pdf_text(blank);
  ASSERT_TRUE(blank_agent);
  EXPECT_EQ(*blank_agent, "");

  // Both extractors share one signature, so the same failure checks run over each of them.
  for (auto extract : {&tool_text::extract_pdf_text, &agent_text::extract_pdf_text}) {
    auto bad = extract(file("bad.pdf", "%PDF-1.4 nothing else"));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().text().starts_with("open pdf: ")) << bad.error().text();
    auto missing = extract(dir_ / "missing.pdf");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().text().find("no such file"), std::string::npos) << missing.error().text();
  }
}

// Each limit must end in an ordinary error value, after which the same process can go on and open
// another document.
TEST_F(TextExtractionTest, PdfReaderLimitsStopTheReaderNotTheProgram) {
  auto small = file("small.pdf", make_pdf({{"Some text"}}));
  // One page whose content stream is tens of megabytes of operators.
  std::string heavy_page;
  for (int i = 0; i < 600'000; ++i) heavy_page += "(x) Tj 1 0 Td ";
  auto heavy = file("heavy.pdf", make_pdf({{heavy_page}}));
  struct Case {
    std::string name;
    std::filesystem::path pdf;
    PdfLimits limits;
    // The limit is echoed in the message in seconds, so 50 milliseconds reads as 0.05 s. The
    // memory case pins only the common prefix, leaving the stated reason open.
    std::string error_start;
  } cases[] = {
      {"time", heavy, {.time_limit = std::chrono::milliseconds(50)}, "pdf reader stopped: it took longer than 0.05 s"},
      {"text", small, {.max_text_bytes = 4}, "pdf reader stopped: the text is larger than 4 bytes"},
      {"memory", heavy, {.memory_budget = 8u << 20}, "pdf reader stopped: "},
  };
  for (const Case& c : cases) {
    auto pdf = PdfText::open(c.pdf, c.limits);
    ASSERT_FALSE(pdf) << c.name;
    EXPECT_TRUE(pdf.error().text().starts_with(c.error_start)) << c.name << ": " << pdf.error().text();
  }
  // With default limits the same small file opens. Pages count from 1, a page's text ends with a
  // newline, and a page number past the end gives nullopt instead of an error.
  auto fine = PdfText::open(small);
  ASSERT_TRUE(fine) << fine.error().text();
  EXPECT_EQ(fine->page_count(), 1);
  EXPECT_EQ(fine->page_text(1), "Some text\n");
  EXPECT_EQ(fine->page_text(2), std::nullopt);
}

// Checks a stored PDF rather than one built by make_pdf, so the reader is not tested only against
// documents the test helper writes.
TEST_F(TextExtractionTest, CommittedPdfMatchesAnIndependentReader) {
  auto path = ::zuvo::testing::document_fixture("known.pdf");
  auto tool = tool_text::extract_pdf_text(path);
  ASSERT_TRUE(tool) << tool.error().text();
  EXPECT_EQ(*tool, "[PDF: 2 pages]\n\n--- Page 1 ---\nQuarterly report\nRevenue grew 12%\n\n--- Page 2 ---\nSee appendix");
  // The skip comes after the exact comparison, so that part runs on every machine. The other
  // program is searched only for phrases, because its layout mode arranges whitespace in its own
  // way.
  if (!::zuvo::testing::have_program("pdftotext")) GTEST_SKIP() << "pdftotext not installed";
  auto other = ::zuvo::testing::command_output("pdftotext -layout '" + path.string() + "' -");
  ASSERT_TRUE(other);
  EXPECT_NE(other->find("Revenue grew 12%"), std::string::npos);
  EXPECT_NE(other->find("See appendix"), std::string::npos);
}

// Runs stored documents through both forms. For the same workbook the tool form adds a sheet
// count, row counts and a table rule, while the agent form gives only the sheet name and cells
// joined by " | ".
TEST_F(TextExtractionTest, CommittedOfficeFixtures) {
  using ::zuvo::testing::document_fixture;
  struct Case {
    const char* file;
    // A plain function pointer lets one table mix extractors from both namespaces.
    Result<std::string> (*extract)(const std::filesystem::path&);
    std::string want;
  } cases[] = {
      {"known.docx", &tool_text::extract_docx_text,
       "季度报告\nRevenue grew 12% this quarter.\nNorth region\nSouth region\nTabs\tand <tags> & more"},
      {"known.pptx", &tool_text::extract_pptx_text,
       "[PowerPoint: 2 slides]\n\n--- Slide 1 ---\nRoadmap\nShip the reader\nShip the writer\n\n--- Slide 2 ---\n结论\nDone"},
      {"known.pptx", &agent_text::extract_pptx_text,
       "--- Slide 1 ---\nRoadmap\nShip the reader\nShip the writer\n\n--- Slide 2 ---\n结论\nDone"},
      {"known.xlsx", &tool_text::extract_xlsx_text,
       "[Excel: 1 sheets]\n\n=== Sheet: Sheet1 (3 rows) ===\n| Item | Qty | Price |\n| --- | --- | --- |\n"
       "| Apple | 3 | 1.20 |\n| 香蕉 | 12 | 0.50 |"},
      {"known.xlsx", &agent_text::extract_xlsx_text,
       "=== Sheet: Sheet1 ===\nItem | Qty | Price\nApple | 3 | 1.20\n香蕉 | 12 | 0.50"},
      {"known.pdf", &agent_text::extract_pdf_text, "Quarterly report\nRevenue grew 12%\n\nSee appendix"},
  };
  for (const auto& c : cases) {
    auto text = c.extract(document_fixture(c.file));
    ASSERT_TRUE(text) << c.file << ": " << text.error().text();
    EXPECT_EQ(*text, c.want) << c.file;
  }
}

// Of 250 rows, 200 are shown and the other 50 are only counted. The sheet without cells is
// included in "2 sheets" but gets no section. Shared and inline strings must give identical text.
TEST_F(TextExtractionTest, WorkbookSheetsTablesAndRowCaps) {
  for (bool inline_strings : {false, true}) {
    auto path = workbook(inline_strings ? "inline.xlsx" : "shared.xlsx", 250, inline_strings);
    auto tool = tool_text::extract_xlsx_text(path);
    ASSERT_TRUE(tool) << tool.error().text();
    std::string want = "[Excel: 2 sheets]\n\n=== Sheet: Data (250 rows) ===\n| row1 | 1 |\n| --- | --- |\n";
    // Starts at 2 because row 1 already stands above the rule as the table header. The header
    // counts towards the cap, so 199 rows follow it.
    for (int r = 2; r <= 200; ++r) want += fmt::format("| row{} | {} |\n", r, r);
    want += "\n... (50 more rows not shown)";
    EXPECT_EQ(*tool, want) << "inline strings: " << inline_strings;

    auto agent = agent_text::extract_xlsx_text(path);
    ASSERT_TRUE(agent);
    // Here the first row is no header, so the loop starts at 1, and the closing note follows the
    // last row without a blank line.
    std::string want_agent = "=== Sheet: Data ===\n";
    for (int r = 1; r <= 200; ++r) want_agent += fmt::format("row{} | {}\n", r, r);
    want_agent += "... (50 more rows)";
    EXPECT_EQ(*agent, want_agent);
  }
}

// Rows keep their own width: the rule has three columns like the first row, yet the second row
// shows five cells. A cell's own "|" passes through unescaped. Values appear as their format
// displays them, so 1234567.891 becomes 1,234,567.89 and the boolean becomes TRUE.
TEST_F(TextExtractionTest, WorkbookRaggedRowsAndDisplayedValues) {
  auto path = dir_ / "values.xlsx";
  lxw_workbook* wb = workbook_new(path.c_str());
  lxw_worksheet* ws = workbook_add_worksheet(wb, "Mixed");
  lxw_format* date = workbook_add_format(wb);
  format_set_num_format(date, "yyyy-mm-dd");
  lxw_format* money = workbook_add_format(wb);
  format_set_num_format_index(money, 4);  // #,##0.00
  lxw_datetime when = {2024, 3, 9, 0, 0, 0};
  worksheet_write_string(ws, 0, 0, "a", nullptr);
  worksheet_write_string(ws, 0, 1, "b|c", nullptr);
  worksheet_write_string(ws, 0, 2, "中文", nullptr);
  worksheet_write_number(ws, 1, 0, 2.5, nullptr);
  worksheet_write_datetime(ws, 1, 1, &when, date);
  worksheet_write_number(ws, 1, 2, 1234567.891, money);
  worksheet_write_boolean(ws, 1, 3, 1, nullptr);
  worksheet_write_string(ws, 1, 4, "last", nullptr);
  // The skipped row still appears as "|  |", and the missing first cell here becomes an empty one,
  // which keeps "gap row" in its column.
  worksheet_write_string(ws, 3, 1, "gap row", nullptr);  // row 3 stays empty
  ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);

  auto tool = tool_text::extract_xlsx_text(path);
  ASSERT_TRUE(tool) << tool.error().text();
  EXPECT_EQ(*tool,
            "[Excel: 1 sheets]\n\n=== Sheet: Mixed (4 rows) ===\n"
            "| a | b|c | 中文 |\n| --- | --- | --- |\n| 2.5 | 2024-03-09 | 1,234,567.89 | TRUE | last |\n|  |\n|  | gap row |");
}

TEST_F(TextExtractionTest, WorkbookRowsBeyondTheShownOnesCountOnlyWhenTheyShowSomething) {
  // Rows 3 to 200 show nothing; after the shown rows only row 230 shows a cell: an empty shared
  // string, an empty boolean, a shared string index out of range and an empty inline string do
  // not count.
  const std::string sheet =
      "<worksheet><sheetData>"
      "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>1</v></c></row>"
      "<row r=\"2\"><c r=\"B2\" t=\"inlineStr\"><is><t>b</t></is></c></row>"
      "<row r=\"205\"><c r=\"A205\" t=\"s\"><v>0</v></c></row>"
      "<row r=\"210\"><c r=\"A210\" t=\"b\"><v></v></c></row>"
      "<row r=\"230\"><c r=\"C230\"><v>5</v></c></row>"
      "<row r=\"240\"><c r=\"A240\" t=\"s\"><v>99</v></c></row>"
      "<row r=\"260\"><c r=\"A260\" t=\"inlineStr\"><is><t></t></is></c></row>"
      "</sheetData></worksheet>";
  // Written by hand, so that the sheet can hold cells such as an out-of-range index. In the string
  // table index 0 is the empty string and index 1 is "head", which cell A1 refers to.
  auto path = file("late.xlsx",
                   make_zip({{"xl/workbook.xml",
                              "<workbook xmlns:r=\"r\"><sheets><sheet name=\"S\" r:id=\"rId1\"/></sheets></workbook>"},
                             {"xl/_rels/workbook.xml.rels",
                              "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/>"
                              "</Relationships>"},
                             {"xl/sharedStrings.xml", "<sst><si><t></t></si><si><t>head</t></si></sst>"},
                             {"xl/worksheets/sheet1.xml", sheet}}));
  auto tool = tool_text::extract_xlsx_text(path);
  ASSERT_TRUE(tool) << tool.error().text();
  // Row 230 is the last one that shows anything, so the sheet counts 230 rows and 230 - 200 = 30
  // are left over. Rows 240 and 260 do not raise the count.
  std::string want = "[Excel: 1 sheets]\n\n=== Sheet: S (230 rows) ===\n| head |\n| --- |\n|  | b |\n";
  for (int r = 3; r <= 200; ++r) want += "|  |\n";
  want += "\n... (30 more rows not shown)";
  EXPECT_EQ(*tool, want);
  auto agent = agent_text::extract_xlsx_text(path);
  ASSERT_TRUE(agent);
  // An absent A2 leaves an empty first cell, hence the line " | b". A row that shows nothing
  // becomes an empty line in this form.
  EXPECT_TRUE(agent->starts_with("=== Sheet: S ===\nhead\n | b\n\n")) << *agent;
  EXPECT_TRUE(agent->ends_with("\n... (30 more rows)")) << *agent;

  // The reader itself applies no display cap. It returns all 230 rows, drops the trailing ones
  // that show nothing, and pads C230 with two empty cells so that its index matches its column.
  auto book = XlsxReader::open(path);
  ASSERT_TRUE(book);
  auto all = book->rows(0);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 230u);
  EXPECT_EQ(all->back(), (std::vector<std::string>{"", "", "5"}));
}

// Plain numbers keep at most 15 significant digits, which turns 0.30000000000000004 into 0.3.
// Dates come out as year-month-day whatever order the custom code asks for, and text that is not a
// number is returned unchanged.
TEST(DisplayNumber, FormatsAsASpreadsheetShowsThem) {
  struct Case {
    const char* raw;
    int format;
    const char* code;
    // Selects the day that serial numbers count from. The two bases lie 1462 days apart, so 43898
    // with this set and 45360 without it are the same date.
    bool date1904;
    const char* want;
  } cases[] = {
      {"42", 0, "", false, "42"},
      {"0.1", 0, "", false, "0.1"},
      {"3.0000000000000004", 0, "", false, "3"},
      {"1e20", 0, "", false, "1e+20"},
      {"0.30000000000000004", 0, "", false, "0.3"},
      {"123456.789012345678", 0, "", false, "123456.789012346"},
      {"-0.000012", 0, "", false, "-1.2e-05"},
      {"-1234.5", 3, "", false, "-1,235"},
      {"0.256", 10, "", false, "25.60%"},
      {"45360", 14, "", false, "2024-03-09"},
      {"45360.75", 22, "", false, "2024-03-09 18:00:00"},
      {"0.5", 21, "", false, "12:00:00"},
      {"43898", 14, "", true, "2024-03-09"},
      {"1", 14, "", false, "1900-01-01"},
      {"61", 14, "", false, "1900-03-01"},
      {"45360", 164, "d\"日\" mmm yyyy", false, "2024-03-09"},
      {"45360", 164, "\"day\" 0.00", false, "45360"},  // quoted letters do not make a date
      {"abc", 14, "", false, "abc"},
  };
  // Serial 1 is 1 January 1900 and serial 61 is 1 March, although only 59 real days separate them.
  // Spreadsheets count a 29 February 1900 that never existed, and the conversion has to allow for
  // it.
  for (const auto& c : cases) {
    EXPECT_EQ(display_number(c.raw, c.format, c.code, c.date1904), c.want) << c.raw << " fmt " << c.format;
  }
}

TEST_F(TextExtractionTest, WorkbookErrorsAndLegacyXls) {
  // The archive and its workbook part are readable here, so the error is about the content and
  // lacks the "open xlsx: " prefix that the broken file gets.
  auto no_sheets = file("nosheets.xlsx", make_zip({{"xl/workbook.xml", "<workbook><sheets/></workbook>"}}));
  auto tool = tool_text::extract_xlsx_text(no_sheets);
  ASSERT_FALSE(tool);
  EXPECT_EQ(tool.error().text(), "xlsx has no sheets");
  auto broken = tool_text::extract_xlsx_text(file("broken.xlsx", "not a zip"));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text().starts_with("open xlsx: "));

  // A sparse sheet whose cells sit far right on every row is refused instead of filling memory;
  // the other sheet still shows.
  std::string sparse = "<worksheet><sheetData>";
  // XFD is column 16384, so one cell per row spans a full row. The limit of 8388608 cells equals
  // 512 such rows, and 600 rows would need 9830400.
  for (int r = 1; r <= 600; ++r) sparse += fmt::format("<row r=\"{0}\"><c r=\"XFD{0}\"><v>1</v></c></row>", r);
  sparse += "</sheetData></worksheet>";
  // The two targets cover both path styles: one relative to the xl folder, one absolute from the
  // archive root. The second sheet also omits row and cell references, so its cell is placed by
  // position.
  auto spread = file("sparse.xlsx",
                     make_zip({{"xl/workbook.xml",
                                "<workbook xmlns:r=\"r\"><sheets><sheet name=\"Wide\" r:id=\"rId1\"/>"
                                "<sheet name=\"Ok\" r:id=\"rId2\"/></sheets></workbook>"},
                               {"xl/_rels/workbook.xml.rels",
                                "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/>"
                                "<Relationship Id=\"rId2\" Target=\"/xl/worksheets/sheet2.xml\"/></Relationships>"},
                               {"xl/worksheets/sheet1.xml", sparse},
                               {"xl/worksheets/sheet2.xml",
                                "<worksheet><sheetData><row><c t=\"inlineStr\"><is><t>fine</t></is></c></row>"
                                "</sheetData></worksheet>"}}));
  // The refusal concerns one sheet only. The call still succeeds, and the error takes the place of
  // the row count in that sheet's heading.
  auto wide = tool_text::extract_xlsx_text(spread);
  ASSERT_TRUE(wide) << wide.error().text();
  EXPECT_EQ(*wide,
            "[Excel: 2 sheets]\n\n=== Sheet: Wide (error: sheet spreads over more than 8388608 cells) ===\n"
            "=== Sheet: Ok (1 rows) ===\n| fine |\n| --- |");

  // A legacy .xls: printable runs over 3 bytes separated by " | ", the last one without.
  std::string bytes = std::string("\xD0\xCF\x11\xE0", 4) + "abc" + '\x01' + "Name" + '\x02' + "  ab  " + '\x00' +
                      "Total" + '\x03' + "end!";
  // The length is measured after trimming: "  ab  " holds six bytes but only two count, so it is
  // dropped like "abc". "Name" has four and stays.
  auto xls = file("old.xls", bytes);
  auto legacy = tool_text::extract_xls_text(xls);
  ASSERT_TRUE(legacy);
  EXPECT_EQ(*legacy, "[Legacy .xls format - best effort extraction]\n\nName | Total | end!");
  // Runs of two and three bytes are both too short. The heading then stands alone, without the
  // blank line that would precede any text.
  auto nothing = tool_text::extract_xls_text(file("tiny.xls", std::string("ab\x01xyz", 6)));
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, "[Legacy .xls format - best effort extraction]");
  // The agent form does no byte scan for a legacy workbook and returns an error instead.
  auto agent = agent_text::extract_xls_text(xls);
  ASSERT_FALSE(agent);
  EXPECT_EQ(agent.error().text(), "legacy .xls format not fully supported");

  // An .xls that really is a workbook is read as one.
  auto disguised = workbook("real.xls", 1);
  auto as_xlsx = tool_text::extract_xls_text(disguised);
  ASSERT_TRUE(as_xlsx);
  EXPECT_TRUE(as_xlsx->starts_with("[Excel: 2 sheets]")) << *as_xlsx;
  EXPECT_EQ(*agent_text::extract_xls_text(disguised), "=== Sheet: Data ===\nrow1 | 1");
}

// Slides are numbered by their place in the archive, not by file name, so slide2.xml becomes slide
// 1. The textless slide1.xml uses up number 2 without being shown, which makes slide10.xml slide
// 3. The relationship part beside them is not counted as a slide.
TEST_F(TextExtractionTest, SlidesInArchiveOrder) {
  auto path = file("deck.pptx", make_zip({{"[Content_Types].xml", "<Types/>"},
                                          {"ppt/slides/slide2.xml", slide("Second")},
                                          {"ppt/slides/_rels/slide2.xml.rels", "<Relationships/>"},
                                          {"ppt/slides/slide1.xml", slide("")},
                                          {"ppt/slides/slide10.xml", slide("Tenth &amp; last")}}));
  auto tool = tool_text::extract_pptx_text(path);
  ASSERT_TRUE(tool) << tool.error().text();
  EXPECT_EQ(*tool, "[PowerPoint: 3 slides]\n\n--- Slide 1 ---\nSecond\n\n--- Slide 3 ---\nTenth & last");
  auto agent = agent_text::extract_pptx_text(path);
  ASSERT_TRUE(agent);
  EXPECT_EQ(*agent, "--- Slide 1 ---\nSecond\n\n--- Slide 3 ---\nTenth & last");

  // A readable archive without slides is an error in the tool form but empty text in the agent
  // form. A file that is no archive fails in the agent form as well.
  auto empty = file("none.pptx", make_zip({{"ppt/presentation.xml", "<p/>"}}));
  auto none = tool_text::extract_pptx_text(empty);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no slides found in pptx");
  EXPECT_EQ(*agent_text::extract_pptx_text(empty), "");
  auto bad = agent_text::extract_pptx_text(file("bad.pptx", "zzz"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("open pptx: "));
}

// A .doc that is really a zip archive must give the same text as a .docx, in both forms.
TEST_F(TextExtractionTest, WordDocumentsAndDocxInDisguise) {
  std::string body = docx_xml("<w:p><w:r><w:t>Hello</w:t></w:r></w:p><w:p><w:r><w:t>World</w:t></w:r></w:p>");
  auto docx = file("a.docx", make_zip({{"word/styles.xml", "<s/>"}, {"word/document.xml", body}}));
  auto doc = file("a.doc", make_zip({{"word/document.xml", body}}));
  for (auto* extract : {&tool_text::extract_docx_text, &tool_text::extract_doc_text, &agent_text::extract_docx_text,
                        &agent_text::extract_legacy_doc_text}) {
    // The two docx extractors get the .docx file and the two .doc extractors get the disguised
    // one.
    auto text = extract(extract == &tool_text::extract_docx_text || extract == &agent_text::extract_docx_text ? docx : doc);
    ASSERT_TRUE(text) << text.error().text();
    EXPECT_EQ(*text, "Hello\nWorld");
  }
  // Entry names are matched with case, so "Word/document.xml" does not stand in for the expected
  // part.
  auto missing = tool_text::extract_docx_text(file("x.docx", make_zip({{"Word/document.xml", body}})));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "word/document.xml not found in docx");
  // An empty body is a valid document with empty text, unlike a missing part.
  auto empty = tool_text::extract_docx_text(file("empty.docx", make_zip({{"word/document.xml", docx_xml("")}})));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
}

TEST_F(TextExtractionTest, LegacyDocByteScan) {
  // The explicit length is needed because the literal contains zero bytes, at which a plain C
  // string would end.
  const std::string magic("\xD0\xCF\x11\xE0\x00\x00\x00\x00", 8);
  // Runs of 12, 11 and 10 bytes (blanks around them do not count), UTF-8 kept, UTF-16 dropped.
  std::string bytes = magic + "twelve bytes" + '\x01' + "  eleven byte  " + '\x02' + "ten bytes!" + '\x03' +
                      "\xE4\xB8\xAD\xE6\x96\x87 text here" + '\x04' + std::string("w\0o\0r\0d\0s\0", 10) +
                      "tail run of text";
  // Eleven bytes after trimming is the shortest run kept, so "ten bytes!" disappears. In the
  // UTF-16 part a zero byte follows every letter, which leaves runs of a single byte.
  auto path = file("old.doc", bytes);
  auto tool = tool_text::extract_doc_text(path);
  ASSERT_TRUE(tool) << tool.error().text();
  EXPECT_EQ(*tool,
            "[Legacy .doc format - best effort extraction]\n\ntwelve bytes\neleven byte\n中文 text here\ntail run of text");
  auto agent = agent_text::extract_legacy_doc_text(path);
  ASSERT_TRUE(agent);
  EXPECT_EQ(*agent, "twelve bytes\neleven byte\n中文 text here\ntail run of text");

  // Each case holds one file and the message expected from each form, since the two word the bad
  // signature differently.
  struct Case {
    const char* name;
    std::string bytes;
    const char* tool_error;
    const char* agent_error;
  } cases[] = {
      {"seven bytes", magic.substr(0, 7), "not a valid .doc file (missing OLE2 magic bytes)", "not a valid .doc file"},
      {"wrong magic", "MZ this is no compound file", "not a valid .doc file (missing OLE2 magic bytes)",
       "not a valid .doc file"},
      {"only utf-16", magic + std::string("h\0e\0l\0l\0o\0", 10), "could not extract text from .doc file",
       "could not extract text from .doc file"},
  };
  // Seven bytes are refused although the first four match the signature, so a file needs at least
  // eight. The UTF-16 case passes that check and fails later, because no run is long enough.
  for (const auto& c : cases) {
    auto p = file("case.doc", c.bytes);
    auto t = tool_text::extract_doc_text(p);
    ASSERT_FALSE(t) << c.name;
    EXPECT_EQ(t.error().text(), c.tool_error) << c.name;
    auto a = agent_text::extract_legacy_doc_text(p);
    ASSERT_FALSE(a) << c.name;
    EXPECT_EQ(a.error().text(), c.agent_error) << c.name;
  }
  // The legacy extractor reads the file directly, so a missing file is reported as a read error
  // rather than a bad signature.
  auto gone = tool_text::extract_legacy_doc_text(dir_ / "gone.doc");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().text().starts_with("read file: open ")) << gone.error().text();
}

}  // namespace
}  // namespace zuvo::documents
