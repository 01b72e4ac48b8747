#include "platform/opener.h"

#include <fmt/format.h>

#include "base/text.h"
#include "platform/process.h"

namespace zuvo::platform {
namespace {

// The shell only puts the program, with its arguments passed through untouched, in the background
// and exits: the opener's own application may run for hours.
constexpr std::string_view kOpenerDetach = R"sh("$0" "$@" </dev/null >/dev/null 2>&1 &)sh";
constexpr std::chrono::seconds kOpenerStartBound{10};

}  // namespace

Status XdgOpener::open(std::string_view target) {
  if (target.starts_with('-')) return failf(Errc::kInvalidArgument, "refusing to open {}: it would be read as an option", go_quote(target));
  auto program = look_path(program_);
  if (!program) return fail(program.error());
  ProcessOptions options;
  options.timeout = kOpenerStartBound;
  auto run = platform::run(Context::background(), {"/bin/sh", "-c", std::string(kOpenerDetach), *program, std::string(target)},
                           options);
  if (!run) return fail(run.error());
  if (run->error) return fail(*run->error);
  return ok();
}

}  // namespace zuvo::platform
