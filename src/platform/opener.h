// Opener: hands a folder, file, address or program name to the desktop the way a double click
// would: an address ("scheme://", "file:") or an existing path goes to the desktop's default
// handler (`xdg-open`), a bare program name found on PATH is started without arguments.
//
// XdgOpener runs everything by argv (no shell reads the target, so "&" or ";" in it mean
// nothing), with standard input from /dev/null, in its own process group and without ZUVO_*
// variables. It waits at most 10 s for `xdg-open` itself; the application it starts lives on. A
// started program is not waited for at all. Thread-safe: each call starts its own process.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace zuvo::platform {

struct OpenResult {
  std::optional<Error> error;  // could not start, failed ("exit status 4") or timed out
  std::string output;          // what the opener wrote (standard output and error), cut to 4 KiB

  bool ok() const { return !error.has_value(); }
};

class Opener {
 public:
  virtual ~Opener() = default;
  virtual OpenResult open(std::string_view target) = 0;
  // The same, stopped when `ctx` ends (the opener's process group is killed): for an open made on
  // behalf of a message that can be cancelled.
  virtual OpenResult open(const Context& ctx, std::string_view target) {
    (void)ctx;
    return open(target);
  }
};

inline constexpr std::chrono::seconds kOpenerTimeout{10};

class XdgOpener final : public Opener {
 public:
  // `program`: the opener's name on PATH or its path. `display_ready` tells whether there is a
  // desktop to open on; empty asks the X server of $DISPLAY.
  explicit XdgOpener(std::string program = "xdg-open", Duration timeout = kOpenerTimeout,
                     std::function<bool()> display_ready = {})
      : program_(std::move(program)), timeout_(timeout), display_ready_(std::move(display_ready)) {}
  // A target that begins with "-" is refused (Errc::kInvalidArgument): a program would read it as
  // an option. Without a desktop nothing is started: "cannot open X display".
  OpenResult open(std::string_view target) override;
  OpenResult open(const Context& ctx, std::string_view target) override;

 private:
  std::string program_;
  Duration timeout_;
  std::function<bool()> display_ready_;
};

}  // namespace zuvo::platform
