/*
 * Turns pixel positions, key names and text into lists of InputEvent records and sends them
 * through the shared platform::Desktop. The mouse methods first convert their pixels in
 * absolute(), which reads the screen size, and return its error before anything is sent. Short
 * gestures go out as one send; scrolling, dragging and typing are split into several. Scrolling
 * and typing look at the context before each send, while a drag pauses between its moves. The
 * object keeps no record of held buttons or keys, so a sequence has to release what it presses.
 */
#include "tools/desktop_input.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"

namespace zuvo::tools {
namespace {

using Kind = platform::InputEvent::Kind;

// Built on the first call; the language lets one thread build it while others wait. The keys are
// views of string literals, so they outlive the map.
const std::map<std::string_view, uint16_t>& input_key_table() {
  static const std::map<std::string_view, uint16_t> table = {
      {"backspace", 8}, {"tab", 9},       {"enter", 13},     {"return", 13},  {"shift", 16},   {"ctrl", 17},
      {"control", 17},  {"alt", 18},      {"escape", 27},    {"esc", 27},     {"space", 32},   {"pageup", 33},
      {"pagedown", 34}, {"end", 35},      {"home", 36},      {"left", 37},    {"up", 38},      {"right", 39},
      {"down", 40},     {"insert", 45},   {"delete", 46},    {"del", 46},     {"win", 91},     {"windows", 91},
      {"cmd", 91},      {"command", 91},  {"capslock", 20},  {"f1", 112},     {"f2", 113},     {"f3", 114},
      {"f4", 115},      {"f5", 116},      {"f6", 117},       {"f7", 118},     {"f8", 119},     {"f9", 120},
      {"f10", 121},     {"f11", 122},     {"f12", 123},
  };
  return table;
}

// Windows marks these keys as extended, which tells the arrows, paging keys, insert and delete
// from the numeric keypad keys that share their scan codes.
bool input_is_extended(uint16_t vk) { return (vk >= 33 && vk <= 40) || vk == 45 || vk == 46 || vk == 91 || vk == 92; }

platform::InputEvent input_pointer(Kind kind, std::pair<int32_t, int32_t> at) {
  platform::InputEvent e;
  e.kind = kind;
  e.dx = at.first;
  e.dy = at.second;
  return e;
}

}  // namespace

// The table is asked first, then a single digit or ASCII letter stands for itself. Table names are
// lower case, so "Enter" gives nullopt.
std::optional<uint16_t> vk_from_name(std::string_view name) {
  if (auto it = input_key_table().find(name); it != input_key_table().end()) return it->second;
  if (name.size() == 1) {
    const char c = name[0];
    if (c >= '0' && c <= '9') return static_cast<uint16_t>(c);
    // Letter codes are the capital's ASCII value: "a" and "A" both give 65, and neither adds a
    // shift press.
    if (c >= 'a' && c <= 'z') return static_cast<uint16_t>(c - 'a' + 'A');
    if (c >= 'A' && c <= 'Z') return static_cast<uint16_t>(c);
  }
  return std::nullopt;
}

// The divisor is the index of the last pixel, so the edges map to 0 and 65535. On a screen 1920
// wide, x = 1919 gives 65535 and x = 960 gives 62913600 / 1919 = 32784.
std::pair<int32_t, int32_t> to_absolute_coords(int64_t x, int64_t y, platform::ScreenSize size) {
  // Model-given pixels are held to 32 bits first, so the products below cannot overflow.
  x = std::clamp<int64_t>(x, INT32_MIN, INT32_MAX);
  y = std::clamp<int64_t>(y, INT32_MIN, INT32_MAX);
  // A side of 1 would divide by zero below.
  if (size.width <= 1 || size.height <= 1) return {static_cast<int32_t>(x), static_cast<int32_t>(y)};
  return {static_cast<int32_t>(x * 65535 / (size.width - 1)), static_cast<int32_t>(y * 65535 / (size.height - 1))};
}

DesktopInput::DesktopInput(std::shared_ptr<platform::Desktop> desktop, Sleeper sleep)
    : desktop_(std::move(desktop)), sleep_(std::move(sleep)) {}

void DesktopInput::pause(Duration d) const {
  if (sleep_) {
    sleep_(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

Result<std::pair<int32_t, int32_t>> DesktopInput::absolute(int64_t x, int64_t y) {
  // Must come before the size is read: Windows reports a scaled size to a process that is not DPI
  // aware. The size is read on each call, so a changed resolution counts from the next gesture.
  desktop_->ensure_dpi_aware();
  auto size = desktop_->screen_size();
  if (!size) return fail(size.error());
  return to_absolute_coords(x, y, *size);
}

Status DesktopInput::mouse_move(int64_t x, int64_t y) {
  auto at = absolute(x, y);
  if (!at) return fail(at.error());
  const platform::InputEvent e = input_pointer(Kind::kMove, *at);
  return desktop_->send_inputs({&e, 1});
}

Status DesktopInput::mouse_click(int64_t x, int64_t y) {
  auto at = absolute(x, y);
  if (!at) return fail(at.error());
  // The move leads the list so that the press lands on the target.
  const platform::InputEvent seq[] = {input_pointer(Kind::kMove, *at), input_pointer(Kind::kLeftDown, *at),
                                      input_pointer(Kind::kLeftUp, *at)};
  return desktop_->send_inputs(seq);
}

Status DesktopInput::mouse_double_click(int64_t x, int64_t y) {
  auto at = absolute(x, y);
  if (!at) return fail(at.error());
  // Both clicks travel in one send without a pause, because the system joins two clicks into a
  // double click only when they follow quickly.
  const platform::InputEvent seq[] = {input_pointer(Kind::kMove, *at), input_pointer(Kind::kLeftDown, *at),
                                      input_pointer(Kind::kLeftUp, *at), input_pointer(Kind::kLeftDown, *at),
                                      input_pointer(Kind::kLeftUp, *at)};
  return desktop_->send_inputs(seq);
}

Status DesktopInput::mouse_right_click(int64_t x, int64_t y) {
  auto at = absolute(x, y);
  if (!at) return fail(at.error());
  const platform::InputEvent seq[] = {input_pointer(Kind::kMove, *at), input_pointer(Kind::kRightDown, *at),
                                      input_pointer(Kind::kRightUp, *at)};
  return desktop_->send_inputs(seq);
}

int64_t DesktopInput::scroll_notches(int64_t amount) {
  return std::clamp<int64_t>(amount, -kMaxScrollNotches, kMaxScrollNotches);
}

Status DesktopInput::mouse_scroll(const Context& ctx, int64_t x, int64_t y, int64_t amount) {
  auto at = absolute(x, y);
  if (!at) return fail(at.error());
  // An amount of -25 goes out as -10, -10 and -5 notches, which are wheel values of -1200, -1200
  // and -600. An amount of 0 still runs the loop once and so moves the pointer.
  int64_t left = scroll_notches(amount);
  const int64_t sign = left < 0 ? -1 : 1;
  std::vector<platform::InputEvent> seq = {input_pointer(Kind::kMove, *at)};
  // Each notch is a press and release on X: a long turn goes in sends of a few notches, so a
  // cancelled message stops it.
  do {
    // Also checked before the first send, so a context that has already ended moves nothing.
    if (auto st = ctx.check(); !st) return fail(st.error());
    const int64_t now = sign * std::min(kScrollNotchesPerSend, left * sign);
    platform::InputEvent wheel;
    wheel.kind = Kind::kWheel;
    wheel.wheel = static_cast<int32_t>(now * kWheelDelta);
    seq.push_back(wheel);
    if (Status st = desktop_->send_inputs(seq); !st) return st;
    // Only the first send carries the move; later ones hold the wheel record alone.
    seq.clear();
    left -= now;
  } while (left != 0);
  return ok();
}

Status DesktopInput::mouse_drag(int64_t x1, int64_t y1, int64_t x2, int64_t y2) {
  auto s = absolute(x1, y1);
  if (!s) return fail(s.error());
  // Both ends are converted before the press, so a failed size read cannot leave the button down.
  auto e = absolute(x2, y2);
  if (!e) return fail(e.error());
  // Gives back the error that ended the drag and drops the result of the release itself. It also
  // runs when the first send fails, since the press may have gone through by then.
  auto release = [&](Status failed) {
    const platform::InputEvent up = input_pointer(Kind::kLeftUp, *e);
    (void)desktop_->send_inputs({&up, 1});
    return failed;
  };
  const platform::InputEvent press[] = {input_pointer(Kind::kMove, *s), input_pointer(Kind::kLeftDown, *s)};
  if (Status st = desktop_->send_inputs(press); !st) return release(st);
  pause(kDragPressPause);
  for (int i = 1; i <= kDragSteps; ++i) {
    // Steps are measured from the start, not from the last point, so rounding does not add up:
    // from 1000 to 2000, step 3 is 1300 and step 10 is exactly the end. The difference is taken in
    // 64 bits because two 32-bit ends can lie too far apart for 32.
    const int32_t px = s->first + static_cast<int32_t>((int64_t{e->first} - s->first) * i / kDragSteps);
    const int32_t py = s->second + static_cast<int32_t>((int64_t{e->second} - s->second) * i / kDragSteps);
    const platform::InputEvent step = input_pointer(Kind::kMove, {px, py});
    if (Status st = desktop_->send_inputs({&step, 1}); !st) return release(st);
    pause(kDragStepPause);
  }
  pause(kDragReleasePause);
  const platform::InputEvent up = input_pointer(Kind::kLeftUp, *e);
  return desktop_->send_inputs({&up, 1});
}

// The result holds a value on every path, which is why the callers dereference it unchecked.
Result<platform::InputEvent> DesktopInput::key_event(uint16_t vk, bool up) {
  platform::InputEvent e;
  e.kind = Kind::kKey;
  e.vk = vk;
  e.scan = desktop_->scan_code(vk);
  e.up = up;
  e.extended = input_is_extended(vk);
  return e;
}

Status DesktopInput::key_press(std::string_view name) {
  const std::optional<uint16_t> vk = vk_from_name(name);
  if (!vk) return fail(Error(fmt::format("unknown key: {}", name)));
  auto down = key_event(*vk, false);
  auto up = key_event(*vk, true);
  const platform::InputEvent seq[] = {*down, *up};
  return desktop_->send_inputs(seq);
}

Status DesktopInput::hotkey(const std::vector<std::string>& names) {
  if (names.empty()) return fail(Error("no keys specified"));
  std::vector<uint16_t> codes;
  for (const std::string& name : names) {
    const std::optional<uint16_t> vk = vk_from_name(name);
    if (!vk) return fail(Error(fmt::format("unknown key: {}", name)));
    codes.push_back(*vk);
  }
  std::vector<platform::InputEvent> seq;
  for (uint16_t vk : codes) seq.push_back(*key_event(vk, false));
  // Released in reverse, so modifiers stay down around the last key: ctrl, shift, a goes down as
  // 17, 16, 65 and up as 65, 16, 17.
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) seq.push_back(*key_event(*it, true));
  return desktop_->send_inputs(seq);
}

Status DesktopInput::type_text(const Context& ctx, std::string_view text) {
  if (text.size() > kMaxTypeBytes) {
    return failf(Errc::kInvalidArgument, "text of {} bytes is longer than the {} bytes typed at most", text.size(),
                 kMaxTypeBytes);
  }
  std::vector<platform::InputEvent> records;
  for (std::size_t i = 0; i < text.size();) {
    const Rune r = decode_rune(text, i);
    i += r.size;
    char32_t cp = r.value;
    std::vector<uint16_t> units;
    if (cp > 0xFFFF) {
      // Code points above 0xFFFF need a surrogate pair: U+1F600 less 0x10000 is 0xF600, which
      // gives 0xD83D and 0xDE00.
      cp -= 0x10000;
      units = {static_cast<uint16_t>(0xD800 + (cp >> 10)), static_cast<uint16_t>(0xDC00 + (cp & 0x3FF))};
    } else {
      units = {static_cast<uint16_t>(cp)};
    }
    for (uint16_t u : units) {
      platform::InputEvent e;
      e.kind = Kind::kUnicode;
      e.unit = u;
      records.push_back(e);
      e.up = true;
      records.push_back(e);
    }
  }
  for (std::size_t at = 0; at < records.size(); at += kTypeBatchRecords) {
    // The pause comes before the context check, so a cancellation during the wait stops the next
    // batch. Batches already sent stay typed. For 25 units there are 50 records, sent as 20, 20
    // and 10 with two pauses.
    if (at > 0) pause(kTypeBatchPause);
    if (auto st = ctx.check(); !st) return fail(st.error());
    const std::size_t n = std::min(kTypeBatchRecords, records.size() - at);
    if (Status st = desktop_->send_inputs(std::span(records).subspan(at, n)); !st) return st;
  }
  return ok();
}

}  // namespace zuvo::tools
