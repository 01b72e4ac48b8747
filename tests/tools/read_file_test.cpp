/*
 * Checks the exact text ReadFileTool answers with for plain files, folders, refused paths and
 * office documents. Each test lays out files with put_file, builds JSON arguments with read_args
 * and passes them through the fixture's read, which constructs a new tool for every call. The tool
 * takes three things from the fixture: the workspace that relative paths start from, an access
 * policy made for data_, and documents_, which is null until a test assigns it. Refusals come back
 * as text like any other answer, so wording, counts and sizes are all part of what is compared.
 */
#include "tools/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "tools/file_listing.h"
#include "tools_fixture.h"

namespace zuvo::tools {
namespace {

namespace fs = std::filesystem;
using testing::put_file;
using testing::run_tool;

std::string read_args(const std::string& path, int64_t max_lines = 0, int64_t offset = 0) {
  return json_dump(Json{{"path", path}, {"max_lines", max_lines}, {"offset", offset}});
}

// Documents that answer from a table by format, recording the paths they were asked for.
class FakeDocuments final : public Documents {
 public:
  std::map<std::string, Result<std::string>> answers;
  // The answer depends on the format alone. A format without an entry fails with its name in the
  // message, so an unexpected request is visible in the compared answer.
  Result<std::string> extract_text(std::string_view format, const fs::path&) const override {
    auto it = answers.find(std::string(format));
    if (it == answers.end()) return fail("unexpected format " + std::string(format));
    return it->second;
  }
  Status write(std::string_view, const fs::path&, std::string_view) const override { return fail("not here"); }
};

class ReadFileTest : public testing::ToolsTest {
 protected:
  std::string read(const std::string& args) {
    return run_tool(ReadFileTool(workspace_, FileAccessPolicy::for_data_dir(data_), documents_), args);
  }
  std::shared_ptr<FakeDocuments> documents_;
};

// The last line gets no newline, because the tool counts the empty piece after a final newline as
// a line of its own. With n = 5000 the file therefore reports 5000 lines, not 5001.
std::string numbered_lines(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "line" + std::to_string(i) + (i < n ? "\n" : "");
  return s;
}

TEST_F(ReadFileTest, ShowsAWindowOfLines) {
  put_file(workspace_ / "ab.txt", "a\nb\n");
  put_file(workspace_ / "empty.txt", "");
  put_file(workspace_ / "crlf.txt", "x\r\ny");
  put_file(workspace_ / "big.txt", numbered_lines(5000));
  // Offsets count from 0 and "a\nb\n" splits into "a", "b" and "", so offset 2 is the last valid
  // one and shows an empty line, while offset 3 is refused. A negative offset acts as 0. The
  // footer appears when lines remain after the window, as with one line from offset 1.
  struct Case {
    std::string args;
    std::string answer;
  } cases[] = {
      {read_args("ab.txt"), "=== ab.txt (3 lines, 4 bytes) ===\n\na\nb\n"},
      {read_args("ab.txt", 0, 2), "=== ab.txt (3 lines, 4 bytes) ===\n\n"},
      {read_args("ab.txt", 0, 3), "Error: offset 3 exceeds file length (3 lines)"},
      {read_args("ab.txt", 1, 1), "=== ab.txt (3 lines, 4 bytes) ===\n\nb\n\n... (showing 1 lines from offset 1, total 3 lines)"},
      {read_args("ab.txt", 0, -4), "=== ab.txt (3 lines, 4 bytes) ===\n\na\nb\n"},
      {read_args("empty.txt"), "=== empty.txt (1 lines, 0 bytes) ===\n\n"},
      {read_args("crlf.txt"), "=== crlf.txt (2 lines, 4 bytes) ===\n\nx\r\ny"},
      {read_args("./sub/../ab.txt"), "=== ./sub/../ab.txt (3 lines, 4 bytes) ===\n\na\nb\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(read(c.args), c.answer) << c.args;

  // The window: 0 means 500 lines, more than 2000 means 2000.
  struct Window {
    int64_t max_lines;
    int64_t offset;
    std::string first_line;
    std::string footer;
  } windows[] = {
      {0, 0, "line1", "\n\n... (showing 500 lines from offset 0, total 5000 lines)"},
      {-1, 0, "line1", "\n\n... (showing 500 lines from offset 0, total 5000 lines)"},
      {5000, 0, "line1", "\n\n... (showing 2000 lines from offset 0, total 5000 lines)"},
      {10, 4990, "line4991", "line5000"},
  };
  for (const Window& w : windows) {
    const std::string answer = read(read_args("big.txt", w.max_lines, w.offset));
    const std::string header = "=== big.txt (5000 lines, " + std::to_string(fs::file_size(workspace_ / "big.txt")) +
                               " bytes) ===\n\n";
    // The newline after first_line keeps "line1" from also matching "line10".
    ASSERT_TRUE(answer.starts_with(header + w.first_line + "\n")) << answer.substr(0, 80);
    EXPECT_TRUE(answer.ends_with(w.footer)) << answer.substr(answer.size() - 80);
  }
}

TEST_F(ReadFileTest, RefusesBinaryAndTooLargeFilesAndListsFolders) {
  // The explicit length keeps the embedded zero bytes, at which a plain literal would be cut.
  // Three zeros make this file binary, while the two in two.txt still pass as text.
  put_file(workspace_ / "three.bin", std::string("ab\0c\0d\0", 7));
  put_file(workspace_ / "two.txt", std::string("ab\0c\0d", 6));
  std::string late_zeros(600, 'x');
  // Puts three zeros at positions 520 to 522 without changing the length of 600. The file is still
  // shown as text, so zeros this far in do not count towards the binary check.
  late_zeros.replace(520, 3, std::string(3, '\0'));
  put_file(workspace_ / "late.txt", late_zeros);
  put_file(workspace_ / "dir" / "f.txt", "12345");
  fs::create_directories(workspace_ / "dir" / "sub");
  put_file(workspace_ / "dir" / ".hidden", "");
  fs::resize_file(workspace_ / "dir" / "f.txt", 5);
  put_file(workspace_ / "huge.txt", "");
  // resize_file extends the file with zeros, so no 5 MB buffer is needed. One byte over the limit
  // gives 5242881, the smallest size refused.
  fs::resize_file(workspace_ / "huge.txt", kReadFileMaxBytes + 1);
  put_file(workspace_ / "limit.txt", "");
  fs::resize_file(workspace_ / "limit.txt", kReadFileMaxBytes);  // zero bytes: shown as binary, not too large
  put_file(workspace_ / "huge.pdf", "");
  // Size is checked before the format matters: documents_ is null here, yet the answer is about
  // size and not about missing document support.
  fs::resize_file(workspace_ / "huge.pdf", kReadFileMaxBytes + 1);

  // The length 42 for two.txt is 36 bytes of header and blank line plus 6 bytes of content; it is
  // needed because the content holds zeros.
  struct Case {
    std::string path;
    std::string answer;
  } cases[] = {
      {"three.bin", "Error: file appears to be binary (7 bytes). Cannot display binary content."},
      {"two.txt", std::string("=== two.txt (1 lines, 6 bytes) ===\n\nab\0c\0d", 42)},
      {"late.txt", "=== late.txt (1 lines, 600 bytes) ===\n\n" + late_zeros},
      {"huge.txt",
       "Error: file too large (5242881 bytes, max 5MB). Use shell_exec with 'head' or 'type' for partial reads."},
      {"limit.txt", "Error: file appears to be binary (5242880 bytes). Cannot display binary content."},
      {"huge.pdf",
       "Error: file too large (5242881 bytes, max 5MB). Use shell_exec with 'head' or 'type' for partial reads."},
      {"missing.txt", "Error: file not found: missing.txt"},
      {"dir", "=== Directory: " + (workspace_ / "dir").string() +
                  " (3 entries) ===\n\n  [FILE] .hidden (0 bytes)\n  [FILE] f.txt (5 bytes)\n  [DIR]  sub/\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(read(read_args(c.path)), c.answer) << c.path;
}

TEST_F(ReadFileTest, AFolderListingIsCapped) {
  const fs::path many = workspace_ / "many";
  fs::create_directories(many);
  // Five entries more than the cap. Each descriptor is closed at once, so creating thousands of
  // files does not use up the process's limit.
  for (std::size_t i = 0; i < kMaxDirEntries + 5; ++i) {
    ::close(::open((many / ("f" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
  }
  const std::string answer = read(read_args("many"));
  EXPECT_TRUE(answer.starts_with("=== Directory: " + many.string() + " (10000 entries) ===")) << answer.substr(0, 100);
  EXPECT_TRUE(answer.ends_with("\n... (listing stopped after 10000 entries; the folder holds more)\n"));
  // A line such as "  [FILE] f10004 (0 bytes)" takes 26 bytes with its newline, so 10000 of them
  // come to about 260,000 and the bound leaves room for the header and the note.
  EXPECT_LT(answer.size(), 400'000u);
}

TEST_F(ReadFileTest, RelativePathsStayInsideTheWorkspace) {
  const fs::path outside = dir_.path() / "secret.txt";
  put_file(outside, "top");
  put_file(dir_.path() / "ws2" / "x.txt", "sibling");
  fs::create_symlink(dir_.path(), workspace_ / "up");
  fs::create_symlink(outside, workspace_ / "link.txt");
  put_file(workspace_ / "in.txt", "inside");
  fs::create_symlink(workspace_ / "in.txt", workspace_ / "inner-link.txt");

  const std::string refused = "Error: path traversal outside workspace not allowed";
  struct Case {
    std::string path;
    std::string answer;
  } cases[] = {
      {"../secret.txt", refused},
      {"../ws2/x.txt", refused},   // a sibling whose name begins with the workspace's
      {"up/secret.txt", refused},  // a link to a folder outside
      {"link.txt", refused},       // a link to a file outside
      {"inner-link.txt", "=== inner-link.txt (1 lines, 6 bytes) ===\n\ninside"},
      {outside.string(), "=== " + outside.string() + " (1 lines, 3 bytes) ===\n\ntop"},  // absolute: not confined
  };
  for (const Case& c : cases) EXPECT_EQ(read(read_args(c.path)), c.answer) << c.path;
}

TEST_F(ReadFileTest, NeverReadsTheAgentsSecretsOrSensitiveFiles) {
  // The cases below name these by absolute path, which is not confined to the workspace, so the
  // refusal has to come from the access policy.
  put_file(data_ / "config.yaml", "llm:\n  api_key: sk-secret\n");
  put_file(data_ / "memory.db-wal", "wal");
  put_file(data_ / "webui_token", "0123456789abcdef\n");  // the console's access token
  put_file(workspace_ / ".env", "TOKEN=1");
  put_file(workspace_ / "server.PEM", "key");
  put_file(workspace_ / "notes.txt", "fine");
  // The link has a harmless name, but the policy judges the resolved target, so the refusal names
  // config.yaml.
  fs::create_symlink(data_ / "config.yaml", dir_.path() / "settings.txt");

  struct Case {
    std::string path;
    std::string answer;
  } cases[] = {
      {(data_ / "config.yaml").string(), "Error: access denied: config.yaml is one of the agent's secret files"},
      {(data_ / "sub" / ".." / "config.yaml").string(),
       "Error: access denied: config.yaml is one of the agent's secret files"},
      {(data_ / "memory.db-wal").string(), "Error: access denied: memory.db-wal is one of the agent's secret files"},
      {(data_ / "webui_token").string(), "Error: access denied: webui_token is one of the agent's secret files"},
      {(dir_.path() / "settings.txt").string(), "Error: access denied: config.yaml is one of the agent's secret files"},
      {".env", "Error: access denied: .env is a sensitive file"},
      {"server.PEM", "Error: access denied: server.PEM is a sensitive file"},
      {"notes.txt", "=== notes.txt (1 lines, 4 bytes) ===\n\nfine"},
  };
  for (const Case& c : cases) EXPECT_EQ(read(read_args(c.path)), c.answer) << c.path;
}

TEST_F(ReadFileTest, HandsOfficeFormatsToTheDocumentReaders) {
  // The format is taken from the extension, ignoring case, so b.DOC is asked for as doc. The two
  // bytes of content only matter for the size in the header.
  for (std::string name : {"a.docx", "b.DOC", "c.xlsx", "d.xls", "e.pptx", "f.ppt", "g.PDF", "h.docx"}) {
    put_file(workspace_ / name, "PK");
  }
  // Without document support every format but .ppt says so.
  EXPECT_EQ(read(read_args("a.docx")), "Error: failed to extract docx text: office document support is not available");
  EXPECT_EQ(read(read_args("f.ppt")),
            "=== f.ppt (ppt, 2 bytes) ===\n\nLegacy .ppt format is not directly supported. Please convert to .pptx "
            "for text extraction.");

  documents_ = std::make_shared<FakeDocuments>();
  // Failures are treated by format: for xlsx the error replaces the whole answer, while doc and
  // pdf keep the header and add a tip below the error.
  documents_->answers = {{"docx", std::string("# Title")}, {"doc", fail("bad header")}, {"xlsx", fail("no sheet")},
                         {"xls", std::string("| a |")},    {"pptx", std::string("Slide 1")}, {"pdf", fail("encrypted")}};
  struct Case {
    std::string path;
    std::string answer;
  } cases[] = {
      {"a.docx", "=== a.docx (docx, 2 bytes) ===\n\n# Title"},
      {"b.DOC",
       "=== b.DOC (doc, 2 bytes) ===\n\nError: bad header\nTip: Legacy .doc format has limited support. Try "
       "converting to .docx for better results."},
      {"c.xlsx", "Error: failed to extract xlsx: no sheet"},
      {"d.xls", "=== d.xls (xls, 2 bytes) ===\n\n| a |"},
      {"e.pptx", "=== e.pptx (pptx, 2 bytes) ===\n\nSlide 1"},
      {"g.PDF",
       "=== g.PDF (pdf, 2 bytes) ===\n\nError: encrypted\nTip: If this is a scanned PDF, try using OCR tools "
       "instead."},
  };
  for (const Case& c : cases) EXPECT_EQ(read(read_args(c.path)), c.answer) << c.path;

  // Extraction that succeeds with empty text is not an error; the tool puts a note under the
  // header instead of leaving it blank.
  documents_->answers["docx"] = std::string();
  EXPECT_EQ(read(read_args("h.docx")),
            "=== h.docx (docx, 2 bytes) ===\n\n(Document is empty or contains no extractable text)");
}

}  // namespace
}  // namespace zuvo::tools
