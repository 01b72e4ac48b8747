#include "platform/opener.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "platform/desktop/x11_desktop.h"
#include "platform/process.h"

namespace zuvo::platform {
namespace {

// `$1` is the output file; the rest is the argv to run. The shell only redirects and replaces
// itself: the opener's children (a browser) write into the file, never into a pipe we close.
constexpr std::string_view kOpenerRun = R"sh(f=$1; shift; exec "$@" </dev/null >"$f" 2>&1)sh";
// The program, with no arguments, goes to the background and the shell exits at once.
constexpr std::string_view kOpenerLaunch = R"sh("$0" </dev/null >/dev/null 2>&1 &)sh";
constexpr std::size_t kOutputBytes = 4096;

bool opener_is_address(std::string_view target) {
  return target.find("://") != std::string_view::npos || target.starts_with("file:");
}

bool opener_exists(std::string_view target) {
  struct stat st {};
  return ::stat(std::string(target).c_str(), &st) == 0;
}

OpenResult opener_outcome(Result<ProcessResult> run) {
  OpenResult r;
  if (!run) {
    r.error = run.error();
  } else if (run->timed_out) {
    r.error = Error("timed out", Errc::kTimeout);
  } else {
    r.error = run->error;
  }
  return r;
}

}  // namespace

OpenResult XdgOpener::open(std::string_view target) { return open(Context::background(), target); }

OpenResult XdgOpener::open(const Context& ctx, std::string_view target) {
  if (target.starts_with('-')) {
    return {Error(fmt::format("refusing to open {}: it would be read as an option", go_quote(target)),
                  Errc::kInvalidArgument),
            {}};
  }
  // Without a desktop the opener would fall back to a terminal browser that nobody sees.
  if (!(display_ready_ ? display_ready_() : x11_display_reachable())) return {Error(std::string(kNoDisplay)), {}};
  ProcessOptions options;
  options.timeout = timeout_;
  if (!opener_is_address(target) && !opener_exists(target) && target.find('/') == std::string_view::npos) {
    if (auto program = look_path(target)) {
      return opener_outcome(run(ctx, {"/bin/sh", "-c", std::string(kOpenerLaunch), *program}, options));
    }
  }
  auto program = look_path(program_);
  if (!program) return {program.error(), {}};

  char tmpl[] = "/tmp/zuvo-open-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  if (fd < 0) return {Error(fmt::format("create output file: {}", errno_text(errno)), Errc::kIo), {}};
  ::close(fd);
  OpenResult r = opener_outcome(
      run(ctx, {"/bin/sh", "-c", std::string(kOpenerRun), "sh", tmpl, *program, std::string(target)},
          options));
  if (auto out = read_file(tmpl)) r.output = cut_bytes(*out, kOutputBytes);
  ::unlink(tmpl);
  return r;
}

}  // namespace zuvo::platform
