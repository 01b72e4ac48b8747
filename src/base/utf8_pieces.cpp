#include "base/utf8_pieces.h"

#include "base/unicode_text.h"

namespace zuvo {

namespace {

constexpr char32_t kByteMarkBase = 0x10FF00;

// The length of the UTF-8 sequence a lead byte begins; 0 for a byte that begins none.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Where a character cut at the end of `s` begins (s.size() when none is): the last lead byte,
// found within a character's length of the end, whose sequence runs past the end.
std::size_t cut_tail(std::string_view s) {
  const std::size_t from = s.size() > 3 ? s.size() - 3 : 0;
  for (std::size_t i = s.size(); i > from;) {
    --i;
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: its lead is further back
    return i + sequence_length(c) > s.size() ? i : s.size();
  }
  return s.size();
}

}  // namespace

std::string bytes_marked(std::string_view s) {
  if (valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = decode_rune(s, i);
    if (r.value == 0xFFFD && r.size == 1) {
      append_rune(out, kByteMarkBase + static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    out.append(s.substr(i, r.size));
    i += r.size;
  }
  return out;
}

std::string Utf8Joiner::take(std::string_view piece) {
  std::string text = std::move(held_);
  held_.clear();
  for (std::size_t i = 0; i < piece.size();) {
    const Rune r = decode_rune(piece, i);
    if (r.value >= kByteMarkBase && r.value <= kByteMarkBase + 0xFF) {
      text += static_cast<char>(r.value - kByteMarkBase);
    } else {
      text.append(piece.substr(i, r.size));
    }
    i += r.size;
  }
  const std::size_t cut = cut_tail(text);
  held_ = text.substr(cut);
  text.resize(cut);
  return to_valid_utf8(text);
}

std::string Utf8Joiner::rest() {
  std::string out = to_valid_utf8(held_);
  held_.clear();
  return out;
}

}  // namespace zuvo
