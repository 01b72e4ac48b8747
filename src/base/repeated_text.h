// RepeatedText: whether a text (a tool's result, the model's words, a record) repeats one of some
// given texts (messages the owner deleted), so that what a program copied from them is found
// without knowing where it came from. Both sides are compared in their copy_form (escapes decoded,
// case folded, layout dropped), so a copy written in any of those ways counts as the text. In that
// form, a text repeats a given one when it holds
//  - the whole of it, for a given text of kShortestRepeated to kLongRun - 1 bytes, or
//  - any kLongRun bytes of it in a row, for a longer one (a result cut short, or one that quotes a
//    long message in part; a run of kLongWindow bytes at some places already counts).
// A given text shorter than kShortestRepeated ("ok", "谢谢", a number) is too common to tell a copy
// from a coincidence, and is never looked for.
//
// Built once from the given texts (hashes of windows of them are kept), then only read: found_in()
// looks up one rolling hash of each window size at each position of the text, so its cost grows
// with the text's length alone, whatever the number or length of the given texts and whatever
// pieces they share. Safe from any thread once built.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace zuvo {

inline constexpr std::size_t kShortestRepeated = 20;
inline constexpr std::size_t kLongRun = 128;

class RepeatedText {
 public:
  explicit RepeatedText(const std::vector<std::string>& texts);

  // Whether no given text is looked for (all were too short).
  bool empty() const { return looked_for_ == 0; }
  // Whether `text` repeats one of the given texts.
  bool found_in(std::string_view text) const;
  // The same, ended early once `ctx` is done: a text whose check was stopped counts as a repeat
  // (what was not checked is not used).
  bool found_in(std::string_view text, const Context& ctx) const;
  // For a text the program may have cut short: whether it repeats one of the given texts or, when
  // it ends with the cut's "...", ends there with the start of one (at least kShortestRepeated
  // bytes of it in its form, a few bytes of a broken character or escape after it left aside).
  bool found_in_cut(std::string_view text) const;

  // The buckets of the pieces of `text` an index keeps. Many texts indexed by them give, for a
  // RepeatedText, the few that may repeat one of its texts (found_in or found_in_cut): those with a
  // bucket of buckets(); any other does not.
  static std::vector<uint16_t> buckets_looked_at(std::string_view text);
  // The buckets the given texts' pieces fall in, each once.
  const std::vector<uint16_t>& buckets() const { return buckets_; }

  // A set of 64-bit hashes (open addressing); sized once, then only read.
  class HashSet {
   public:
    explicit HashSet(std::size_t expected = 0);
    void insert(uint64_t key);
    bool contains(uint64_t key) const;
    bool empty() const { return size_ == 0; }

   private:
    void grow();
    void place(uint64_t slot);  // a key as its slot holds it (spread, never 0)
    std::vector<uint64_t> slots_;
    std::size_t size_ = 0;
  };

 private:
  bool found_in_form(std::string_view form, const Context* ctx) const;
  // Whether a whole short text stands at `at` of `form`, whose window there hashes to `head`.
  bool whole_at(std::string_view form, std::size_t at, uint64_t head) const;
  // Builds starts_ on first use (only cut texts need it).
  void build_starts() const;

  std::size_t looked_for_ = 0;
  std::vector<std::string> starts_of_;  // the first kLongRun - 1 bytes of each form looked for
  HashSet heads_;                    // the first window of each short text
  HashSet whole_;                    // each short text, with its length
  std::bitset<kLongRun> lengths_;    // the lengths of the short texts
  HashSet long_;                     // windows of the long texts, every kLongStep bytes
  std::vector<uint16_t> buckets_;
  mutable std::once_flag starts_built_;
  mutable HashSet starts_;           // each text's starts of kShortestRepeated to kLongRun - 1 bytes
};

}  // namespace zuvo
