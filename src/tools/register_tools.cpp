#include "tools/register_tools.h"

#include <functional>
#include <string_view>

#include "platform/desktop/x11_desktop.h"
#include "tools/clipboard_tools.h"
#include "tools/file_search.h"
#include "tools/github_search.h"
#include "tools/http_request.h"
#include "tools/reach_search.h"
#include "tools/web_fetch.h"
#include "tools/input_tools.h"
#include "tools/read_file.h"
#include "tools/screen_capture.h"
#include "tools/window_control.h"
#include "tools/write_file.h"

namespace zuvo::tools {
namespace {

// What a tool is built from: the options, the clock, the access policy every file tool shares and
// the desktop services the desktop tools share.
struct ToolInputs {
  const ToolsOptions& options;
  Clock& clock;
  std::shared_ptr<const FileAccessPolicy> access;
  std::shared_ptr<const FileAccessPolicy> search_access;
  std::shared_ptr<platform::Desktop> desktop;
  std::shared_ptr<DesktopInput> input;
};

// Whether a service tool is built: with its service, or to be described alone.
template <class Service>
bool built_with(const ToolInputs& in, const std::shared_ptr<Service>& service) {
  return service != nullptr || in.options.describe_only;
}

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
      {kScreenCaptureName,
       [](const ToolInputs& in) {
         auto ocr = in.options.ocr ? in.options.ocr : std::make_shared<platform::TesseractOcr>();
         return std::make_shared<ScreenCaptureTool>(in.options.workspace_dir, in.desktop, std::move(ocr), in.clock);
       }},
      {kMouseControlName, [](const ToolInputs& in) { return std::make_shared<MouseControlTool>(in.input); }},
      {kKeyboardControlName, [](const ToolInputs& in) { return std::make_shared<KeyboardControlTool>(in.input); }},
      {kWindowControlName, [](const ToolInputs& in) { return std::make_shared<WindowControlTool>(in.desktop); }},
      {kOpenURLName,
       [](const ToolInputs& in) {
         auto opener = in.options.opener ? in.options.opener : std::make_shared<platform::XdgOpener>();
         return std::make_shared<OpenURLTool>(std::move(opener));
       }},
      {kClipboardName,
       [](const ToolInputs& in) {
         auto clipboard = in.options.clipboard ? in.options.clipboard : std::make_shared<platform::XclipClipboard>();
         return std::make_shared<ClipboardTool>(std::move(clipboard));
       }},
      {kProjectSandboxName,
       [](const ToolInputs& in) -> ToolPtr {
         if (!built_with(in, in.options.sandbox_projects)) return nullptr;
         return std::make_shared<ProjectSandboxTool>(in.options.sandbox_projects);
       }},
      {kEphemeralPageName,
       [](const ToolInputs& in) -> ToolPtr {
         if (!built_with(in, in.options.sandbox)) return nullptr;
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
       [](const ToolInputs& in) { return std::make_shared<FileSearchTool>(in.options.workspace_dir, in.search_access); }},
      {kSkillManagerName,
       [](const ToolInputs& in) -> ToolPtr {
         if (!built_with(in, in.options.skills)) return nullptr;
         return std::make_shared<SkillManagerTool>(in.options.skills, in.options.skill_hubs,
                                                   in.options.on_skill_created);
       }},
      {kTaskSchedulerName,
       [](const ToolInputs& in) -> ToolPtr {
         if (!built_with(in, in.options.task_tracker)) return nullptr;
         return std::make_shared<TaskSchedulerTool>(in.options.task_tracker, in.options.task_coordinator,
                                                    in.options.request_contact_id,
                                                    in.options.request_origin);
       }},
      {kSkillMarketName,
       [](const ToolInputs& in) -> ToolPtr {
         if (!built_with(in, in.options.market)) return nullptr;
         return std::make_shared<SkillMarketTool>(in.options.market);
       }},
      {kReachSearchName, [](const ToolInputs& in) { return std::make_shared<ReachTool>(in.options.search_router); }},
      {kSelfStatsName,
       [](const ToolInputs& in) -> ToolPtr {
         if (!built_with(in, in.options.usage_stats)) return nullptr;
         return std::make_shared<SelfStatsTool>(in.options.usage_stats);
       }},
      {kMemorySearchName,
       [](const ToolInputs& in) -> ToolPtr {
         if (!built_with(in, in.options.memory)) return nullptr;
         return std::make_shared<MemorySearchTool>(in.options.memory);
       }},
  };
  return table;
}

}  // namespace

void register_tools(Registry& registry, const ToolsOptions& options, Clock& clock) {
  std::shared_ptr<platform::Desktop> desktop =
      options.desktop ? options.desktop : std::make_shared<platform::X11Desktop>();
  auto access = FileAccessPolicy::for_data_dir(options.data_dir, options.secret_files, options.file_guard);
  auto search_access = options.search_file_guard ? FileAccessPolicy::for_data_dir(options.data_dir, options.secret_files,
                                                                                  options.search_file_guard)
                                                 : access;
  const ToolInputs inputs{options, clock, std::move(access), std::move(search_access), desktop,
                          std::make_shared<DesktopInput>(desktop)};
  for (const ToolRegistration& row : registration_table()) registry.register_tool(row.make(inputs));
}

}  // namespace zuvo::tools
