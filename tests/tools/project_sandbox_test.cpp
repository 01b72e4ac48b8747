/*
 * Holds the project sandbox tool to its exact answers, with a fake in place of the real projects,
 * so no directory, server or process is needed. The tool reads an action from JSON arguments,
 * checks what that action needs, calls the projects and words the outcome. The fake supplies the
 * projects, runtimes and command output and records the calls it gets, which shows both the order
 * of calls and which requests were turned away before reaching it.
 */
#include "tools/project_sandbox.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "service_fakes.h"
#include "tools_fixture.h"

namespace zuvo::tools {
namespace {

using testing::FakeSandboxProjects;
using testing::run_tool;

// The project type is left out, so the call recorded below shows "generic" filled in by the tool.
TEST(ProjectSandboxToolTest, CreateScaffoldsLinksAndReports) {
  auto projects = std::make_shared<FakeSandboxProjects>();
  ProjectSandboxTool tool(projects);
  EXPECT_EQ(run_tool(tool, R"({"action":"create","name":"demo","task_id":"t-1"})"),
            "Project created successfully!\n  ID: a1b2c3d4\n  Name: demo\n  Type: generic\n"
            "  Path: /sandbox/a1b2c3d4-demo\n\nScaffold Files: 2\n  index.html\n  style.css\n"
            "\nNext steps: Use write_file to modify files in the project path, or use 'run' with project_id "
            "\"a1b2c3d4\" to execute commands.");
  // The whole record is compared, so the order counts: linking the task needs the id that creating
  // returns, and the refresh comes last.
  EXPECT_EQ(projects->calls,
            (std::vector<std::string>{"create demo generic", "link a1b2c3d4 t-1", "refresh a1b2c3d4"}));
}

TEST(ProjectSandboxToolTest, AnswersEachActionAndRefusal) {
  auto projects = std::make_shared<FakeSandboxProjects>();
  // The last field decides how the list shows a project: 24101 gives "serving on :24101", while 0
  // gives the status, "active". The empty description of the second project drops its "Desc:"
  // line.
  projects->projects = {{"a1b2c3d4", "demo", "web-static", "a site", "active", "/sb/demo", 24101},
                        {"e5f6a7b8", "tool", "python", "", "active", "/sb/tool", 0}};
  // Only two runtimes are present, so the answer must list these with path and version and name
  // the remaining ones it looks for as not found.
  projects->runtime_table = {{"python", {"/usr/bin/python3", "3.11.2"}}, {"git", {"/usr/bin/git", "2.39.2"}}};
  ProjectSandboxTool tool(projects);
  // The cases share one fake and run in order. Deleting a1b2c3d4 does not take it out of the fake,
  // which is why open_folder can still find it afterwards.
  struct Case {
    std::string args;
    std::string answer;
  } cases[] = {
      {R"({"action":"create"})", "Error: 'name' is required for create action"},
      {R"({"action":"create","name":"x","project_type":"Web-Static"})",
       "Error: invalid project_type \"Web-Static\". Use: web-static, web-react, python, go, generic"},
      {R"({"action":"list"})",
       "Projects (2):\n\n  [a1b2c3d4] demo (web-static) - serving on :24101\n    Path: /sb/demo\n    Desc: a site\n\n"
       "  [e5f6a7b8] tool (python) - active\n    Path: /sb/tool\n\n"},
      {R"({"action":"run","command":"ls"})", "Error: 'project_id' is required for run action"},
      {R"({"action":"run","project_id":"a1b2c3d4"})", "Error: 'command' is required for run action"},
      {R"({"action":"run","project_id":"a1b2c3d4","command":"FORMAT D:"})",
       "Error: blocked dangerous command: FORMAT D:"},
      {R"({"action":"run","project_id":"a1b2c3d4","command":"echo formatted"})", "built\n"},
      {R"({"action":"run","project_id":"a1b2","command":"ls"})", "Error: project \"a1b2\" not found"},
      {R"({"action":"serve"})", "Error: 'project_id' is required for serve action"},
      {R"({"action":"serve","project_id":"a1b2c3d4"})",
       "Dev server started!\n  URL: /project/a1b2c3d4/0123456789abcdef0123456789abcdef/\n  Project: a1b2c3d4\n\n"
       "Open /project/a1b2c3d4/0123456789abcdef0123456789abcdef/ in a browser to preview the project."},
      {R"({"action":"stop"})", "Error: 'project_id' is required for stop action"},
      {R"({"action":"stop","project_id":"e5f6a7b8"})",
       "Error stopping dev server: no dev server for project \"e5f6a7b8\""},
      {R"({"action":"info"})", "Error: 'project_id' is required for info action"},
      {R"({"action":"info","project_id":"zz"})", "Error: project \"zz\" not found"},
      {R"({"action":"runtimes"})",
       "Detected runtimes:\n  python: /usr/bin/python3 (3.11.2)\n  git: /usr/bin/git (2.39.2)\n"
       "\nNot found: pip, node, npm, npx, go, gcc, docker, make"},
      {R"({"action":"archive"})", "Error: 'project_id' is required for archive action"},
      {R"({"action":"archive","project_id":"a1b2c3d4"})", "Project a1b2c3d4 archived successfully."},
      {R"({"action":"delete"})", "Error: 'project_id' is required for delete action"},
      {R"({"action":"delete","project_id":"a1b2c3d4"})", "Project a1b2c3d4 deleted permanently."},
      {R"({"action":"open_folder"})", "Error: 'project_id' is required for open_folder action"},
      {R"({"action":"open_folder","project_id":"nope"})", "Error opening folder: project \"nope\" not found"},
      {R"({"action":"open_folder","project_id":"a1b2c3d4"})", "Opened folder for project a1b2c3d4 in file explorer."},
      {R"({"action":"build"})",
       "Error: unknown action \"build\". Use: create, list, run, serve, stop, info, runtimes, archive, delete, "
       "open_folder"},
  };
  // "FORMAT D:" is blocked in capitals, while "echo formatted" runs although it contains the same
  // letters: the check ignores case but does not stop at a mere part of a word.
  for (const Case& c : cases) EXPECT_EQ(run_tool(tool, c.args), c.answer) << c.args;
  // The blocked command never reached the sandbox; the allowed one ran with the 300 s limit.
  EXPECT_EQ(std::ranges::count_if(projects->calls, [](const std::string& c) { return c.starts_with("run "); }), 2);
  // The two runs counted are "echo formatted" and the "ls" for a1b2. The latter does reach the
  // projects, which refuse the unknown id; the runs lacking an id or a command are refused by the
  // tool itself.
  EXPECT_NE(std::ranges::find(projects->calls, "run a1b2c3d4 echo formatted 300"), projects->calls.end());

  // With no output to pass on, the tool must say that the command completed, so the model does not
  // receive an empty answer.
  projects->run_output.clear();
  EXPECT_EQ(run_tool(tool, R"({"action":"run","project_id":"e5f6a7b8","command":"true"})"),
            "(command completed with no output)");
  // An empty table gets a text of its own, not the "Not found:" list with each runtime in it.
  projects->runtime_table.clear();
  EXPECT_EQ(run_tool(tool, R"({"action":"runtimes"})"),
            "No runtimes detected on this system.\n\nInstall tools like Python, Node.js, Go, or Git and they will be "
            "auto-detected.");
  projects->projects.clear();
  EXPECT_EQ(run_tool(tool, R"({"action":"list"})"), "No projects found. Use 'create' to start a new project sandbox.");
  // "go" is a valid type, so the request passes the tool's own checks and the refusal comes from
  // the projects; their error text is kept behind the tool's prefix.
  projects->refuse_create = true;
  EXPECT_EQ(run_tool(tool, R"({"action":"create","name":"x","project_type":"go"})"),
            "Error creating project: create project dir: permission denied");
}

}  // namespace
}  // namespace zuvo::tools
