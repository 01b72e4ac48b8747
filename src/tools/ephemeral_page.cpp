/*
 * Lets the model create, update, close and list short-lived web pages by passing its arguments on
 * to the shared SandboxManager. execute() decodes the JSON arguments, picks a branch by the
 * action, checks the fields that branch needs and turns the manager's answer into reply text. The
 * pages live in the manager, so the tool keeps no state between calls. The page ID in the reply to
 * create, also shown by list, is what a later update or close has to name.
 */
#include "tools/ephemeral_page.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "sandbox/sandbox_manager.h"

namespace zuvo::tools {
namespace {

// Read by the model, not by the code: nothing here checks that body_html follows these guidelines.
// The action names have to stay in step with the branches of execute().
constexpr std::string_view kPageDescription =
    "Create instant/ephemeral web pages for interactive user experiences. These are temporary pages that appear on "
    "localhost, collect user input, and auto-expire.\n"
    "\n"
    "USE THIS when the user needs to make choices, fill forms, confirm actions, or interact with visual content.\n"
    "Examples:\n"
    "- User wants to order food → create a menu selection page\n"
    "- User needs to pick options → create a selection grid\n"
    "- User needs to confirm something → create a confirmation page\n"
    "- User wants to browse choices → create a gallery/catalog page\n"
    "\n"
    "Actions:\n"
    "- create: Generate an instant page with HTML body content. The page opens in the browser with a callback "
    "system. Use zuvoSubmit(data) in onclick handlers to send user choices back.\n"
    "- update: Replace the HTML content of an active page.\n"
    "- close: Close and clean up an ephemeral page.\n"
    "- list: List all active ephemeral pages.\n"
    "\n"
    "HTML GUIDELINES for body_html:\n"
    "- Write only the body content (no <html>, <head> or <body> tags); the wrapper provides them.\n"
    "- Use the CSS classes: .card, .grid, .btn, .btn-secondary, .btn-success, .hidden\n"
    "- For user actions: onclick=\"zuvoSubmit({key: 'value', choice: 'pizza'})\"\n"
    "- For single selections: onclick=\"zuvoSelect('choice', 'option_a')\"\n"
    "- For forms: add the attribute data-zuvo-form to the <form> element; it then submits through the callback by "
    "itself.\n"
    "- Keep it simple and beautiful. The wrapper provides dark theme styling.\n"
    "\n"
    "IMPORTANT: After creating a page, tell the user the URL so they can open it. When you receive callback data "
    "(via a follow-up message), process it and optionally close the page.";

// The json delimiter is needed because the descriptions contain a closing parenthesis followed by
// a quote, which would end a plain raw string. Only action is required here, since the other
// fields depend on it; execute() checks those itself. The property names must match the ones it
// decodes.
constexpr std::string_view kPageSchema = R"json({
	"type": "object",
	"properties": {
		"action": {
			"type": "string",
			"enum": ["create", "update", "close", "list"],
			"description": "Action to perform"
		},
		"title": {
			"type": "string",
			"description": "Page title (for 'create' and 'update')"
		},
		"body_html": {
			"type": "string",
			"description": "HTML body content (for 'create' and 'update'). Write interactive HTML with zuvoSubmit() callbacks."
		},
		"page_id": {
			"type": "string",
			"description": "Page ID (for 'update' and 'close')"
		},
		"ttl_minutes": {
			"type": "integer",
			"description": "Time-to-live in minutes before auto-expiry (default: 10, for 'create')"
		}
	},
	"required": ["action"]
})json";

// Longer lives are cut here so that the minutes never overflow the clock's duration.
constexpr int64_t kMaxTtlMinutes = 60 * 24 * 365;

}  // namespace

EphemeralPageTool::EphemeralPageTool(std::shared_ptr<sandbox::SandboxManager> manager) : manager_(std::move(manager)) {}

llm::ToolDef EphemeralPageTool::definition() const {
  return make_tool_def(name(), std::string(kPageDescription), std::string(kPageSchema));
}

// Only arguments that cannot be decoded make the call fail. A missing field, an unknown action or
// an error from the manager comes back as a successful result whose text tells the model what went
// wrong.
Result<std::string> EphemeralPageTool::execute(const Context&, std::string_view arguments) const {
  std::string action, title, body, page_id;
  // Stays 0 when the model gives no lifetime, which create then replaces by the default.
  int64_t ttl_minutes = 0;
  if (auto s = decode_args(arguments, {{"action", &action},
                                       {"title", &title},
                                       {"body_html", &body},
                                       {"page_id", &page_id},
                                       {"ttl_minutes", &ttl_minutes}});
      !s) {
    return wrap(kParseArgsStep, s.error());
  }
  if (action == "create") {
    if (title.empty()) return std::string("Error: 'title' is required for create action");
    if (body.empty()) return std::string("Error: 'body_html' is required for create action");
    // Zero and negative values count as not given and become 10 minutes. The cut that follows
    // turns 1000000 into 525600, and the reply names the value really used, not the one asked for.
    if (ttl_minutes <= 0) ttl_minutes = kEphemeralDefaultTtlMinutes;
    ttl_minutes = std::min(ttl_minutes, kMaxTtlMinutes);
    auto page = manager_->create_ephemeral(title, body, std::chrono::minutes(ttl_minutes));
    if (!page) return fmt::format("Error creating ephemeral page: {}", page.error().text());
    return fmt::format(
        "Instant page created!\n  ID: {}\n  Title: {}\n  URL: {}\n  TTL: {} minutes\n\nTell the user to open: {}"
        "\nWhen the user interacts with the page, you'll receive their choices as a callback message.",
        page->id, title, page->url, ttl_minutes, page->url);
  }
  if (action == "update") {
    if (page_id.empty()) return std::string("Error: 'page_id' is required for update action");
    if (body.empty()) return std::string("Error: 'body_html' is required for update action");
    // A title is optional here: without one the page's present title is looked up and passed back
    // in, so that changing only the body does not blank it. When the lookup finds nothing the
    // title stays empty and the update still runs, so its answer decides the reply.
    if (title.empty()) {
      if (auto page = manager_->get_ephemeral(page_id)) title = page->title;
    }
    if (auto s = manager_->update_ephemeral(page_id, title, body); !s) {
      return fmt::format("Error updating page: {}", s.error().text());
    }
    return fmt::format("Ephemeral page {} updated. User can refresh to see changes.", page_id);
  }
  if (action == "close") {
    if (page_id.empty()) return std::string("Error: 'page_id' is required for close action");
    if (auto s = manager_->close_ephemeral(page_id); !s) {
      return fmt::format("Error closing page: {}", s.error().text());
    }
    return fmt::format("Ephemeral page {} closed and cleaned up.", page_id);
  }
  if (action == "list") return list();
  // Reached by an empty action as well as a misspelt one; the names are compared exactly, so
  // "Create" ends here too.
  return fmt::format("Error: unknown action {}. Use: create, update, close, list", go_quote(action));
}

// Works on the list the manager returned at the start, so the count in the heading agrees with the
// entries below it.
std::string EphemeralPageTool::list() const {
  const auto pages = manager_->list_ephemeral();
  if (pages.empty()) return "No active ephemeral pages.";
  std::string out = fmt::format("Active ephemeral pages ({}):\n\n", pages.size());
  for (const sandbox::EphemeralPage& p : pages) {
    out += fmt::format("  [{}] {}\n    URL: {}\n    Status: {}\n", p.id, p.title, p.url, to_text(p.status));
    // The line is left out while a page has no answer yet.
    if (!p.callback_data.empty()) {
      // Written as the map form the model already knows: map[key:value ...], keys ascending.
      std::string data;
      for (const auto& [key, value] : p.callback_data) {
        // The space goes before each pair but the first, so choice = pizza and size = large give
        // map[choice:pizza size:large].
        if (!data.empty()) data += ' ';
        data += key + ":" + value;
      }
      out += fmt::format("    Callback data: map[{}]\n", data);
    }
    out += "\n";
  }
  return out;
}

}  // namespace zuvo::tools
