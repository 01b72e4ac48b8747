/*
 * Decodes the text one rune at a time, stepping by each rune's size, and appends it as itself or
 * as an escape.
 */
#include "support/json_dumps.h"

#include <fmt/format.h>

#include "base/unicode_text.h"

namespace zuvo::testing {

std::string json_dumps_ascii(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const Rune r = decode_rune(text, i);
    i += r.size;
    const char32_t c = r.value;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(c));
    } else {
      const uint32_t v = static_cast<uint32_t>(c) - 0x10000;
      out += fmt::format("\\u{:04x}\\u{:04x}", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
    }
  }
  return out + "\"";
}

}  // namespace zuvo::testing
