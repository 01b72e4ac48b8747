/*
 * Checks the UTF-8 and string helpers against tables that follow Go's utf8, strings and strconv
 * packages. Decoding comes first because its rule for bad input returns in the later tables: an
 * invalid byte counts as one character of size one and decodes as U+FFFD. Some functions write
 * that replacement into their result while others keep the original byte, and the tables fix which
 * does which. Many failure messages pass their input through go_quote, which has its own table at
 * the end, so broken or invisible bytes can be read. The tests share no state and can run in any
 * order.
 */
#include "base/unicode_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zuvo {
namespace {

// A good sequence gives its code point and length; e4 b8 ad joins the payload bits 4, 38 and 2d
// (hex) into U+4E2D. A bad one gives U+FFFD with size 1, however many bytes its first byte
// announced, so decoding resumes at the very next byte.
TEST(TextUtf8, DecodeRuneLikeGo) {
  struct Case {
    // std::string keeps the length, which the NUL row needs: as a C string it would be empty.
    std::string in;
    char32_t value;
    // Size is what separates a real U+FFFD, three bytes long, from an error, which reports the
    // same value with size 1.
    std::size_t size;
  } cases[] = {
      {"a", U'a', 1},
      {std::string(1, '\0'), 0, 1},
      {"\x7f", 0x7F, 1},
      {"\xc2\x80", 0x80, 2},
      {"\xc2\xb5", 0xB5, 2},
      {"\xdf\xbf", 0x7FF, 2},
      {"\xe0\xa0\x80", 0x800, 3},
      {"\xe4\xb8\xad", 0x4E2D, 3},
      {"\xed\x9f\xbf", 0xD7FF, 3},
      {"\xee\x80\x80", 0xE000, 3},
      {"\xef\xbf\xbd", 0xFFFD, 3},  // a real U+FFFD
      {"\xef\xbf\xbf", 0xFFFF, 3},
      {"\xf0\x90\x80\x80", 0x10000, 4},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      // Invalid: lone continuation bytes, overlong forms, surrogates, above U+10FFFF, cut short.
      {"\x80", 0xFFFD, 1},
      {"\xbf", 0xFFFD, 1},
      {"\xc0\x80", 0xFFFD, 1},
      {"\xc1\xbf", 0xFFFD, 1},
      {"\xe0\x80\x80", 0xFFFD, 1},
      {"\xe0\x9f\xbf", 0xFFFD, 1},
      {"\xed\xa0\x80", 0xFFFD, 1},
      {"\xed\xbf\xbf", 0xFFFD, 1},
      {"\xf0\x80\x80\x80", 0xFFFD, 1},
      {"\xf0\x8f\xbf\xbf", 0xFFFD, 1},
      {"\xf4\x90\x80\x80", 0xFFFD, 1},
      {"\xf5\x80\x80\x80", 0xFFFD, 1},
      {"\xff", 0xFFFD, 1},
      {"\xc2", 0xFFFD, 1},
      {"\xc2" "a", 0xFFFD, 1},
      {"\xe4\xb8", 0xFFFD, 1},
      {"\xe4\xb8" "a", 0xFFFD, 1},
      {"\xf0\x9f\x98", 0xFFFD, 1},
  };
  for (const auto& c : cases) {
    const Rune r = decode_rune(c.in, 0);
    // Both sides become plain integers, so a mismatch is printed as two numbers.
    EXPECT_EQ(static_cast<std::uint32_t>(r.value), static_cast<std::uint32_t>(c.value)) << go_quote(c.in);
    EXPECT_EQ(r.size, c.size) << go_quote(c.in);
  }
  // At an offset, and at or past the end.
  EXPECT_EQ(decode_rune("a\xe4\xb8\xad", 1).value, U'\u4E2D');
  // Size 0 marks the end of the text and differs from the 1 given for a bad byte. A loop that
  // advances by size must stop on it, or it would stay in place.
  EXPECT_EQ(decode_rune("ab", 2).size, 0u);
  EXPECT_EQ(decode_rune("ab", 2).value, U'\uFFFD');
  EXPECT_EQ(decode_rune("", 0).size, 0u);
}

TEST(TextUtf8, AppendRune) {
  struct Case {
    char32_t r;
    // Surrogates and values above U+10FFFF have no UTF-8 form, so they are written as U+FFFD, ef
    // bf bd, and the output stays valid.
    std::string want;
  } cases[] = {
      {U'A', "A"},           {0xB5, "\xc2\xb5"},       {0x4E2D, "\xe4\xb8\xad"},     {0x1F600, "\xf0\x9f\x98\x80"},
      {0xD800, "\xef\xbf\xbd"}, {0xDFFF, "\xef\xbf\xbd"}, {0x110000, "\xef\xbf\xbd"}, {0x10FFFF, "\xf4\x8f\xbf\xbf"},
  };
  for (const auto& c : cases) {
    // Starting from a non-empty string shows that the rune is added at the end and what was there
    // is kept.
    std::string out = "x";
    append_rune(out, c.r);
    EXPECT_EQ(out, "x" + c.want) << static_cast<std::uint32_t>(c.r);
  }
}

TEST(TextUtf8, ValidityRepairAndCount) {
  struct Case {
    std::string in;
    bool valid;
    // Each bad byte gets a replacement of its own and runs are not merged, so four bad bytes
    // become four U+FFFD. That keeps the rune count the same before and after repair. The text can
    // grow, as one byte turns into three.
    std::string repaired;
    std::size_t runes;
  } cases[] = {
      {"", true, "", 0},
      {"hello", true, "hello", 5},
      {"h\u00e9llo", true, "h\u00e9llo", 5},
      {"\u4e2d\u6587", true, "\u4e2d\u6587", 2},
      {"\U0001F600!", true, "\U0001F600!", 2},
      {"\uFFFD", true, "\uFFFD", 1},
      {"a\xff" "b", false, "a\uFFFD" "b", 3},
      {"\xe4\xb8", false, "\uFFFD\uFFFD", 2},              // each byte of a cut character
      {"\xe4\xbd\xa0\xe5\xa5", false, "\u4f60\uFFFD\uFFFD", 3},
      {"\xed\xa0\x80", false, "\uFFFD\uFFFD\uFFFD", 3},    // a surrogate
      {"\xc0\xaf", false, "\uFFFD\uFFFD", 2},              // an overlong '/'
      {"\xf4\x90\x80\x80", false, "\uFFFD\uFFFD\uFFFD\uFFFD", 4},
      {"\x80\x80x", false, "\uFFFD\uFFFDx", 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_utf8(c.in), c.valid) << go_quote(c.in);
    EXPECT_EQ(to_valid_utf8(c.in), c.repaired) << go_quote(c.in);
    EXPECT_EQ(rune_count(c.in), c.runes) << go_quote(c.in);
    // Whatever the input, the repaired text must pass the validity check.
    EXPECT_TRUE(valid_utf8(to_valid_utf8(c.in)));
  }
}

// ---- cuts -------------------------------------------------------------------------------------

TEST(TextCut, Bytes) {
  struct Case {
    std::string in;
    // n counts bytes of the original text. The dots come on top of it and appear only if something
    // was cut off, so hello at 3 gives six bytes and at 5 stays as it is.
    std::size_t n;
    std::string cut;
    std::string truncated;
  } cases[] = {
      {"hello", 3, "hel", "hel..."},
      {"hello", 5, "hello", "hello"},
      {"hello", 9, "hello", "hello"},
      {"hello", 0, "", "..."},
      {"", 0, "", ""},
      {"", 3, "", ""},
      {"\u4e2d\u6587", 4, "\xe4\xb8\xad\xe6", "\xe4\xb8\xad\xe6..."},  // splits a character
      {"\u4e2d\u6587", 6, "\u4e2d\u6587", "\u4e2d\u6587"},
  };
  for (const auto& c : cases) {
    // The cut ignores character borders: 4 of the 6 bytes in the Chinese row leave one whole
    // character and the first byte of the next, which is no longer valid UTF-8.
    EXPECT_EQ(cut_bytes(c.in, c.n), c.cut) << c.in << " " << c.n;
    EXPECT_EQ(truncate_bytes(c.in, c.n), c.truncated) << c.in << " " << c.n;
  }
}

TEST(TextCut, Runes) {
  struct Case {
    std::string in;
    // Here n counts characters, so the cut falls between them whatever their byte length: one
    // emoji of three keeps 4 bytes. A limit beyond the end returns the text unchanged and without
    // dots.
    std::size_t n;
    std::string cut;
    std::string truncated;
  } cases[] = {
      {"hello", 3, "hel", "hel..."},
      {"hello", 5, "hello", "hello"},
      {"hello", 0, "", "..."},
      {"", 0, "", ""},
      {"\u4e2d\u6587\u5b57", 2, "\u4e2d\u6587", "\u4e2d\u6587..."},
      {"\u4e2d\u6587", 2, "\u4e2d\u6587", "\u4e2d\u6587"},
      {"\u4e2d\u6587", 7, "\u4e2d\u6587", "\u4e2d\u6587"},
      {"h\u00e9llo", 2, "h\u00e9", "h\u00e9..."},
      {"\U0001F600\U0001F600\U0001F600", 1, "\U0001F600", "\U0001F600..."},
      {"a\xff" "bc", 2, "a\xff", "a\xff..."},  // an invalid byte is one character, kept as is
  };
  for (const auto& c : cases) {
    // The result is a piece of the original bytes. A stray ff uses up one of the n characters but
    // isn't replaced by U+FFFD.
    EXPECT_EQ(cut_runes(c.in, c.n), c.cut) << c.in << " " << c.n;
    EXPECT_EQ(truncate_runes(c.in, c.n), c.truncated) << c.in << " " << c.n;
  }
}

// ---- Go's strings package ---------------------------------------------------------------------

TEST(TextStrings, IsSpaceIsUnicodeIsSpace) {
  // Unicode white space reaches well beyond ASCII; testing for bytes up to 0x20 would miss the
  // no-break, typographic and ideographic spaces listed here.
  for (const char32_t r : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000',
                           U'\u2005', U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(is_space(r)) << static_cast<std::uint32_t>(r);
  }
  // Near misses: U+0084 is the neighbour of the space U+0085, 1c and 1f are ASCII controls, and
  // U+200B and U+FEFF have no width but aren't white space.
  for (const char32_t r : {U'a', U'\0', U'\x1c', U'\x1f', U'\u0084', U'\u180E', U'\u200B', U'\u2060', U'\uFEFF',
                           U'\u00AD', U'_', U'\u3001'}) {
    EXPECT_FALSE(is_space(r)) << static_cast<std::uint32_t>(r);
  }
}

// Both ends are judged by whole characters, so the right end has to be decoded backwards. In the
// row with e3 80 the lost third byte leaves two invalid bytes, and nothing is trimmed. White space
// between words stays.
TEST(TextStrings, TrimSpace) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\n hi \r\n", "hi"},
      {"a b", "a b"},
      {"  a  b  ", "a  b"},
      {"\u3000\u4f60\u597d\u3000", "\u4f60\u597d"},
      {"\u00a0x\u2003", "x"},
      {"\u0085x\u205f\u2029", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
      {" \xff ", "\xff"},
      {"\xe3\x80 x", "\xe3\x80 x"},  // a cut ideographic space is not a space
      {"\v\f", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_space(c.in), c.want) << go_quote(c.in);
  }
}

// The one rule of "nothing to see": white space, controls, format characters and default-ignorable
// code points show nothing; anything else (an invalid byte included) does.
TEST(TextStrings, HasVisibleChar) {
  struct Case {
    const char* name;
    std::string text;
    bool visible;
  };
  // Some rows can't be derived from is_space and control codes alone. Hangul fillers are letters
  // by category, and a blank Braille cell is a symbol, yet both show nothing. A variation selector
  // is invisible by itself, but the heart it follows makes the text visible.
  const Case cases[] = {
      {"empty", "", false},
      {"spaces, tabs and line ends", " \t\r\n\v\f", false},
      {"NULs", std::string(3, '\0'), false},
      {"C0, DEL and C1 controls", "\x01\x1B\x7F\xC2\x85\xC2\x9F", false},
      {"no-break and ideographic spaces", "\u00A0\u3000\u2007\u202F", false},
      {"zero-width space, joiners and marks", "\u200B\u200C\u200D\u200E\u200F\u2060", false},
      {"byte-order mark and soft hyphen", "\uFEFF\u00AD", false},
      {"bidi embeddings and isolates", "\u202A\u202E\u2066\u2069", false},
      {"Hangul fillers", "\u115F\u1160\u3164\uFFA0", false},
      {"variation selectors alone", "\uFE0F\U000E0100", false},
      {"tags", "\U000E0001\U000E0041\U000E007F", false},
      {"Mongolian vowel separator, combining grapheme joiner", "\u180E\u034F", false},
      {"blank Braille cells", "\u2800\u2800 \u2800", false},
      {"a Braille cell with a dot", "\u2800\u2801", true},
      {"a letter", "a", true},
      {"a letter among zero-width characters", "\u200Bx\u200B", true},
      {"a digit after NULs", std::string("\0\0") + "7", true},
      {"CJK", "你好", true},
      {"an emoji with its variation selector", "\u2764\uFE0F", true},
      {"a combining mark", "\u0301", true},
      {"punctuation", ".", true},
      {"an invalid byte", "\xFF", true},
      {"private use", "\uE000", true},
  };
  for (const Case& c : cases) {
    // Many of these inputs would print as nothing in a failure message, so the row is identified
    // by its name.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(has_visible_char(c.text), c.visible);
  }
}

TEST(TextStrings, Fields) {
  using V = std::vector<std::string>;
  // Any run of white space is one separator and the ends are ignored, so no empty field arises and
  // blank text gives an empty list. A zero-width space doesn't separate, and an invalid byte stays
  // inside its field.
  struct Case {
    std::string in;
    V want;
  } cases[] = {
      {"", {}},
      {"   ", {}},
      {"  a b\tc\n", {"a", "b", "c"}},
      {"abc", {"abc"}},
      {"a\u3000b\u00a0c\u2028d", {"a", "b", "c", "d"}},
      {"\u4e2d \u6587", {"\u4e2d", "\u6587"}},
      {"a\u200bb", {"a\u200bb"}},
      {"x\xff y", {"x\xff", "y"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fields(c.in), c.want) << go_quote(c.in);
  }
}

TEST(TextStrings, SplitAndJoin) {
  using V = std::vector<std::string>;
  // Unlike fields, split keeps empty pieces: n separators give n+1 pieces, so even empty text
  // gives one. Matches are taken from the left without overlap, which leaves -c from a--b---c. An
  // empty separator cuts between characters, and then empty text gives no pieces at all.
  struct Case {
    std::string in;
    std::string sep;
    V want;
  } cases[] = {
      {"a,b,c", ",", {"a", "b", "c"}},
      {"a,b,", ",", {"a", "b", ""}},
      {",", ",", {"", ""}},
      {"", ",", {""}},
      {"abc", ",", {"abc"}},
      {"a--b---c", "--", {"a", "b", "-c"}},
      {"abc", "abc", {"", ""}},
      {"abc", "", {"a", "b", "c"}},
      {"", "", {}},
      {"\u4e2d\u6587", "", {"\u4e2d", "\u6587"}},
      {"a\xff" "b", "", {"a", "\xff", "b"}},
      {"\u4e2d\uff0c\u6587", "\uff0c", {"\u4e2d", "\u6587"}},
  };
  for (const auto& c : cases) {
    const V got = split(c.in, c.sep);
    EXPECT_EQ(got, c.want) << go_quote(c.in) << " by " << go_quote(c.sep);
    if (!c.sep.empty()) {
      // Joining with the same separator must restore the input exactly. If the last empty piece of
      // "a,b," were dropped, the result would be "a,b".
      EXPECT_EQ(join(got, c.sep), c.in);
    }
  }
  EXPECT_EQ(join({}, ","), "");
  EXPECT_EQ(join({"a"}, ","), "a");
  EXPECT_EQ(join({"a", "b", "c"}, ", "), "a, b, c");
  // Separators go between pieces, so two empty strings still give one dash, while the single piece
  // above gets none.
  EXPECT_EQ(join({"", ""}, "-"), "-");
}

// Mapping is one character to one character. Sharp s therefore stays as it is in upper case
// instead of becoming SS, and capital sigma becomes the ordinary small sigma even at the end of a
// word.
TEST(TextStrings, CaseMapping) {
  struct Case {
    std::string in;
    // The byte length can change: the Kelvin sign has three bytes and its lower case k has one, so
    // the text can't be mapped in place. Nor do the mappings undo each other; the micro sign goes
    // to Greek capital mu, whose lower case is a different character.
    std::string lower;
    std::string upper;
  } cases[] = {
      {"", "", ""},
      {"Hello, World 123", "hello, world 123", "HELLO, WORLD 123"},
      {"\u00c0\u00c9\u00ce\u00d5\u00dc\u00d7", "\u00e0\u00e9\u00ee\u00f5\u00fc\u00d7", "\u00c0\u00c9\u00ce\u00d5\u00dc\u00d7"},
      {"\u00ff", "\u00ff", "\u0178"},                        // ÿ → Ÿ (Latin Extended-A)
      {"\u00df", "\u00df", "\u00df"},                        // ß has no single upper case
      {"\u00b5", "\u00b5", "\u039c"},                        // micro sign → Greek capital mu
      {"\u0100\u0101\u0139\u013a\u017d\u017e", "\u0101\u0101\u013a\u013a\u017e\u017e",
       "\u0100\u0100\u0139\u0139\u017d\u017d"},
      {"\u0130", "i", "\u0130"},                             // İ
      {"\u0131", "\u0131", "I"},                             // ı
      {"\u017f", "\u017f", "S"},                             // long s
      {"\u01c5", "\u01c6", "\u01c4"},                        // the title-case digraph ǅ
      {"n\u01ce", "n\u01ce", "N\u01cd"},                     // pinyin ǎ
      {"Vi\u1ec7t", "vi\u1ec7t", "VI\u1ec6T"},               // Vietnamese ệ
      {"\u0391\u0392\u0393 \u03a3\u03c2", "\u03b1\u03b2\u03b3 \u03c3\u03c2", "\u0391\u0392\u0393 \u03a3\u03a3"},
      {"\u0386\u03ac", "\u03ac\u03ac", "\u0386\u0386"},
      {"\u041f\u0440\u0438\u0432\u0435\u0442 \u0401\u0451", "\u043f\u0440\u0438\u0432\u0435\u0442 \u0451\u0451",
       "\u041f\u0420\u0418\u0412\u0415\u0422 \u0401\u0401"},
      {"\u0462\u0463\u04c1\u04c2", "\u0463\u0463\u04c2\u04c2", "\u0462\u0462\u04c1\u04c1"},
      {"\uff21\uff42", "\uff41\uff42", "\uff21\uff22"},        // fullwidth Latin
      {"\u212a", "k", "\u212a"},                             // Kelvin sign
      {"\u10d0", "\u10d0", "\u1c90"},                        // Georgian (Unicode 11)
      {"\u4e2d\u6587\u3042\u30a2\ud55c", "\u4e2d\u6587\u3042\u30a2\ud55c", "\u4e2d\u6587\u3042\u30a2\ud55c"},
      {"\U0001F600", "\U0001F600", "\U0001F600"},
      {"\U00010400", "\U00010428", "\U00010400"},            // Deseret
      {"A\xff" "b", "a\uFFFD" "b", "A\uFFFD" "B"},           // invalid bytes become U+FFFD, as in Go
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_lower(c.in), c.lower) << go_quote(c.in);
    EXPECT_EQ(to_upper(c.in), c.upper) << go_quote(c.in);
  }
}

// Comparing lowered text would be wrong both ways. to_lower turns U+0130 into i, yet the two must
// not match here, and it leaves the two small sigmas different although they must match.
TEST(TextStrings, EqualFold) {
  struct Case {
    std::string a, b;
    bool want;
  } cases[] = {
      {"", "", true},
      {"Go", "GO", true},
      {"Go", "Goo", false},
      {"abc", "abd", false},
      {"@", "`", false},  // not letters, though they differ by 0x20
      {"\u00c9t\u00e9", "\u00c9T\u00c9", true},
      {"stra\u00dfe", "STRASSE", false},  // simple folding only
      {"\u00df", "\u1e9e", true},
      {"\u017f", "s", true},
      {"\u017f", "S", true},
      {"\u212a", "k", true},
      {"\u212a", "K", true},
      {"\u00b5", "\u03bc", true},
      {"\u00b5", "\u039c", true},
      {"\u03c3", "\u03c2", true},
      {"\u03a3", "\u03c2", true},
      {"\u03b8", "\u03d1", true},
      {"\u0130", "i", false},
      {"\u0130", "I", false},
      {"\u0131", "I", false},
      {"\u0131", "i", false},
      {"\u01c4", "\u01c5", true},
      {"\u01c5", "\u01c6", true},
      {"\u041f\u0440\u0438\u0432\u0435\u0442", "\u043f\u0420\u0418\u0412\u0415\u0422", true},
      {"\uff41", "\uff21", true},
      {"\u4e2d", "\u4e2d", true},
      {"\u4e2d", "\u6587", false},
      {"\xff", "\xfe", true},       // both decode as U+FFFD, as in Go
      {"\xff", "\uFFFD", true},
      {"a", "a\xff", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equal_fold(c.a, c.b), c.want) << go_quote(c.a) << " " << go_quote(c.b);
    // Running each pair in reverse shows that the answer doesn't depend on the order of the
    // arguments.
    EXPECT_EQ(equal_fold(c.b, c.a), c.want) << go_quote(c.b) << " " << go_quote(c.a);
  }
}

TEST(TextStrings, ContainsAndContainsFold) {
  EXPECT_TRUE(contains("hello", "ell"));
  // An empty needle is found in any text, the empty one included.
  EXPECT_TRUE(contains("hello", ""));
  EXPECT_TRUE(contains("", ""));
  EXPECT_FALSE(contains("", "a"));
  EXPECT_FALSE(contains("hello", "Ell"));
  struct Case {
    std::string s, sub;
    bool want;
  } cases[] = {
      {"Hello World", "WORLD", true},
      {"Hello World", "world!", false},
      {"abc", "", true},
      {"", "", true},
      {"", "a", false},
      {"\u041f\u0440\u0438\u0432\u0435\u0442 \u043c\u0438\u0440", "\u041c\u0418\u0420", true},
      {"\u017ftop", "STOP", true},
      {"Stra\u00dfe", "SS", false},
      {"\u4f60\u597d World", "\u597d w", true},
      {"\u0130", "i", false},  // İ folds only to itself
      {"I\u0307", "i", true},
      {"CAF\u00c9", "caf\u00e9", true},
      {"x\xff", "\xfe", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(contains_fold(c.s, c.sub), c.want) << go_quote(c.s) << " " << go_quote(c.sub);
  }
}

// The scan goes left to right, continues after each match and doesn't search the inserted text. In
// aaa the first two letters match aa and the last is left over, giving ba; in banana the second
// ana overlaps the first and stays.
TEST(TextStrings, ReplaceAll) {
  struct Case {
    // An empty pattern matches before each character and once at the end, so two characters get
    // three insertions: -a-b-. Positions follow characters, not bytes, and an invalid byte counts
    // as one.
    std::string s, from, to, want;
  } cases[] = {
      {"aaa", "a", "b", "bbb"},
      {"aaaa", "aa", "b", "bb"},
      {"aaa", "aa", "b", "ba"},
      {"abc", "x", "y", "abc"},
      {"a.b.c", ".", "", "abc"},
      {"", "a", "b", ""},
      {"ab", "", "-", "-a-b-"},
      {"", "", "-", "-"},
      {"\u4e2d\u6587", "", "|", "|\u4e2d|\u6587|"},
      {"a\xff", "", ".", ".a.\xff."},
      {"\u4e2d\u6587\u4e2d", "\u4e2d", "zh", "zh\u6587zh"},
      {"banana", "ana", "[ana]", "b[ana]na"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(replace_all(c.s, c.from, c.to), c.want) << go_quote(c.s) << " " << go_quote(c.from);
  }
}

TEST(TextStrings, Cjk) {
  // Covers ideographs, kana with their halfwidth forms, and Hangul syllables and jamo. Several
  // entries are the ends of a block, such as 3400 and 4dbf or ac00 and d7a3, where a range that is
  // off by one would show.
  for (const char32_t r : {U'\u4e2d', U'\u9fff', U'\u3400', U'\u4dbf', U'\uf900', U'\ufa6d', U'\U00020000',
                           U'\U0002a6d6', U'\U00030000', U'\u3042', U'\u3093', U'\u30a2', U'\u30f3', U'\u30fc',
                           U'\u31f0', U'\uff71', U'\uac00', U'\ud55c', U'\ud7a3', U'\u1100', U'\u3131'}) {
    EXPECT_TRUE(is_cjk(r)) << std::hex << static_cast<std::uint32_t>(r);
  }
  // Belonging to East Asian text isn't enough. Ideographic punctuation, the iteration mark U+3005,
  // the ideographic zero U+3007, fullwidth Latin and Bopomofo all count as not CJK.
  for (const char32_t r : {U'a', U'Z', U'\u00e9', U'\u0416', U'\u3000', U'\u3001', U'\u3002', U'\u3005', U'\u3007',
                           U'\u300c', U'\u303f', U'\uff01', U'\uff21', U'\uff0c', U'\u2e80', U'\u3105', U'\u3200',
                           U'\U0001F600', U'\u0e01'}) {
    EXPECT_FALSE(is_cjk(r)) << std::hex << static_cast<std::uint32_t>(r);
  }
  EXPECT_FALSE(has_cjk(""));
  EXPECT_FALSE(has_cjk("hello, world"));
  EXPECT_FALSE(has_cjk("\u3002\u300c\u300d\uff01"));  // punctuation only
  EXPECT_FALSE(has_cjk("caf\u00e9 \u041f\u0440\u0438\u0432\u0435\u0442 \U0001F600"));
  EXPECT_TRUE(has_cjk("hello \u4e16\u754c"));
  EXPECT_TRUE(has_cjk("\u30ab\u30bf\u30ab\u30ca"));
  EXPECT_TRUE(has_cjk("\ud55c\uad6d\uc5b4"));
  // A bad byte is stepped over one byte at a time, so the whole character after it is still found.
  // The cut character in the next check yields just U+FFFD, which isn't CJK.
  EXPECT_TRUE(has_cjk("\xff\xe4\xb8\xad"));
  EXPECT_FALSE(has_cjk("\xe4\xb8"));
}

// ---- quoting ----------------------------------------------------------------------------------

TEST(TextQuote, MatchesStrconvQuote) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"hello", R"("hello")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"'", R"("'")"},
      {"\a\b\f\r\n\t\v", R"("\a\b\f\r\n\t\v")"},
      {std::string(1, '\0'), R"("\x00")"},
      {"\x04", R"("\x04")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"abc\xff" "def", R"("abc\xffdef")"},
      {"\x80", R"("\x80")"},
      {"a\xe4\xb8", R"("a\xe4\xb8")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\u263a", "\"\u263a\""},
      {"\u4e2d\u6587\uff0c\u3002", "\"\u4e2d\u6587\uff0c\u3002\""},
      {"h\u00e9llo \u00e0 \u00ff \u00a9 \u00b5", "\"h\u00e9llo \u00e0 \u00ff \u00a9 \u00b5\""},
      {"\u20ac \u2122 \u2192 \u00d7", "\"\u20ac \u2122 \u2192 \u00d7\""},
      {"e\u0301", "\"e\u0301\""},                      // combining marks are printable
      {"\U0001F600\u2764\ufe0f", "\"\U0001F600\u2764\ufe0f\""},
      {"\U0001F468\u200d\U0001F469", "\"\U0001F468\\u200d\U0001F469\""},  // the joiner is a format character
      {"\uFFFD", "\"\uFFFD\""},                        // a real U+FFFD is printable
      {"\u0085", R"("\u0085")"},
      {"\u009f", R"("\u009f")"},
      {"!\u00a0!\u2000!\u3000!", R"("!\u00a0!\u2000!\u3000!")"},
      {"\u00ad", R"("\u00ad")"},
      {"\u200b\u200e\u202e", R"("\u200b\u200e\u202e")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\u2060\u2066", R"("\u2060\u2066")"},
      {"\ufeff", R"("\ufeff")"},
      {"\ue000", R"("\ue000")"},
      {"\ufffe", R"("\ufffe")"},
      {"\U0010ffff", R"("\U0010ffff")"},
      {"\U000f0000", R"("\U000f0000")"},
      {"\U000e0001", R"("\U000e0001")"},
      {"\U0001d173", R"("\U0001d173")"},
      {"\U00050000", R"("\U00050000")"},
      {"\U00020000\U0001F9E0", "\"\U00020000\U0001F9E0\""},
  };
  for (const auto& c : cases) {
    // The input isn't streamed here, since showing it readably would rely on the very function
    // being tested.
    EXPECT_EQ(go_quote(c.in), c.want);
  }
}

}  // namespace
}  // namespace zuvo
