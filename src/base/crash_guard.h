// The crash guard around timer jobs, scheduled runs and message workers: an exception that escapes
// the job is caught, logged at error level ("goroutine panic recovered" with the job name, the
// crash value and a stack trace of at most 4,096 bytes) and printed as two "[PANIC]" lines on
// standard output; the caller goes on normally. Thread-safe.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/logger.h"

namespace zuvo {

// Runs `job`; returns true when it finished, false when it crashed (and was reported).
bool run_guarded(std::string_view name, const std::function<void()>& job, Logger& log);

// The current thread's stack trace as text, cut to `max_bytes`.
std::string stack_trace(std::size_t max_bytes = 4096);

}  // namespace zuvo
