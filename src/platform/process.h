// Process runner: starts a program (argv, searched on PATH) or a command line through /bin/sh -c,
// captures its output and waits for it, bounded by a time-out and a Context.
//
// Every child runs in its own process group with standard input from /dev/null (or the caller's input), without any
// ZUVO_* variable in its environment, and with default signal dispositions. A time-out or a
// cancelled Context kills the whole group (SIGKILL), so grandchildren started by a shell die too;
// the direct child is always reaped. Output beyond the per-stream cap is read and discarded so the
// child never blocks on a full pipe.
// All functions are thread-safe; each call owns its child and its buffers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace zuvo::platform {

// One change to the inherited environment: set `name` to `value`, or remove it when `value` is
// empty (nullopt).
struct EnvChange {
  std::string name;
  std::optional<std::string> value;
};

struct ProcessOptions {
  // Working folder; empty runs in the current folder.
  std::string dir;
  // Applied in order on top of the inherited environment (ZUVO_* variables are removed afterwards
  // whatever these say). A change of PATH also decides where run() looks for the program.
  std::vector<EnvChange> env;
  // Standard error goes into the standard output buffer (one stream, in write order).
  bool merge_output = false;
  // Bytes kept per stream; the rest is read and discarded and the stream marked truncated.
  // 0 keeps everything.
  std::size_t max_output = 16u << 20;
  // With max_output: the last `keep_tail` bytes past the kept head are kept too (in out_tail and
  // err_tail), so a caller that shows a head and a tail holds no more than it shows. 0: none.
  std::size_t keep_tail = 0;
  // Kills the process group when it passes; 0 means no limit beyond the Context.
  Duration timeout{0};
  // What the child reads on standard input (from an in-memory file); nullopt: /dev/null.
  std::optional<std::string> input{};
};

struct ProcessResult {
  // The exit status; -1 when the child ended by a signal.
  int exit_code = -1;
  // The terminating signal, 0 when the child exited.
  int signal = 0;
  std::string out;
  std::string err;  // empty with merge_output
  bool out_truncated = false;
  bool err_truncated = false;
  // The end of a truncated stream (options.keep_tail), after bytes that were dropped.
  std::string out_tail;
  std::string err_tail;
  // The group was killed because options.timeout passed (error code Errc::kTimeout).
  bool timed_out = false;
  // The group was killed because the Context ended (error code Errc::kCanceled or
  // Errc::kDeadlineExceeded).
  bool canceled = false;
  Duration duration{0};
  // How the run failed, worded as Go's os/exec does: "exit status 2", "signal: killed",
  // "signal: terminated". Empty for a clean exit with status 0.
  std::optional<Error> error;

  bool success() const { return !error.has_value(); }
};

// Runs argv[0] with arguments argv[1..]. A name without '/' is looked up on the child's PATH;
// a relative path is taken from the working folder.
// The Result's error is a failure to start: `exec: "foo": executable file not found in $PATH`,
// `chdir /x: no such file or directory`, `fork/exec /bin/x: permission denied`. Once started,
// every outcome, including a non-zero exit and a kill, is a ProcessResult.
Result<ProcessResult> run(const Context& ctx, const std::vector<std::string>& argv,
                          const ProcessOptions& options = {});

// Runs `command` through `/bin/sh -c`.
Result<ProcessResult> run_shell(const Context& ctx, std::string_view command,
                                const ProcessOptions& options = {});

// Finds an executable the way run() does: a name holding '/' is checked as given, any other name
// is searched in `path_list` (a colon-separated list; nullopt reads $PATH). The error reads
// `exec: "foo": executable file not found in $PATH` (Errc::kNotFound).
Result<std::string> look_path(std::string_view name,
                              std::optional<std::string_view> path_list = std::nullopt);

// Go's wording for a wait status: "exit status N", "signal: killed", "signal: terminated"...;
// empty for a clean exit. Exposed for callers that reap children themselves.
std::string describe_wait_status(int wait_status);

}  // namespace zuvo::platform
