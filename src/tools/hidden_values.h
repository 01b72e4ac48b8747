// Keeping the values a file holds when the model writes the file back. The model sees the
// program's secrets masked ("***REDACTED***", an address's password "****"), so a file it read and
// writes again carries masks where the file holds values. Before a write, every mask of the new
// text that stands where the file, masked the same way, has a hidden value gets that value back;
// where a mask cannot be placed while a value the file holds would be lost, the write is refused
// with the lines named. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret_masker.h"

namespace zuvo::tools {

// The text to store in place of `old_text` when the model sent `new_text`; `masker` is how the
// model saw the file.
//
// A mask stands at the place of a hidden value when its line equals a line of the masked file
// (the k-th of several equal lines pairs with the k-th, when both texts have as many), or else
// when the text before it on its line (or after it, when there is any) is the same as before that
// hidden value on its line. A mask the file itself holds at that place (one the owner wrote) stays
// as it is. Errors (Errc::kInvalidArgument) name the lines of `new_text`: a mask whose place fits
// hidden values of different texts, and a mask with no place while a value the file holds is no
// longer in the text.
Result<std::string> keep_hidden_values(std::string_view old_text, std::string_view new_text, const SecretMasker& masker);

// Whether `text` holds a mask a SecretMasker gives.
bool holds_mask(std::string_view text);

}  // namespace zuvo::tools
