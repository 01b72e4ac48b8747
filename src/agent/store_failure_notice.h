// What a chat hears when its message or answer could not be stored in the memory: the store's own
// words (they name the cause: "database or disk is full", a connection the server closed, a column
// it does not have) and what happens next: the answer kept aside and stored by the next start, or,
// when it could not be kept either, the question answered again by the next start.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace zuvo::agent {

// `why`: the store's error. `not_kept`: set when the answer could not be kept aside either (the
// journal's error); the next start then asks the model again.
std::string store_failure_notice(const Error& why, const std::optional<Error>& not_kept);

}  // namespace zuvo::agent
