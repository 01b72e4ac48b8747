/*
 * Wraps a job in two catch clauses and sends whatever escapes to one reporter, which takes a
 * single stack trace and uses it for both the log record and the console text.
 */
#include "base/crash_guard.h"

#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "base/text.h"

namespace zuvo {

std::string stack_trace(std::size_t max_bytes) {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  if (symbols != nullptr) {
    for (int i = 0; i < n; ++i) {
      out += symbols[i];
      out += '\n';
    }
    // backtrace_symbols() returns one allocated block holding the pointers and their strings, so
    // one free() releases all of it.
    std::free(symbols);
  }
  return cut_bytes(out, max_bytes);
}

namespace {

void report_crash(std::string_view name, std::string_view value, Logger& log) {
  const std::string trace = stack_trace(4096);
  log.error("goroutine panic recovered", {{"goroutine", name}, {"panic", value}, {"stack", trace}});
  std::string lines = fmt::format("[PANIC] goroutine {} crashed: {}\n", go_quote(name), value);
  lines += fmt::format("[PANIC] stack trace:\n{}\n", trace);
  // Both lines go out in one call, so output from another thread using stdout cannot fall between
  // them.
  std::fwrite(lines.data(), 1, lines.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

bool run_guarded(std::string_view name, const std::function<void()>& job, Logger& log) {
  try {
    job();
    return true;
  } catch (const std::exception& e) {
    report_crash(name, e.what(), log);
  } catch (...) {
    report_crash(name, "unknown exception", log);
  }
  return false;
}

}  // namespace zuvo
