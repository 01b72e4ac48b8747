/*
 * Maps the action named in a call to one method, which works on the skill registry or on the hub
 * list and answers in plain text. Arguments are decoded once into a shared Args value, and each
 * method checks those it needs before touching a store. Creating a skill has a fixed order: put
 * secrets back, save, then notify the callback. The hub actions first check that a hub list was
 * supplied, and addresses are masked on their way out.
 */
#include "tools/skill_manager.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/call_secrets.h"
#include "base/secret_masker.h"
#include "base/text.h"
#include "config/secret_mask.h"
#include "skills/registry.h"
#include "skills/skill_secrets.h"

namespace zuvo::tools {
namespace {

// The actions are named here, in the schema's enum, in execute and in its closing error text; a
// new action needs all four.
constexpr std::string_view kSkillManagerDescription =
    "Manage learned skills and Skill Hubs.\n"
    "\n"
    "Skill Actions:\n"
    "- create: Save a new skill (requires: id, name, description, category, content; optional: source, tags)\n"
    "- search: Search skills by keyword (requires: query)\n"
    "- list: List all skills (no params needed)\n"
    "- get: Get full skill content (requires: id)\n"
    "- remove: Remove a skill (requires: id)\n"
    "\n"
    "Skill Hub Actions:\n"
    "- add_hub: Add a new Skill Hub (requires: url; optional: name, icon, description). URL is a GitHub repo like "
    "\"owner/repo\".\n"
    "- remove_hub: Remove a Skill Hub (requires: id)\n"
    "- list_hubs: List all registered Skill Hubs\n"
    "\n"
    "When the user asks to add a skill hub or a skill repository, use add_hub.\n"
    "Categories: project, tool, knowledge, workflow";

// Only "action" is required, because the other arguments depend on it and are checked by the
// methods. Property names must match the keys given to decode_args. "id" means a skill or a hub,
// depending on the action.
constexpr std::string_view kSkillManagerSchema = R"json({
	"type": "object",
	"properties": {
		"action": {
			"type": "string",
			"enum": ["create", "search", "list", "get", "remove", "add_hub", "remove_hub", "list_hubs"],
			"description": "Action to perform"
		},
		"id": {
			"type": "string",
			"description": "Skill or Hub ID"
		},
		"name": {
			"type": "string",
			"description": "Human-readable name"
		},
		"description": {
			"type": "string",
			"description": "Short description"
		},
		"category": {
			"type": "string",
			"enum": ["project", "tool", "knowledge", "workflow"],
			"description": "Skill category"
		},
		"source": {
			"type": "string",
			"description": "Where the skill was learned from (e.g. 'github:user/repo')"
		},
		"tags": {
			"type": "array",
			"items": {"type": "string"},
			"description": "Searchable tags"
		},
		"content": {
			"type": "string",
			"description": "Full skill content"
		},
		"query": {
			"type": "string",
			"description": "Search query (for 'search' action)"
		},
		"url": {
			"type": "string",
			"description": "GitHub repo URL for add_hub (e.g. 'owner/repo' or 'https://github.com/owner/repo')"
		},
		"icon": {
			"type": "string",
			"description": "Emoji icon for the hub (optional, default: 📦)"
		}
	},
	"required": ["action"]
})json";

constexpr std::string_view kGitHubHost = "github.com";
// The shared answer of the three hub actions when the tool was built without a hub list.
constexpr std::string_view kNoHubs = "Error: hub registry not initialized";

struct SkillCategoryHeading {
  std::string_view category;
  std::string_view icon;
  std::string_view title;
};
// The row order is the section order in list. A category added to the schema needs a row here as
// well, since list prints only skills whose category equals one of these.
constexpr std::array<SkillCategoryHeading, 4> kCategoryHeadings = {{
    {"project", "📦", "Project"},
    {"tool", "🔧", "Tool"},
    {"knowledge", "📚", "Knowledge"},
    {"workflow", "⚙️", "Workflow"},
}};

constexpr std::string_view kHubNamesSecret =
    "Error: a hub's address is stored as given: a secret's name ([secret:...]) is not put back into it, as a "
    "secret goes only to the host it was given for; the owner adds such a hub with its password in the console";

}  // namespace

// One set of arguments for all actions. The methods treat an empty string as not given, so an
// argument sent as "" is reported as missing where it is required.
struct SkillManagerTool::Args {
  std::string action, id, name, description, category, source;
  std::vector<std::string> tags;
  std::string content, query, url, icon;
};

// The registry is used without a null check by every skill action, so it must be set, unlike the
// other two.
SkillManagerTool::SkillManagerTool(std::shared_ptr<skills::Registry> registry, std::shared_ptr<SkillHubs> hubs,
                                   SkillCreatedCallback on_created)
    : registry_(std::move(registry)), hubs_(std::move(hubs)), on_created_(std::move(on_created)) {}

llm::ToolDef SkillManagerTool::definition() const {
  return make_tool_def(name(), std::string(kSkillManagerDescription), std::string(kSkillManagerSchema));
}

// Undecodable arguments are the only case returned as an error result. A missing argument, an
// unknown action or a refusal by a store comes back as text the model can read and act on.
Result<std::string> SkillManagerTool::execute(const Context& ctx, std::string_view arguments) const {
  Args a;
  if (auto s = decode_args(arguments, {{"action", &a.action},
                                       {"id", &a.id},
                                       {"name", &a.name},
                                       {"description", &a.description},
                                       {"category", &a.category},
                                       {"source", &a.source},
                                       {"tags", &a.tags},
                                       {"content", &a.content},
                                       {"query", &a.query},
                                       {"url", &a.url},
                                       {"icon", &a.icon}});
      !s) {
    return wrap(kParseArgsStep, s.error());
  }
  // Only create receives the context, because it alone needs the secrets of the current call.
  if (a.action == "create") return create(ctx, a);
  if (a.action == "search") return search(a);
  if (a.action == "list") return list();
  if (a.action == "get") return get(a);
  if (a.action == "remove") return remove(a);
  if (a.action == "add_hub") return add_hub(a);
  if (a.action == "remove_hub") return remove_hub(a);
  if (a.action == "list_hubs") return list_hubs();
  return std::string("Error: action must be one of: create, search, list, get, remove, add_hub, remove_hub, list_hubs");
}

// The first missing argument ends the call, in the order id, name, content. Description, source
// and tags may be empty and are stored that way.
std::string SkillManagerTool::create(const Context& ctx, const Args& a) const {
  if (a.id.empty()) return "Error: id is required for create";
  if (a.name.empty()) return "Error: name is required for create";
  if (a.content.empty()) return "Error: content is required for create";
  skills::Skill skill;
  skill.id = a.id;
  skill.name = a.name;
  skill.description = a.description;
  // An omitted category becomes "knowledge", which has a heading of its own in list.
  skill.category = a.category.empty() ? std::string("knowledge") : a.category;
  skill.source = a.source;
  skill.tags = a.tags;
  skill.content = a.content;
  // Holds the context by reference, so it must not be kept beyond this call.
  const SecretsSource secrets = [&ctx] { return call_secrets(ctx); };
  // Has to happen before add, which stores the skill as it then is. The skill already saved under
  // the same id, or null if there is none, is passed along. The pointer is borrowed from a
  // temporary and is valid only during this call. On failure nothing is saved.
  if (auto put = skills::put_back_skill_secrets(skill, registry_->get(a.id).get(), secrets); !put) {
    return error_text("{}", put.error().text());
  }
  // Copied now because the skill is moved into the registry on the next line. The callback needs
  // the category after defaulting, which a.category lacks when it was omitted.
  const std::string category = skill.category;
  if (auto s = registry_->add(std::move(skill)); !s) return error_text("{}", s.error().text());
  // Reached only after a successful save, so a refused skill is never reported.
  if (on_created_) on_created_(a.id, a.name, category, a.source);
  return fmt::format("Skill '{}' ({}) saved successfully! Total skills: {}", a.name, a.id, registry_->count());
}

// An empty query is refused rather than treated as a match for everything. The source and tags
// lines appear only for skills that have them.
std::string SkillManagerTool::search(const Args& a) const {
  if (a.query.empty()) return "Error: query is required for search";
  const auto found = registry_->search(a.query);
  if (found.empty()) return fmt::format("No skills found matching '{}'", a.query);
  std::string out = fmt::format("Found {} skills matching '{}':\n\n", found.size(), a.query);
  for (const auto& s : found) {
    out += fmt::format("- **{}** [{}] (id: {})\n  {}\n", s->name, s->category, s->id, s->description);
    if (!s->source.empty()) out += fmt::format("  Source: {}\n", s->source);
    if (!s->tags.empty()) out += fmt::format("  Tags: {}\n", join(s->tags, ", "));
    out += "\n";
  }
  return out;
}

std::string SkillManagerTool::list() const {
  const auto all = registry_->skills();
  if (all.empty()) return "No skills learned yet. Use 'create' to add skills from analyzed projects.";
  std::string out = fmt::format("=== Learned Skills ({}) ===\n\n", all.size());
  // Goes through all skills once per heading, so skills are grouped by category and keep the
  // registry's order within a group.
  for (const SkillCategoryHeading& heading : kCategoryHeadings) {
    // Lines are gathered before the heading is written because the heading shows their count. With
    // two tool skills and no others, the output has the single section "Tool (2)".
    std::string lines;
    int count = 0;
    for (const auto& s : all) {
      if (s->category != heading.category) continue;
      ++count;
      lines += fmt::format("  - {} (id: {}) — {}\n", s->name, s->id, s->description);
    }
    if (count == 0) continue;
    out += fmt::format("{} {} ({}):\n{}\n", heading.icon, heading.title, count, lines);
  }
  return out;
}

std::string SkillManagerTool::get(const Args& a) const {
  if (a.id.empty()) return "Error: id is required for get";
  const auto s = registry_->get(a.id);
  // An unknown id is a normal answer, not an error result.
  if (!s) return fmt::format("Skill '{}' not found", a.id);
  std::string out = fmt::format("=== Skill: {} ===\nID: {}\nCategory: {}\n", s->name, s->id, s->category);
  if (!s->source.empty()) out += fmt::format("Source: {}\n", s->source);
  if (!s->tags.empty()) out += fmt::format("Tags: {}\n", join(s->tags, ", "));
  // The layouts are written in the style of Go's reference time: the date in them is a pattern for
  // year, month, day, hour and minute.
  out += fmt::format("Created: {}\nUpdated: {}\n", format_time(s->created_at, "2006-01-02 15:04"),
                     format_time(s->updated_at, "2006-01-02 15:04"));
  out += "\n--- Content ---\n\n";
  out += s->content;
  return out;
}

std::string SkillManagerTool::remove(const Args& a) const {
  if (a.id.empty()) return "Error: id is required for remove";
  if (auto s = registry_->remove(a.id); !s) return error_text("{}", s.error().text());
  // The count is read after the removal, so it no longer includes this skill.
  return fmt::format("Skill '{}' removed. Remaining: {}", a.id, registry_->count());
}

std::string SkillManagerTool::add_hub(const Args& a) const {
  if (!hubs_) return std::string(kNoHubs);
  if (a.url.empty()) return "Error: url is required for add_hub (GitHub repo like 'owner/repo')";
  // Checked before anything is stored, so an address with a secret's name in it never reaches the
  // hub list.
  if (!find_secret_placeholders(a.url).empty()) return std::string(kHubNamesSecret);
  SkillHubEntry hub;
  hub.name = a.name;
  hub.url = a.url;
  hub.icon = a.icon;
  hub.description = a.description;
  // Marks the hub as added through this tool; list_hubs shows the value.
  hub.source = "zuvo";
  // The entry is moved away here, so the reply below is built from the arguments instead.
  if (auto s = hubs_->add(std::move(hub)); !s) return fmt::format("Error adding hub: {}", s.error().text());
  // The address goes back to the model, so a password inside it is masked first.
  return fmt::format(
      "✅ Skill Hub added successfully!\nName: {}\nURL: {}\nTotal hubs: {}\n\nThe hub is now visible in the WebUI "
      "Skills page → 技能中心 tab.",
      a.name, config::mask_url_password(a.url), hubs_->count());
}

std::string SkillManagerTool::remove_hub(const Args& a) const {
  if (!hubs_) return std::string(kNoHubs);
  if (a.id.empty()) return "Error: id is required for remove_hub";
  // The hub list's own reason for refusing is passed on in the answer.
  if (auto s = hubs_->remove(a.id); !s) return error_text("{}", s.error().text());
  return fmt::format("Hub '{}' removed. Remaining hubs: {}", a.id, hubs_->count());
}

std::string SkillManagerTool::list_hubs() const {
  if (!hubs_) return std::string(kNoHubs);
  const auto hubs = hubs_->list();
  if (hubs.empty()) return "No Skill Hubs registered. Use 'add_hub' to add a GitHub repository as a skill source.";
  std::string out = fmt::format("=== Skill Hubs ({}) ===\n\n", hubs.size());
  for (const SkillHubEntry& h : hubs) {
    // A hub's address may hold a password (and a name made from it).
    out += fmt::format("{} **{}** (id: {})\n", h.icon, config::mask_url_password(h.name), h.id);
    // The host is put in front here, so a stored "owner/repo" is shown as "github.com/owner/repo".
    out += fmt::format("  URL: {}/{}\n", kGitHubHost, config::mask_url_password(h.url));
    if (!h.description.empty()) out += fmt::format("  {}\n", h.description);
    out += fmt::format("  Source: {} | Added: {}\n\n", h.source, format_time(h.added_at, "2006-01-02"));
  }
  return out;
}

}  // namespace zuvo::tools
