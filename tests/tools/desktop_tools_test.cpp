// The desktop tools over a recording desktop: event sequences, coordinates, pauses, replies and
// failures, without a display.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/desktop/recording_desktop.h"
#include "platform/png_image.h"
#include "support/fake_clock.h"
#include "base/time_text.h"
#include "tools/clipboard_tools.h"
#include "tools/input_tools.h"
#include "tools/screen_capture.h"
#include "tools/tools_fixture.h"
#include "tools/window_control.h"

namespace zuvo::tools::testing {
namespace {

using platform::InputEvent;
using Kind = platform::InputEvent::Kind;
using namespace std::chrono_literals;

// Builds a pointer event whose fields besides kind, dx and dy keep their defaults, because the
// tests compare whole events. The position is in absolute units, not pixels, so pixel (960, 540)
// on a 1920x1080 screen is written as 32784, 32797.
InputEvent ev(Kind kind, int32_t dx = 0, int32_t dy = 0) {
  InputEvent e;
  e.kind = kind;
  e.dx = dx;
  e.dy = dy;
  return e;
}

// Builds one half of a key stroke. The scan code has to follow the recording desktop's rule of vk
// + 1000, so Enter (13) carries 1013; another value would make the whole-event comparison fail.
InputEvent key(uint16_t vk, bool up, bool extended = false) {
  InputEvent e;
  e.kind = Kind::kKey;
  e.vk = vk;
  e.scan = static_cast<uint16_t>(vk + 1000);  // the recording desktop's scan codes
  e.up = up;
  e.extended = extended;
  return e;
}

// Fixture that puts three tools over one recording desktop. Members are initialised in declaration
// order, so desktop_ and pauses_ must stay above input_, which uses both, and input_ above the
// mouse and keyboard tools that receive it.
class DesktopToolsTest : public ToolsTest {
 protected:
  std::shared_ptr<platform::RecordingDesktop> desktop_ = std::make_shared<platform::RecordingDesktop>();
  std::vector<Duration> pauses_;
  // The pause function only notes the requested duration, so drags and typing run without waiting
  // and their timing can be compared exactly.
  std::shared_ptr<DesktopInput> input_ =
      std::make_shared<DesktopInput>(desktop_, [this](Duration d) { pauses_.push_back(d); });
  MouseControlTool mouse_{input_};
  KeyboardControlTool keyboard_{input_};
  WindowControlTool windows_{desktop_};
};

// The last pixel of an axis maps to 65535, so the divisor is the size minus one and the quotient
// is truncated: 960 * 65535 / 1919 is 32784.57 and gives 32784. A width of 1 would make that
// divisor zero, which is why such a screen returns the pixels unchanged. In the INT64 row the
// quotient still exceeds 32 bits, and the cast keeps its low 32 bits.
TEST(DesktopCoordinates, PixelsToAbsolute) {
  struct Case {
    int64_t x, y;
    platform::ScreenSize screen;
    std::pair<int32_t, int32_t> expected;
  };
  const Case cases[] = {
      {1919, 1079, {1920, 1080}, {65535, 65535}},
      {960, 540, {1920, 1080}, {32784, 32797}},
      {0, 0, {1920, 1080}, {0, 0}},
      {300, 400, {0, 0}, {300, 400}},  // no usable size: the pixels unchanged
      {300, 400, {1, 1080}, {300, 400}},
      // Pixels far beyond 32 bits are held there before the arithmetic (no overflow).
      {INT64_MAX, INT64_MIN, {1920, 1080}, {static_cast<int32_t>(int64_t{INT32_MAX} * 65535 / 1919),
                                            static_cast<int32_t>(int64_t{INT32_MIN} * 65535 / 1079)}},
      {INT64_MAX, INT64_MIN, {0, 0}, {INT32_MAX, INT32_MIN}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_absolute_coords(c.x, c.y, c.screen), c.expected) << c.x << "," << c.y;
  }
}

// An action must reach the desktop as one send holding the move and the button events together.
// Apart from the move row the cases aim at (0, 0), where the absolute position is zero too and
// ev() needs no coordinates.
TEST_F(DesktopToolsTest, MouseActions) {
  struct Case {
    std::string args;
    std::string reply;
    std::vector<InputEvent> sent;
  };
  const Case cases[] = {
      {R"({"action":"move","x":960,"y":540})", "Mouse moved to (960, 540)", {ev(Kind::kMove, 32784, 32797)}},
      {R"({"action":"click","x":0,"y":0})",
       "Left-clicked at (0, 0)",
       {ev(Kind::kMove), ev(Kind::kLeftDown), ev(Kind::kLeftUp)}},
      {R"({"action":"double_click","x":0,"y":0})",
       "Double-clicked at (0, 0)",
       {ev(Kind::kMove), ev(Kind::kLeftDown), ev(Kind::kLeftUp), ev(Kind::kLeftDown), ev(Kind::kLeftUp)}},
      {R"({"action":"right_click","x":0,"y":0})",
       "Right-clicked at (0, 0)",
       {ev(Kind::kMove), ev(Kind::kRightDown), ev(Kind::kRightUp)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // The desktop keeps its record across rows, so a row is judged by how far the count grows.
    const std::size_t before = desktop_->sends().size();
    EXPECT_EQ(run_tool(mouse_, c.args), c.reply);
    // Stops the test here on a wrong count, because back() would otherwise show an earlier row's
    // events or read an empty list.
    ASSERT_EQ(desktop_->sends().size(), before + 1);
    EXPECT_EQ(desktop_->sends().back(), c.sent);
  }
  EXPECT_EQ(run_tool(mouse_, R"({"action":"hover","x":1,"y":1})"),
            "Error: unknown action 'hover'. Use: move, click, double_click, right_click, scroll, drag");
}

// One notch is 120 wheel units and positive means up. Without scroll_amount the tool scrolls three
// notches down, 3 * -120 = -360, while an amount of 2 gives +240.
TEST_F(DesktopToolsTest, ScrollAmounts) {
  struct Case {
    std::string args;
    std::string reply;
    int32_t units;
  };
  const Case cases[] = {
      {R"({"action":"scroll","x":0,"y":0})", "Scrolled down 3 clicks at (0, 0)", -360},
      {R"({"action":"scroll","x":0,"y":0,"scroll_amount":2})", "Scrolled up 2 clicks at (0, 0)", 240},
      {R"({"action":"scroll","x":0,"y":0,"scroll_amount":-5})", "Scrolled down 5 clicks at (0, 0)", -600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(run_tool(mouse_, c.args), c.reply);
    const auto sent = desktop_->sends().back();
    // The move comes first and the wheel event second, so the size must be confirmed before index
    // 1 is read.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].kind, Kind::kWheel);
    EXPECT_EQ(sent[1].wheel, c.units);
  }
}

// Checks the limit through the sum of wheel units over the sends, then checks that cancelling ends
// a scroll between two sends.
TEST_F(DesktopToolsTest, LongScrollsAreCappedAndStopWhenTheMessageIsCancelled) {
  // Beyond the cap (the most negative amount included) the wheel turns 100 notches, ten per send.
  struct Case {
    // Kept as text so that the smallest 64-bit integer goes into the JSON digit for digit.
    std::string amount;
    std::string reply;
    // Zero switches off the per-send check: 25 notches do not divide into equal sends of ten, so
    // only their total of 25 * 120 = 3000 is compared.
    int32_t units;  // per send
  };
  const Case cases[] = {
      {"-9223372036854775808", "Scrolled down 100 clicks at (0, 0)", -1200},
      {"100000", "Scrolled up 100 clicks at (0, 0)", 1200},
      {"25", "Scrolled up 25 clicks at (0, 0)", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.amount);
    // Marks where this row's sends begin, since one scroll may add several.
    const std::size_t before = desktop_->sends().size();
    EXPECT_EQ(run_tool(mouse_, R"({"action":"scroll","x":0,"y":0,"scroll_amount":)" + c.amount + "}"), c.reply);
    const auto sends = desktop_->sends();
    int64_t total = 0;
    for (std::size_t i = before; i < sends.size(); ++i) {
      for (const InputEvent& e : sends[i]) {
        // Skips the opening move, which carries no wheel units to add up.
        if (e.kind != Kind::kWheel) continue;
        total += e.wheel;
        if (c.units != 0) {
          EXPECT_EQ(e.wheel, c.units);
        }
      }
    }
    EXPECT_EQ(sends[before][0].kind, Kind::kMove);
    // Negative text goes straight to -100, as the only negative row lies far beyond the cap. Other
    // amounts are limited to 100, so "100000" expects 100 * 120 = 12000 units and "25" expects
    // 3000.
    const int64_t notches = c.amount.starts_with("-") ? -100 : std::min<int64_t>(std::stoll(c.amount), 100);
    EXPECT_EQ(total, notches * 120);
  }

  // The message is cancelled while the wheel turns: nothing more is sent.
  const Context ctx = Context::background().with_cancel();
  // The hook cancels the context once a send has gone out, which places the cancellation inside
  // the scroll without a second thread.
  desktop_->after_send([&] { ctx.cancel(); });
  const std::size_t before = desktop_->sends().size();
  // Calls execute directly in order to pass the cancellable context. Sixty notches would need six
  // sends of ten, so a count of one more shows that the rest were dropped. Cancellation comes back
  // as reply text, not as a failed result.
  auto r = mouse_.execute(ctx, R"({"action":"scroll","x":0,"y":0,"scroll_amount":-60})");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "Error scrolling: context canceled");
  EXPECT_EQ(desktop_->sends().size(), before + 1);
}

// The limit counts bytes and is inclusive: 8192 are typed and 8193 are refused.
TEST_F(DesktopToolsTest, TypingIsCappedAndStopsWhenTheMessageIsCancelled) {
  const std::string longest(kMaxTypeBytes, 'x');
  EXPECT_TRUE(run_tool(keyboard_, R"({"action":"type","text":")" + longest + "\"}").starts_with("Typed 8192 characters"));
  const std::size_t before = desktop_->sends().size();
  EXPECT_EQ(run_tool(keyboard_, R"({"action":"type","text":")" + longest + "y\"}"),
            "Error typing: text of 8193 bytes is longer than the 8192 bytes typed at most");
  // The length is checked before typing starts, so an overlong text leaves nothing half typed.
  EXPECT_EQ(desktop_->sends().size(), before);

  const Context ctx = Context::background().with_cancel();
  desktop_->after_send([&] { ctx.cancel(); });
  // The 26 characters would take three batches of at most ten. The context is cancelled after the
  // first, so one send is recorded.
  auto r = keyboard_.execute(ctx, R"({"action":"type","text":"a rather long line of text"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "Error typing: context canceled");
  EXPECT_EQ(desktop_->sends().size(), before + 1);
}

// A drag is one send for move and press, ten for the steps and one for the release, twelve in all.
TEST_F(DesktopToolsTest, DragSendsTenStepsWithPauses) {
  EXPECT_EQ(run_tool(mouse_, R"({"action":"drag","x":0,"y":0,"to_x":95,"to_y":0})"), "Dragged from (0,0) to (95,0)");
  const auto sends = desktop_->sends();
  ASSERT_EQ(sends.size(), 12u);
  EXPECT_EQ(sends[0], (std::vector<InputEvent>{ev(Kind::kMove), ev(Kind::kLeftDown)}));
  // The steps divide the absolute distance, not the pixels. Pixel 95 becomes 95 * 65535 / 1919 =
  // 3244, and step i is 3244 * i / 10 truncated, so step 3 is 973. Rounding to whole pixels first
  // would give a first step of 9 pixels, or 307 instead of 324.
  const int32_t xs[] = {324, 648, 973, 1297, 1622, 1946, 2270, 2595, 2919, 3244};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(sends[1 + i], std::vector<InputEvent>{ev(Kind::kMove, xs[i], 0)});
  EXPECT_EQ(sends[11], std::vector<InputEvent>{ev(Kind::kLeftUp, 3244, 0)});
  // The pauses add up to 180 ms: 50, ten times 10, then 30. The list fixes their order and lengths
  // but not their place among the sends, which are recorded separately.
  std::vector<Duration> expected = {50ms};
  for (int i = 0; i < 10; ++i) expected.push_back(10ms);
  expected.push_back(30ms);
  EXPECT_EQ(pauses_, expected);
}

// A drag that fails halfway must still let go of the button, or it would stay held down on the
// desktop after the tool has returned.
TEST_F(DesktopToolsTest, FailedDragReleasesTheButton) {
  // The index counts from zero: send 0 is the press and sends 1 and 2 are the first two moves.
  desktop_->fail_send(3, Error("input refused"));  // the third move
  EXPECT_EQ(run_tool(mouse_, R"({"action":"drag","x":0,"y":0,"to_x":95,"to_y":0})"), "Error dragging: input refused");
  const auto sends = desktop_->sends();
  // The refused send is not recorded, so the release directly follows the second move.
  ASSERT_EQ(sends.size(), 4u);  // press, two moves, then the release
  // The release carries the drag's destination, 3244, although the last move that got through
  // stopped at 648.
  EXPECT_EQ(sends.back(), std::vector<InputEvent>{ev(Kind::kLeftUp, 3244, 0)});
}

// Hotkey parts go down in the order written and come up in reverse, so the modifiers enclose the
// main key. Hotkey text is lower-cased first, but a single key name is matched as given, so
// "Enter" is unknown. Parts are not trimmed: "ctrl + c" fails on "ctrl " with its trailing space.
TEST_F(DesktopToolsTest, KeyboardKeysAndHotkeys) {
  struct Case {
    std::string args;
    std::string reply;
    std::vector<InputEvent> sent;  // empty: nothing sent
  };
  const Case cases[] = {
      {R"({"action":"hotkey","text":"Ctrl+Shift+S"})",
       "Pressed hotkey: ctrl+shift+s",
       {key(17, false), key(16, false), key(83, false), key(83, true), key(16, true), key(17, true)}},
      {R"({"action":"key","text":"enter"})", "Pressed key: enter", {key(13, false), key(13, true)}},
      {R"({"action":"key","text":"a"})", "Pressed key: a", {key(65, false), key(65, true)}},
      {R"({"action":"key","text":"up"})", "Pressed key: up", {key(38, false, true), key(38, true, true)}},
      {R"({"action":"key","text":"Enter"})", "Error: unknown key: Enter", {}},
      {R"({"action":"hotkey","text":"ctrl + c"})", "Error: unknown key: ctrl ", {}},
      {R"({"action":"hotkey","text":"ctrl+banana"})", "Error: unknown key: banana", {}},
      {R"({"action":"type","text":""})", "Error: text is required for 'type' action", {}},
      {R"({"action":"hotkey"})", "Error: text is required for 'hotkey' action (e.g. 'ctrl+c')", {}},
      {R"({"action":"key"})", "Error: text is required for 'key' action (e.g. 'enter')", {}},
      {R"({"action":"TYPE","text":"x"})", "Error: unknown action 'TYPE'. Use: type, hotkey, key", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const std::size_t before = desktop_->sends().size();
    EXPECT_EQ(run_tool(keyboard_, c.args), c.reply);
    // Rejected input must send nothing. In "ctrl+banana" the first name is valid, yet Ctrl is not
    // pressed, because the names are resolved before sending begins.
    if (c.sent.empty()) {
      EXPECT_EQ(desktop_->sends().size(), before);
    } else {
      ASSERT_EQ(desktop_->sends().size(), before + 1);
      EXPECT_EQ(desktop_->sends().back(), c.sent);
    }
  }
}

// Text goes out as UTF-16 units, each with a down and an up event, at most ten units per send. The
// 25 letters split into 10, 10 and 5 units, which makes 20, 20 and 10 events.
TEST_F(DesktopToolsTest, TypingInBatchesOfTenUnits) {
  EXPECT_EQ(run_tool(keyboard_, R"({"action":"type","text":"abcdefghijklmnopqrstuvwxy"})"),
            "Typed 25 characters: \"abcdefghijklmnopqrstuvwxy\"");
  auto sends = desktop_->sends();
  ASSERT_EQ(sends.size(), 3u);
  EXPECT_EQ(sends[0].size(), 20u);
  EXPECT_EQ(sends[2].size(), 10u);
  // Pauses fall between batches and not after the last one, so three sends give two. This is
  // compared before more typing, as pauses_ keeps growing through the test.
  EXPECT_EQ(pauses_, (std::vector<Duration>{10ms, 10ms}));
  EXPECT_EQ(sends[0][0].unit, 'a');
  EXPECT_FALSE(sends[0][0].up);
  EXPECT_TRUE(sends[0][1].up);

  // The reply counts UTF-8 bytes, 4 for this emoji, while the events carry its two UTF-16
  // surrogates. Two units make four events, with the down events at indexes 0 and 2.
  EXPECT_EQ(run_tool(keyboard_, R"({"action":"type","text":"😀"})"), "Typed 4 characters: \"😀\"");
  const auto emoji = desktop_->sends().back();
  ASSERT_EQ(emoji.size(), 4u);
  EXPECT_EQ(emoji[0].unit, 0xD83D);
  EXPECT_EQ(emoji[2].unit, 0xDE00);

  // The quoted preview stops after 50 characters and gains an ellipsis, but the count still gives
  // the full 60.
  const std::string sixty(60, 'x');
  EXPECT_EQ(run_tool(keyboard_, R"({"action":"type","text":")" + sixty + "\"}"),
            "Typed 60 characters: \"" + std::string(50, 'x') + "...\"");
}

// A desktop failure is returned as reply text, so the caller reads a message and the tool call
// itself succeeds.
TEST_F(DesktopToolsTest, NoDisplayIsAPlainReply) {
  desktop_->fail_all(Error("cannot open X display"));
  EXPECT_EQ(run_tool(mouse_, R"({"action":"click","x":1,"y":1})"), "Error clicking: cannot open X display");
  EXPECT_EQ(run_tool(keyboard_, R"({"action":"type","text":"hi"})"), "Error typing: cannot open X display");
  EXPECT_EQ(run_tool(windows_, R"({"action":"list"})"), "Error listing windows: cannot open X display");
  // Here the error has no "focusing window" wording, unlike the refused activation at the end of
  // WindowActions, where the window had already been found.
  EXPECT_EQ(run_tool(windows_, R"({"action":"focus","title":"x"})"), "Error: cannot open X display");
  // The OCR engine may be null here because the call turns OCR off.
  ScreenCaptureTool capture(workspace_, desktop_, nullptr, real_clock());
  EXPECT_EQ(run_tool(capture, R"({"ocr":false})"), "Error capturing screen: cannot open X display");
  // An argument of the wrong JSON type is handled differently from a desktop failure: execute
  // returns an error result and no reply text.
  EXPECT_FALSE(mouse_.execute(Context::background(), R"({"action":"click","x":"1"})").has_value());  // parse args
}

// The rectangle holds left, top, right and bottom edges, not a size: {10, 20, 410, 320} is listed
// as 400x300 at 10,20.
platform::WindowInfo window(uint64_t handle, std::string title, std::string cls, uint32_t pid,
                            platform::WindowRect rect) {
  return platform::WindowInfo{handle, std::move(title), std::move(cls), pid, rect};
}

// A title matches when it contains the given text, ignoring case, and the first match in list
// order wins. "NOTES" fits both windows and picks handle 1, while "my" picks handle 2. A move
// without coordinates goes to (0, 0), and a missing width or height keeps the window's current
// one.
TEST_F(DesktopToolsTest, WindowActions) {
  desktop_->set_windows({window(1, "Notes A", "Editor", 11, {10, 20, 410, 320}),
                         window(2, "my NOTES", "Viewer", 12, {0, 0, 100, 50})});
  using Call = platform::RecordingDesktop::Call;
  using platform::ShowCommand;
  struct Case {
    std::string args;
    std::string reply;
    std::vector<Call> calls;
  };
  const Case cases[] = {
      {R"({"action":"list"})",
       "Found 2 visible windows:\n\n1. [Editor] \"Notes A\" (PID: 11, Pos: 10,20 Size: 400x300)\n"
       "2. [Viewer] \"my NOTES\" (PID: 12, Pos: 0,0 Size: 100x50)\n",
       {}},
      {R"({"action":"focus","title":"NOTES"})",
       "Focused window: \"Notes A\"",
       {Call{.op = "show", .handle = 1, .command = ShowCommand::kRestore}, Call{.op = "set_foreground", .handle = 1}}},
      {R"({"action":"minimize","title":"my"})",
       "Minimized window: \"my NOTES\"",
       {Call{.op = "show", .handle = 2, .command = ShowCommand::kMinimize}}},
      {R"({"action":"maximize","title":"notes a"})",
       "Maximized window: \"Notes A\"",
       {Call{.op = "show", .handle = 1, .command = ShowCommand::kMaximize}}},
      {R"({"action":"restore","title":"notes a"})",
       "Restored window: \"Notes A\"",
       {Call{.op = "show", .handle = 1, .command = ShowCommand::kRestore}}},
      {R"({"action":"move","title":"Notes"})",
       "Moved window \"Notes A\" to (0, 0) size 400x300",
       {Call{.op = "move", .handle = 1, .x = 0, .y = 0, .width = 400, .height = 300}}},
      {R"({"action":"move","title":"Notes","x":10,"y":20,"width":800})",
       "Moved window \"Notes A\" to (10, 20) size 800x300",
       {Call{.op = "move", .handle = 1, .x = 10, .y = 20, .width = 800, .height = 300}}},
      {R"({"action":"close","title":"my"})",
       "Sent close signal to window: \"my NOTES\"",
       {Call{.op = "post_close", .handle = 2}}},
      {R"({"action":"focus"})", "Error: 'title' is required for focus action", {}},
      {R"({"action":"close"})", "Error: 'title' is required", {}},
      {R"({"action":"close","title":"Paint"})", "Error: no window found matching 'Paint'", {}},
      {R"({"action":"List"})", "Error: unknown action 'List'", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const std::size_t before = desktop_->calls().size();
    EXPECT_EQ(run_tool(windows_, c.args), c.reply);
    const auto calls = desktop_->calls();
    // Calls accumulate over the rows, so only the tail added by this row is compared. Looking a
    // window up adds no call, which is why list and the refused actions expect an empty tail.
    EXPECT_EQ(std::vector<Call>(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()), c.calls);
  }
  // The lookup still succeeds after this, so the reply comes from the activation step.
  desktop_->fail_foreground(Error("the window did not become active"));
  EXPECT_EQ(run_tool(windows_, R"({"action":"focus","title":"notes"})"),
            "Error focusing window: the window did not become active");
  desktop_->set_windows({});
  EXPECT_EQ(run_tool(windows_, R"({"action":"list"})"), "No visible windows found");
}

// Checks run in a fixed order: the number of parts, then the numbers from left to right, then the
// size. So "a,b,c,d" complains about x alone. Spaces around a number are ignored and negative
// offsets are accepted, but width and height must be at least 1. The word "full" is case-sensitive
// and takes the given screen size.
TEST(CaptureRegion, Parsing) {
  struct Case {
    std::string region;
    std::string error;  // "" when it parses
    CaptureRegion expected;
  };
  const Case cases[] = {
      {"full", "", {0, 0, 1920, 1080}},
      {"100, 200 ,800, 600", "", {100, 200, 800, 600}},
      {"-10,-20,30,40", "", {-10, -20, 30, 40}},
      {"1,2,3", "invalid region format '1,2,3', expected 'x,y,width,height'", {}},
      {"Full", "invalid region format 'Full', expected 'x,y,width,height'", {}},
      {"1,2,w,4", "invalid width: strconv.Atoi: parsing \"w\": invalid syntax", {}},
      {"a,b,c,d", "invalid x: strconv.Atoi: parsing \"a\": invalid syntax", {}},
      {"1,2,3,99999999999", "invalid height: strconv.Atoi: parsing \"99999999999\": value out of range", {}},
      {"1,2,0,4", "invalid region: width and height must be at least 1", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.region);
    auto r = parse_capture_region(c.region, {1920, 1080});
    // An empty error text marks a row that must parse, so only then is the result dereferenced.
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(*r, c.expected);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

// OCR engine that gives the same answer on each call, success or failure, and keeps the image path
// and timeout of the latest call for the test to inspect.
class FixedOcr final : public platform::OcrEngine {
 public:
  explicit FixedOcr(Result<std::string> answer) : answer_(std::move(answer)) {}
  Result<std::string> recognise(const Context&, const std::filesystem::path& image, Duration timeout) override {
    seen_image = image;
    seen_timeout = timeout;
    return answer_;
  }
  std::filesystem::path seen_image;
  Duration seen_timeout{};

 private:
  Result<std::string> answer_;
};

// Follows a capture from its arguments to the saved file and the reply, with the clock and the OCR
// answer fixed so that the texts can be compared exactly.
TEST_F(DesktopToolsTest, CaptureRepliesAndFiles) {
  FakeClock clock;
  // The default file name is made from local time, so the clock is set from local fields and the
  // expected name does not depend on the machine's time zone.
  clock.set(make_local_time(2026, 3, 13, 14, 25, 1));
  auto ocr = std::make_shared<FixedOcr>(std::string("  HELLO 42\n"));
  ScreenCaptureTool tool(workspace_, desktop_, ocr, clock);
  const fs::path shots = workspace_ / "screenshots";

  EXPECT_EQ(run_tool(tool, R"({"ocr":false})"),
            fmt::format("Screenshot saved: {}\nScreen info: Recording|0|0|1920|1080|screen:1920x1080|test\n",
                        (shots / "screenshot_20260313_142501.png").string()));
  // Reads the file back to show that a decodable PNG of full screen width was written, not just
  // named in the reply.
  auto png = platform::read_png(shots / "screenshot_20260313_142501.png");
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ(png->width, 1920);

  // Only the last component of the requested name is kept and .png is added, so the image lands in
  // the screenshots folder as x.png. OCR runs when the argument is absent, and its text is trimmed
  // before it is quoted.
  EXPECT_EQ(run_tool(tool, R"({"region":"1,2,3,4","filename":"../../etc/x"})"),
            fmt::format("Screenshot saved: {}\nScreen info: Recording|1|2|3|4|screen:1920x1080|test\n"
                        "\n=== Screen Text (OCR) ===\nHELLO 42\n=== End OCR ===",
                        (shots / "x.png").string()));
  EXPECT_EQ(ocr->seen_timeout, 20s);
  EXPECT_EQ(ocr->seen_image, shots / "x.png");

  // Of 7000 recognised characters the first 6000 are kept, followed by a notice, and the closing
  // marker still ends the reply.
  ScreenCaptureTool long_text(workspace_, desktop_, std::make_shared<FixedOcr>(std::string(7000, 'w')), clock);
  const std::string reply = run_tool(long_text, R"({"filename":"long"})");
  EXPECT_TRUE(reply.ends_with("\n=== Screen Text (OCR) ===\n" + std::string(6000, 'w') +
                              "\n... (text truncated, screen has more content)\n=== End OCR ==="));

  // An engine can report trouble as text starting with OCR_ERROR or as a failed result. Both lead
  // to the same note, and the screenshot reply is still given.
  for (Result<std::string> answer : {Result<std::string>(std::string("OCR_ERROR: none")),
                                     Result<std::string>(fail(Error("tesseract missing")))}) {
    ScreenCaptureTool none(workspace_, desktop_, std::make_shared<FixedOcr>(answer), clock);
    EXPECT_TRUE(run_tool(none, R"({"filename":"n"})")
                    .ends_with("\n(OCR returned no text — screen may be blank or OCR unavailable)"));
  }
  EXPECT_EQ(run_tool(tool, R"({"region":"1,2,3"})"),
            "Error capturing screen: invalid region format '1,2,3', expected 'x,y,width,height'");
}

// Clipboard held in a string. Setting failure makes reads and writes fail until it is reset, and a
// failed write leaves the text as it was.
class MemoryClipboard final : public platform::Clipboard {
 public:
  Result<std::string> read(const Context& ctx) override {
    // Noted before the failure check, so it reflects the latest read whether or not that read
    // succeeds.
    deadline_seen = ctx.deadline().has_value();
    if (failure) return fail(*failure);
    return text;
  }
  Status write(const Context&, std::string_view t) override {
    if (failure) return fail(*failure);
    text = std::string(t);
    return ok();
  }
  std::string text;
  std::optional<Error> failure;
  bool deadline_seen = false;
};

// The steps share one clipboard, so their order matters: the empty read must come before the
// write, and the failure is set last because it affects the calls after it.
TEST_F(DesktopToolsTest, ClipboardReplies) {
  auto board = std::make_shared<MemoryClipboard>();
  ClipboardTool tool(board);
  EXPECT_EQ(run_tool(tool, R"({"action":"read"})"), "Clipboard is empty");
  EXPECT_TRUE(board->deadline_seen);
  // The count is in UTF-8 bytes: three characters of three bytes each give 9.
  EXPECT_EQ(run_tool(tool, R"({"action":"write","text":"你好吗"})"), "Written to clipboard (9 chars): \"你好吗\"");
  EXPECT_EQ(run_tool(tool, R"({"action":"read"})"), "Clipboard content:\n你好吗");
  // A read shows at most 4000 bytes and states the full size, here 5000, so the reader knows that
  // text was cut.
  board->text = std::string(5000, 'c');
  EXPECT_EQ(run_tool(tool, R"({"action":"read"})"),
            "Clipboard content:\n" + std::string(4000, 'c') + "\n... (clipboard content truncated, total 5000 bytes)");
  EXPECT_EQ(run_tool(tool, R"({"action":"write"})"), "Error: 'text' is required for write action");
  EXPECT_EQ(run_tool(tool, R"({"action":"READ"})"), "Error: unknown action 'READ'. Use: read, write");
  board->failure = Error("cannot open X display");
  EXPECT_EQ(run_tool(tool, R"({"action":"read"})"), "Error reading clipboard: cannot open X display");
  EXPECT_EQ(run_tool(tool, R"({"action":"write","text":"x"})"), "Error writing to clipboard: cannot open X display");
}

// Opener that starts nothing: it lists the targets in call order and returns whatever result the
// test has set. The default result counts as success.
class RecordingOpener final : public platform::Opener {
 public:
  platform::OpenResult open(std::string_view target) override {
    targets.emplace_back(target);
    return result;
  }
  std::vector<std::string> targets;
  platform::OpenResult result;
};

TEST_F(DesktopToolsTest, OpenURLReplies) {
  auto opener = std::make_shared<RecordingOpener>();
  OpenURLTool tool(opener);
  EXPECT_EQ(run_tool(tool, R"({"target":"https://a/?x=1&y=2"})"), "Opened URL in browser: https://a/?x=1&y=2");
  EXPECT_EQ(run_tool(tool, R"({"target":"HTTPS://A/"})"), "Launched: HTTPS://A/");
  EXPECT_EQ(run_tool(tool, R"({"target":"gedit"})"), "Launched: gedit");
  EXPECT_EQ(opener->targets, (std::vector<std::string>{"https://a/?x=1&y=2", "HTTPS://A/", "gedit"}));
  EXPECT_EQ(run_tool(tool, R"({"target":""})"), "Error: target URL or application is required");
  // When opening fails, the program's output is added to the reply after the error, with its own
  // line break kept.
  opener->result = platform::OpenResult{Error("exit status 4"), "no handler\n"};
  EXPECT_EQ(run_tool(tool, R"({"target":"x:y"})"), "Error opening 'x:y': exit status 4\nOutput: no handler\n");
}

// Pins the names, the required arguments in their order and the start of the descriptions. The
// full wording is left open, so a description can grow without breaking this test.
TEST_F(DesktopToolsTest, DefinitionsCarryTheirSchemas) {
  FakeClock clock;
  ScreenCaptureTool capture(workspace_, desktop_, nullptr, clock);
  ClipboardTool clipboard(std::make_shared<MemoryClipboard>());
  OpenURLTool open_url(std::make_shared<RecordingOpener>());
  struct Case {
    const Tool* tool;
    std::string name;
    std::string description_start;
    std::vector<std::string> required;
  };
  const Case cases[] = {
      {&mouse_, "mouse_control", "Control the mouse cursor. Can move,", {"action", "x", "y"}},
      {&keyboard_, "keyboard_control", "Type text or press keyboard shortcuts.", {"action", "text"}},
      {&windows_, "window_control", "Manage application windows.", {"action"}},
      {&capture, "screen_capture", "Take a screenshot and optionally read all visible text on screen using OCR.\n", {}},
      {&clipboard, "clipboard", "Read from or write to the system clipboard.", {"action"}},
      {&open_url, "open_url", "Open a URL in the default web browser,", {"target"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const llm::ToolDef def = c.tool->definition();
    EXPECT_EQ(def.function.name, c.name);
    EXPECT_TRUE(def.function.description.starts_with(c.description_start)) << def.function.description;
    // The parameters are JSON text, so they must parse before the schema can be checked.
    const auto schema = nlohmann::json::parse(def.function.parameters);
    EXPECT_EQ(schema["type"], "object");
    EXPECT_EQ(schema["required"].get<std::vector<std::string>>(), c.required);
  }
  // Screen capture has no required arguments, so its schema must tell the caller what happens when
  // region and ocr are left out.
  const auto params = nlohmann::json::parse(capture.definition().function.parameters)["properties"];
  EXPECT_EQ(params["region"]["default"], "full");
  EXPECT_EQ(params["ocr"]["default"], true);
  EXPECT_EQ(params["ocr"]["type"], "boolean");
}

}  // namespace
}  // namespace zuvo::tools::testing
