// X11Desktop: the Desktop on an X server (Xlib, XTest for input, RandR for the primary screen,
// EWMH for windows, XGetImage for captures). The display comes from $DISPLAY. One connection,
// opened by the first call and kept (reopened after a lost server), carries every call; all X
// work of the process runs under one lock, since Xlib's extension records are process-wide, so
// parallel calls are safe and take turns. X errors become error values; the process-wide Xlib
// error handler only records them.
//
// Text is typed by keysym: a character the keyboard map lacks is put on a spare key code for as
// long as it takes the target to read it (spare codes are reused in turn, never all at once).
#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include "platform/desktop/desktop.h"

// Xlib's connection record, kept out of this header.
struct _XDisplay;

namespace zuvo::platform {

class X11Desktop final : public Desktop {
 public:
  // `display`: the display name; empty reads $DISPLAY.
  explicit X11Desktop(std::string display = {}) : display_(std::move(display)) {}
  ~X11Desktop() override;
  X11Desktop(const X11Desktop&) = delete;
  X11Desktop& operator=(const X11Desktop&) = delete;

  void ensure_dpi_aware() override {}
  Result<ScreenSize> screen_size() override;
  Status send_inputs(std::span<const InputEvent> events) override;
  uint16_t scan_code(uint16_t vk) override;
  Result<std::vector<WindowInfo>> enum_windows() override;
  Status show(uint64_t handle, ShowCommand command) override;
  Status move(uint64_t handle, int x, int y, int width, int height) override;
  Status set_foreground(uint64_t handle) override;
  Status post_close(uint64_t handle) override;
  Result<Image> capture(int x, int y, int width, int height) override;
  std::string capture_method() const override { return "X11-XGetImage"; }
  std::string platform_word() const override { return "linux"; }

 private:
  std::string display_;
  _XDisplay* display_conn_ = nullptr;  // guarded by the process-wide X lock
  // A high surrogate that ended the last batch of typing, waiting for its low half.
  std::atomic<char16_t> pending_high_{0};
};

// True when the X server (`display`, empty: $DISPLAY) accepts a connection.
bool x11_display_reachable(const std::string& display = {});
// The X keysym of a virtual-key code (0 when there is none).
unsigned long keysym_for_vk(uint16_t vk);
// Absolute input coordinates (0..65535) to a pixel on a side of `size` pixels, rounded.
int absolute_to_pixel(int32_t absolute, int size);

}  // namespace zuvo::platform
