// The one way to cut a text that may hold the owner's words or a stored text: the secrets the
// program holds are shown by their names (as the model is shown them, base/secret_masker.h) in the
// whole text first, then it is cut, so a cut may split a name but never a secret, and no piece of
// one is kept, shown or sent. Without a source of secrets each is the plain cut of
// base/unicode_text.h. Safe from any thread as the source is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/call_secrets.h"

namespace zuvo {

// As truncate_bytes: the named text whole when it has at most `bytes` bytes, else its first
// `bytes` bytes and "...".
std::string truncate_named(const SecretsSource& source, std::string_view text, std::size_t bytes);
// As cut_bytes: the named text's first `bytes` bytes.
std::string cut_named(const SecretsSource& source, std::string_view text, std::size_t bytes);
// As truncate_runes: the named text's first `chars` characters, "..." after a cut.
std::string truncate_named_runes(const SecretsSource& source, std::string_view text, std::size_t chars);

}  // namespace zuvo
