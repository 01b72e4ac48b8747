// The forms a secret takes in a request, and finding one in a text.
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
#include <string>
#include <string_view>
#include <vector>

namespace zuvo::net {

// One form: a sequence of units, each written one of its ways. A unit with one way is a run of
// letters and digits.
struct SecretForm {
  struct Unit {
    std::vector<std::string> ways;
  };
  std::vector<Unit> units;
  std::size_t anchor = 0;  // the longest single-way unit, searched first; units.size() when there is none
};

// The raw form of `value` and its base64 forms with at least `min_size` characters each.
std::vector<SecretForm> secret_forms(std::string_view value, std::size_t min_size);

// True when `text` holds `form` written in any mix of its units' ways.
bool form_found(const SecretForm& form, std::string_view text);

}  // namespace zuvo::net
