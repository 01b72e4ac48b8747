// XTestWindow: a plain Xlib window for the desktop tests, with a chosen title, process id, class
// and fill colour (and optionally a large line of text drawn on it), that records the input it
// receives: pointer buttons and motion (root coordinates), key presses with their modifier state
// and the text they type, and close requests (WM_DELETE_WINDOW). Its own connection and event
// thread; the recorded events are read under a lock from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zuvo::testing {

class XTestWindow {
 public:
  struct Options {
    std::string title;
    uint32_t pid = 0;
    std::string class_name = "ZuvoTest";
    uint32_t fill_rgb = 0xFFFFFF;
    int x = 0, y = 0, width = 300, height = 200;
    std::string text;  // drawn large, black, when not empty
    // How the title is set: the UTF-8 _NET_WM_NAME with WM_NAME beside it, or (as older clients
    // do) only WM_NAME, in Latin-1 (STRING) or in compound text.
    enum class Title { kUtf8, kLegacyLatin1, kLegacyCompound };
    Title title_as = Title::kUtf8;
  };
  struct Event {
    enum class Kind { kPress, kRelease, kMotion, kKey };
    Kind kind;
    int x = 0, y = 0;           // root coordinates (pointer events)
    unsigned button = 0;
    unsigned state = 0;         // modifier mask (ShiftMask 1, ControlMask 4)
    unsigned long keysym = 0;
    std::string text;           // UTF-8 the key typed, "" for keys that type nothing
  };

  // Opens the display ($DISPLAY), creates and maps the window and waits until the window manager
  // manages it (or five seconds pass). Null when the display cannot be opened.
  static std::unique_ptr<XTestWindow> open(const Options& options);
  ~XTestWindow();
  XTestWindow(const XTestWindow&) = delete;
  XTestWindow& operator=(const XTestWindow&) = delete;

  uint64_t handle() const { return window_; }
  std::vector<Event> events() const;
  // The text typed so far, in order.
  std::string typed() const;
  bool close_requested() const { return close_requested_.load(); }
  void clear();
  // Polls `done` until it holds or `limit` passes.
  static bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  XTestWindow() = default;
  void loop();

  void* dpy_ = nullptr;  // Display*, used by the event thread only after open()
  uint64_t window_ = 0;
  Options options_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> close_requested_{false};
  mutable std::mutex mu_;
  std::vector<Event> events_;  // guarded by mu_
  std::string typed_;          // guarded by mu_
  std::thread thread_;
};

}  // namespace zuvo::testing
