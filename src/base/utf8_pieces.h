// Text that arrives in pieces cut by bytes, read back whole: a service that streams its answer may
// cut a character between two events, each a JSON text of its own. Each event's invalid bytes are
// kept through the JSON reader as marks (bytes_marked), and a Utf8Joiner gives the text of each
// piece with the bytes restored and a character cut at its end completed by the next piece.
#pragma once

#include <string>
#include <string_view>

namespace zuvo {

// `s` with each byte of an invalid UTF-8 sequence written as a private-use character (U+10FF00 plus
// the byte), the rest as it is: valid UTF-8 that a JSON reader keeps byte for byte. `s` itself
// when it is valid.
std::string bytes_marked(std::string_view s);

// Joins the pieces of one text. Not thread-safe: one per stream.
class Utf8Joiner {
 public:
  // The whole characters of the text so far not yet given: marked bytes restored, a character cut
  // at the end held for the next piece; a byte that begins no character becomes U+FFFD.
  std::string take(std::string_view piece);
  // What is still held (a character the text never completed), as U+FFFD; then nothing is held.
  std::string rest();

 private:
  std::string held_;
};

}  // namespace zuvo
