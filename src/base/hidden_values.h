// Putting the program's secrets back into text the model gives to be stored. The model is shown
// each secret as a placeholder naming it ("[secret:llm.api_key]", base/secret_masker.h); where it
// writes one into the text that showed it, the secret of that name is stored, in the one form the
// text being replaced shows it in. Nothing is placed by position or by the text around it. Pure functions, safe from
// any thread.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/redact.h"

namespace zuvo {

// The text being replaced or added to (a file's text as the model reads it, a stored record);
// empty when there is none yet. Asked at most once, and only for a text that needs it.
using StoredText = std::function<Result<std::string>()>;

// Whether put_back_secrets has anything to do for `sent`: a placeholder, or (for a text that
// replaces the stored one) a mask of the earlier form ("***REDACTED***", "****").
bool holds_secret_marks(std::string_view sent, bool replaces);

// `sent` as it is to be stored: every placeholder of a known secret that the stored text shows
// (as the names view shows it) replaced by that secret, in the form the stored text gives it. A
// secret goes back only into the text that showed its name: a name the stored text does not show
// (a new text shows none) is refused, so no text can take in another setting's, field's or file's
// secret by naming it. Refused (Errc::kInvalidArgument, nothing to be stored) also for a
// placeholder no secret has (unless the stored text holds it as plain text: then it is plain
// text), for a known one the stored text holds as plain text (which is meant cannot be told), for
// a secret the stored text shows in more than one form, and for a retired one (its setting gone or
// changed) that the stored text does not show (where it shows one, its old value goes back: the text
// keeps what it held). "***REDACTED***" and "****" are plain text, except where
// `replaces` and the new text would lose a value the stored text holds: a line with such a mask
// that equals the masked view of exactly one line of the stored text (and stands once) gets that
// line back, and where values are still lost the text is refused naming the lines.
Result<std::string> put_back_secrets(std::string_view sent, const KnownSecrets& secrets, const StoredText& stored,
                                     bool replaces);

// `reply`, a model's rewrite of the text `source` the owner gave it (the model was shown that text
// with its secrets named), with each name of a secret that `source` holds as a value put back in
// the one form `source` gives it; any other name (one `source` writes as a name itself, or holds
// in more than one form, or not at all) is left as it stands, for the door that stores the text
// to judge.
std::string put_back_source_secrets(std::string_view reply, const KnownSecrets& secrets, std::string_view source);

// A text to be stored and the text it replaces ("" for a new one).
struct ReplacingText {
  std::string* text = nullptr;
  std::string stored;
};

// Puts back the secrets each of `texts` names (put_back_secrets, each replacing its stored text);
// `secrets` is asked once, and only when a text holds a name or a mask. Refused as put_back_secrets
// refuses; the texts may then be partly changed and are not to be stored.
Status put_back_secrets_in(std::span<ReplacingText> texts, const std::function<KnownSecrets()>& secrets);

}  // namespace zuvo
