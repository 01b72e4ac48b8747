// Error values and Result<T>.
//
// An Error is a message plus an optional cause. Wrapping adds a step prefix the way the rest of the
// system words failures ("load config: open config.yaml: permission denied") while keeping the
// cause reachable, so callers can ask whether a chain contains, say, a cancellation.
// Errors are immutable values; copies share the cause chain. Thread-safe to copy and read.
#pragma once

#include <algorithm>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace zuvo {

// Well-known conditions that callers test for (never the message text). Most errors are
// Errc::kGeneric.
enum class Errc {
  kGeneric,
  kCanceled,          // "context canceled"
  kDeadlineExceeded,  // "context deadline exceeded"
  kTimeout,           // an operation's own time limit (HTTP, process)
  kNotFound,          // a missing file or record
  kInvalidArgument,   // bad input from a caller or a person
  kClosed,            // use after Close
  kIo,                // the operating system refused a read, write, sync or rename
  kCorrupt,           // stored data that does not decode, or a store's tables that are not its own
  kUnavailable,       // a server that cannot be reached or does not answer (the memory database's)
  kNoSpace,           // the disk (or the database server's) is full
  kAlreadyExists,     // a record under this key exists already (the key itself is refused)
  kOutcomeUnknown,    // a write whose fate is unknown: the store may still carry it out
  kRefused,           // a peer refused the request for good: sending it again changes nothing
  kLimitReached,      // a server ended the operation at a limit set for it (a database's statement limit)
};

class Error {
 public:
  explicit Error(std::string message, Errc code = Errc::kGeneric)
      : message_(std::move(message)), code_(code) {}

  // "step: <cause text>"; the cause's code is inherited.
  static Error wrap(std::string_view step, const Error& cause);

  // The whole text, causes included.
  std::string text() const;
  // This layer's own message, without the cause.
  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  Errc code() const { return code_; }

  // True when this error or any cause carries `code`.
  bool is(Errc code) const;

  // The same error (text and causes) with `code` as its own: a layer that knows what a failure
  // means to its callers ("the stored file does not decode") says so without changing the text.
  Error with_code(Errc code) const {
    Error e = *this;
    e.code_ = code;
    return e;
  }

 private:
  std::string message_;
  Errc code_ = Errc::kGeneric;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// The success value of a Status.
inline Status ok() { return {}; }

// The text of a system error number as Go's syscall errors read: strerror's words with a
// lower-case first letter ("no such file or directory").
std::string errno_text(int err);
// The code of a system error number: Errc::kNotFound for ENOENT and ENOTDIR (nothing stands at the
// path), Errc::kNoSpace for ENOSPC and EDQUOT (a full disk or quota), Errc::kIo for every other
// refusal.
Errc errno_code(int err);

// `return fail("bad value");` in any function returning Result<T> or Status.
inline std::unexpected<Error> fail(std::string message, Errc code = Errc::kGeneric) {
  return std::unexpected<Error>(Error(std::move(message), code));
}
template <typename... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}
// `return failf(Errc::kNotFound, "no task {}", id);`: a formatted error with a code callers test.
template <typename... Args>
std::unexpected<Error> failf(Errc code, fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...), code));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// `return wrap("load config", r.error());`
inline std::unexpected<Error> wrap(std::string_view step, const Error& cause) {
  return std::unexpected<Error>(Error::wrap(step, cause));
}

}  // namespace zuvo

// "{}" prints an error's whole text. Only <fmt/core.h> here: every file includes this header.
template <>
struct fmt::formatter<zuvo::Error> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const zuvo::Error& e, fmt::format_context& ctx) const {
    const std::string text = e.text();
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
