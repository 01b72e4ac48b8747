/*
 * Checks how attachment markers in a message's text are replaced by what the stored files hold.
 * The tests put real files into a temporary folder, run text through a newly built preprocessor
 * and compare what comes back, mostly in full, so that line feeds and notices count too. Images
 * and videos go to lambdas passed as hooks, some of which also record what they were asked for.
 * The logger writes into a vector, so a failure can be looked for both in the returned text and in
 * the log.
 */
#include "documents/attachments.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/logger.h"
#include "documents/office_writers.h"
#include "document_fixtures.h"
#include "support/secret_pieces.h"
#include "support/temp_dir.h"

namespace zuvo::documents {
namespace {

using ::zuvo::testing::make_pdf;
using ::zuvo::testing::put_file;

class AttachmentsTest : public ::zuvo::testing::TempDirTest {
 protected:
  // The sink copies the line into a string, because a string_view does not own its characters and
  // the tests search the lines later.
  AttachmentsTest()
      : log_(LogLevel::kDebug, Logger::Shape::kStructured, [this](std::string_view line) { lines_.emplace_back(line); }) {
    // put_file makes parent folders itself, but create_symlink does not, and one test links into
    // this folder before it uploads anything.
    std::filesystem::create_directories(uploads());
  }

  std::filesystem::path uploads() const { return dir_ / "data" / "uploads"; }
  void upload(const std::string& name, std::string_view data) { put_file(uploads() / name, data); }

  // Builds a new preprocessor for every call, so calls within a test share just the files on disk
  // and the collected log lines. The config.yaml named as a secret file need not exist; one test
  // creates it.
  std::string expand(std::string_view text, AttachmentHooks hooks = {}, SecretsSource secrets = {},
                     const Context& ctx = Context::background()) {
    AttachmentPreprocessor pre({.uploads_dir = uploads(),
                                .screenshots_dir = dir_ / "shots",
                                .secret_files = {dir_ / "data" / "config.yaml"},
                                .secrets = std::move(secrets)},
                               std::move(hooks), log_);
    return pre.preprocess_attachments(ctx, text);
  }

  // Searches all lines since the test began, not those of the last expand call, so a match does
  // not tell which call logged it.
  bool logged(std::string_view msg) const {
    for (const auto& l : lines_) {
      if (l.find(msg) != std::string::npos) return true;
    }
    return false;
  }

  // Must stay declared before log_: members are built in this order and destroyed in reverse, so
  // the vector outlives the logger whose sink appends to it.
  std::vector<std::string> lines_;
  Logger log_;
};

TEST_F(AttachmentsTest, TextWithoutMarkersOrWithForeignUrlsStays) {
  // Three ways not to be a marker: no closing bracket, a URL outside the served folders, and the
  // uploads prefix with no stored name after it. The text must come back byte for byte.
  for (std::string_view text : {"plain words [file:broken", "[file:/api/other/x.txt|x.txt] and [image:/img/a.png]",
                                "[file:/api/uploads/|empty name]"}) {
    EXPECT_EQ(expand(text), text);
  }
}

TEST_F(AttachmentsTest, DocumentsTextFilesAndOtherFiles) {
  put_file(uploads() / "r1.PDF", make_pdf({{"Hello from the PDF"}}));
  ASSERT_TRUE(write_docx_file(uploads() / "w.docx", "# Heading\nBody"));
  upload("notes.txt", "some notes");
  // The explicit length of 17 is the two control bytes plus the 15 characters after them, and it
  // comes back as "17 bytes" in the expected block. The failed extraction leaves a one-line note
  // with the reason instead of a content block.
  upload("old.xls", std::string("\x01\x02 not a workbook", 17));
  upload("deck.ppt", std::string(1234, 'x'));
  // One page without lines: extraction succeeds with empty text, which still gives a full content
  // block with an empty body, not a failure note.
  upload("blank.pdf", make_pdf({{}}));
  struct Case {
    std::string marker;
    std::string want;
  } cases[] = {
      {"[file:/api/uploads/r1.PDF|报告.pdf]",
       "\n\n--- 📄 附件内容: 报告.pdf (PDF文档) ---\nHello from the PDF\n--- 附件结束 ---"},
      {"[file:/api/uploads/w.docx|w.docx]", "\n\n--- 📄 附件内容: w.docx (Word文档) ---\nHeading\nBody\n--- 附件结束 ---"},
      {"[file:/api/uploads/notes.txt|notes.txt]", "\n\n--- 📄 附件内容: notes.txt ---\nsome notes\n--- 附件结束 ---"},
      {"[file:/api/uploads/old.xls|old.xls]",
       "\n\n📄 附件: old.xls (Excel表格(旧格式), 17 bytes, 提取文本失败: legacy .xls format not fully supported)"},
      {"[file:/api/uploads/deck.ppt|deck.ppt]",
       "\n\n📄 附件: deck.ppt (文档, 1234 bytes)\n⚠️ 旧格式.ppt不支持直接解析，请转换为.pptx"},
      {"[file:/api/uploads/blank.pdf|blank.pdf]", "\n\n--- 📄 附件内容: blank.pdf (PDF文档) ---\n\n--- 附件结束 ---"},
  };
  for (const auto& c : cases) {
    // The words around the marker must survive unchanged, including multi-byte characters directly
    // before it.
    EXPECT_EQ(expand("看看" + c.marker + "!"), "看看" + c.want + "!") << c.marker;
  }
  EXPECT_TRUE(logged("document extract failed"));
}

TEST_F(AttachmentsTest, SizeLimitsCutsAndBinaryTest) {
  // Far above the size at which big.dat is turned away, yet its start is shown: for this extension
  // a large file is cut, not refused.
  upload("big.log", std::string(300'000, 'a'));
  upload("big.dat", std::string(150'000, 'b'));
  upload("small", "no extension");
  // Exactly 100 * 1024 bytes, and already refused, so the size limit for files of no known text
  // type excludes this value. With no extension, nothing stands before the comma in the expected
  // note.
  upload("large", std::string(102'400, 'c'));
  // Both files are 50 bytes long. Three zero bytes (6%) make this one binary, while two (4%) in
  // the next still pass as text, so the pair holds the dividing line from both sides.
  upload("three.bin", std::string("ab\0c\0d\0", 7) + std::string(43, 'e'));
  upload("two.bin", std::string("ab\0c\0d", 6) + std::string(44, 'e'));
  // No zero byte, yet no text either: bytes that are not UTF-8.
  std::string noise;
  // The values run from 0x80 to 0xFE, so there is neither a zero nor an ASCII byte. The first,
  // 0x80, is a continuation byte, which cannot begin a UTF-8 character.
  for (int i = 0; i < 2048; ++i) noise += static_cast<char>(0x80 + (i * 37) % 0x7f);
  upload("noise.bin", noise);
  upload("chinese.txt", "中文的笔记");
  // A text longer than is read, cut in the middle of a character.
  upload("cut.md", std::string(15'000 + 64 * 1024 - 1, 'x') + "中文" + std::string(100, 'y'));
  std::string long_doc;
  // Gives 56'890 bytes of plain ASCII, well over the cut at 15'000, and bytes and characters count
  // the same here.
  for (int i = 0; i < 2000; ++i) long_doc += fmt::format("line {} of a long document\n", i);
  ASSERT_TRUE(write_docx_file(uploads() / "long.docx", long_doc));

  EXPECT_EQ(expand("[file:/api/uploads/big.log|big.log]"),
            "\n\n--- 📄 附件内容: big.log ---\n" + std::string(15'000, 'a') + "\n\n... (内容已截断)\n--- 附件结束 ---");
  EXPECT_EQ(expand("[file:/api/uploads/big.dat|big.dat]"), "\n\n📄 附件: big.dat (.dat, 150000 bytes)");
  EXPECT_EQ(expand("[file:/api/uploads/small|small]"), "\n\n--- 📄 附件内容: small ---\nno extension\n--- 附件结束 ---");
  EXPECT_EQ(expand("[file:/api/uploads/large|large]"), "\n\n📄 附件: large (, 102400 bytes)");
  EXPECT_EQ(expand("[file:/api/uploads/three.bin|three.bin]"), "\n\n📄 附件: three.bin (二进制文件, 50 bytes)");
  EXPECT_TRUE(expand("[file:/api/uploads/two.bin|two.bin]").starts_with("\n\n--- 📄 附件内容: two.bin ---\nab"));
  EXPECT_EQ(expand("[file:/api/uploads/noise.bin|noise.bin]"), "\n\n📄 附件: noise.bin (二进制文件, 2048 bytes)");
  EXPECT_EQ(expand("[file:/api/uploads/chinese.txt|chinese.txt]"), "\n\n--- 📄 附件内容: chinese.txt ---\n中文的笔记\n--- 附件结束 ---");
  EXPECT_TRUE(expand("[file:/api/uploads/cut.md|cut.md]").starts_with("\n\n--- 📄 附件内容: cut.md ---\nxxx"));

  std::string doc = expand("[file:/api/uploads/long.docx|long.docx]");
  std::string whole = long_doc.substr(0, long_doc.size() - 1);  // the extractor trims the last line feed
  // Unlike the notice for a cut text file, the one for a document gives the length of the whole
  // extracted text, 56'889 here.
  EXPECT_NE(doc.find(fmt::format("\n\n... (内容已截断，共约{}字符)\n--- 附件结束 ---", whole.size())), std::string::npos);
  // The notice follows directly after character 15'000, so the cut is neither early nor late.
  EXPECT_NE(doc.find(whole.substr(0, 15'000) + "\n\n... ("), std::string::npos);
}

// A file's text names a held secret before it is cut: a key across the cut of a text file and of a
// document leaves no piece of itself in what the model is given; a file shown whole keeps its text.
TEST_F(AttachmentsTest, CutsNameHeldSecretsFirst) {
  const std::string key = "sk-att-Ub47.Ki03-Rm86.Wz21-Fo59T";
  const SecretsSource secrets = zuvo::testing::holding_secret("llm.api_key", key);
  // The key starts 9 characters before the cut. Replaced first, it becomes a label of which
  // "[secret:l", exactly 9 characters, stays in front of the cut; cutting first would leave the
  // key's own first 9 characters.
  const std::string across = std::string(15'000 - 9, 'a') + key + std::string(300, 'z');
  upload("across.log", across);
  ASSERT_TRUE(write_docx_file(uploads() / "across.docx", across));
  // The same text goes once through the plain file path and once through the document extractor,
  // since both cut their text.
  for (const std::string name : {"across.log", "across.docx"}) {
    const std::string shown = expand("[file:/api/uploads/" + name + "|" + name + "]", {}, secrets);
    EXPECT_NE(shown.find(std::string(15'000 - 9, 'a') + "[secret:l\n\n... ("), std::string::npos) << name;
    EXPECT_EQ(zuvo::testing::secret_piece_in(shown, key), "") << name;
  }
  // Here nothing is cut, so the label appears in full and the rest of the text stays as it was.
  upload("short.log", "key " + key);
  EXPECT_EQ(expand("[file:/api/uploads/short.log|short.log]", {}, secrets),
            "\n\n--- 📄 附件内容: short.log ---\nkey [secret:llm.api_key]\n--- 附件结束 ---");
}

TEST_F(AttachmentsTest, MarkersCannotLeaveTheUploadsFolder) {
  put_file(dir_ / "data" / "secret.txt", "top secret");
  put_file(dir_ / "outside.txt", "also secret");
  // This link and the next lie inside the folder but lead out of it, one to a file and one through
  // a folder, so comparing the marker's path alone would not catch them.
  std::filesystem::create_symlink(dir_ / "outside.txt", uploads() / "link.txt");
  std::filesystem::create_symlink(dir_ / "data", uploads() / "up");
  upload("inner.txt", "fine");
  // A link is not refused as such: its target is again inside the uploads folder, so it is read.
  std::filesystem::create_symlink(uploads() / "inner.txt", uploads() / "alias.txt");
  put_file(dir_ / "data" / "config.yaml", "api_key: sk-secret");
  // A hard link has no target to resolve, and its path lies truly inside uploads. It has to be
  // recognised as the same file as the one listed in secret_files.
  std::filesystem::create_hard_link(dir_ / "data" / "config.yaml", uploads() / "notes.txt");
  struct Case {
    std::string stored;
    bool found;
  } cases[] = {
      {"../secret.txt", false}, {"../../outside.txt", false}, {"link.txt", false}, {"up/secret.txt", false},
      {"missing.txt", false},   {"sub/../inner.txt", true},   {"alias.txt", true},  {"notes.txt", false},
  };
  for (const auto& c : cases) {
    // The refused names and the one that is really missing give the same text, so the answer does
    // not reveal that a file exists elsewhere. The folder "sub" does not exist, yet
    // "sub/../inner.txt" still finds its file.
    std::string out = expand("[file:/api/uploads/" + c.stored + "|shown name]");
    if (c.found) {
      EXPECT_EQ(out, "\n\n--- 📄 附件内容: shown name ---\nfine\n--- 附件结束 ---") << c.stored;
    } else {
      EXPECT_EQ(out, "\n\n📄 附件: shown name (文件未找到)") << c.stored;
    }
  }
  EXPECT_TRUE(logged("attachment file not found"));
  // A folder is no file either.
  std::filesystem::create_directories(uploads() / "folder.txt");
  EXPECT_EQ(expand("[file:/api/uploads/folder.txt|f]"), "\n\n📄 附件: f (文件未找到)");
}

TEST_F(AttachmentsTest, ImagesAndVideosGoThroughTheHooks) {
  upload("a.png", "png");
  upload("b.png", "png");
  // Half of 3 MiB is 1'572'864 bytes, which the video block shows as 1.5 MB.
  upload("clip.mp4", std::string(3 * 1048576 / 2, 'v'));
  upload("doc.txt", "words");
  std::vector<std::string> described;
  AttachmentHooks hooks;
  hooks.describe_image = [&](const Context&, const std::filesystem::path& path, const std::string& prompt) -> Result<std::string> {
    described.push_back(path.filename().string() + "|" + prompt);
    // One image failing must not stop the rest: the markers after it are still expanded.
    if (path.filename() == "b.png") return fail("vision offline");
    return "a cat on a sofa";
  };
  hooks.process_video = [](const Context&, const std::filesystem::path&, const std::string&) -> Result<std::string> {
    return fail("ffmpeg missing");
  };
  std::string out =
      expand("[image:/api/uploads/a.png]\n[file:/api/uploads/doc.txt|doc.txt]\n[image:/api/uploads/b.png]\n"
             "[file:/api/uploads/clip.mp4|片段.mp4]",
             hooks);
  // The images are asked for in the order of the text, and the prompt handed over is empty.
  EXPECT_EQ(described, (std::vector<std::string>{"a.png|", "b.png|"}));
  // Blocks begin with two line feeds of their own, and the single one between the markers is kept,
  // which makes three in a row. The video hook's error is quoted in its block, while the image
  // hook's error is not.
  EXPECT_EQ(out,
            "\n\n--- 🖼️ 用户上传的图片: a.png ---\n以下是图片中的内容（由本地AI视觉模型自动识别）:\na cat on a sofa\n"
            "--- 图片识别结束 ---\n"
            "\n\n--- 📄 附件内容: doc.txt ---\nwords\n--- 附件结束 ---\n"
            "\n\n[系统提示: 用户上传了图片 b.png，但视觉识别暂时不可用。请告诉用户你暂时无法查看图片，请用户用文字描述图片内容。]\n"
            "\n\n--- 🎬 用户上传的视频: 片段.mp4 (1.5 MB) ---\n视频处理失败: ffmpeg missing\n\n"
            "[系统指令: 请告诉用户你暂时无法分析此视频。建议用户播放视频后截图发给你，或用文字描述视频内容。]\n"
            "--- 视频信息结束 ---");
  EXPECT_TRUE(logged("image recognition failed"));
  EXPECT_TRUE(logged("video processing failed"));

  // Without hooks (and for a missing image) the failure blocks appear; a video hook's block is used as given.
  EXPECT_TRUE(expand("[image:/api/uploads/none.png]").starts_with("\n\n[系统提示: 用户上传了图片 none.png，"));
  hooks.process_video = [](const Context&, const std::filesystem::path&, const std::string& name) -> Result<std::string> {
    return "\n\n[video " + name + "]";
  };
  // The hook gets the name from the marker, v.mp4, not the stored clip.mp4, and nothing is wrapped
  // around its block.
  EXPECT_EQ(expand("[file:/api/uploads/clip.mp4|v.mp4]", hooks), "\n\n[video v.mp4]");
}

// The hooks run under the handling's context, and none runs once it ended (the question deleted
// or the handling stopped): what is left is named as not described, and the text files still read.
TEST_F(AttachmentsTest, NoHookRunsOnceTheHandlingEnded) {
  upload("a.png", "png");
  upload("b.png", "png");
  upload("clip.mp4", "video");
  upload("doc.txt", "words");
  // One context serves both expand calls below. It is live when the first starts and stays
  // cancelled from then on.
  const Context handling = Context::background().with_cancel();
  std::vector<std::string> asked;
  AttachmentHooks hooks;
  hooks.describe_image = [&](const Context& ctx, const std::filesystem::path& path, const std::string&) -> Result<std::string> {
    EXPECT_FALSE(ctx.done());
    asked.push_back(path.filename().string());
    handling.cancel();  // deleted while the first image is described
    return "a cat";
  };
  hooks.process_video = [&](const Context&, const std::filesystem::path& path, const std::string&) -> Result<std::string> {
    asked.push_back(path.filename().string());
    return "video block";
  };
  const std::string out = expand("[image:/api/uploads/a.png][image:/api/uploads/b.png]", hooks, {}, handling);
  EXPECT_EQ(asked, std::vector<std::string>{"a.png"});
  // The description that was under way when the context ended is kept; the check stops the next
  // hook, not a result already returned.
  EXPECT_TRUE(out.find("a cat") != std::string::npos) << out;
  EXPECT_TRUE(out.find("用户上传了图片 b.png，但视觉识别暂时不可用") != std::string::npos) << out;
  EXPECT_TRUE(logged("not described: its message's handling ended"));

  asked.clear();
  // Now the context has ended before the call, so the video gets its failure block without the
  // hook being asked.
  const std::string after = expand("[file:/api/uploads/clip.mp4|clip.mp4][file:/api/uploads/doc.txt|doc.txt]", hooks, {}, handling);
  EXPECT_TRUE(asked.empty());
  EXPECT_TRUE(after.find("视频处理失败") != std::string::npos) << after;
  EXPECT_TRUE(after.find("words") != std::string::npos) << after;
}

TEST_F(AttachmentsTest, ScreenshotMarkersResolveInTheScreenshotFolder) {
  put_file(dir_ / "shots" / "s.txt", "shot text");
  EXPECT_EQ(expand("[file:/api/screenshots/s.txt|s.txt]"), "\n\n--- 📄 附件内容: s.txt ---\nshot text\n--- 附件结束 ---");
  // The folder follows from the URL prefix, with no fallback from one to the other: the same name
  // is not found under uploads.
  EXPECT_EQ(expand("[file:/api/uploads/s.txt|s.txt]"), "\n\n📄 附件: s.txt (文件未找到)");
}

}  // namespace
}  // namespace zuvo::documents
