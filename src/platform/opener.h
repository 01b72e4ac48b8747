// Opener: hands a folder, file or address to the desktop's default application (a file manager,
// a browser), the way a double click would. The program is started and not waited for.
//
// XdgOpener runs `xdg-open` by argv (no shell reads the target), with standard input from
// /dev/null, output discarded, in its own process group and without ZUVO_* variables; the program
// it starts outlives the call. Thread-safe: each call starts its own process.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zuvo::platform {

class Opener {
 public:
  virtual ~Opener() = default;
  // Starts the default application for `target`. An error when the opener program cannot be
  // started (not installed, not executable); what the started program does is not observed.
  virtual Status open(std::string_view target) = 0;
};

class XdgOpener final : public Opener {
 public:
  // `program`: the opener's name on PATH or its path.
  explicit XdgOpener(std::string program = "xdg-open") : program_(std::move(program)) {}
  // A target that begins with "-" is refused (Errc::kInvalidArgument): the opener would read it
  // as an option.
  Status open(std::string_view target) override;

 private:
  std::string program_;
};

}  // namespace zuvo::platform
