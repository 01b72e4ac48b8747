// Hiding the secrets the program holds in a text that leaves it (a tool's result, a log line),
// with a record of where each hidden value stood, and cuts of such a text that never show part of
// a secret. The model is shown each secret as a placeholder naming it ("[secret:llm.api_key]"), so
// what it writes back can have each one put back by name (base/hidden_values.h); the log shows
// masks ("***REDACTED***", an address's password "****").
//
// A SecretMasker is built from KnownSecrets once and then only read: safe from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/redact.h"
#include "base/secret_forms.h"

namespace zuvo {

// What the password of an address is replaced by in the masked view ("postgres://u:****@host"),
// as the settings show it.
inline constexpr std::string_view kMaskedPassword = "****";

// A secret's placeholder: "[secret:<name>]", the name made of is_secret_name_byte bytes.
inline constexpr std::string_view kSecretNameOpen = "[secret:";
inline constexpr char kSecretNameClose = ']';
std::string secret_placeholder(std::string_view name);

// A placeholder standing in a text: text[pos, pos + size) is "[secret:<name>]".
struct SecretPlaceholder {
  std::size_t pos = 0;
  std::size_t size = 0;
  std::string_view name;
};
// Every placeholder of `text`, in order.
std::vector<SecretPlaceholder> find_secret_placeholders(std::string_view text);

// How a hidden secret is shown.
enum class SecretView {
  kNames,  // its placeholder, the user of an address left in view: what the model is shown
  kMasks,  // kRedactedValue, an address's password kMaskedPassword: what the log shows
};

// One hidden value: the raw bytes [raw_pos, raw_pos + value.size()) (the secret `name` in one of
// its forms) became [pos, pos + size) of the masked text.
struct HiddenValue {
  std::size_t raw_pos = 0;
  std::size_t pos = 0;
  std::size_t size = 0;
  std::string value;
  std::string name;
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
  //  - each distinctive value (is_distinctive_secret), wherever it stands;
  //  - any other value only as an address's password: between ":" and "@" ("user:pw@",
  //    ":pw@"), and as the value of a "password=" parameter;
  //  - each address credential as "user:password" where it stands whole (the user stays in view
  //    in the names view).
  // A value or an address password standing as the password of an address ("scheme://user:<it>@")
  // is chosen before an overlapping form, so the user stays in view. Each value is also searched
  // in the escaped forms the program's JSON and YAML files give it (a '"' or '\' escaped, '<', '>'
  // and '&' as \u003c..., a quote doubled in single quotes) and percent-escaped as an address or
  // a form writes it ("123%3AABC"); a distinctive value also in every writing the outbound door
  // finds (base/secret_forms.h: any mix of percent and JSON escapes, inside base64).
  // The log's masks unless the model's names are asked for.
  explicit SecretMasker(const KnownSecrets& secrets, SecretView view = SecretView::kMasks);
  SecretMasker() = default;

  bool empty() const { return forms_.empty() && !writings_; }
  // The length of the longest form searched (0 without secrets).
  std::size_t longest_form() const { return longest_; }
  MaskedText mask(std::string_view text) const;
  std::string masked(std::string_view text) const { return mask(text).text; }
  // `text` with the held secrets hidden first, then `shapes` (a reader of what secrets look like:
  // an address's "user:…@", a "password=…") run on each stretch left between them only: a reader
  // of shapes never takes part of a held value away before it is found whole.
  std::string masked_then(std::string_view text, const std::function<std::string(std::string_view)>& shapes) const;

  // The first `bytes` bytes of the masked `text`, and its last `bytes`: exactly what masking the
  // whole text and then cutting it gives, while only the bytes near the part kept are searched.
  std::string masked_head(std::string_view text, std::size_t bytes) const;
  std::string masked_tail(std::string_view text, std::size_t bytes) const;

  // The forms of the secret `name` (its raw value first, then each escaped form that differs);
  // null when no secret has that name.
  const std::vector<std::string>* forms_of(std::string_view name) const;

  // Where a form may stand.
  enum class Place {
    kAnywhere,
    kWhole,     // where the bytes around cannot continue a name or a value
    kPassword,  // as an address's password: between ':' and '@', or after "password="
  };
  // One form a secret is searched in.
  struct Form {
    std::string needle;
    std::string name;       // of the secret
    std::size_t keep = 0;   // leading bytes of the needle that stay in the names view ("user:")
    Place place = Place::kAnywhere;
  };

 private:
  // The distinctive values' forms as the door finds them, indexed, one Form naming each owner:
  // shared so that copies of the masker read the same index.
  struct Writings {
    std::vector<std::vector<SecretForm>> forms;
    std::vector<Form> names;
    FormIndex index;
  };

  std::vector<Form> forms_;
  std::shared_ptr<const Writings> writings_;
  std::map<std::string, std::vector<std::string>, std::less<>> forms_by_name_;
  SecretView view_ = SecretView::kNames;
  std::size_t longest_ = 0;  // the longest needle
};

}  // namespace zuvo
