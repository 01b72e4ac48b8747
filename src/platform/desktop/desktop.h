// Desktop: the operating system's screen, windows and input queue as the desktop tools use them.
// Input events keep the meaning of synthetic input on the classic desktop: pointer positions in
// absolute coordinates from 0 to 65535 across the primary screen, wheel amounts in units of 120
// per notch, keys by virtual-key code and text by UTF-16 code unit, so that the tools' sequences,
// timings and arithmetic are the same on every back end.
//
// Every operation answers with an error value, never a process exit; without a display the error
// reads "cannot open X display" (or the back end's equivalent). Implementations are safe to call
// from several threads at once; events of parallel calls may interleave between sends.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace zuvo::platform {

inline constexpr std::string_view kNoDisplay = "cannot open X display";

struct ScreenSize {
  int width = 0;
  int height = 0;
  bool operator==(const ScreenSize&) const = default;
};

struct InputEvent {
  enum class Kind : unsigned char {
    kMove,       // pointer to (dx, dy), absolute 0..65535
    kLeftDown,   // at (dx, dy)
    kLeftUp,
    kRightDown,
    kRightUp,
    kWheel,      // wheel by `wheel` units; positive turns away from the user (up)
    kKey,        // virtual-key `vk` down or up; `scan` the back end's scan code
    kUnicode,    // UTF-16 code unit `unit` down or up
  };
  Kind kind = Kind::kMove;
  int32_t dx = 0;
  int32_t dy = 0;
  int32_t wheel = 0;
  uint16_t vk = 0;
  uint16_t scan = 0;
  uint16_t unit = 0;
  bool up = false;
  bool extended = false;

  bool operator==(const InputEvent&) const = default;
};

struct WindowRect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
  bool operator==(const WindowRect&) const = default;
};

// One top-level window that is shown (or minimised) and has a title.
struct WindowInfo {
  uint64_t handle = 0;
  std::string title;
  std::string class_name;  // at most 255 bytes
  uint32_t pid = 0;
  WindowRect rect;         // outer rectangle in screen pixels, frame included
  bool operator==(const WindowInfo&) const = default;
};

enum class ShowCommand : unsigned char { kRestore, kMaximize, kMinimize };

// width × height pixels, 4 bytes each (red, green, blue, alpha 255), rows top to bottom.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Asks once per process for physical pixels (nothing to do where that is the default).
  virtual void ensure_dpi_aware() = 0;
  // The primary screen's size in pixels.
  virtual Result<ScreenSize> screen_size() = 0;
  // Queues the events in order, as one batch; an empty list succeeds.
  virtual Status send_inputs(std::span<const InputEvent> events) = 0;
  // The scan code of a virtual-key code (0 when unknown); only recorded in key events.
  virtual uint16_t scan_code(uint16_t vk) = 0;

  // Shown, titled top-level windows, top of the stacking order first.
  virtual Result<std::vector<WindowInfo>> enum_windows() = 0;
  virtual Status show(uint64_t handle, ShowCommand command) = 0;
  // Places the window's outer rectangle.
  virtual Status move(uint64_t handle, int x, int y, int width, int height) = 0;
  // Raises and activates the window; an error when it did not become the active one.
  virtual Status set_foreground(uint64_t handle) = 0;
  // Asks the window's application to close it; does not wait.
  virtual Status post_close(uint64_t handle) = 0;

  // A copy of the screen rectangle; parts outside the screen are black. width, height >= 1.
  virtual Result<Image> capture(int x, int y, int width, int height) = 0;
  // The capture method's name for the information line ("X11-XGetImage").
  virtual std::string capture_method() const = 0;
  // The platform word for the information line ("linux").
  virtual std::string platform_word() const = 0;
};

}  // namespace zuvo::platform
