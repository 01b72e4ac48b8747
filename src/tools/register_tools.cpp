#include "tools/register_tools.h"

#include <functional>
#include <string_view>

#include "tools/file_search.h"
#include "tools/github_search.h"
#include "tools/http_request.h"
#include "tools/reach_search.h"
#include "tools/web_fetch.h"
#include "tools/read_file.h"
#include "tools/write_file.h"

namespace zuvo::tools {
namespace {

// What a tool is built from: the options and the access policy every file tool shares.
struct ToolInputs {
  const ToolsOptions& options;
  std::shared_ptr<const FileAccessPolicy> access;
};

struct ToolRegistration {
  std::string_view name;
  std::function<ToolPtr(const ToolInputs&)> make;
};

// The registration order offered to the model. Tools join this table at their place as they are
// built: github_search first; shell_exec; the desktop tools (screen capture, mouse, keyboard,
// windows, opening URLs, clipboard); the project sandbox and instant pages; the web fetch and
// HTTP request tools; the three file tools; then the skill manager, the task scheduler (only with
// a task tracker), the skill market, the search tool, usage statistics (only with a model router)
// and memory search (only with a memory manager).
const std::vector<ToolRegistration>& registration_table() {
  static const std::vector<ToolRegistration> table = {
      {kGitHubSearchName, [](const ToolInputs& in) { return std::make_shared<GitHubSearchTool>(in.options.web); }},
      {kShellExecName,
       [](const ToolInputs& in) {
         return std::make_shared<ShellExecTool>(in.options.workspace_dir, in.options.shell_timeout);
       }},
      {kProjectSandboxName,
       [](const ToolInputs& in) -> ToolPtr {
         if (!in.options.sandbox_projects) return nullptr;
         return std::make_shared<ProjectSandboxTool>(in.options.sandbox_projects);
       }},
      {kEphemeralPageName,
       [](const ToolInputs& in) -> ToolPtr {
         if (!in.options.sandbox) return nullptr;
         return std::make_shared<EphemeralPageTool>(in.options.sandbox);
       }},
      {kWebFetchName, [](const ToolInputs& in) { return std::make_shared<WebFetchTool>(in.options.web); }},
      {kHttpRequestName, [](const ToolInputs& in) { return std::make_shared<HTTPRequestTool>(in.options.web); }},
      {kReadFileName,
       [](const ToolInputs& in) {
         return std::make_shared<ReadFileTool>(in.options.workspace_dir, in.access, in.options.documents);
       }},
      {kWriteFileName,
       [](const ToolInputs& in) {
         return std::make_shared<WriteFileTool>(in.options.workspace_dir, in.access, in.options.documents);
       }},
      {kFileSearchName,
       [](const ToolInputs& in) { return std::make_shared<FileSearchTool>(in.options.workspace_dir, in.access); }},
      {kSkillManagerName,
       [](const ToolInputs& in) -> ToolPtr {
         if (!in.options.skills) return nullptr;
         return std::make_shared<SkillManagerTool>(in.options.skills, in.options.skill_hubs,
                                                   in.options.on_skill_created);
       }},
      {kTaskSchedulerName,
       [](const ToolInputs& in) -> ToolPtr {
         if (!in.options.task_tracker) return nullptr;
         return std::make_shared<TaskSchedulerTool>(in.options.task_tracker, in.options.task_coordinator,
                                                    in.options.request_contact_id);
       }},
      {kSkillMarketName,
       [](const ToolInputs& in) -> ToolPtr {
         if (!in.options.market) return nullptr;
         return std::make_shared<SkillMarketTool>(in.options.market);
       }},
      {kReachSearchName, [](const ToolInputs& in) { return std::make_shared<ReachTool>(in.options.search_router); }},
      {kSelfStatsName,
       [](const ToolInputs& in) -> ToolPtr {
         if (!in.options.usage_stats) return nullptr;
         return std::make_shared<SelfStatsTool>(in.options.usage_stats);
       }},
      {kMemorySearchName,
       [](const ToolInputs& in) -> ToolPtr {
         if (!in.options.memory) return nullptr;
         return std::make_shared<MemorySearchTool>(in.options.memory);
       }},
  };
  return table;
}

}  // namespace

void register_tools(Registry& registry, const ToolsOptions& options) {
  const ToolInputs inputs{options,
                          FileAccessPolicy::for_data_dir(options.data_dir, options.secret_files, options.file_guard)};
  for (const ToolRegistration& row : registration_table()) registry.register_tool(row.make(inputs));
}

}  // namespace zuvo::tools
