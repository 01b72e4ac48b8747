/*
 * Carries out one window request per call and describes the outcome as text. execute answers
 * "list" straight from the enumeration; the other actions look their window up with find_by_title
 * and pass its handle to the desktop. The handle and rectangle are a snapshot from that lookup, so
 * the window may move or vanish before the action reaches it.
 */
#include "tools/window_control.h"

#include <fmt/format.h>

#include "base/text.h"

namespace zuvo::tools {
namespace {

constexpr std::string_view kWindowDescription =
    "Manage application windows. Can list all open windows, focus/activate a window, minimize, maximize, restore, "
    "resize, or move a window. Use 'list' first to see available windows. Works on Windows, macOS, and Linux.";

// The enum must agree with "list" plus the names in kActions, which execute tests against.
constexpr std::string_view kWindowSchema = R"json({
	"type": "object",
	"properties": {
		"action": {
			"type": "string",
			"enum": ["list", "focus", "minimize", "maximize", "restore", "move", "close"],
			"description": "Window action to perform"
		},
		"title": {
			"type": "string",
			"description": "Window title (or partial match) to target. Required for all actions except 'list'."
		},
		"x": {
			"type": "integer",
			"description": "X position for 'move' action"
		},
		"y": {
			"type": "integer",
			"description": "Y position for 'move' action"
		},
		"width": {
			"type": "integer",
			"description": "Width for 'move' action"
		},
		"height": {
			"type": "integer",
			"description": "Height for 'move' action"
		}
	},
	"required": ["action"]
})json";

// Limits instead of wrapping: 3000000000 becomes 2147483647, where a plain cast would give a
// negative number.
int window_clamp(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

}  // namespace

llm::ToolDef WindowControlTool::definition() const {
  return make_tool_def(name(), std::string(kWindowDescription), std::string(kWindowSchema));
}

// When several titles match, the enumeration order decides. An empty text would match any title,
// so execute refuses an empty title before calling this. A failed enumeration keeps its own error;
// only a search without a match gives kNotFound.
Result<platform::WindowInfo> WindowControlTool::find_by_title(std::string_view text) const {
  auto windows = desktop_->enum_windows();
  if (!windows) return fail(windows.error());
  const std::string needle = to_lower(text);
  for (const platform::WindowInfo& w : *windows) {
    if (contains(to_lower(w.title), needle)) return w;
  }
  return fail(Error(fmt::format("no window found matching '{}'", text), Errc::kNotFound));
}

Result<std::string> WindowControlTool::execute(const Context&, std::string_view arguments) const {
  std::string action, title;
  int64_t x = 0, y = 0, width = 0, height = 0;
  if (auto s = decode_args(arguments, {{"action", &action},
                                       {"title", &title},
                                       {"x", &x},
                                       {"y", &y},
                                       {"width", &width},
                                       {"height", &height}});
      !s) {
    return wrap(kParseArgsStep, s.error());
  }
  if (action == "list") {
    auto windows = desktop_->enum_windows();
    if (!windows) return fmt::format("Error listing windows: {}", windows.error().text());
    if (windows->empty()) return std::string("No visible windows found");
    std::string out = fmt::format("Found {} visible windows:\n\n", windows->size());
    int n = 0;
    for (const platform::WindowInfo& w : *windows) {
      // The rectangle holds edges, so the size is their difference: left 100 and right 900 print
      // as 800.
      out += fmt::format("{}. [{}] \"{}\" (PID: {}, Pos: {},{} Size: {}x{})\n", ++n, w.class_name, w.title, w.pid,
                         w.rect.left, w.rect.top, w.rect.right - w.rect.left, w.rect.bottom - w.rect.top);
    }
    return out;
  }
  // Every name here except "close" needs its own branch below. The code after the last branch
  // closes the window without testing the action, so a name added here alone would close its
  // target.
  static constexpr std::string_view kActions[] = {"focus", "minimize", "maximize", "restore", "move", "close"};
  if (std::find(std::begin(kActions), std::end(kActions), action) == std::end(kActions)) {
    return fmt::format("Error: unknown action '{}'", action);
  }
  if (title.empty()) {
    return std::string(action == "focus" ? "Error: 'title' is required for focus action" : "Error: 'title' is required");
  }
  auto found = find_by_title(title);
  // The text goes in as an argument, not as the format, because a title quoted in it may contain
  // braces.
  if (!found) return error_text("{}", found.error().text());
  const platform::WindowInfo& w = *found;
  // The window is restored first so that a minimised one is visible when it comes to the front.
  // Only the second step decides whether the reply is an error.
  if (action == "focus") {
    (void)desktop_->show(w.handle, platform::ShowCommand::kRestore);
    if (Status st = desktop_->set_foreground(w.handle); !st) {
      return fmt::format("Error focusing window: {}", st.error().text());
    }
    return fmt::format("Focused window: \"{}\"", w.title);
  }
  if (action == "minimize") {
    (void)desktop_->show(w.handle, platform::ShowCommand::kMinimize);
    return fmt::format("Minimized window: \"{}\"", w.title);
  }
  if (action == "maximize") {
    (void)desktop_->show(w.handle, platform::ShowCommand::kMaximize);
    return fmt::format("Maximized window: \"{}\"", w.title);
  }
  if (action == "restore") {
    (void)desktop_->show(w.handle, platform::ShowCommand::kRestore);
    return fmt::format("Restored window: \"{}\"", w.title);
  }
  if (action == "move") {
    // A width or height below 1 keeps the current one: edges 100 and 900 with width 0 give 800.
    // The position has no such fallback, as 0 and negative coordinates are valid places.
    const int64_t use_w = width < 1 ? w.rect.right - w.rect.left : width;
    const int64_t use_h = height < 1 ? w.rect.bottom - w.rect.top : height;
    if (Status st = desktop_->move(w.handle, window_clamp(x), window_clamp(y), window_clamp(use_w), window_clamp(use_h));
        !st) {
      return fmt::format("Error moving window: {}", st.error().text());
    }
    return fmt::format("Moved window \"{}\" to ({}, {}) size {}x{}", w.title, x, y, use_w, use_h);
  }
  (void)desktop_->post_close(w.handle);
  // Reached only for "close". The reply says the signal was sent, not that the window is gone,
  // since a program may ask its user first or stay open.
  return fmt::format("Sent close signal to window: \"{}\"", w.title);
}

}  // namespace zuvo::tools
