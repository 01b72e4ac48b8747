#include "base/utf8_pieces.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/unicode_text.h"

namespace zuvo {
namespace {

// Pieces cut anywhere in a text read back as the text; bytes that begin no character, or a
// character never completed, read as U+FFFD.
TEST(Utf8Pieces, PiecesCutAnywhereJoinToTheText) {
  const std::string text = "a世界🙂b";
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    for (std::size_t cut2 = cut; cut2 <= text.size(); ++cut2) {
      Utf8Joiner j;
      std::string out;
      for (const std::string& piece : {text.substr(0, cut), text.substr(cut, cut2 - cut), text.substr(cut2)}) {
        // Each piece passes through a JSON text as a service sends it.
        auto parsed = json_parse(bytes_marked("\"" + piece + "\""));
        ASSERT_TRUE(parsed) << cut << " " << cut2;
        const std::string taken = j.take(parsed->get<std::string>());
        EXPECT_TRUE(valid_utf8(taken));
        out += taken;
      }
      out += j.rest();
      EXPECT_EQ(out, text) << cut << " " << cut2;
    }
  }
  Utf8Joiner j;
  EXPECT_EQ(j.take(std::string("x\xff") + "y"), "x\uFFFDy");
  EXPECT_EQ(j.take("\xe4\xb8"), "");
  EXPECT_EQ(j.rest(), "\uFFFD\uFFFD");
  EXPECT_EQ(bytes_marked("plain 世界"), "plain 世界");
}

}  // namespace
}  // namespace zuvo
