// UTF-8, cuts, Unicode-aware string helpers and quoting with the exact behaviour of Go's standard
// library (see unicode_text.h).
//
// Sources of truth, per group:
// - UTF-8: Go's unicode/utf8 (DecodeRuneInString: overlong forms, surrogates and code points above
//   U+10FFFF are invalid and decode as {U+FFFD, 1}). Invalid bytes are handled one at a time
//   everywhere: to_valid_utf8 writes one U+FFFD per invalid byte (as Go's encoding/json does),
//   rune_count counts each as one, cut_runes keeps them as they are (one byte, one character).
// - strings: Go's strings package. Case mapping (to_lower/to_upper) and folding (equal_fold,
//   contains_fold) cover every simple case mapping of Unicode 14.0 (kCaseRanges below, derived
//   from UnicodeData.txt fields 12/13; the folding orbits were checked against CaseFolding.txt
//   C+S), so all of ASCII, Latin-1, Latin Extended-A/B/Additional, Greek (and Greek Extended),
//   Cyrillic, Armenian, Georgian, Cherokee, Deseret, fullwidth Latin, ... CJK, kana and hangul
//   have no case. Go 1.21+ uses Unicode 15.0: mappings added after 14.0 are not covered. As in Go,
//   to_lower/to_upper write one U+FFFD per invalid byte, and equal_fold compares invalid bytes as
//   U+FFFD.
// - go_quote: strconv.Quote. Printable (kept as is) follows unicode.IsPrint: letters, marks,
//   numbers, punctuation, symbols and the ASCII space. Escaped: C0/C1 controls and DEL, every space
//   other than U+0020, line/paragraph separators, format characters (U+00AD, U+200B..U+200F,
//   U+202A..U+202E, U+2060..U+206F, U+FEFF, ...), surrogates, private use, noncharacters and the
//   large unassigned areas (planes 4..13, most of plane 14). Known gap: unassigned code points
//   scattered inside otherwise assigned blocks of planes 0..3 count as printable here, where Go
//   escapes them (they don't occur in real text).
#include "base/text.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <iterator>
#include "base/unicode_text.h"

#include <algorithm>
#include <array>
#include <iterator>

namespace zuvo {
// The helpers have a namespace of their own: in a unity build this file shares a translation unit
// with others, whose anonymous namespaces would otherwise be the same as this one.
namespace text_impl {
namespace {

constexpr char32_t kRuneError = 0xFFFD;
constexpr char32_t kMaxRune = 0x10FFFF;
constexpr char kLowerHex[] = "0123456789abcdef";

// ---- Unicode tables ---------------------------------------------------------------------------

// Simple case mappings of Unicode 14.0 (UnicodeData.txt fields 12 and 13), as sorted ranges:
// {lo, hi, delta to upper case, delta to lower case}, or kPairs for alternating upper/lower pairs
// starting with an upper-case letter at lo (Ā ā Ă ă ...). Generated: one entry per run of
// consecutive code points with equal deltas, runs of two or more pairs merged into kPairs.
constexpr std::int32_t kPairs = 0x110000;
struct CaseRange {
  char32_t lo, hi;
  std::int32_t upper, lower;
};
constexpr CaseRange kCaseRanges[] = {
    {0x0041, 0x005A, 0, 32}, {0x0061, 0x007A, -32, 0}, {0x00B5, 0x00B5, 743, 0},
    {0x00C0, 0x00D6, 0, 32}, {0x00D8, 0x00DE, 0, 32}, {0x00E0, 0x00F6, -32, 0},
    {0x00F8, 0x00FE, -32, 0}, {0x00FF, 0x00FF, 121, 0}, {0x0100, 0x012F, kPairs, 0},
    {0x0130, 0x0130, 0, -199}, {0x0131, 0x0131, -232, 0}, {0x0132, 0x0137, kPairs, 0},
    {0x0139, 0x0148, kPairs, 0}, {0x014A, 0x0177, kPairs, 0}, {0x0178, 0x0178, 0, -121},
    {0x0179, 0x017E, kPairs, 0}, {0x017F, 0x017F, -300, 0}, {0x0180, 0x0180, 195, 0},
    {0x0181, 0x0181, 0, 210}, {0x0182, 0x0185, kPairs, 0}, {0x0186, 0x0186, 0, 206},
    {0x0187, 0x0187, 0, 1}, {0x0188, 0x0188, -1, 0}, {0x0189, 0x018A, 0, 205},
    {0x018B, 0x018B, 0, 1}, {0x018C, 0x018C, -1, 0}, {0x018E, 0x018E, 0, 79},
    {0x018F, 0x018F, 0, 202}, {0x0190, 0x0190, 0, 203}, {0x0191, 0x0191, 0, 1},
    {0x0192, 0x0192, -1, 0}, {0x0193, 0x0193, 0, 205}, {0x0194, 0x0194, 0, 207},
    {0x0195, 0x0195, 97, 0}, {0x0196, 0x0196, 0, 211}, {0x0197, 0x0197, 0, 209},
    {0x0198, 0x0198, 0, 1}, {0x0199, 0x0199, -1, 0}, {0x019A, 0x019A, 163, 0},
    {0x019C, 0x019C, 0, 211}, {0x019D, 0x019D, 0, 213}, {0x019E, 0x019E, 130, 0},
    {0x019F, 0x019F, 0, 214}, {0x01A0, 0x01A5, kPairs, 0}, {0x01A6, 0x01A6, 0, 218},
    {0x01A7, 0x01A7, 0, 1}, {0x01A8, 0x01A8, -1, 0}, {0x01A9, 0x01A9, 0, 218},
    {0x01AC, 0x01AC, 0, 1}, {0x01AD, 0x01AD, -1, 0}, {0x01AE, 0x01AE, 0, 218},
    {0x01AF, 0x01AF, 0, 1}, {0x01B0, 0x01B0, -1, 0}, {0x01B1, 0x01B2, 0, 217},
    {0x01B3, 0x01B6, kPairs, 0}, {0x01B7, 0x01B7, 0, 219}, {0x01B8, 0x01B8, 0, 1},
    {0x01B9, 0x01B9, -1, 0}, {0x01BC, 0x01BC, 0, 1}, {0x01BD, 0x01BD, -1, 0},
    {0x01BF, 0x01BF, 56, 0}, {0x01C4, 0x01C4, 0, 2}, {0x01C5, 0x01C5, -1, 1},
    {0x01C6, 0x01C6, -2, 0}, {0x01C7, 0x01C7, 0, 2}, {0x01C8, 0x01C8, -1, 1},
    {0x01C9, 0x01C9, -2, 0}, {0x01CA, 0x01CA, 0, 2}, {0x01CB, 0x01CB, -1, 1},
    {0x01CC, 0x01CC, -2, 0}, {0x01CD, 0x01DC, kPairs, 0}, {0x01DD, 0x01DD, -79, 0},
    {0x01DE, 0x01EF, kPairs, 0}, {0x01F1, 0x01F1, 0, 2}, {0x01F2, 0x01F2, -1, 1},
    {0x01F3, 0x01F3, -2, 0}, {0x01F4, 0x01F4, 0, 1}, {0x01F5, 0x01F5, -1, 0},
    {0x01F6, 0x01F6, 0, -97}, {0x01F7, 0x01F7, 0, -56}, {0x01F8, 0x021F, kPairs, 0},
    {0x0220, 0x0220, 0, -130}, {0x0222, 0x0233, kPairs, 0}, {0x023A, 0x023A, 0, 10795},
    {0x023B, 0x023B, 0, 1}, {0x023C, 0x023C, -1, 0}, {0x023D, 0x023D, 0, -163},
    {0x023E, 0x023E, 0, 10792}, {0x023F, 0x0240, 10815, 0}, {0x0241, 0x0241, 0, 1},
    {0x0242, 0x0242, -1, 0}, {0x0243, 0x0243, 0, -195}, {0x0244, 0x0244, 0, 69},
    {0x0245, 0x0245, 0, 71}, {0x0246, 0x024F, kPairs, 0}, {0x0250, 0x0250, 10783, 0},
    {0x0251, 0x0251, 10780, 0}, {0x0252, 0x0252, 10782, 0}, {0x0253, 0x0253, -210, 0},
    {0x0254, 0x0254, -206, 0}, {0x0256, 0x0257, -205, 0}, {0x0259, 0x0259, -202, 0},
    {0x025B, 0x025B, -203, 0}, {0x025C, 0x025C, 42319, 0}, {0x0260, 0x0260, -205, 0},
    {0x0261, 0x0261, 42315, 0}, {0x0263, 0x0263, -207, 0}, {0x0265, 0x0265, 42280, 0},
    {0x0266, 0x0266, 42308, 0}, {0x0268, 0x0268, -209, 0}, {0x0269, 0x0269, -211, 0},
    {0x026A, 0x026A, 42308, 0}, {0x026B, 0x026B, 10743, 0}, {0x026C, 0x026C, 42305, 0},
    {0x026F, 0x026F, -211, 0}, {0x0271, 0x0271, 10749, 0}, {0x0272, 0x0272, -213, 0},
    {0x0275, 0x0275, -214, 0}, {0x027D, 0x027D, 10727, 0}, {0x0280, 0x0280, -218, 0},
    {0x0282, 0x0282, 42307, 0}, {0x0283, 0x0283, -218, 0}, {0x0287, 0x0287, 42282, 0},
    {0x0288, 0x0288, -218, 0}, {0x0289, 0x0289, -69, 0}, {0x028A, 0x028B, -217, 0},
    {0x028C, 0x028C, -71, 0}, {0x0292, 0x0292, -219, 0}, {0x029D, 0x029D, 42261, 0},
    {0x029E, 0x029E, 42258, 0}, {0x0345, 0x0345, 84, 0}, {0x0370, 0x0373, kPairs, 0},
    {0x0376, 0x0376, 0, 1}, {0x0377, 0x0377, -1, 0}, {0x037B, 0x037D, 130, 0},
    {0x037F, 0x037F, 0, 116}, {0x0386, 0x0386, 0, 38}, {0x0388, 0x038A, 0, 37},
    {0x038C, 0x038C, 0, 64}, {0x038E, 0x038F, 0, 63}, {0x0391, 0x03A1, 0, 32},
    {0x03A3, 0x03AB, 0, 32}, {0x03AC, 0x03AC, -38, 0}, {0x03AD, 0x03AF, -37, 0},
    {0x03B1, 0x03C1, -32, 0}, {0x03C2, 0x03C2, -31, 0}, {0x03C3, 0x03CB, -32, 0},
    {0x03CC, 0x03CC, -64, 0}, {0x03CD, 0x03CE, -63, 0}, {0x03CF, 0x03CF, 0, 8},
    {0x03D0, 0x03D0, -62, 0}, {0x03D1, 0x03D1, -57, 0}, {0x03D5, 0x03D5, -47, 0},
    {0x03D6, 0x03D6, -54, 0}, {0x03D7, 0x03D7, -8, 0}, {0x03D8, 0x03EF, kPairs, 0},
    {0x03F0, 0x03F0, -86, 0}, {0x03F1, 0x03F1, -80, 0}, {0x03F2, 0x03F2, 7, 0},
    {0x03F3, 0x03F3, -116, 0}, {0x03F4, 0x03F4, 0, -60}, {0x03F5, 0x03F5, -96, 0},
    {0x03F7, 0x03F7, 0, 1}, {0x03F8, 0x03F8, -1, 0}, {0x03F9, 0x03F9, 0, -7},
    {0x03FA, 0x03FA, 0, 1}, {0x03FB, 0x03FB, -1, 0}, {0x03FD, 0x03FF, 0, -130},
    {0x0400, 0x040F, 0, 80}, {0x0410, 0x042F, 0, 32}, {0x0430, 0x044F, -32, 0},
    {0x0450, 0x045F, -80, 0}, {0x0460, 0x0481, kPairs, 0}, {0x048A, 0x04BF, kPairs, 0},
    {0x04C0, 0x04C0, 0, 15}, {0x04C1, 0x04CE, kPairs, 0}, {0x04CF, 0x04CF, -15, 0},
    {0x04D0, 0x052F, kPairs, 0}, {0x0531, 0x0556, 0, 48}, {0x0561, 0x0586, -48, 0},
    {0x10A0, 0x10C5, 0, 7264}, {0x10C7, 0x10C7, 0, 7264}, {0x10CD, 0x10CD, 0, 7264},
    {0x10D0, 0x10FA, 3008, 0}, {0x10FD, 0x10FF, 3008, 0}, {0x13A0, 0x13EF, 0, 38864},
    {0x13F0, 0x13F5, 0, 8}, {0x13F8, 0x13FD, -8, 0}, {0x1C80, 0x1C80, -6254, 0},
    {0x1C81, 0x1C81, -6253, 0}, {0x1C82, 0x1C82, -6244, 0}, {0x1C83, 0x1C84, -6242, 0},
    {0x1C85, 0x1C85, -6243, 0}, {0x1C86, 0x1C86, -6236, 0}, {0x1C87, 0x1C87, -6181, 0},
    {0x1C88, 0x1C88, 35266, 0}, {0x1C90, 0x1CBA, 0, -3008}, {0x1CBD, 0x1CBF, 0, -3008},
    {0x1D79, 0x1D79, 35332, 0}, {0x1D7D, 0x1D7D, 3814, 0}, {0x1D8E, 0x1D8E, 35384, 0},
    {0x1E00, 0x1E95, kPairs, 0}, {0x1E9B, 0x1E9B, -59, 0}, {0x1E9E, 0x1E9E, 0, -7615},
    {0x1EA0, 0x1EFF, kPairs, 0}, {0x1F00, 0x1F07, 8, 0}, {0x1F08, 0x1F0F, 0, -8},
    {0x1F10, 0x1F15, 8, 0}, {0x1F18, 0x1F1D, 0, -8}, {0x1F20, 0x1F27, 8, 0},
    {0x1F28, 0x1F2F, 0, -8}, {0x1F30, 0x1F37, 8, 0}, {0x1F38, 0x1F3F, 0, -8},
    {0x1F40, 0x1F45, 8, 0}, {0x1F48, 0x1F4D, 0, -8}, {0x1F51, 0x1F51, 8, 0}, {0x1F53, 0x1F53, 8, 0},
    {0x1F55, 0x1F55, 8, 0}, {0x1F57, 0x1F57, 8, 0}, {0x1F59, 0x1F59, 0, -8},
    {0x1F5B, 0x1F5B, 0, -8}, {0x1F5D, 0x1F5D, 0, -8}, {0x1F5F, 0x1F5F, 0, -8},
    {0x1F60, 0x1F67, 8, 0}, {0x1F68, 0x1F6F, 0, -8}, {0x1F70, 0x1F71, 74, 0},
    {0x1F72, 0x1F75, 86, 0}, {0x1F76, 0x1F77, 100, 0}, {0x1F78, 0x1F79, 128, 0},
    {0x1F7A, 0x1F7B, 112, 0}, {0x1F7C, 0x1F7D, 126, 0}, {0x1F80, 0x1F87, 8, 0},
    {0x1F88, 0x1F8F, 0, -8}, {0x1F90, 0x1F97, 8, 0}, {0x1F98, 0x1F9F, 0, -8},
    {0x1FA0, 0x1FA7, 8, 0}, {0x1FA8, 0x1FAF, 0, -8}, {0x1FB0, 0x1FB1, 8, 0}, {0x1FB3, 0x1FB3, 9, 0},
    {0x1FB8, 0x1FB9, 0, -8}, {0x1FBA, 0x1FBB, 0, -74}, {0x1FBC, 0x1FBC, 0, -9},
    {0x1FBE, 0x1FBE, -7205, 0}, {0x1FC3, 0x1FC3, 9, 0}, {0x1FC8, 0x1FCB, 0, -86},
    {0x1FCC, 0x1FCC, 0, -9}, {0x1FD0, 0x1FD1, 8, 0}, {0x1FD8, 0x1FD9, 0, -8},
    {0x1FDA, 0x1FDB, 0, -100}, {0x1FE0, 0x1FE1, 8, 0}, {0x1FE5, 0x1FE5, 7, 0},
    {0x1FE8, 0x1FE9, 0, -8}, {0x1FEA, 0x1FEB, 0, -112}, {0x1FEC, 0x1FEC, 0, -7},
    {0x1FF3, 0x1FF3, 9, 0}, {0x1FF8, 0x1FF9, 0, -128}, {0x1FFA, 0x1FFB, 0, -126},
    {0x1FFC, 0x1FFC, 0, -9}, {0x2126, 0x2126, 0, -7517}, {0x212A, 0x212A, 0, -8383},
    {0x212B, 0x212B, 0, -8262}, {0x2132, 0x2132, 0, 28}, {0x214E, 0x214E, -28, 0},
    {0x2160, 0x216F, 0, 16}, {0x2170, 0x217F, -16, 0}, {0x2183, 0x2183, 0, 1},
    {0x2184, 0x2184, -1, 0}, {0x24B6, 0x24CF, 0, 26}, {0x24D0, 0x24E9, -26, 0},
    {0x2C00, 0x2C2F, 0, 48}, {0x2C30, 0x2C5F, -48, 0}, {0x2C60, 0x2C60, 0, 1},
    {0x2C61, 0x2C61, -1, 0}, {0x2C62, 0x2C62, 0, -10743}, {0x2C63, 0x2C63, 0, -3814},
    {0x2C64, 0x2C64, 0, -10727}, {0x2C65, 0x2C65, -10795, 0}, {0x2C66, 0x2C66, -10792, 0},
    {0x2C67, 0x2C6C, kPairs, 0}, {0x2C6D, 0x2C6D, 0, -10780}, {0x2C6E, 0x2C6E, 0, -10749},
    {0x2C6F, 0x2C6F, 0, -10783}, {0x2C70, 0x2C70, 0, -10782}, {0x2C72, 0x2C72, 0, 1},
    {0x2C73, 0x2C73, -1, 0}, {0x2C75, 0x2C75, 0, 1}, {0x2C76, 0x2C76, -1, 0},
    {0x2C7E, 0x2C7F, 0, -10815}, {0x2C80, 0x2CE3, kPairs, 0}, {0x2CEB, 0x2CEE, kPairs, 0},
    {0x2CF2, 0x2CF2, 0, 1}, {0x2CF3, 0x2CF3, -1, 0}, {0x2D00, 0x2D25, -7264, 0},
    {0x2D27, 0x2D27, -7264, 0}, {0x2D2D, 0x2D2D, -7264, 0}, {0xA640, 0xA66D, kPairs, 0},
    {0xA680, 0xA69B, kPairs, 0}, {0xA722, 0xA72F, kPairs, 0}, {0xA732, 0xA76F, kPairs, 0},
    {0xA779, 0xA77C, kPairs, 0}, {0xA77D, 0xA77D, 0, -35332}, {0xA77E, 0xA787, kPairs, 0},
    {0xA78B, 0xA78B, 0, 1}, {0xA78C, 0xA78C, -1, 0}, {0xA78D, 0xA78D, 0, -42280},
    {0xA790, 0xA793, kPairs, 0}, {0xA794, 0xA794, 48, 0}, {0xA796, 0xA7A9, kPairs, 0},
    {0xA7AA, 0xA7AA, 0, -42308}, {0xA7AB, 0xA7AB, 0, -42319}, {0xA7AC, 0xA7AC, 0, -42315},
    {0xA7AD, 0xA7AD, 0, -42305}, {0xA7AE, 0xA7AE, 0, -42308}, {0xA7B0, 0xA7B0, 0, -42258},
    {0xA7B1, 0xA7B1, 0, -42282}, {0xA7B2, 0xA7B2, 0, -42261}, {0xA7B3, 0xA7B3, 0, 928},
    {0xA7B4, 0xA7C3, kPairs, 0}, {0xA7C4, 0xA7C4, 0, -48}, {0xA7C5, 0xA7C5, 0, -42307},
    {0xA7C6, 0xA7C6, 0, -35384}, {0xA7C7, 0xA7CA, kPairs, 0}, {0xA7D0, 0xA7D0, 0, 1},
    {0xA7D1, 0xA7D1, -1, 0}, {0xA7D6, 0xA7D9, kPairs, 0}, {0xA7F5, 0xA7F5, 0, 1},
    {0xA7F6, 0xA7F6, -1, 0}, {0xAB53, 0xAB53, -928, 0}, {0xAB70, 0xABBF, -38864, 0},
    {0xFF21, 0xFF3A, 0, 32}, {0xFF41, 0xFF5A, -32, 0}, {0x10400, 0x10427, 0, 40},
    {0x10428, 0x1044F, -40, 0}, {0x104B0, 0x104D3, 0, 40}, {0x104D8, 0x104FB, -40, 0},
    {0x10570, 0x1057A, 0, 39}, {0x1057C, 0x1058A, 0, 39}, {0x1058C, 0x10592, 0, 39},
    {0x10594, 0x10595, 0, 39}, {0x10597, 0x105A1, -39, 0}, {0x105A3, 0x105B1, -39, 0},
    {0x105B3, 0x105B9, -39, 0}, {0x105BB, 0x105BC, -39, 0}, {0x10C80, 0x10CB2, 0, 64},
    {0x10CC0, 0x10CF2, -64, 0}, {0x118A0, 0x118BF, 0, 32}, {0x118C0, 0x118DF, -32, 0},
    {0x16E40, 0x16E5F, 0, 32}, {0x16E60, 0x16E7F, -32, 0}, {0x1E900, 0x1E921, 0, 34},
    {0x1E922, 0x1E943, -34, 0},
};

const CaseRange* find_case(char32_t r) {
  const auto* end = std::end(kCaseRanges);
  const auto* it = std::upper_bound(std::begin(kCaseRanges), end, r,
                                    [](char32_t v, const CaseRange& c) { return v < c.lo; });
  if (it == std::begin(kCaseRanges)) return nullptr;
  --it;
  return r <= it->hi ? it : nullptr;
}

char32_t rune_upper(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  const CaseRange* c = find_case(r);
  if (c == nullptr) return r;
  if (c->upper == kPairs) return c->lo + ((r - c->lo) & ~char32_t{1});
  return static_cast<char32_t>(static_cast<std::int32_t>(r) + c->upper);
}

char32_t rune_lower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  const CaseRange* c = find_case(r);
  if (c == nullptr) return r;
  if (c->upper == kPairs) return c->lo + ((r - c->lo) | 1);
  return static_cast<char32_t>(static_cast<std::int32_t>(r) + c->lower);
}

// A representative of r's simple case-folding orbit (Go's unicode.SimpleFold): two runes are
// equal under folding exactly when their folds are equal. lower(upper(r)) gives that for all of
// Unicode 14 except the Turkish dotted/dotless i, which fold only to themselves.
char32_t rune_fold(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  if (r == 0x130 || r == 0x131) return r;
  return rune_lower(rune_upper(r));
}

// Code points that unicode.IsPrint rejects, as sorted inclusive ranges (see the file comment).
struct RuneRange {
  char32_t lo, hi;
};
constexpr RuneRange kNotPrint[] = {
    {0x0000, 0x001F},    {0x007F, 0x00A0},    {0x00AD, 0x00AD},   {0x0600, 0x0605},  // controls, NBSP, SHY
    {0x061C, 0x061C},    {0x06DD, 0x06DD},    {0x070F, 0x070F},   {0x0890, 0x0891},
    {0x08E2, 0x08E2},    {0x1680, 0x1680},    {0x180E, 0x180E},   {0x2000, 0x200F},  // spaces, ZW*, marks
    {0x2028, 0x202F},    {0x205F, 0x206F},    {0x3000, 0x3000},   {0xD800, 0xF8FF},  // surrogates, PUA
    {0xFDD0, 0xFDEF},    {0xFEFF, 0xFEFF},    {0xFFF0, 0xFFFB},   {0xFFFE, 0xFFFF},
    {0x110BD, 0x110BD},  {0x110CD, 0x110CD},  {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A},  {0x1FBFA, 0x1FFFF},  {0x2FA20, 0x2FFFF}, {0x323B0, 0xE00FF},  // planes 4..13, tags
    {0xE01F0, 0x10FFFF},                                                              // planes 15, 16: PUA
};

bool is_print(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  const auto* end = std::end(kNotPrint);
  const auto* it = std::upper_bound(std::begin(kNotPrint), end, r,
                                    [](char32_t v, const RuneRange& c) { return v < c.lo; });
  if (it == std::begin(kNotPrint)) return true;
  --it;
  return r > it->hi;
}

// Decodes the rune at s[i] that Go's `for _, c := range s` would give (U+FFFD for invalid bytes).
inline char32_t rune_at(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  const Rune r = decode_rune(s, i);
  i += r.size;
  return r.value;
}

template <typename F>
std::string map_runes(std::string_view s, F&& f) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(f(char32_t{b})));
      ++i;
      continue;
    }
    append_rune(out, f(rune_at(s, i)));
  }
  return out;
}

// Byte length of the first n characters of s (all of s when it has fewer).
std::size_t rune_prefix(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) {
    i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : decode_rune(s, i).size;
  }
  return i;
}

}  // namespace
}  // namespace text_impl

// ---- UTF-8 ------------------------------------------------------------------------------------

Rune decode_rune(std::string_view s, std::size_t i) {
  using namespace text_impl;
  if (i >= s.size()) return {kRuneError, 0};
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const std::size_t n = s.size() - i;
  const unsigned char b0 = at(0);
  if (b0 < 0x80) return {b0, 1};
  const Rune bad{kRuneError, 1};
  // The accepted range of the second byte depends on the first (no overlongs, no surrogates,
  // nothing above U+10FFFF); later bytes are always 0x80..0xBF.
  unsigned char lo = 0x80, hi = 0xBF;
  std::size_t size = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return bad;
  }
  if (n < 2 || at(1) < lo || at(1) > hi) return bad;
  if (size == 2) return {static_cast<char32_t>((b0 & 0x1F) << 6 | (at(1) & 0x3F)), 2};
  if (n < 3 || at(2) < 0x80 || at(2) > 0xBF) return bad;
  if (size == 3) {
    return {static_cast<char32_t>((b0 & 0x0F) << 12 | (at(1) & 0x3F) << 6 | (at(2) & 0x3F)), 3};
  }
  if (n < 4 || at(3) < 0x80 || at(3) > 0xBF) return bad;
  return {static_cast<char32_t>((b0 & 0x07) << 18 | (at(1) & 0x3F) << 12 | (at(2) & 0x3F) << 6 | (at(3) & 0x3F)),
          4};
}

void append_rune(std::string& out, char32_t r) {
  using namespace text_impl;
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Rune r = decode_rune(s, i);
    if (r.size == 1) return false;  // multi-byte lead bytes never decode to size 1 when valid
    i += r.size;
  }
  return true;
}

std::string to_valid_utf8(std::string_view s) {
  using namespace text_impl;
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    const Rune r = decode_rune(s, i);
    if (r.size == 1) {
      append_rune(out, kRuneError);
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

std::size_t rune_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : decode_rune(s, i).size;
  }
  return n;
}

// ---- cuts -------------------------------------------------------------------------------------

std::string cut_bytes(std::string_view s, std::size_t n) { return std::string(s.substr(0, n)); }

std::string truncate_bytes(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  std::string out(s.substr(0, n));
  out += "...";
  return out;
}

std::string cut_runes(std::string_view s, std::size_t n) {
  return std::string(s.substr(0, text_impl::rune_prefix(s, n)));
}

std::string truncate_runes(std::string_view s, std::size_t n) {
  using namespace text_impl;
  const std::size_t end = rune_prefix(s, n);
  if (end >= s.size()) return std::string(s);
  std::string out(s.substr(0, end));
  out += "...";
  return out;
}

// ---- Unicode-aware helpers --------------------------------------------------------------------

bool is_space(char32_t r) {
  if (r < 0x100) {
    return r == ' ' || (r >= '\t' && r <= '\r') || r == 0x85 || r == 0xA0;
  }
  return r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F ||
         r == 0x205F || r == 0x3000;
}

namespace {

// Format characters (Cf) and default-ignorable code points of Unicode 15, and the blank Braille
// cell (U+2800, drawn as empty space), as sorted inclusive ranges.
constexpr text_impl::RuneRange kInvisible[] = {
    {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x115F, 0x1160},   {0x17B4, 0x17B5},
    {0x180B, 0x180F},   {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x206F},   {0x2800, 0x2800},
    {0x3164, 0x3164},   {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFB},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0000, 0xE0FFF},
};

bool is_invisible(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r < 0xA0)) return true;  // controls
  if (is_space(r)) return true;
  const auto* it = std::upper_bound(std::begin(kInvisible), std::end(kInvisible), r,
                                    [](char32_t v, const text_impl::RuneRange& c) { return v < c.lo; });
  return it != std::begin(kInvisible) && r <= std::prev(it)->hi;
}

}  // namespace

bool has_visible_char(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = decode_rune(s, i);
    if (!is_invisible(r.value)) return true;
    i += r.size;
  }
  return false;
}

std::string_view trim_space(std::string_view s) {
  using namespace text_impl;
  // Forward decoding finds the same boundaries as Go's backward scan: a space's lead byte is
  // never swallowed by the sequence before it.
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    if (!is_space(rune_at(s, next))) break;
    begin = next;
  }
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    if (!is_space(rune_at(s, i))) end = i;
  }
  return s.substr(begin, end - begin);
}

std::vector<std::string> fields(std::string_view s) {
  using namespace text_impl;
  std::vector<std::string> out;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    const bool space = is_space(rune_at(s, i));
    if (space && start != std::string_view::npos) {
      out.emplace_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.emplace_back(s.substr(start));
  return out;
}

std::vector<std::string> split(std::string_view s, std::string_view sep) {
  using namespace text_impl;
  std::vector<std::string> out;
  if (sep.empty()) {
    // One part per character; each invalid byte is a part of its own.
    for (std::size_t i = 0; i < s.size();) {
      const std::size_t at = i;
      rune_at(s, i);
      out.emplace_back(s.substr(at, i - at));
    }
    return out;
  }
  std::size_t start = 0;
  for (std::size_t pos = s.find(sep); pos != std::string_view::npos; pos = s.find(sep, start)) {
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
  out.emplace_back(s.substr(start));
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string to_lower(std::string_view s) { return text_impl::map_runes(s, text_impl::rune_lower); }

std::string to_upper(std::string_view s) { return text_impl::map_runes(s, text_impl::rune_upper); }

bool equal_fold(std::string_view a, std::string_view b) {
  using namespace text_impl;
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const char32_t x = rune_at(a, i);
    const char32_t y = rune_at(b, j);
    if (x != y && rune_fold(x) != rune_fold(y)) return false;
  }
  return i == a.size() && j == b.size();
}

bool contains(std::string_view s, std::string_view sub) { return s.find(sub) != std::string_view::npos; }

bool contains_fold(std::string_view s, std::string_view sub) {
  using namespace text_impl;
  // Folded strings are valid UTF-8, so a byte match is a character match.
  return contains(map_runes(s, rune_fold), map_runes(sub, rune_fold));
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  using namespace text_impl;
  std::string out;
  if (from.empty()) {
    // Go inserts `to` before every character and at the end.
    out.reserve(s.size() + (s.size() + 1) * to.size());
    out.append(to);
    for (std::size_t i = 0; i < s.size();) {
      const std::size_t at = i;
      rune_at(s, i);
      out.append(s.substr(at, i - at));
      out.append(to);
    }
    return out;
  }
  std::size_t start = 0;
  for (std::size_t pos = s.find(from); pos != std::string_view::npos; pos = s.find(from, start)) {
    out.append(s.substr(start, pos - start));
    out.append(to);
    start = pos + from.size();
  }
  out.append(s.substr(start));
  return out;
}

// Counted as CJK: the ideographs (Unified U+4E00..U+9FFF, Extension A U+3400..U+4DBF, the
// Compatibility Ideographs U+F900..U+FAFF, Extensions B..I and the supplement in planes 2 and 3),
// kana (Hiragana, Katakana, Katakana Phonetic Extensions, halfwidth katakana, the kana blocks of
// plane 1) and hangul (Jamo, Compatibility Jamo, Jamo Extended-A/B, Syllables, halfwidth jamo).
// Not counted: CJK Symbols and Punctuation U+3000..U+303F (the ideographic space, 、。「」, and
// also 々 and 〇), fullwidth ASCII forms, radicals, strokes, bopomofo and enclosed/compatibility
// symbols: they appear in mixed text without making it CJK.
bool is_cjk(char32_t r) {
  using namespace text_impl;
  static constexpr RuneRange kCjk[] = {
      {0x1100, 0x11FF},   {0x3040, 0x309F},   {0x30A0, 0x30FF}, {0x3130, 0x318F},
      {0x31F0, 0x31FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF}, {0xA960, 0xA97F},
      {0xAC00, 0xD7FF},   {0xF900, 0xFAFF},   {0xFF66, 0xFFDC}, {0x1B000, 0x1B16F},
      {0x20000, 0x2FA1F}, {0x30000, 0x323AF},
  };
  if (r < 0x1100) return false;
  for (const RuneRange& range : kCjk) {
    if (r < range.lo) return false;
    if (r <= range.hi) return true;
  }
  return false;
}

bool has_cjk(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0xE1) {  // CJK starts at U+1100, three bytes
      ++i;
      continue;
    }
    const Rune r = decode_rune(s, i);
    if (is_cjk(r.value)) return true;
    i += r.size;
  }
  return false;
}

// ---- quoting ----------------------------------------------------------------------------------

std::string go_quote(std::string_view s) {
  using namespace text_impl;
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  const auto hex = [&](unsigned value, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kLowerHex[(value >> shift) & 0xF]);
  };
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    char32_t r = b;
    std::size_t width = 1;
    if (b >= 0x80) {
      const Rune d = decode_rune(s, i);
      r = d.value;
      width = d.size;
      if (width == 1) {  // an invalid byte
        out += "\\x";
        hex(b, 2);
        ++i;
        continue;
      }
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (is_print(r)) {
      out.append(s.substr(i, width));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            hex(r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            hex(r, 4);
          } else {
            out += "\\U";
            hex(r, 8);
          }
      }
    }
    i += width;
  }
  out.push_back('"');
  return out;
}

}  // namespace zuvo
