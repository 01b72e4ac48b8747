// The forms a secret takes in a text (a request the outbound door checks, a tool's result or a log
// line the masker hides it in), and finding them: one reading of every writing for both.
//
// A secret leaves as its raw bytes, escaped as a URL or a form writes it (a byte as %XX in either
// hex case, a space as "+"), escaped as a JSON string writes it (\/, \", \\, \n and the like,
// \uXXXX in either hex case, a character beyond the BMP as a surrogate pair), or inside base64
// (standard or URL-safe alphabet) at any of the three places it may stand in the encoder's groups.
// Each byte may be escaped on its own, as encoders differ in which bytes they escape; letters and
// digits are never escaped, so a run of them is what a search looks for first.
//
// A value's forms are built once (secret_forms) and each is then found with one pass over a text
// (form_found): the raw form, which also stands for every escaped writing, and one per base64
// placement whose part fixed by the value alone (not by the bytes around it) is long enough to be
// distinctive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zuvo {

// One form: a sequence of units, each written one of its ways. A unit with one way is a run of
// letters and digits.
struct SecretForm {
  struct Unit {
    std::vector<std::string> ways;
  };
  std::vector<Unit> units;
  std::size_t anchor = 0;  // the longest single-way unit, searched first; units.size() when there is none
};

// The shortest base64 form looked for: fewer characters fit too many texts.
inline constexpr std::size_t kMinSecretForm = 8;

// The raw form of `value` and its base64 forms with at least `min_size` characters each.
std::vector<SecretForm> secret_forms(std::string_view value, std::size_t min_size = kMinSecretForm);

// The most bytes a writing of `form` takes (each unit written its longest way).
std::size_t longest_writing(const SecretForm& form);

// True when `text` holds `form` written in any mix of its units' ways.
bool form_found(const SecretForm& form, std::string_view text);

// Many forms found with one pass over a text, however many there are: a form with a run of
// letters and digits of at least kIndexedAnchor bytes is looked up at each place of the text by
// the first bytes of one such run; any other form is searched on its own (form_found). Read-only once built: safe from any
// thread.
class FormIndex {
 public:
  static constexpr std::size_t kIndexedAnchor = 4;

  // Adds `form` for `owner`. The form must stay where it is for as long as the index is used.
  void add(const SecretForm& form, std::size_t owner);
  // The owner of a form that `text` holds, among those `wanted` accepts; nullopt when none.
  std::optional<std::size_t> find(std::string_view text, const std::function<bool(std::size_t)>& wanted) const;

  // One place a form stands: text[begin, end) writes a form of `owner`.
  struct Match {
    std::size_t owner = 0;
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  // Every place `text` holds a form, overlapping ones included, each the longest writing that
  // starts there.
  std::vector<Match> find_all(std::string_view text) const;

 private:
  struct Candidate {
    const SecretForm* form;
    std::size_t owner;
    std::size_t unit;  // the run of the form looked up
  };
  static constexpr unsigned kFilterBits = 16;
  // A bit for each hash of the anchors' first bytes: most places of a text are passed over
  // after one test.
  std::vector<std::uint64_t> filter_ = std::vector<std::uint64_t>((std::size_t{1} << kFilterBits) / 64);
  std::unordered_map<std::uint64_t, std::vector<Candidate>> by_start_;
  std::vector<Candidate> unindexed_;

  // Calls `on(candidate, anchor position)` at every place an anchor of an indexed form stands.
  void each_indexed_anchor(std::string_view text, const std::function<bool(const Candidate&, std::size_t)>& on) const;
};

}  // namespace zuvo
