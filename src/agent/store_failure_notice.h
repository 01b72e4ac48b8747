// What a chat hears when its message or answer could not be stored in the memory: the cause, read
// from the error's code (a full disk, a server that does not answer, tables that are not the
// program's, a database kept busy, ...), with advice, and what happens next: the answer kept aside
// and stored by the next start, or, when it could not be kept either, the question answered again
// by the next start. A write whose fate is unknown (Errc::kOutcomeUnknown) "may not have been"
// stored. Never the error's own text: it can hold a path or the driver's words (the log has it).
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace zuvo::agent {

// `why`: the store's error. `not_kept`: set when the answer could not be kept aside either (the
// journal's error); the next start then asks the model again.
std::string store_failure_notice(const Error& why, const std::optional<Error>& not_kept);

}  // namespace zuvo::agent
