// Hiding the secrets the program holds in a text that leaves it (a tool's result), with a record
// of where each hidden value stood, and cuts of such a text that never show part of a secret.
//
// A SecretMasker is built from KnownSecrets once and then only read: safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/redact.h"

namespace zuvo {

// What the password of an address is replaced by ("postgres://u:****@host"), as the settings show it.
inline constexpr std::string_view kMaskedPassword = "****";

// One hidden value: the raw bytes [raw_pos, raw_pos + value.size()) became the mask at
// [pos, pos + size) of the masked text.
struct HiddenValue {
  std::size_t raw_pos = 0;
  std::size_t pos = 0;
  std::size_t size = 0;
  std::string value;
};

// A masked text and its hidden values, in order.
struct MaskedText {
  std::string text;
  std::vector<HiddenValue> hidden;

  // Where the raw byte offset `raw` lands in the masked text (the start of a mask for an offset
  // inside its hidden value).
  std::size_t masked_offset(std::size_t raw) const;
};

// Whether text[start, end) stands as the password of an address: "scheme://user:" before it
// (the user may be empty) and "@" after it.
bool is_address_password_at(std::string_view text, std::size_t start, std::size_t end);

class SecretMasker {
 public:
  // Every form the secrets are searched in, longest first:
  //  - each distinctive value (is_distinctive_secret) becomes kRedactedValue;
  //  - each address credential as "user:password" where it stands whole, kRedactedValue;
  //  - a value or an address password standing as the password of an address
  //    ("scheme://user:<it>@") becomes kMaskedPassword, the user left in view; outside an
  //    address ":<password>@" becomes ":***REDACTED***@".
  // Each value is also searched in the escaped forms the program's JSON and YAML files give it
  // (a '"' or '\' escaped, '<', '>' and '&' as \u003c..., a quote doubled in single quotes).
  explicit SecretMasker(const KnownSecrets& secrets);
  SecretMasker() = default;

  bool empty() const { return forms_.empty(); }
  // The length of the longest form searched (0 without secrets).
  std::size_t longest_form() const { return longest_; }
  MaskedText mask(std::string_view text) const;
  std::string masked(std::string_view text) const { return mask(text).text; }

  // The first `bytes` bytes of the masked `text`, and its last `bytes`: exactly what masking the
  // whole text and then cutting it gives, while only the bytes near the part kept are searched.
  std::string masked_head(std::string_view text, std::size_t bytes) const;
  std::string masked_tail(std::string_view text, std::size_t bytes) const;

  // One form a secret is searched in.
  struct Form {
    std::string needle;
    bool whole = false;     // only where the bytes around cannot continue a name or a value
    bool password = false;  // an address password: whatever its length, only between ':' and '@'
  };

 private:
  std::vector<Form> forms_;
  std::size_t longest_ = 0;  // the longest needle
};

}  // namespace zuvo
