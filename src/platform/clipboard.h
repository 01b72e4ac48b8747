// Clipboard: the desktop's clipboard as text. XclipClipboard runs `xclip` by argv on the
// CLIPBOARD selection as UTF-8 text, the text written on its standard input (never quoted into a
// command). xclip keeps a child serving the selection after the write returns, as the clipboard
// on X works. Thread-safe: each call runs its own process.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace zuvo::platform {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The clipboard's text, "" when it is empty.
  virtual Result<std::string> read(const Context& ctx) = 0;
  virtual Status write(const Context& ctx, std::string_view text) = 0;
};

class XclipClipboard final : public Clipboard {
 public:
  explicit XclipClipboard(std::string program = "xclip") : program_(std::move(program)) {}
  Result<std::string> read(const Context& ctx) override;
  Status write(const Context& ctx, std::string_view text) override;

 private:
  std::string program_;
};

}  // namespace zuvo::platform
