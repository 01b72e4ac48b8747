// The desktop tools on a real X server (Xvfb with openbox, started by scripts/with_desktop.sh):
// input arrives at a test window as recorded events, windows are found and changed by title,
// captures hold the screen's pixels, text on screen is recognised, the clipboard keeps mixed
// text. Run serially: they share the pointer, the focus and the clipboard.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "platform/clipboard.h"
#include "platform/desktop/x11_desktop.h"
#include "platform/ocr.h"
#include "platform/opener.h"
#include "platform/png_image.h"
#include "support/temp_dir.h"
#include "support/x_test_client.h"
#include "tools/clipboard_tools.h"
#include "tools/input_tools.h"
#include "tools/register_tools.h"
#include "tools/screen_capture.h"
#include "tools/window_control.h"

// Xlib last: its macros (None, Status, Bool) would clash with the headers above.
#include <X11/Xlib.h>
#undef Status

namespace zuvo::tools {
namespace {

namespace fs = std::filesystem;
using testing::XTestWindow;
using Kind = XTestWindow::Event::Kind;
using namespace std::chrono_literals;

// Gives a tool's reply as plain text, or the error's text if the call itself failed, which also
// fails the test. Tools report their own trouble in an ordinary reply that starts with "Error", so
// such replies pass through here and are compared like any other. EXPECT is used because gtest's
// ASSERT macros only compile in functions returning void.
std::string run(const Tool& tool, std::string_view args) {
  auto r = tool.execute(Context::background(), args);
  EXPECT_TRUE(r.has_value());
  return r ? *r : r.error().text();
}

// Each test gets a fresh fixture, so desktop_ and the tools are built anew, while the X server and
// its state carry over. The helpers check results from outside: the test window records what it
// receives, and pointer() asks the server directly.
class X11DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test goes on to use a null
    // Display.
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "desktop tests need an X display: run them through "
                                                  "scripts/with_desktop.sh (or leave them out with ctest -LE desktop)";
  }
  // The pid 4242 and the class "ZuvoTest" set here are what WindowsByTitle later searches for in
  // the window list, so change them together.
  std::unique_ptr<XTestWindow> window(std::string title, uint32_t rgb = 0xFFFFFF, int x = 50, int y = 60,
                                      std::string text = {}, int w = 400, int h = 300) {
    auto win = XTestWindow::open({.title = std::move(title), .pid = 4242, .class_name = "ZuvoTest", .fill_rgb = rgb,
                                  .x = x, .y = y, .width = w, .height = h, .text = std::move(text)});
    EXPECT_NE(win, nullptr);
    return win;
  }
  // Focuses through the tool and waits until the window has the input focus.
  void focus(const std::string& title) {
    // The window manager lists a new window a moment after managing it.
    XTestWindow::wait_until([&] {
      // The quotes are part of the search, so a longer title that merely contains this one does
      // not end the wait.
      return run(windows_, R"({"action":"list"})").find("\"" + title + "\"") != std::string::npos;
    });
    // A failed ASSERT leaves only this helper; the calling test carries on with its next line.
    ASSERT_EQ(run(windows_, fmt::format(R"({{"action":"focus","title":"{}"}})", title)),
              fmt::format("Focused window: \"{}\"", title));
  }
  // Reads the position over a connection of its own, so the server's answer is compared rather
  // than anything the tools believe. The result is in root window coordinates.
  std::pair<int, int> pointer() {
    Display* dpy = XOpenDisplay(nullptr);
    Window root_ret, child;
    int rx = -1, ry = -1, wx, wy;
    unsigned mask;
    XQueryPointer(dpy, DefaultRootWindow(dpy), &root_ret, &child, &rx, &ry, &wx, &wy, &mask);
    XCloseDisplay(dpy);
    return {rx, ry};
  }
  // Keeps the order of arrival, so element 0 is the earliest event of that kind. It returns
  // copies, which lets callers pass a temporary list and still loop over the result.
  static std::vector<XTestWindow::Event> of_kind(const std::vector<XTestWindow::Event>& all, Kind kind) {
    std::vector<XTestWindow::Event> out;
    for (const auto& e : all) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }

  // Members are initialised in the order they are declared: desktop_ must come before input_ and
  // windows_, and input_ before the two tools that take it. Mouse and keyboard share one
  // DesktopInput.
  std::shared_ptr<platform::Desktop> desktop_ = std::make_shared<platform::X11Desktop>();
  std::shared_ptr<DesktopInput> input_ = std::make_shared<DesktopInput>(desktop_);
  MouseControlTool mouse_{input_};
  KeyboardControlTool keyboard_{input_};
  WindowControlTool windows_{desktop_};
};

TEST_F(X11DesktopTest, PointerLandsOnTheGivenPixel) {
  // The three points differ, so from the second one on a move that did nothing would leave the old
  // position and fail. (0, 0) covers the lowest coordinates.
  for (auto [x, y] : {std::pair{100, 200}, std::pair{0, 0}, std::pair{639, 399}}) {
    // Doubled braces are fmt's escape for a single one: x=100 and y=200 give
    // {"action":"move","x":100,"y":200}.
    EXPECT_EQ(run(mouse_, fmt::format(R"({{"action":"move","x":{},"y":{}}})", x, y)),
              fmt::format("Mouse moved to ({}, {})", x, y));
    EXPECT_EQ(pointer(), std::pair(x, y));
  }
}

TEST_F(X11DesktopTest, ClicksScrollAndDragArriveAsEvents) {
  // With the default 400x300 size the window spans roughly 100 to 500 across and 100 to 400 down.
  // The click point (200,200) and both ends of the drag fall inside it, so the events reach this
  // window.
  auto win = window("Pointer Target", 0xFFFFFF, 100, 100);
  focus("Pointer Target");
  const std::pair<int, int> at{200, 200};
  struct Case {
    std::string action;
    std::vector<std::pair<Kind, unsigned>> buttons;  // presses and releases in order
  };
  // X numbers the left button 1, the right 3 and one wheel step down 5, and a wheel step arrives
  // as a press and a release. The scroll call gives no amount, so its three pairs also pin the
  // default of three steps downward.
  const Case cases[] = {
      {"click", {{Kind::kPress, 1}, {Kind::kRelease, 1}}},
      {"right_click", {{Kind::kPress, 3}, {Kind::kRelease, 3}}},
      {"double_click", {{Kind::kPress, 1}, {Kind::kRelease, 1}, {Kind::kPress, 1}, {Kind::kRelease, 1}}},
      {"scroll", {{Kind::kPress, 5}, {Kind::kRelease, 5}, {Kind::kPress, 5}, {Kind::kRelease, 5}, {Kind::kPress, 5},
                  {Kind::kRelease, 5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    // Without this, events of the previous case would satisfy the wait below and spoil the
    // comparison.
    win->clear();
    run(mouse_, fmt::format(R"({{"action":"{}","x":{},"y":{}}})", c.action, at.first, at.second));
    // Motion is left out because bringing the pointer to the target can produce it too. The list
    // is rebuilt on each call, so the wait sees new events.
    auto buttons = [&] {
      std::vector<std::pair<Kind, unsigned>> out;
      for (const auto& e : win->events()) {
        if (e.kind != Kind::kMotion) out.emplace_back(e.kind, e.button);
      }
      return out;
    };
    // Waiting for "at least" lets a surplus event end the wait too; the exact comparison that
    // follows then shows the difference.
    EXPECT_TRUE(XTestWindow::wait_until([&] { return buttons().size() >= c.buttons.size(); }));
    EXPECT_EQ(buttons(), c.buttons);
    // Event positions are screen coordinates: the window starts near (100,100), yet the press must
    // read (200,200), not an offset within the window.
    for (const auto& e : of_kind(win->events(), Kind::kPress)) EXPECT_EQ(std::pair(e.x, e.y), at);
  }

  win->clear();
  EXPECT_EQ(run(mouse_, R"({"action":"drag","x":150,"y":150,"to_x":300,"to_y":250})"),
            "Dragged from (150,150) to (300,250)");
  // The release ends the drag and events arrive in order, so once it is there the press and the
  // motion before it have been recorded.
  EXPECT_TRUE(XTestWindow::wait_until([&] { return !of_kind(win->events(), Kind::kRelease).empty(); }));
  // One snapshot serves all three lists, so they describe the same moment.
  const auto events = win->events();
  const auto presses = of_kind(events, Kind::kPress);
  const auto releases = of_kind(events, Kind::kRelease);
  // The sizes must be fatal checks, since element 0 of both lists is read next.
  ASSERT_EQ(presses.size(), 1u);
  ASSERT_EQ(releases.size(), 1u);
  EXPECT_EQ(std::pair(presses[0].x, presses[0].y), std::pair(150, 150));
  EXPECT_EQ(std::pair(releases[0].x, releases[0].y), std::pair(300, 250));
  // The drag has to travel in steps. A single jump from start to end would put the button events
  // in the right places but fall short of ten motions.
  EXPECT_GE(of_kind(events, Kind::kMotion).size(), 10u);
}

TEST_F(X11DesktopTest, TypedTextArrivesWholeAndHotkeysCarryModifiers) {
  auto win = window("Typing Target");
  focus("Typing Target");
  const std::string text = "Hi é 你好 😀";
  // The reported count is UTF-8 bytes, not letters: this text has nine characters but size() is
  // 17, as é takes two bytes, each Chinese character three and the emoji four.
  EXPECT_EQ(run(keyboard_, R"({"action":"type","text":")" + text + "\"}"),
            fmt::format("Typed {} characters: \"{}\"", text.size(), text));
  // The lambda after << runs only if the check fails; it then lists each event's keysym in hex
  // with its modifier state.
  EXPECT_TRUE(XTestWindow::wait_until([&] { return win->typed() == text; })) << win->typed() << [&] {
    std::string keys;
    for (const auto& e : win->events()) keys += fmt::format(" {:x}/{}", e.keysym, e.state);
    return keys;
  }();

  // The emoji's two UTF-16 units fall into two batches of ten.
  win->clear();
  // The nine digits are units 1 to 9, so the emoji's first half is the tenth and its second half
  // opens the next batch with "!". Treating each batch as complete text would break the emoji.
  run(keyboard_, R"({"action":"type","text":"123456789😀!"})");
  EXPECT_TRUE(XTestWindow::wait_until([&] { return win->typed() == "123456789😀!"; })) << win->typed();

  win->clear();
  EXPECT_EQ(run(keyboard_, R"({"action":"hotkey","text":"ctrl+shift+s"})"), "Pressed hotkey: ctrl+shift+s");
  // Finds the first key event for the letter and passes over other keys. Either case is accepted
  // because Shift is held, which can turn the keysym into a capital.
  auto s_key = [&]() -> std::optional<XTestWindow::Event> {
    for (const auto& e : of_kind(win->events(), Kind::kKey)) {
      if (e.keysym == 's' || e.keysym == 'S') return e;
    }
    return std::nullopt;
  };
  EXPECT_TRUE(XTestWindow::wait_until([&] { return s_key().has_value(); }));
  ASSERT_TRUE(s_key().has_value());
  // The mask drops unrelated bits such as Caps Lock or Num Lock, so only Shift and Control decide
  // the result.
  EXPECT_EQ(s_key()->state & (ShiftMask | ControlMask), static_cast<unsigned>(ShiftMask | ControlMask));

  win->clear();
  EXPECT_EQ(run(keyboard_, R"({"action":"key","text":"Enter"})"), "Error: unknown key: Enter");
  // The absence of events cannot be waited for, so a fixed pause gives a wrongly sent key time to
  // arrive before the list is checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(win->events().empty());
}

TEST_F(X11DesktopTest, WindowsByTitle) {
  auto a = window("Notes A", 0xFFFFFF, 40, 40);
  auto b = window("my NOTES", 0xFFFFFF, 500, 300);
  // The window on top is listed first: raise one, then the other.
  for (const auto& [top, below] : {std::pair{"my NOTES", "Notes A"}, std::pair{"Notes A", "my NOTES"}}) {
    SCOPED_TRACE(top);
    ASSERT_EQ(run(windows_, fmt::format(R"({{"action":"focus","title":"{}"}})", top)),
              fmt::format("Focused window: \"{}\"", top));
    std::string list;
    // The list is fetched again on each try because the new stacking order may show up late. It is
    // declared outside the lambda so that a failure prints the last one seen.
    EXPECT_TRUE(XTestWindow::wait_until([&] {
      list = run(windows_, R"({"action":"list"})");
      // Searching for title and PID together finds the test's own entry, and comparing the two
      // offsets in the text gives the order of the entries.
      const auto pos_top = list.find(fmt::format("\"{}\" (PID: 4242", top));
      const auto pos_below = list.find(fmt::format("\"{}\" (PID: 4242", below));
      return pos_top != std::string::npos && pos_below != std::string::npos && pos_top < pos_below;
    })) << list;
    EXPECT_NE(list.find("[ZuvoTest]"), std::string::npos);
  }

  // Compares the whole title exactly, unlike the tool's looser matching. With no such window it
  // returns an empty record, whose title then differs from the one asked for.
  auto info = [&](const std::string& title) -> platform::WindowInfo {
    auto all = desktop_->enum_windows();
    for (const auto& w : *all) {
      if (w.title == title) return w;
    }
    return {};
  };
  // Reads the window manager's state property straight from the server, so the tool's "Minimized"
  // or "Maximized" reply is not taken at its word. Passing want as false waits for a state to go
  // away.
  auto state_is = [&](uint64_t handle, const char* prop_atom, bool want) {
    return XTestWindow::wait_until([&] {
      Display* dpy = XOpenDisplay(nullptr);
      Atom type;
      int format;
      // With n at 0 and data null, a window that lacks the property runs no loop turn and counts
      // as not having the state.
      unsigned long n = 0, after;
      unsigned char* data = nullptr;
      bool found = false;
      XGetWindowProperty(dpy, handle, XInternAtom(dpy, "_NET_WM_STATE", False), 0, 64, False, AnyPropertyType, &type,
                         &format, &n, &after, &data);
      const Atom want_atom = XInternAtom(dpy, prop_atom, False);
      // Xlib hands back 32-bit property items as an array of longs, even where a long has 64 bits,
      // which is why the data can be read as Atom values.
      for (unsigned long i = 0; i < n; ++i) found = found || reinterpret_cast<Atom*>(data)[i] == want_atom;
      if (data) XFree(data);
      XCloseDisplay(dpy);
      return found == want;
    });
  };

  // Both titles hold the word: the first listed (now "Notes A", on top) is taken.
  EXPECT_EQ(run(windows_, R"({"action":"focus","title":"NOTES"})"), "Focused window: \"Notes A\"");
  EXPECT_EQ(run(windows_, R"({"action":"minimize","title":"Notes A"})"), "Minimized window: \"Notes A\"");
  EXPECT_TRUE(state_is(a->handle(), "_NET_WM_STATE_HIDDEN", true));
  EXPECT_NE(run(windows_, R"({"action":"list"})").find("\"Notes A\""), std::string::npos);  // still listed
  // Restore is tried from both states: here it must undo minimizing, and further down maximizing.
  EXPECT_EQ(run(windows_, R"({"action":"restore","title":"Notes A"})"), "Restored window: \"Notes A\"");
  EXPECT_TRUE(state_is(a->handle(), "_NET_WM_STATE_HIDDEN", false));
  EXPECT_EQ(run(windows_, R"({"action":"maximize","title":"Notes A"})"), "Maximized window: \"Notes A\"");
  EXPECT_TRUE(state_is(a->handle(), "_NET_WM_STATE_MAXIMIZED_VERT", true));
  EXPECT_TRUE(state_is(a->handle(), "_NET_WM_STATE_MAXIMIZED_HORZ", true));
  EXPECT_EQ(run(windows_, R"({"action":"restore","title":"Notes A"})"), "Restored window: \"Notes A\"");
  EXPECT_TRUE(state_is(a->handle(), "_NET_WM_STATE_MAXIMIZED_VERT", false));

  // The move request leaves out the height, so the present one is recorded first and must come
  // through unchanged.
  const platform::WindowRect before = info("my NOTES").rect;
  const int height = before.bottom - before.top;
  EXPECT_EQ(run(windows_, R"({"action":"move","title":"my NOTES","x":10,"y":20,"width":800})"),
            fmt::format("Moved window \"my NOTES\" to (10, 20) size 800x{}", height));
  EXPECT_TRUE(XTestWindow::wait_until([&] {
    // The rectangle holds edges, not sizes: x=10 with width 800 gives right=810, and y=20 gives
    // bottom=20+height.
    return info("my NOTES").rect == platform::WindowRect{10, 20, 810, 20 + height};
  })) << info("my NOTES").rect.left << "," << info("my NOTES").rect.top << " " << info("my NOTES").rect.right;

  EXPECT_EQ(run(windows_, R"({"action":"close","title":"my NOTES"})"), "Sent close signal to window: \"my NOTES\"");
  EXPECT_TRUE(XTestWindow::wait_until([&] { return b->close_requested(); }));
  EXPECT_EQ(info("my NOTES").title, "my NOTES");  // asked, not killed
  // A title that matches nothing is an ordinary reply with error text, not a failed call, as run()
  // would flag the latter.
  EXPECT_EQ(run(windows_, R"({"action":"close","title":"Nothing Like This"})"),
            "Error: no window found matching 'Nothing Like This'");
}

TEST_F(X11DesktopTest, LegacyTitlesListAndMatchAsUTF8) {
  // Older clients set only WM_NAME, in Latin-1 or in compound text, never _NET_WM_NAME.
  using Title = XTestWindow::Options::Title;
  // Both titles contain letters outside ASCII, so a listing that passed the raw property bytes
  // through would not equal the UTF-8 text expected here.
  const std::pair<Title, std::string> cases[] = {{Title::kLegacyLatin1, "Notes Ünïcode"},
                                                 {Title::kLegacyCompound, "Café Überblick"}};
  for (const auto& [as, title] : cases) {
    SCOPED_TRACE(title);
    auto win = XTestWindow::open(
        {.title = title, .pid = 4243, .class_name = "ZuvoTest", .fill_rgb = 0xFFFFFF, .x = 80, .y = 80, .width = 300,
         .height = 200, .text = {}, .title_as = as});
    ASSERT_NE(win, nullptr);
    std::string list;
    EXPECT_TRUE(XTestWindow::wait_until([&] {
      list = run(windows_, R"({"action":"list"})");
      return list.find(fmt::format("\"{}\" (PID: 4243", title)) != std::string::npos;
    })) << list;
    // Matched with Unicode case folding on the converted title.
    const std::string needle = as == Title::kLegacyLatin1 ? "ÜNÏCODE" : "überblick";
    // The reply quotes the full title, so one call checks both the match and the conversion to
    // UTF-8.
    EXPECT_EQ(run(windows_, fmt::format(R"({{"action":"restore","title":"{}"}})", needle)),
              fmt::format("Restored window: \"{}\"", title));
  }
}

// Sockets this process holds open.
int open_sockets() {
  // On Linux each entry in this directory is a link named after a descriptor, and a socket's link
  // reads "socket:[number]". Entries that cannot be read, such as one closed meanwhile, are
  // skipped.
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(entry.path(), ec);
    if (!ec && target.string().starts_with("socket:")) ++n;
  }
  return n;
}

TEST_F(X11DesktopTest, ParallelCallsThroughTheRegistryShareOneConnection) {
  auto win = window("Parallel Target", 0x00FF00, 60, 60);
  focus("Parallel Target");
  testing::TempDir dir;
  Registry registry;
  register_tools(registry, {.workspace_dir = dir.path() / "work", .data_dir = dir.path() / "data"}, real_clock());
  // Counted after the test window is open and the fixture has set the focus, so sockets those hold
  // are already included. Any growth from here on comes from the registry's own tools.
  const int sockets_before = open_sockets();

  // What one model turn may ask at once, many times over: captures, pointer moves, window lists,
  // scrolls and a long hotkey (sixteen keys) on their own threads.
  const std::pair<std::string_view, std::string> calls[] = {
      {kScreenCaptureName, R"({"region":"0,0,64,48","ocr":false})"},
      {kMouseControlName, R"({"action":"move","x":120,"y":130})"},
      {kWindowControlName, R"({"action":"list"})"},
      {kMouseControlName, R"({"action":"scroll","x":120,"y":130,"scroll_amount":1})"},
      {kKeyboardControlName, R"({"action":"hotkey","text":"q+w+e+r+t+y+u+i+o+p+a+s+d+f+g+h"})"},
  };
  constexpr int kThreads = 12;
  constexpr int kRounds = 4;
  std::mutex mu;
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it. The rest is captured by reference, which
    // holds because every thread is joined before those variables go out of scope.
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        // Neighbouring threads start at different calls and then step through the table, so
        // different tools overlap: thread 3 runs entries 3, 4, 0 and 1. Twelve threads with four
        // rounds make 48 calls.
        const auto& [name, args] = calls[static_cast<std::size_t>(t + round) % std::size(calls)];
        const ToolPtr tool = registry.get(name);
        auto reply = tool->execute(Context::background(), args);
        const std::string text = reply ? *reply : reply.error().text();
        // Both forms of failure count: a failed call, and a normal reply whose text starts with
        // "Error".
        if (!reply || text.starts_with("Error")) {
          // The lock covers only the shared list, never the tool call, so the calls really do run
          // side by side.
          std::lock_guard lock(mu);
          failures.push_back(fmt::format("{}: {}", name, text));
        }
      }
    });
  }
  // After the joins no thread writes to failures any more, so it can be read without the lock.
  for (auto& t : threads) t.join();
  EXPECT_TRUE(failures.empty()) << fmt::format("{}", fmt::join(failures, "\n"));
  // One connection, opened by the first call and kept: none per call, none per key.
  EXPECT_EQ(open_sockets(), sockets_before + 1);
  // A further long hotkey, now from the main thread, must leave the socket count where it was.
  EXPECT_EQ(run(*registry.get(kKeyboardControlName), R"({"action":"hotkey","text":"z+x+c+v+b+n+m+q+w+e+r+t"})"),
            "Pressed hotkey: z+x+c+v+b+n+m+q+w+e+r+t");
  EXPECT_EQ(open_sockets(), sockets_before + 1);
}

TEST_F(X11DesktopTest, CaptureHoldsTheScreen) {
  auto red = window("Red Window", 0xFF0000, 100, 100, {}, 200, 150);
  focus("Red Window");
  std::this_thread::sleep_for(200ms);  // let the server paint the background
  auto rect = desktop_->enum_windows();
  ASSERT_TRUE(rect.has_value());
  testing::TempDir dir;
  // The OCR engine is null here, so each call in this test passes "ocr":false.
  ScreenCaptureTool capture(dir.path(), desktop_, nullptr, real_clock());

  // Inside the window's client area (frame excluded).
  Display* dpy = XOpenDisplay(nullptr);
  int cx = 0, cy = 0;
  Window child;
  // The window manager's frame shifts the contents away from the requested (100,100), so the real
  // screen position of the client area's corner is asked from the server.
  XTranslateCoordinates(dpy, red->handle(), DefaultRootWindow(dpy), 0, 0, &cx, &cy, &child);
  const int sw = DisplayWidth(dpy, 0), sh = DisplayHeight(dpy, 0);
  XCloseDisplay(dpy);

  // Starting 10 pixels in, the 50x40 region ends at (60,50) within a 200x150 window, so every
  // captured pixel should be red.
  const std::string reply =
      run(capture, fmt::format(R"({{"region":"{},{},50,40","filename":"red","ocr":false}})", cx + 10, cy + 10));
  EXPECT_NE(reply.find(fmt::format("Screen info: X11-XGetImage|{}|{}|50|40|screen:{}x{}|linux", cx + 10, cy + 10, sw,
                                   sh)),
            std::string::npos)
      << reply;
  auto png = platform::read_png(dir.path() / "screenshots" / "red.png");
  ASSERT_TRUE(png.has_value());
  ASSERT_EQ(png->width, 50);
  // Four bytes make a pixel, 2000 pixels in all. Checking each channel also catches swapped
  // colours: red and blue exchanged would give 0, 0, 255.
  for (std::size_t i = 0; i < png->rgba.size(); i += 4) {
    ASSERT_EQ(png->rgba[i], 255) << i;
    ASSERT_EQ(png->rgba[i + 1], 0) << i;
    ASSERT_EQ(png->rgba[i + 2], 0) << i;
  }

  // Partly off the screen: the outside part is black, the capture still succeeds.
  auto off = desktop_->capture(sw - 10, sh - 10, 30, 30);
  ASSERT_TRUE(off.has_value());
  // Rows are stored one after another, 30 pixels each: (29,29) is pixel 899, at byte 3596, the
  // last one in the image.
  auto pixel = [&](int x, int y) { return &off->rgba[(static_cast<std::size_t>(y) * 30 + x) * 4]; };
  EXPECT_EQ(pixel(29, 29)[0] + pixel(29, 29)[1] + pixel(29, 29)[2], 0);
  // Black outside the screen must still be opaque, not transparent.
  EXPECT_EQ(pixel(29, 29)[3], 255);
  // This area ends at -490 on both axes, so no part of it is on the screen, and even that must
  // succeed.
  auto far = desktop_->capture(-500, -500, 10, 10);
  ASSERT_TRUE(far.has_value());

  // Without a region the capture covers the whole screen from (0, 0).
  const std::string full = run(capture, R"({"filename":"full","ocr":false})");
  EXPECT_NE(full.find(fmt::format("|0|0|{}|{}|screen:{}x{}|linux", sw, sh, sw, sh)), std::string::npos) << full;
}

TEST_F(X11DesktopTest, TextOnScreenIsRecognised) {
  auto win = window("Text Window", 0xFFFFFF, 0, 0, "HELLO 42", 900, 200);
  // Captures take what the screen shows, so the window has to be in front before its text can be
  // read.
  focus("Text Window");
  Display* dpy = XOpenDisplay(nullptr);
  int cx = 0, cy = 0;
  Window child;
  XTranslateCoordinates(dpy, win->handle(), DefaultRootWindow(dpy), 0, 0, &cx, &cy, &child);
  XCloseDisplay(dpy);
  // The text is drawn when the window is exposed: wait until the screen shows all of it (the dark
  // pixels stop changing between two looks).
  auto dark_pixels = [&] {
    auto shot = desktop_->capture(cx, cy, 900, 200);
    int dark = 0;
    // Only the red channel is looked at, which is enough for dark text on white. A failed capture
    // counts as 0, so the wait simply tries again.
    for (std::size_t i = 0; shot && i < shot->rgba.size(); i += 4) dark += shot->rgba[i] < 64 ? 1 : 0;
    return dark;
  };
  // A count is never negative, so the first look can't pass as unchanged.
  int last = -1;
  EXPECT_TRUE(XTestWindow::wait_until([&] {
    const int now = dark_pixels();
    // A blank window is steady too, at about 0 dark pixels, hence the lower limit. Counts of 0, 0,
    // 600, 900, 900 settle only at the fifth look.
    const bool settled = now > 500 && now == last;
    last = now;
    if (!settled) std::this_thread::sleep_for(100ms);
    return settled;
  }));
  testing::TempDir dir;
  // English only: the Chinese model makes a run several times slower on a busy machine.
  ScreenCaptureTool capture(dir.path(), desktop_, std::make_shared<platform::TesseractOcr>("tesseract", "eng"), real_clock());
  // "ocr" is left out of the request, so this also shows that recognition runs by default.
  const std::string reply = run(capture, fmt::format(R"({{"region":"{},{},900,200","filename":"text"}})", cx, cy));
  EXPECT_NE(reply.find("=== Screen Text (OCR) ==="), std::string::npos) << reply;
  EXPECT_NE(reply.find("HELLO"), std::string::npos) << reply;
}

TEST_F(X11DesktopTest, ClipboardRoundTrip) {
  auto board = std::make_shared<platform::XclipClipboard>();
  ClipboardTool tool(board);
  const std::string text = "it’s 中文 'x' & \"q\"\nline two";
  // In the raw string \" and \n are JSON escapes that the tool decodes, giving the same text as
  // the C++ literal above. The reply counts bytes again: 32 for these 26 characters.
  EXPECT_EQ(run(tool, R"({"action":"write","text":"it’s 中文 'x' & \"q\"\nline two"})"),
            fmt::format("Written to clipboard ({} chars): \"{}\"", text.size(), text));
  // The read must give back every byte, with the quotes, the ampersand and the line break intact.
  EXPECT_EQ(run(tool, R"({"action":"read"})"), "Clipboard content:\n" + text);
}

TEST_F(X11DesktopTest, EmptyClipboardSaysSo) {
  // Whoever holds the clipboard loses it to a window that then goes away: nobody owns it.
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  // The window is never shown; it exists only because a selection needs a window as its owner.
  const Window holder = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(dpy, XInternAtom(dpy, "CLIPBOARD", False), holder, CurrentTime);
  // When the owning window is destroyed, the server resets the selection to no owner.
  XDestroyWindow(dpy, holder);
  // Waits until the server has handled the requests, so the clipboard has no owner before the tool
  // asks.
  XSync(dpy, False);
  XCloseDisplay(dpy);
  ClipboardTool tool(std::make_shared<platform::XclipClipboard>());
  EXPECT_EQ(run(tool, R"({"action":"read"})"), "Clipboard is empty");
}

// Uses plain TEST rather than the fixture, whose SetUp insists on a display.
TEST(X11NoDisplay, EveryToolSaysSoPlainly) {
  // Creating the desktop and the tools with an unreachable display must succeed; the error appears
  // only when a tool is used, and then as readable text.
  auto desktop = std::make_shared<platform::X11Desktop>(":999");
  auto input = std::make_shared<DesktopInput>(desktop);
  MouseControlTool mouse(input);
  KeyboardControlTool keyboard(input);
  WindowControlTool windows(desktop);
  testing::TempDir dir;
  ScreenCaptureTool capture(dir.path(), desktop, nullptr, real_clock());
  EXPECT_EQ(run(mouse, R"({"action":"click","x":1,"y":2})"), "Error clicking: cannot open X display");
  EXPECT_EQ(run(keyboard, R"({"action":"key","text":"enter"})"), "Error: cannot open X display");
  EXPECT_EQ(run(windows, R"({"action":"list"})"), "Error listing windows: cannot open X display");
  EXPECT_EQ(run(capture, R"({"ocr":false})"), "Error capturing screen: cannot open X display");

  const char* old = std::getenv("DISPLAY");
  // The value is copied because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old ? old : "";
  ::setenv("DISPLAY", ":999", 1);
  // The clipboard and the opener are given no display name, unlike X11Desktop above, so the bad
  // display reaches them through the environment variable.
  ClipboardTool clipboard(std::make_shared<platform::XclipClipboard>());
  EXPECT_EQ(run(clipboard, R"({"action":"read"})"), "Error reading clipboard: cannot open X display");
  OpenURLTool open_url(std::make_shared<platform::XdgOpener>());
  EXPECT_EQ(run(open_url, R"({"target":"https://a/?x=1&y=2"})"),
            "Error opening 'https://a/?x=1&y=2': cannot open X display\nOutput: ");
  // The environment belongs to the whole process, so the earlier display is put back for tests
  // that run after this one.
  if (old) ::setenv("DISPLAY", saved.c_str(), 1);
}

}  // namespace
}  // namespace zuvo::tools
