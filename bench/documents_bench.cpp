// Text extraction throughput: a 100-page PDF and a workbook of 10^5 cells, each against raw
// baselines in the same run (the PDF reader's own page text; the bare decompression of the
// workbook, and the parts the reader reads unzipped and run through expat with handlers that do
// nothing), so the cost of our own steps shows as the difference. The files are made before the
// first timed iteration.
#include <benchmark/benchmark.h>

#include <expat.h>
#include <xlsxwriter.h>

#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "documents/document_fixtures.h"
#include "documents/pdf_text.h"
#include "documents/tool_text.h"
#include "documents/xlsx_reader.h"
#include "documents/zip_archive.h"

namespace {

namespace fs = std::filesystem;
using zuvo::documents::PdfText;
using zuvo::documents::ZipReader;
namespace tool_text = zuvo::documents::tool_text;

// Files made once per process in a temporary folder.
struct BenchFiles {
  // The folder's name carries the process id, so two runs at the same time don't write over or
  // remove each other's files.
  fs::path folder;
  fs::path pdf;
  fs::path xlsx;
  std::size_t pdf_bytes = 0;
  std::size_t xlsx_bytes = 0;

  // Builds both inputs and keeps their sizes on disk for the throughput figures. The PDF has 100
  // pages of 45 lines, and each line names its page and number, so no two are alike.
  BenchFiles() {
    folder = fs::temp_directory_path() / fmt::format("zuvo-documents-bench-{}", ::getpid());
    fs::create_directories(folder);
    pdf = folder / "hundred.pdf";
    std::vector<std::vector<std::string>> pages(100);
    for (int p = 0; p < 100; ++p) {
      for (int l = 0; l < 45; ++l) pages[p].push_back(fmt::format("Page {} line {}: the quick brown fox jumps over", p, l));
    }
    std::string data = zuvo::testing::make_pdf(pages);
    zuvo::testing::put_file(pdf, data);
    pdf_bytes = data.size();

    xlsx = folder / "cells.xlsx";
    lxw_workbook* wb = workbook_new(xlsx.c_str());
    lxw_worksheet* ws = workbook_add_worksheet(wb, "Data");
    // 10,000 rows of 10 columns make the 100,000 cells. Even columns hold text, each different,
    // and odd columns hold numbers: row 3 has "text 3-0" in column 0 and 31.25 in column 1.
    for (lxw_row_t r = 0; r < 10'000; ++r) {
      for (lxw_col_t c = 0; c < 10; ++c) {
        if (c % 2 == 0) worksheet_write_string(ws, r, c, fmt::format("text {}-{}", r, c).c_str(), nullptr);
        else worksheet_write_number(ws, r, c, r * 10.0 + c + 0.25, nullptr);
      }
    }
    // Closing is what writes the workbook to disk and frees it, so the size can be read only after
    // this.
    workbook_close(wb);
    xlsx_bytes = static_cast<std::size_t>(fs::file_size(xlsx));
  }
  ~BenchFiles() {
    // With an error code remove_all reports a failure instead of throwing, which a destructor must
    // not do.
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
};

// The files are made on the first call and shared by the benchmarks after it; the static's
// destructor removes them when the process exits normally.
BenchFiles& files() {
  static BenchFiles f;
  return f;
}

void BM_PdfToolText100Pages(benchmark::State& state) {
  // This call before the loop makes the files outside the timed part, whichever benchmark happens
  // to run first.
  files();
  for (auto _ : state) {
    auto text = tool_text::extract_pdf_text(files().pdf);
    if (!text) state.SkipWithError("extract failed");
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations() * 100);  // pages
  // The bytes are those of the file on disk, not of the extracted text. The baseline counts the
  // same way, so the two rates can be compared directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * files().pdf_bytes));
}
BENCHMARK(BM_PdfToolText100Pages)->Unit(benchmark::kMillisecond);

void BM_PdfReaderBaseline100Pages(benchmark::State& state) {
  files();
  for (auto _ : state) {
    // The document is opened anew in each iteration, because the extraction measured above also
    // starts from a path.
    auto pdf = PdfText::open(files().pdf);
    // Pages are numbered from 1, so the last page is page_count itself.
    for (int p = 1; p <= pdf->page_count(); ++p) benchmark::DoNotOptimize(pdf->page_text(p));
  }
  state.SetItemsProcessed(state.iterations() * 100);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * files().pdf_bytes));
}
BENCHMARK(BM_PdfReaderBaseline100Pages)->Unit(benchmark::kMillisecond);

void BM_XlsxToolText100kCells(benchmark::State& state) {
  files();
  for (auto _ : state) {
    auto text = tool_text::extract_xlsx_text(files().xlsx);
    if (!text) state.SkipWithError("extract failed");
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations() * 100'000);  // cells
  // This is the size of the compressed workbook; the XML that comes out of it is not what the rate
  // counts.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * files().xlsx_bytes));
}
BENCHMARK(BM_XlsxToolText100kCells)->Unit(benchmark::kMillisecond);

void BM_XlsxUnzipBaseline100kCells(benchmark::State& state) {
  files();
  for (auto _ : state) {
    auto zip = ZipReader::open(files().xlsx);
    std::size_t bytes = 0;
    // Goes through every entry of the archive and only adds up the chunk sizes, so the time is
    // that of reading and decompressing. Returning true asks for the next chunk.
    for (std::size_t i = 0; i < zip->names().size(); ++i) {
      (void)zip->stream(i, [&](std::string_view chunk) {
        bytes += chunk.size();
        return true;
      });
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * 100'000);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * files().xlsx_bytes));
}
BENCHMARK(BM_XlsxUnzipBaseline100kCells)->Unit(benchmark::kMillisecond);

void BM_XlsxParseBaseline100kCells(benchmark::State& state) {
  files();
  // The text cells are kept in the shared strings part and the sheet refers to them by index, so
  // both are needed to cover the cells' content.
  const char* const parts[] = {"xl/workbook.xml", "xl/_rels/workbook.xml.rels", "xl/sharedStrings.xml",
                               "xl/styles.xml", "xl/worksheets/sheet1.xml"};
  for (auto _ : state) {
    auto zip = ZipReader::open(files().xlsx);
    for (const char* name : parts) {
      const int64_t index = zip->find(name);
      // A negative index means the archive has no such part. The return comes before a parser is
      // created, so there is nothing to free.
      if (index < 0) {
        state.SkipWithError("part missing");
        return;
      }
      // An expat parser takes one document, so each part gets its own, freed at the end of its
      // turn.
      XML_Parser parser = XML_ParserCreate("UTF-8");
      // The empty handlers keep the cost of expat's calls in the figure while nothing is done with
      // the names or the text.
      XML_SetElementHandler(
          parser, [](void*, const XML_Char*, const XML_Char**) {}, [](void*, const XML_Char*) {});
      XML_SetCharacterDataHandler(parser, [](void*, const XML_Char*, int) {});
      (void)zip->stream(static_cast<std::size_t>(index), [&](std::string_view chunk) {
        // The 0 says more data may follow, so a tag split between two chunks is still parsed. A
        // parse error returns false, which ends the stream early.
        return XML_Parse(parser, chunk.data(), static_cast<int>(chunk.size()), 0) == XML_STATUS_OK;
      });
      // An empty last piece marked as final tells expat that the document is over; only then can
      // it notice an unclosed element.
      benchmark::DoNotOptimize(XML_Parse(parser, nullptr, 0, 1));
      XML_ParserFree(parser);
    }
  }
  state.SetItemsProcessed(state.iterations() * 100'000);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * files().xlsx_bytes));
}
BENCHMARK(BM_XlsxParseBaseline100kCells)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
