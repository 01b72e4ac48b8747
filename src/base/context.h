// Context: cancellation, deadline and request-scoped values for blocking calls.
//
// A Context is a cheap, copyable handle to shared state. Children made with with_cancel,
// with_timeout, with_deadline or with_value are cancelled when their parent is; cancelling a child
// never touches its parent. A deadline cancels the context when it passes, even if nobody polls
// (a shared timer thread fires it), so stop callbacks and waits see it promptly.
// Every method is thread-safe.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zuvo {

class Context {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  // A root context that is never cancelled (unless cancel() is called on it).
  static Context background();

  // A child that can be cancelled on its own; the child is cancelled with this context.
  Context with_cancel() const;
  Context with_deadline(SteadyTime deadline) const;
  Context with_timeout(std::chrono::nanoseconds timeout) const;
  // A child carrying one named value. Lookups walk up to the root.
  Context with_value(std::string key, std::any value) const;
  // A context that keeps this one's values but is never cancelled by it (work that must outlive
  // the request that started it).
  Context detached() const;

  // Cancels this context and its children. Idempotent.
  void cancel() const;

  bool done() const;
  // Null while running; "context canceled" (Errc::kCanceled) or "context deadline exceeded"
  // (Errc::kDeadlineExceeded) once done.
  std::optional<Error> err() const;
  // ok() while running, the cancellation error once done.
  Status check() const;

  std::optional<SteadyTime> deadline() const;
  // Time left before the deadline; nullopt without a deadline.
  std::optional<std::chrono::nanoseconds> remaining() const;

  template <typename T>
  std::optional<T> value(std::string_view key) const {
    const std::any* v = find_value(key);
    if (v == nullptr) return std::nullopt;
    if (const T* t = std::any_cast<T>(v)) return *t;
    return std::nullopt;
  }

  // Sleeps for `d` or until the context ends. Returns ok() after a full sleep, the context's
  // error otherwise.
  Status sleep_for(std::chrono::nanoseconds d) const;
  Status sleep_until(SteadyTime t) const;

  // The stop token fired on cancellation, for std::condition_variable_any waits and
  // std::stop_callback registrations.
  std::stop_token stop_token() const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  const std::any* find_value(std::string_view key) const;
  std::shared_ptr<State> state_;
};

// Texts of the cancellation errors, as callers and people see them.
inline constexpr std::string_view kContextCanceled = "context canceled";
inline constexpr std::string_view kContextDeadlineExceeded = "context deadline exceeded";

}  // namespace zuvo
