// The xclip clipboard without a display: what xclip says is turned into answers (an empty
// clipboard, no display, a failure), and the text to write goes on standard input untouched.
#include <sys/stat.h>

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/clipboard.h"
#include "support/temp_dir.h"

namespace zuvo::platform {
namespace {

namespace fs = std::filesystem;

class ClipboardStubTest : public ::testing::Test {
 protected:
  // A stand-in for xclip running `script`; its arguments go to args, its standard input to input.
  std::string stub(std::string_view script) {
    const fs::path p = dir_.path() / "xclip";
    std::ofstream(p) << fmt::format("#!/bin/sh\nprintf '%s\\n' \"$@\" > {}\ncat > {}\n{}\n", (dir_.path() / "args").string(),
                                    (dir_.path() / "input").string(), script);
    ::chmod(p.c_str(), 0755);
    return p.string();
  }
  std::string slurp(const char* name) {
    std::ifstream in(dir_.path() / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  testing::TempDir dir_;
};

TEST_F(ClipboardStubTest, ReadAnswers) {
  struct Case {
    std::string script;
    std::string text;   // when read succeeds
    std::string error;  // when it fails
  };
  const Case cases[] = {
      {"printf 'hello\\n'", "hello\n", ""},
      {"echo 'Error: target UTF8_STRING not available' >&2; exit 1", "", ""},
      {"echo 'Error: Can'\"'\"'t open display: :9' >&2; exit 1", "", "cannot open X display"},
      {"echo 'xclip: broken' >&2; exit 2", "", "exit status 2: xclip: broken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    XclipClipboard board(stub(c.script));
    auto r = board.read(Context::background());
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(*r, c.text);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  EXPECT_EQ(slurp("args"), "-selection\nclipboard\n-t\nUTF8_STRING\n-o\n");
}

TEST_F(ClipboardStubTest, WriteFeedsTheTextOnStandardInput) {
  XclipClipboard board(stub("exit 0"));
  const std::string text = "it’s 'x' $(rm -rf /) & \"q\"\n中文";
  ASSERT_TRUE(board.write(Context::background(), text).has_value());
  EXPECT_EQ(slurp("input"), text);
  EXPECT_EQ(slurp("args"), "-selection\nclipboard\n-t\nUTF8_STRING\n-i\n");
}

}  // namespace
}  // namespace zuvo::platform
