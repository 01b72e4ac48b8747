/*
 * Turns one JSON call from the model into one sandbox action and words the outcome as text.
 * execute() decodes the arguments into an Args, picks the branch by the action string and tests
 * the fields that branch needs before it calls projects_; create(), list() and runtimes() build
 * the longer answers. Arguments that cannot be decoded come back as an error Result, while later
 * failures become ordinary text for the model. The tool keeps nothing between calls but the shared
 * projects_ pointer, so later actions name a project by the id that create() printed.
 */
#include "tools/project_sandbox.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "tools/shell_exec.h"

namespace zuvo::tools {
namespace {

constexpr std::string_view kSandboxDescription =
    "Manage isolated project sandboxes. Use this INSTEAD of shell_exec+write_file when building any project "
    "(website, app, script, etc).\n"
    "\n"
    "Each sandbox is an isolated directory with runtime-aware command execution and optional dev server preview.\n"
    "\n"
    "Actions:\n"
    "- create: Create a new project sandbox from a template (web-static, web-react, python, go, generic).\n"
    "- list: List all active project sandboxes.\n"
    "- run: Execute a shell command inside a project directory. PATH is automatically augmented with all detected "
    "runtimes (python, node, go, git, etc). Use this INSTEAD of shell_exec for project-related commands.\n"
    "- serve: Start a dev server for the project and get a preview URL.\n"
    "- stop: Stop the project's dev server.\n"
    "- info: Show the project report (files, size, runtimes, status).\n"
    "- runtimes: List the runtimes detected on this system.\n"
    "- archive: Archive a project (hidden from the list, files kept).\n"
    "- delete: Delete a project and its files permanently.\n"
    "- open_folder: Open the project folder in the file explorer.\n"
    "\n"
    "IMPORTANT:\n"
    "1. First call \"runtimes\" to see which tools are available.\n"
    "2. Then \"create\" a sandbox with a suitable project_type.\n"
    "3. Write files with write_file into the project path.\n"
    "4. Run build commands with \"run\".\n"
    "5. Preview with \"serve\".\n"
    "NEVER dump project files directly in the workspace root. ALWAYS use a sandbox.";

// The action names stand in four places that have to agree: this enum, the list in
// kSandboxDescription, the comparisons in execute() and its closing unknown-action text. Only
// action is required here, because what else is needed depends on it; execute() and create() test
// those fields themselves.
constexpr std::string_view kSandboxSchema = R"json({
	"type": "object",
	"properties": {
		"action": {
			"type": "string",
			"enum": ["create", "list", "run", "serve", "stop", "info", "runtimes", "archive", "delete", "open_folder"],
			"description": "Action to perform on project sandboxes"
		},
		"name": {
			"type": "string",
			"description": "Project name (for 'create')"
		},
		"project_type": {
			"type": "string",
			"enum": ["web-static", "web-react", "python", "go", "generic"],
			"description": "Project scaffold template (for 'create'). web-static=HTML/CSS/JS, web-react=React+Vite, python=Python script, go=Go project, generic=empty"
		},
		"description": {
			"type": "string",
			"description": "Project description (for 'create')"
		},
		"project_id": {
			"type": "string",
			"description": "Project ID (for 'run', 'serve', 'stop', 'info', 'archive', 'delete', 'open_folder')"
		},
		"command": {
			"type": "string",
			"description": "Shell command to execute in the project directory (for 'run'). PATH includes all detected runtimes."
		},
		"task_id": {
			"type": "string",
			"description": "Task ID to link with the project (optional, for 'create')"
		}
	},
	"required": ["action"]
})json";

// The templates create() accepts, by exact match; their order does not matter. A new type must be
// added here as well as in the schema enum, the description and the error text of create(), or the
// model is offered a type that is then refused.
constexpr std::array<std::string_view, 5> kProjectTypes = {"go", "python", "generic", "web-react", "web-static"};
// Fixes both the order of the runtimes() report and what it covers: a runtime in the table whose
// name is not listed here is neither shown nor counted as missing.
constexpr std::array<std::string_view, 10> kRuntimeOrder = {"python", "pip", "node", "npm",    "npx",
                                                                   "go",     "git", "gcc",  "docker", "make"};
constexpr std::string_view kSandboxNoOutput = "(command completed with no output)";

}  // namespace

// Declared privately in the header and defined here, so a new argument field changes no header.
// The strings start empty, and the checks read empty as not given.
struct ProjectSandboxTool::Args {
  std::string action, name, project_type, description, project_id, command, task_id;
};

ProjectSandboxTool::ProjectSandboxTool(std::shared_ptr<SandboxProjects> projects) : projects_(std::move(projects)) {}

llm::ToolDef ProjectSandboxTool::definition() const {
  return make_tool_def(name(), std::string(kSandboxDescription), std::string(kSandboxSchema));
}

Result<std::string> ProjectSandboxTool::execute(const Context& ctx, std::string_view arguments) const {
  Args a;
  if (auto s = decode_args(arguments, {{"action", &a.action},
                                       {"name", &a.name},
                                       {"project_type", &a.project_type},
                                       {"description", &a.description},
                                       {"project_id", &a.project_id},
                                       {"command", &a.command},
                                       {"task_id", &a.task_id}});
      !s) {
    return wrap(kParseArgsStep, s.error());
  }
  const std::string& id = a.project_id;
  auto missing_id = [&] { return fmt::format("Error: 'project_id' is required for {} action", a.action); };
  if (a.action == "create") return create(a);
  if (a.action == "list") return list();
  if (a.action == "runtimes") return runtimes();
  if (a.action == "run") {
    if (id.empty()) return missing_id();
    if (a.command.empty()) return std::string("Error: 'command' is required for run action");
    // The deny list is applied before anything is started, to the whole command string as the
    // model wrote it.
    if (is_denied_command(a.command)) return error_text("blocked dangerous command: {}", a.command);
    // The interface promises an error only for a project that does not exist, so a command that
    // fails by itself still arrives here as output. The timeout passed on is 300 seconds.
    auto out = projects_->run_in_project(ctx, id, a.command, kProjectRunTimeout);
    if (!out) return error_text("{}", out.error().text());
    // A silent command such as mkdir gets a fixed sentence, since an empty answer would not tell
    // the model that the command ended.
    return out->empty() ? std::string(kSandboxNoOutput) : *out;
  }
  if (a.action == "serve") {
    if (id.empty()) return missing_id();
    auto url = projects_->start_dev_server(id);
    if (!url) return fmt::format("Error starting dev server: {}", url.error().text());
    return fmt::format("Dev server started!\n  URL: {}\n  Project: {}\n\nOpen {} in a browser to preview the project.",
                       *url, id, *url);
  }
  if (a.action == "stop") {
    if (id.empty()) return missing_id();
    if (auto s = projects_->stop_dev_server(id); !s) {
      return fmt::format("Error stopping dev server: {}", s.error().text());
    }
    return fmt::format("Dev server stopped for project {}", id);
  }
  if (a.action == "info") {
    if (id.empty()) return missing_id();
    auto info = projects_->project_info(id);
    if (!info) return error_text("{}", info.error().text());
    return *info;
  }
  if (a.action == "archive") {
    if (id.empty()) return missing_id();
    if (auto s = projects_->archive_project(id); !s) return error_text("{}", s.error().text());
    return fmt::format("Project {} archived successfully.", id);
  }
  if (a.action == "delete") {
    if (id.empty()) return missing_id();
    if (auto s = projects_->delete_project(id); !s) return error_text("{}", s.error().text());
    return fmt::format("Project {} deleted permanently.", id);
  }
  if (a.action == "open_folder") {
    if (id.empty()) return missing_id();
    if (auto s = projects_->open_folder(id); !s) return fmt::format("Error opening folder: {}", s.error().text());
    return fmt::format("Opened folder for project {} in file explorer.", id);
  }
  return fmt::format(
      "Error: unknown action {}. Use: create, list, run, serve, stop, info, runtimes, archive, delete, open_folder",
      go_quote(a.action));
}

// Checks name and type before create_project(), so a request refused here leaves no project
// behind. Once the project exists, no later step turns the answer into a failure: neither a failed
// link nor a missing report undoes it.
std::string ProjectSandboxTool::create(const Args& a) const {
  if (a.name.empty()) return "Error: 'name' is required for create action";
  const std::string type = a.project_type.empty() ? std::string("generic") : a.project_type;
  if (std::ranges::find(kProjectTypes, type) == kProjectTypes.end()) {
    return fmt::format("Error: invalid project_type {}. Use: web-static, web-react, python, go, generic",
                       go_quote(type));
  }
  auto project = projects_->create_project(a.name, type, a.description);
  if (!project) return fmt::format("Error creating project: {}", project.error().text());
  // The cast drops the status, so a failed link does not hide the id of the project just made,
  // which the model needs for later calls.
  if (!a.task_id.empty()) (void)projects_->link_task(project->id, a.task_id);
  projects_->refresh_project_stats(project->id);
  std::string out = "Project created successfully!\n";
  out += fmt::format("  ID: {}\n  Name: {}\n  Type: {}\n  Path: {}\n", project->id, project->name, project->type,
                     project->path);
  // Keeps the report from "Files:" to its end and puts it after the word Scaffold: a report ending
  // in "Files: 3" adds "Scaffold Files: 3". Without a report or without that marker the part is
  // left out and the answer still counts as success.
  if (auto info = projects_->project_info(project->id)) {
    if (auto at = info->find("Files:"); at != std::string::npos) out += "\nScaffold " + info->substr(at);
  }
  out += fmt::format(
      "\nNext steps: Use write_file to modify files in the project path, or use 'run' with project_id {} to execute "
      "commands.",
      go_quote(project->id));
  return out;
}

std::string ProjectSandboxTool::list() const {
  const auto projects = projects_->list_projects();
  if (projects.empty()) return "No projects found. Use 'create' to start a new project sandbox.";
  std::string out = fmt::format("Projects ({}):\n\n", projects.size());
  for (const SandboxProjectView& p : projects) {
    // A port above 0 wins over the stored status: port 5173 shows as "serving on :5173", port 0
    // shows p.status as it is.
    const std::string state = p.port > 0 ? fmt::format("serving on :{}", p.port) : p.status;
    out += fmt::format("  [{}] {} ({}) - {}\n    Path: {}\n", p.id, p.name, p.type, state, p.path);
    if (!p.description.empty()) out += fmt::format("    Desc: {}\n", p.description);
    out += "\n";
  }
  return out;
}

// Walks kRuntimeOrder instead of the table, because a std::map would give the names alphabetically
// and could not show what is absent. With only python and git detected, these two are printed in
// that order, and the last line names the other eight: pip, node, npm, npx, go, gcc, docker, make.
std::string ProjectSandboxTool::runtimes() const {
  const auto table = projects_->runtimes();
  if (table.empty()) {
    return "No runtimes detected on this system.\n\nInstall tools like Python, Node.js, Go, or Git and they will be "
           "auto-detected.";
  }
  std::string out = "Detected runtimes:\n";
  std::vector<std::string> missing;
  for (std::string_view name : kRuntimeOrder) {
    auto it = table.find(std::string(name));
    if (it == table.end()) {
      missing.emplace_back(name);
      continue;
    }
    out += fmt::format("  {}: {} ({})\n", name, it->second.path, it->second.version);
  }
  if (!missing.empty()) out += "\nNot found: " + join(missing, ", ");
  return out;
}

}  // namespace zuvo::tools
