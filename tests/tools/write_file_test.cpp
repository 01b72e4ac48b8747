#include "tools/write_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "tools_fixture.h"

namespace zuvo::tools {
namespace {

namespace fs = std::filesystem;
using testing::get_file;
using testing::put_file;
using testing::run_tool;

// The content passes through the JSON encoder, so quotes and line breaks reach the tool intact.
// The append key is present even when false.
std::string write_args(const std::string& path, const std::string& content, bool append = false) {
  return json_dump(Json{{"path", path}, {"content", content}, {"append", append}});
}

// Documents that record what they were asked to write and write a marker file.
class RecordingDocuments final : public Documents {
 public:
  // Mutable because the interface's write is const. There is no lock around it, so this class
  // suits single-threaded tests; the concurrent test builds its tool without it.
  mutable std::vector<std::string> calls;
  Result<std::string> extract_text(std::string_view, const fs::path&) const override { return fail("not here"); }
  // The call is recorded before the failure branch, so a failed write is counted too. The
  // four-byte marker makes the file longer than the content, which shows where a reported size
  // comes from: "# T" is 3 bytes, the file 7.
  Status write(std::string_view format, const fs::path& path, std::string_view content) const override {
    calls.push_back(std::string(format) + " " + path.filename().string());
    if (content == "fail") return fail("disk full");
    testing::put_file(path, "DOC:" + std::string(content));
    return ok();
  }
};

// Runs in the current folder given, restoring the old one afterwards.
class ScopedCwd {
 public:
  // The old folder is saved in the initialiser, before the body changes it. The current folder
  // belongs to the whole process, so no other thread may depend on it while this object lives.
  explicit ScopedCwd(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

class WriteFileTest : public testing::ToolsTest {
 protected:
  // A new tool is built for each call and takes documents_ as it is at that moment, so a test can
  // install the recorder halfway through.
  std::string write(const std::string& args) {
    return run_tool(WriteFileTool(workspace_, FileAccessPolicy::for_data_dir(data_), documents_), args);
  }
  // Null until a test assigns it.
  std::shared_ptr<RecordingDocuments> documents_;
};

TEST_F(WriteFileTest, ResolvesEachPathForm) {
  // The workspace is the folder "ws" directly under this one, which is what lets "ws/already.txt"
  // mean something from here.
  ScopedCwd cwd(dir_.path());
  struct Case {
    std::string path;
    fs::path lands_at;
  } cases[] = {
      {"plain.txt", workspace_ / "plain.txt"},
      {"notes/today.md", workspace_ / "notes" / "today.md"},  // the folder is created first
      {"ws/already.txt", workspace_ / "already.txt"},          // leads into the workspace from the current folder
      {"../outside.txt", dir_.path() / "outside.txt"},          // not confined
      {(dir_.path() / "abs" / "a.txt").string(), dir_.path() / "abs" / "a.txt"},
  };
  for (const Case& c : cases) {
    // The answer repeats the path as the caller wrote it, not the place it resolved to.
    EXPECT_EQ(write(write_args(c.path, "hello")), "Written 5 bytes to " + c.path);
    EXPECT_EQ(get_file(c.lands_at), "hello") << c.path;
  }
  // Joining "ws/already.txt" to the workspace without looking at the current folder would have
  // made a second "ws" inside it.
  EXPECT_FALSE(fs::exists(workspace_ / "ws"));
}

TEST_F(WriteFileTest, OverwritesWholeAndAppendsInPlace) {
  // Longer than its replacement on purpose: writing "new" without truncating would leave "new
  // content that is longer".
  put_file(workspace_ / "run.sh", "old content that is longer");
  ::chmod((workspace_ / "run.sh").c_str(), 0750);
  EXPECT_EQ(write(write_args("run.sh", "new")), "Written 3 bytes to run.sh");
  EXPECT_EQ(get_file(workspace_ / "run.sh"), "new");
  // The execute bits have to survive an overwrite, also when the content arrives by way of a new
  // file.
  EXPECT_EQ(fs::status(workspace_ / "run.sh").permissions() & fs::perms::all, static_cast<fs::perms>(0750));

  EXPECT_EQ(write(write_args("log/new.txt", "a", true)), "Appended 1 bytes to log/new.txt");
  // The count is the bytes of this call, 2, not the file's new size of 3.
  EXPECT_EQ(write(write_args("log/new.txt", "bc", true)), "Appended 2 bytes to log/new.txt");
  EXPECT_EQ(get_file(workspace_ / "log" / "new.txt"), "abc");

  // A link to a file inside the workspace writes the file it names and stays a link.
  fs::create_symlink(workspace_ / "run.sh", workspace_ / "alias.sh");
  EXPECT_EQ(write(write_args("alias.sh", "via link")), "Written 8 bytes to alias.sh");
  // Renaming a new file over the link's own name would turn the link into a regular file and leave
  // run.sh holding "new".
  EXPECT_TRUE(fs::is_symlink(workspace_ / "alias.sh"));
  EXPECT_EQ(get_file(workspace_ / "run.sh"), "via link");
}

TEST_F(WriteFileTest, RefusesSystemFoldersSecretsAndOversizeContentWritingNothing) {
  fs::create_symlink("/proc/self", workspace_ / "proc-link");
  fs::create_symlink("/etc/zuvo-test-never-written", workspace_ / "dangling");
  // The target is never created, so the refusal has to come from where the link points. The answer
  // names llm_router.json, although the caller asked for router.json.
  fs::create_symlink(data_ / "llm_router.json", workspace_ / "router.json");
  const std::string big(kWriteFileMaxBytes + 1, 'x');
  struct Case {
    std::string path;
    std::string content;
    std::string answer;
  } cases[] = {
      {"/etc/zuvo-test.conf", "x", "Error: cannot write to system directory: /etc"},
      {"/ETC/zuvo-test.conf", "x", "Error: cannot write to system directory: /etc"},  // case ignored
      {"/usr/local/zuvo-test", "x", "Error: cannot write to system directory: /usr"},
      {"/boot/zuvo-test", "x", "Error: cannot write to system directory: /boot"},
      {"/etc/zuvo-test.conf", big, "Error: cannot write to system directory: /etc"},  // folder before size
      {"proc-link/zuvo-test", "x", "Error: cannot write to system directory: /proc"},
      {"dangling", "x", "Error: cannot write to system directory: /etc"},  // a link whose target is missing
      {"router.json", "x", "Error: write denied: llm_router.json is one of the agent's secret files"},
      {(data_ / "free_llm_keys.json").string(), "x",
       "Error: write denied: free_llm_keys.json is one of the agent's secret files"},
      {".ssh/config", "x", "Error: write denied: config is a sensitive file"},
      {"keys/id_ed25519", "x", "Error: write denied: id_ed25519 is a sensitive file"},
      {"too-big.txt", big, "Error: content too large (max 1MB)"},
  };
  for (const Case& c : cases) EXPECT_EQ(write(write_args(c.path, c.content)), c.answer) << c.path;
  EXPECT_FALSE(fs::exists("/etc/zuvo-test-never-written"));
  EXPECT_FALSE(fs::exists(data_ / "llm_router.json"));
  EXPECT_FALSE(fs::exists(workspace_ / "too-big.txt"));
  // An accepted write creates missing parent folders, so this shows that the refusal comes before
  // any folder is made.
  EXPECT_FALSE(fs::exists(workspace_ / "keys"));

  // The limit is inclusive: 1048576 bytes are written, while one more, as in the case above, is
  // refused.
  const std::string exact(kWriteFileMaxBytes, 'x');
  EXPECT_EQ(write(write_args("exact.txt", exact)), "Written 1048576 bytes to exact.txt");
}

// The match does not stop at a separator, so "/binaries/x" yields "/bin". Case is ignored, and the
// answer carries the listed spelling: "c:\windows" comes back as "C:\Windows". The prefix must
// start the path, so "/tmp/usr/x" yields an empty string, meaning no system folder.
TEST(SystemFolderTest, IsAPlainPrefixOfTheText) {
  struct Case {
    std::string path;
    std::string folder;
  } cases[] = {
      {"c:\\windows\\temp\\x.txt", "C:\\Windows"}, {"C:\\WindowsApps\\x", "C:\\Windows"},
      {"C:\\Program Files\\x", "C:\\Program Files"}, {"/binaries/x", "/bin"},
      {"/sys/kernel", "/sys"}, {"/dev/null", "/dev"}, {"/boot/x", "/boot"},
      {"/home/u/x", ""}, {"/tmp/usr/x", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(system_folder_of(c.path), c.folder) << c.path;
}

TEST_F(WriteFileTest, HandsOfficeFormatsToTheDocumentWriters) {
  EXPECT_EQ(write(write_args("r.docx", "# T")), "Error: failed to create Word document: office document support is not available");

  documents_ = std::make_shared<RecordingDocuments>();
  // Append is set here, yet the answer still says Created: a document is made whole whatever the
  // flag.
  EXPECT_EQ(write(write_args("r.docx", "# T", true)),
            "Created Word document: r.docx (7 bytes)\nContent converted to .docx format with headings, bold text, and "
            "paragraphs.");
  // The extension is matched without regard to case, and the writer receives "csv", but the file
  // keeps its name as given.
  EXPECT_EQ(write(write_args("t.CSV", "a,b")),
            "Created CSV file: t.CSV (7 bytes)\nData written with UTF-8 BOM for Excel compatibility.");
  EXPECT_EQ(write(write_args("s.pptx", "fail")), "Error: failed to create PowerPoint presentation: disk full");
  EXPECT_EQ(write(write_args("x.xlsx", "|a|")),
            "Created Excel spreadsheet: x.xlsx (7 bytes)\nData written with styled headers and auto-fitted columns.");
  // The failed pptx call is in the list; the first docx request is not, since no recorder was
  // installed then.
  EXPECT_EQ(documents_->calls, (std::vector<std::string>{"docx r.docx", "csv t.CSV", "pptx s.pptx", "xlsx x.xlsx"}));
  EXPECT_EQ(write(write_args("plain.md", "# not a document")), "Written 16 bytes to plain.md");
  EXPECT_EQ(documents_->calls.size(), 4u);
}

TEST_F(WriteFileTest, ConcurrentCallsNeverTearAFile) {
  // Overwrites of one file from many calls at once: the file always holds one whole content.
  // Appends from many calls at once: every byte arrives.
  constexpr int kWriters = 8;
  // One const tool serves all the threads, so whatever keeps the writes apart must work across
  // calls on the same object.
  const WriteFileTool tool(workspace_, FileAccessPolicy::for_data_dir(data_));
  std::set<std::string> contents;
  // Each content has its own letter and length, from 200000 times 'a' to 200007 times 'h', so a
  // mixture or a leftover tail matches none of them.
  for (int i = 0; i < kWriters; ++i) contents.insert(std::string(200000 + i, static_cast<char>('a' + i)));
  {
    // The threads join when this vector is destroyed at the end of the block, so the files are
    // read only after the last write. The captured references stay valid because the set outlives
    // the block and is not changed.
    std::vector<std::jthread> writers;
    for (const std::string& content : contents) {
      writers.emplace_back([&tool, &content] {
        for (int round = 0; round < 5; ++round) run_tool(tool, write_args("shared.txt", content));
      });
      writers.emplace_back([&tool] {
        for (int round = 0; round < 5; ++round) run_tool(tool, write_args("log.txt", "0123456789", true));
      });
    }
  }
  EXPECT_EQ(contents.count(get_file(workspace_ / "shared.txt")), 1u);
  // Eight threads append five times each, giving 400 bytes. The pieces are identical, so their
  // order does not matter, but a lost or split one breaks the digit sequence.
  EXPECT_EQ(get_file(workspace_ / "log.txt"), [] {
    std::string all;
    for (int i = 0; i < kWriters * 5; ++i) all += "0123456789";
    return all;
  }());
  // No temporary file is left behind.
  int files = 0;
  // Hidden names are counted too, so a leftover starting with a dot would raise the count above
  // shared.txt and log.txt.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(workspace_)) ++files;
  EXPECT_EQ(files, 2);
}

}  // namespace
}  // namespace zuvo::tools
