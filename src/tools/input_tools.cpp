/*
 * Carries out one desktop action per call, for the mouse or for the keyboard, and answers with a
 * line saying what was done. Both execute methods work alike: decode the arguments, find the
 * branch whose name equals the action, make one call on the shared DesktopInput and put its result
 * into words. The action names and the scroll default are written twice, in the schema the model
 * reads and in the branches, and must agree.
 */
#include "tools/input_tools.h"

#include <fmt/format.h>

#include "base/call_secrets.h"
#include "base/text.h"

namespace zuvo::tools {
namespace {

constexpr std::string_view kMouseDescription =
    "Control the mouse cursor. Can move, click, double-click, right-click, drag, or scroll. Use screen_capture first "
    "to see the screen, then use this to interact with UI elements. Coordinates are in screen pixels (0,0 is "
    "top-left). Works on Windows, macOS, and Linux.";

constexpr std::string_view kMouseSchema = R"json({
	"type": "object",
	"properties": {
		"action": {
			"type": "string",
			"enum": ["move", "click", "double_click", "right_click", "scroll", "drag"],
			"description": "Mouse action to perform"
		},
		"x": {
			"type": "integer",
			"description": "X coordinate (pixels from left edge of screen)"
		},
		"y": {
			"type": "integer",
			"description": "Y coordinate (pixels from top edge of screen)"
		},
		"to_x": {
			"type": "integer",
			"description": "Target X for drag action"
		},
		"to_y": {
			"type": "integer",
			"description": "Target Y for drag action"
		},
		"scroll_amount": {
			"type": "integer",
			"description": "Scroll amount (positive=up, negative=down). Only used with 'scroll' action. Default: -3 (scroll down 3 clicks)"
		}
	},
	"required": ["action", "x", "y"]
})json";

constexpr std::string_view kKeyboardDescription =
    "Type text or press keyboard shortcuts. Can type strings of text (including Chinese/Unicode) or press key "
    "combinations like Ctrl+C, Alt+Tab, Enter, etc. Use this after focusing the correct window. Works on Windows, "
    "macOS, and Linux.";

constexpr std::string_view kKeyboardSchema = R"json({
	"type": "object",
	"properties": {
		"action": {
			"type": "string",
			"enum": ["type", "hotkey", "key"],
			"description": "'type' to type a string of text, 'hotkey' to press a key combination (e.g. 'ctrl+c', 'alt+tab'), 'key' to press a single special key (e.g. 'enter', 'tab', 'escape', 'backspace')"
		},
		"text": {
			"type": "string",
			"description": "For 'type': the text to type. For 'hotkey': the key combination (e.g. 'ctrl+a', 'ctrl+shift+s', 'alt+f4'). For 'key': the key name (enter, tab, escape, backspace, delete, home, end, up, down, left, right, space, f1-f12)"
		}
	},
	"required": ["action", "text"]
})json";

// Counted in bytes: a typed text of 50 is repeated whole in the reply, one of 51 is cut.
constexpr std::size_t kInputPreviewBytes = 50;

}  // namespace

llm::ToolDef MouseControlTool::definition() const {
  return make_tool_def(name(), std::string(kMouseDescription), std::string(kMouseSchema));
}

// Only arguments that cannot be decoded fail the call; an error of the input layer returns as text
// from its branch. The coordinates in a reply are the ones asked for, not a position read back
// from the screen.
Result<std::string> MouseControlTool::execute(const Context& ctx, std::string_view arguments) const {
  std::string action;
  // The zero matters for scrolling: a scroll_amount left at 0 selects the default turn.
  int64_t x = 0, y = 0, to_x = 0, to_y = 0, scroll_amount = 0;
  if (auto s = decode_args(arguments, {{"action", &action},
                                       {"x", &x},
                                       {"y", &y},
                                       {"to_x", &to_x},
                                       {"to_y", &to_y},
                                       {"scroll_amount", &scroll_amount}});
      !s) {
    return wrap(kParseArgsStep, s.error());
  }
  if (action == "move") {
    if (Status st = input_->mouse_move(x, y); !st) return fmt::format("Error moving mouse: {}", st.error().text());
    return fmt::format("Mouse moved to ({}, {})", x, y);
  }
  if (action == "click") {
    if (Status st = input_->mouse_click(x, y); !st) return fmt::format("Error clicking: {}", st.error().text());
    return fmt::format("Left-clicked at ({}, {})", x, y);
  }
  if (action == "double_click") {
    if (Status st = input_->mouse_double_click(x, y); !st) {
      return fmt::format("Error double-clicking: {}", st.error().text());
    }
    return fmt::format("Double-clicked at ({}, {})", x, y);
  }
  if (action == "right_click") {
    if (Status st = input_->mouse_right_click(x, y); !st) {
      return fmt::format("Error right-clicking: {}", st.error().text());
    }
    return fmt::format("Right-clicked at ({}, {})", x, y);
  }
  if (action == "scroll") {
    // The reply names the notches turned: amounts beyond the cap are held to it.
    const int64_t amount = DesktopInput::scroll_notches(scroll_amount == 0 ? -3 : scroll_amount);
    if (Status st = input_->mouse_scroll(ctx, x, y, amount); !st) {
      return fmt::format("Error scrolling: {}", st.error().text());
    }
    // The direction is taken from the argument, where 0 belongs with down because it stands for
    // -3: an omitted amount reads "Scrolled down 3 clicks", an amount of 2 reads "Scrolled up 2
    // clicks".
    const bool up = scroll_amount >= 1;
    const int64_t clicks = amount < 0 ? -amount : amount;
    return fmt::format("Scrolled {} {} clicks at ({}, {})", up ? "up" : "down", clicks, x, y);
  }
  if (action == "drag") {
    if (Status st = input_->mouse_drag(x, y, to_x, to_y); !st) return fmt::format("Error dragging: {}", st.error().text());
    return fmt::format("Dragged from ({},{}) to ({},{})", x, y, to_x, to_y);
  }
  // Reached by an empty action too, and by "Click", since the names are compared exactly.
  return fmt::format("Error: unknown action '{}'. Use: move, click, double_click, right_click, scroll, drag", action);
}

llm::ToolDef KeyboardControlTool::definition() const {
  return make_tool_def(name(), std::string(kKeyboardDescription), std::string(kKeyboardSchema));
}

// Each action treats `text` differently: type sends it as it is, hotkey lower-cases it and splits
// it into key names, key passes one name on as written. Empty text is refused inside each branch,
// so an unknown action is reported as such even without text.
Result<std::string> KeyboardControlTool::execute(const Context& ctx, std::string_view arguments) const {
  std::string action;
  std::string text;
  if (auto s = decode_args(arguments, {{"action", &action}, {"text", &text}}); !s) return wrap(kParseArgsStep, s.error());
  if (action == "type") {
    if (text.empty()) return std::string("Error: text is required for 'type' action");
    if (Status st = input_->type_text(ctx, text); !st) return fmt::format("Error typing: {}", st.error().text());
    // The full text was typed; only its echo is shortened. The masker cuts it with the whole text
    // in view, because a secret that crosses byte 50 might not be recognized from its first part.
    const std::string preview =
        text.size() > kInputPreviewBytes ? call_masker(ctx).masked_head(text, kInputPreviewBytes) + "..." : text;
    return fmt::format("Typed {} characters: \"{}\"", text.size(), preview);
  }
  if (action == "hotkey") {
    if (text.empty()) return std::string("Error: text is required for 'hotkey' action (e.g. 'ctrl+c')");
    // "Ctrl+Shift+S" becomes "ctrl", "shift", "s"; the reply joins these names again, so it shows
    // the lower-case form.
    const std::vector<std::string> names = split(to_lower(text), "+");
    // The message is handed over as a value, not as the pattern, so braces inside it are not read
    // as format fields.
    if (Status st = input_->hotkey(names); !st) return error_text("{}", st.error().text());
    return fmt::format("Pressed hotkey: {}", join(names, "+"));
  }
  if (action == "key") {
    if (text.empty()) return std::string("Error: text is required for 'key' action (e.g. 'enter')");
    if (Status st = input_->key_press(text); !st) return error_text("{}", st.error().text());
    return fmt::format("Pressed key: {}", text);
  }
  return fmt::format("Error: unknown action '{}'. Use: type, hotkey, key", action);
}

}  // namespace zuvo::tools
