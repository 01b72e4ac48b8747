// Classes of failed model calls, the classifier that sorts an error text into one, and the texts
// shown to the person for each class.
//
// The class decides whether a call is tried again, how long to wait, whether the router fails over
// and whether the agent shortens the conversation. Classification looks for keywords anywhere in
// the lower-cased error text, so status codes and the service's wording inside a quoted body count;
// a status code counts only where it is not part of a longer number (a token count or a port).
// All functions are pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zuvo::llm {

enum class ErrorKind : int {
  kTransient = 0,     // network trouble, time-out, gateway errors
  kRateLimit = 1,     // too many requests or quota
  kAuth = 2,          // key refused
  kBilling = 3,       // payment needed
  kFormat = 4,        // malformed request
  kContextLimit = 5,  // conversation too long for the model
  kUnknown = 6,
};

// "transient", "rate_limit", "auth", "billing", "format", "context_limit", "unknown".
std::string_view error_kind_name(ErrorKind kind);

// No error at all is transient.
ErrorKind classify_error(const std::optional<Error>& error);
ErrorKind classify_error(const Error& error);
// Classifies a bare error text.
ErrorKind classify_error_text(std::string_view text);

// The text for the person at the other end; nullopt prints as "<nil>".
std::string user_friendly_error(ErrorKind kind, const std::optional<Error>& error);

// True for the classes that no retry can fix: auth, billing, format and context_limit.
bool is_permanent(ErrorKind kind);

}  // namespace zuvo::llm
