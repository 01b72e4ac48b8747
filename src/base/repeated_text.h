// RepeatedText: whether a text (a tool's result) repeats one of some given texts (messages the owner
// deleted), so that what a program copied from them is found without knowing where it came from.
// A text repeats a given one when it holds
//  - the whole of it, for a given text of kShortestRepeated to kLongRun - 1 bytes (spaces around it
//    left aside), or
//  - any kLongRun bytes of it in a row, for a longer one (a result cut short, or one that quotes a
//    long message in part),
// as written or as a JSON string writes it (quotes, line breaks and "<" escaped).
// A given text shorter than kShortestRepeated ("ok", "谢谢", a number) is too common to tell a copy
// from a coincidence, and is never looked for.
//
// Built once from the given texts (short pieces of them are indexed), then only read: found_in()
// looks up one piece of the text every few bytes, so its cost grows with the text's length alone,
// whatever the number or length of the given texts. Safe from any thread once built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zuvo {

inline constexpr std::size_t kShortestRepeated = 20;
inline constexpr std::size_t kLongRun = 128;

class RepeatedText {
 public:
  explicit RepeatedText(const std::vector<std::string>& texts);

  // Whether no given text is looked for (all were too short).
  bool empty() const { return texts_.empty(); }
  // Whether `text` repeats one of the given texts.
  bool found_in(std::string_view text) const;

  // The buckets of the pieces found_in() looks at in `text`, each once. Many texts indexed by them
  // give, for a RepeatedText, the few that may repeat one of its texts: those with a bucket of
  // buckets(); any other does not.
  static std::vector<uint16_t> buckets_looked_at(std::string_view text);
  // The buckets the given texts' pieces fall in, each once.
  std::vector<uint16_t> buckets() const;

 private:
  struct Piece {
    uint32_t text = 0;    // index in texts_
    uint32_t offset = 0;  // where the piece starts in it
  };
  // Whether the piece found at `at` of `text` lies in a run long enough to count.
  bool counts(std::string_view text, std::size_t at, const Piece& piece) const;

  std::vector<std::string> texts_;
  std::vector<std::pair<uint64_t, Piece>> pieces_;  // sorted by the piece's bytes
  std::vector<uint64_t> filter_;                      // a bit per bucket of pieces: some piece may fall there
};

}  // namespace zuvo
