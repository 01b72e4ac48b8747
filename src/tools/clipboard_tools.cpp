/*
 * Gives the model two tools: one reads or writes the system clipboard, the other opens a URL or
 * starts a program. Both decode their JSON arguments, call a platform object and turn its outcome
 * into text. Only arguments that cannot be decoded make the result an error; empty values, unknown
 * actions and platform failures come back as ordinary text that starts with "Error".
 */
#include "tools/clipboard_tools.h"

#include <fmt/format.h>

#include "base/call_secrets.h"
#include "base/text.h"

namespace zuvo::tools {
namespace {

constexpr std::string_view kClipboardDescription =
    "Read from or write to the system clipboard. Use 'read' to get the current clipboard content, or 'write' to set "
    "clipboard content. Useful for transferring data between applications.";

constexpr std::string_view kClipboardSchema = R"json({
	"type": "object",
	"properties": {
		"action": {
			"type": "string",
			"enum": ["read", "write"],
			"description": "'read' to get clipboard content, 'write' to set clipboard content"
		},
		"text": {
			"type": "string",
			"description": "Text to write to clipboard. Required for 'write' action."
		}
	},
	"required": ["action"]
})json";

constexpr std::string_view kOpenDescription =
    "Open a URL in the default web browser, or launch an application by name/path. Use this to browse websites, "
    "open files, or start programs.";

// The json delimiter is needed here: the description contains a closing parenthesis followed by a
// quote, which would end a plain raw string early.
constexpr std::string_view kOpenSchema = R"json({
	"type": "object",
	"properties": {
		"target": {
			"type": "string",
			"description": "URL to open (e.g. 'https://www.google.com') or application name/path to launch (e.g. 'gedit', 'gnome-calculator', '/usr/bin/firefox')"
		}
	},
	"required": ["target"]
})json";

constexpr std::size_t kClipboardPreviewBytes = 50;

}  // namespace

llm::ToolDef ClipboardTool::definition() const {
  return make_tool_def(name(), std::string(kClipboardDescription), std::string(kClipboardSchema));
}

Result<std::string> ClipboardTool::execute(const Context& ctx, std::string_view arguments) const {
  std::string action, text;
  if (auto s = decode_args(arguments, {{"action", &action}, {"text", &text}}); !s) return wrap(kParseArgsStep, s.error());
  const Context call = ctx.with_timeout(kClipboardTimeout);
  // The child context leaves its parent when the call is over.
  struct Release {
    const Context& c;
    // Runs on every return path below, and before call itself is destroyed, because release is
    // declared after it.
    ~Release() { c.cancel(); }
  } release{call};
  if (action == "read") {
    auto content = clipboard_->read(call);
    if (!content) return fmt::format("Error reading clipboard: {}", content.error().text());
    if (content->empty()) return std::string("Clipboard is empty");
    std::string shown = *content;
    // Content of exactly kClipboardMaxBytes still goes out whole. The note gives the size of the
    // full content, not of the head shown.
    if (shown.size() > kClipboardMaxBytes) {
      shown = call_masker(ctx).masked_head(shown, kClipboardMaxBytes) +
              fmt::format("\n... (clipboard content truncated, total {} bytes)", content->size());
    }
    return "Clipboard content:\n" + shown;
  }
  if (action == "write") {
    // Empty text is refused before the clipboard is touched, so this tool cannot be used to clear
    // it.
    if (text.empty()) return std::string("Error: 'text' is required for write action");
    if (Status st = clipboard_->write(call, text); !st) {
      return fmt::format("Error writing to clipboard: {}", st.error().text());
    }
    // Only the echo is shortened; the clipboard already holds the full text. A text of 50 bytes is
    // echoed whole, while one of 51 becomes a masked head followed by "...".
    const std::string preview =
        text.size() > kClipboardPreviewBytes ? call_masker(ctx).masked_head(text, kClipboardPreviewBytes) + "..." : text;
    return fmt::format("Written to clipboard ({} chars): \"{}\"", text.size(), preview);
  }
  // The comparisons above are exact, so "Read" or an empty action ends here too.
  return fmt::format("Error: unknown action '{}'. Use: read, write", action);
}

llm::ToolDef OpenURLTool::definition() const {
  return make_tool_def(name(), std::string(kOpenDescription), std::string(kOpenSchema));
}

Result<std::string> OpenURLTool::execute(const Context& ctx, std::string_view arguments) const {
  std::string target;
  if (auto s = decode_args(arguments, {{"target", &target}}); !s) return wrap(kParseArgsStep, s.error());
  if (target.empty()) return std::string("Error: target URL or application is required");
  platform::OpenResult r = opener_->open(ctx, target);
  // The output is reported along with the error, so whatever the opener captured is not lost on
  // failure.
  if (!r.ok()) return fmt::format("Error opening '{}': {}\nOutput: {}", target, r.error->text(), r.output);
  // The opener has already run; the prefix only picks the wording of the reply.
  if (target.starts_with("http")) return fmt::format("Opened URL in browser: {}", target);
  return fmt::format("Launched: {}", target);
}

}  // namespace zuvo::tools
