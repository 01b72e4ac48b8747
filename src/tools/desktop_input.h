// The input layer of the desktop tools: pixel to absolute conversion, the mouse sequences (move,
// click, double click, right click, scroll, drag), keys by name, hotkeys and Unicode typing in
// batches, all as InputEvent lists sent through a platform::Desktop. The pauses between sends go
// through an injectable sleeper so tests can record them.
//
// Thread-safe: holds only its desktop (itself thread-safe) and the sleeper.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/desktop/desktop.h"

namespace zuvo::tools {

// Pauses of the input sequences.
inline constexpr std::chrono::milliseconds kDragPressPause{50};
inline constexpr std::chrono::milliseconds kDragStepPause{10};
inline constexpr std::chrono::milliseconds kDragReleasePause{30};
inline constexpr std::chrono::milliseconds kTypeBatchPause{10};
inline constexpr int kDragSteps = 10;
inline constexpr std::size_t kTypeBatchRecords = 20;
inline constexpr int32_t kWheelDelta = 120;
// Wheel notches one scroll turns at most, and per send (the message's cancellation is looked at
// between sends).
inline constexpr int64_t kMaxScrollNotches = 100;
inline constexpr int64_t kScrollNotchesPerSend = 10;
// Bytes of text one call types at most (about ten seconds of typing).
inline constexpr std::size_t kMaxTypeBytes = 8192;

// The virtual-key code of a key name ("enter", "f5", "a", "Z", "7"); nullopt when unknown. Names
// are matched exactly.
std::optional<uint16_t> vk_from_name(std::string_view name);

// Pixels to absolute coordinates on a `size` screen: x · 65535 / (w − 1), truncated, per axis; a
// side of 1 or less keeps the pixel value.
std::pair<int32_t, int32_t> to_absolute_coords(int64_t x, int64_t y, platform::ScreenSize size);

using Sleeper = std::function<void(Duration)>;

class DesktopInput {
 public:
  // `sleep` empty: a real sleep.
  explicit DesktopInput(std::shared_ptr<platform::Desktop> desktop, Sleeper sleep = {});

  Status mouse_move(int64_t x, int64_t y);
  Status mouse_click(int64_t x, int64_t y);
  Status mouse_double_click(int64_t x, int64_t y);
  Status mouse_right_click(int64_t x, int64_t y);
  // The amount held to ±kMaxScrollNotches.
  static int64_t scroll_notches(int64_t amount);
  // Positive amounts turn the wheel up, by scroll_notches(amount): the move with the first ten
  // notches, then ten per send; stops with the context's error once `ctx` ends.
  Status mouse_scroll(const Context& ctx, int64_t x, int64_t y, int64_t amount);
  // Press at the start, ten moves, release at the end. A failed send ends the drag at once; the
  // button is then released (a drag must never leave it held).
  Status mouse_drag(int64_t x1, int64_t y1, int64_t x2, int64_t y2);

  // "unknown key: <name>"
  Status key_press(std::string_view name);
  // All names are looked up before anything is sent: "no keys specified", "unknown key: <name>".
  Status hotkey(const std::vector<std::string>& names);
  // UTF-16 code units, down and up, in batches of ten units with a pause between batches; stops
  // with the context's error once `ctx` ends. A text over kMaxTypeBytes is refused whole.
  Status type_text(const Context& ctx, std::string_view text);

  platform::Desktop& desktop() { return *desktop_; }

 private:
  Result<std::pair<int32_t, int32_t>> absolute(int64_t x, int64_t y);
  Result<platform::InputEvent> key_event(uint16_t vk, bool up);
  void pause(Duration d) const;

  std::shared_ptr<platform::Desktop> desktop_;
  Sleeper sleep_;
};

}  // namespace zuvo::tools
