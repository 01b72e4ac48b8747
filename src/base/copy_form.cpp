#include "base/copy_form.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/unicode_text.h"

namespace zuvo {
namespace {

std::optional<uint32_t> copy_form_hex(std::string_view s, std::size_t at, std::size_t digits) {
  if (at + digits > s.size()) return std::nullopt;
  uint32_t value = 0;
  for (std::size_t i = at; i < at + digits; ++i) {
    const char c = s[i];
    uint32_t d = 0;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value * 16 + d;
  }
  return value;
}

std::size_t skip_backslashes(std::string_view s, std::size_t at) {
  while (at < s.size() && s[at] == '\\') ++at;
  return at;
}

// Backslash escapes decoded; `\n` and `\t` stay line breaks and tabs for the layout pass.
std::string decode_backslashes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t escape = std::min(s.find('\\', i), s.size());
    out.append(s.substr(i, escape - i));
    if (escape == s.size()) break;
    const std::size_t at = skip_backslashes(s, escape);
    if (at == s.size()) break;
    const char c = s[at];
    i = at + 1;
    if (c == 'u') {
      const std::optional<uint32_t> unit = copy_form_hex(s, at + 1, 4);
      if (!unit) {
        i = at;  // "\u" alone: the letter stays, the backslashes go
        continue;
      }
      i = at + 5;
      char32_t rune = *unit;
      if (*unit >= 0xD800 && *unit <= 0xDBFF) {
        const std::size_t low_at = skip_backslashes(s, i);
        const std::optional<uint32_t> low =
            low_at > i && low_at < s.size() && s[low_at] == 'u' ? copy_form_hex(s, low_at + 1, 4) : std::nullopt;
        if (!low || *low < 0xDC00 || *low > 0xDFFF) continue;  // a lone surrogate shows nothing
        rune = 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
        i = low_at + 5;
      } else if (*unit >= 0xDC00 && *unit <= 0xDFFF) {
        continue;
      }
      append_rune(out, rune);
    } else if (c == 'x' && copy_form_hex(s, at + 1, 2)) {
      out += static_cast<char>(*copy_form_hex(s, at + 1, 2));
      i = at + 3;
    } else if (c == 'n' || c == 'r') {
      out += '\n';
    } else if (c == 't') {
      out += '\t';
    } else if (c == 'b' || c == 'f' || c == 'v') {
      out += ' ';
    } else {
      i = at;  // an escaped character stands for itself
    }
  }
  return out;
}

struct NamedReference {
  std::string_view name;
  char32_t rune;
};
constexpr std::array<NamedReference, 6> kNamedReferences = {{
    {"lt;", '<'}, {"gt;", '>'}, {"quot;", '"'}, {"apos;", '\''}, {"nbsp;", 0xA0}, {"amp;", '&'},
}};

// The character a reference at s[at] (just past "&") stands for, and where it ends.
std::optional<std::pair<char32_t, std::size_t>> html_reference(std::string_view s, std::size_t at) {
  const std::string_view rest = s.substr(at);
  for (const NamedReference& r : kNamedReferences) {
    if (rest.starts_with(r.name)) return std::pair{r.rune, at + r.name.size()};
  }
  if (!rest.starts_with("#")) return std::nullopt;
  const bool hex = rest.size() > 1 && (rest[1] == 'x' || rest[1] == 'X');
  std::size_t end = hex ? 2 : 1;
  uint32_t value = 0;
  for (; end < rest.size() && end < 10; ++end) {
    const std::optional<uint32_t> d = copy_form_hex(rest, end, 1);
    if (!d || (!hex && *d > 9)) break;
    value = value * (hex ? 16 : 10) + *d;
  }
  if (end == (hex ? 2U : 1U) || end >= rest.size() || rest[end] != ';' || value > 0x10FFFF) return std::nullopt;
  return std::pair{static_cast<char32_t>(value), at + end + 1};
}

// HTML character references decoded; "&amp;" repeated before one counts as one "&".
std::string decode_html(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t reference = std::min(s.find('&', i), s.size());
    out.append(s.substr(i, reference - i));
    if (reference == s.size()) break;
    std::size_t at = reference + 1;
    while (s.substr(at).starts_with("amp;")) at += 4;
    if (auto ref = html_reference(s, at)) {
      append_rune(out, ref->first);
      i = ref->second;
    } else {
      out += '&';
      i = at;
    }
  }
  return out;
}

bool line_break(char32_t r) { return r == '\n' || r == '\r' || r == 0x2028 || r == 0x2029 || r == 0x85; }
bool table_bar(char32_t r) { return r == '|' || r == 0x2502; }
bool zero_width(char32_t r) { return (r >= 0x200B && r <= 0x200D) || r == 0x2060 || r == 0xFEFF; }
bool dropped_rune(char32_t r) { return is_space(r) || table_bar(r) || zero_width(r); }

// Where a line's text starts once its margin (spaces, table bars) and line numbers (digits ended
// by a tab, ":", a bar or "→") are passed, from the line's first byte at `at`.
std::size_t past_line_margin(std::string_view s, std::size_t at) {
  for (;;) {
    while (at < s.size()) {
      const Rune r = decode_rune(s, at);
      if (line_break(r.value) || !dropped_rune(r.value)) break;
      at += r.size;
    }
    std::size_t end = at;
    while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
    if (end == at) return at;
    while (end < s.size() && s[end] == ' ') ++end;
    if (end == s.size()) return at;
    const Rune sep = decode_rune(s, end);
    if (sep.value != '\t' && sep.value != ':' && !table_bar(sep.value) && sep.value != 0x2192) return at;
    at = end + sep.size;
  }
}

}  // namespace

std::string copy_form(std::string_view text) {
  std::string decoded = decode_html(decode_backslashes(text));
  // Case folded as lower(upper(c)): one representative of each case orbit ("ſ", "s" and "S" alike);
  // a text of ASCII alone is folded below, byte by byte.
  if (!std::ranges::all_of(decoded, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    decoded = to_lower(to_upper(decoded));
  }
  const std::string_view s = decoded;
  std::string out;
  out.reserve(s.size());
  std::size_t i = past_line_margin(s, 0);
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      if (c == '\n' || c == '\r') {
        i = past_line_margin(s, i);
      } else if (c != ' ' && (c < '\t' || c > '\r') && c != '|') {
        out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      }
      continue;
    }
    const Rune r = decode_rune(s, i);
    if (!dropped_rune(r.value)) out.append(s.substr(i, r.size));
    i += r.size;
    if (line_break(r.value)) i = past_line_margin(s, i);
  }
  return out;
}

}  // namespace zuvo
