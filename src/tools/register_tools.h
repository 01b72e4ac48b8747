// Filling the tool registry at start-up: every tool the program has, in a fixed order, each built
// with what it needs. The composition root fills ToolsOptions from the configuration and hands the
// registry to the agent afterwards.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "platform/clipboard.h"
#include "platform/desktop/desktop.h"
#include "platform/ocr.h"
#include "platform/opener.h"
#include "reach/search_router.h"
#include "tools/documents.h"
#include "tools/ephemeral_page.h"
#include "tools/file_access.h"
#include "tools/memory_search.h"
#include "tools/project_sandbox.h"
#include "tools/registry.h"
#include "tools/self_stats.h"
#include "tools/shell_exec.h"
#include "tools/web_client.h"
#include "tools/skill_manager.h"
#include "tools/skill_market.h"
#include "tools/task_scheduler.h"

namespace zuvo::tools {

// (Fields carry `{}` initialisers so that designated initialisers may leave any of them out.)
struct ToolsOptions {
  // The workspace folder: shell commands run there, relative file paths start there.
  std::filesystem::path workspace_dir{};
  // The data folder: its secret files are never read or written by the file tools.
  std::filesystem::path data_dir{};
  // More files the file tools never touch (the loaded configuration file, the memory database
  // when it lives elsewhere).
  std::vector<std::filesystem::path> secret_files{};
  // The file guard to ask; null uses the built-in guard of sensitive names.
  std::shared_ptr<const FileGuard> file_guard{};
  // The guard file_search asks for every file it opens; null: file_guard.
  std::shared_ptr<const FileGuard> search_file_guard{};
  // Office document readers and writers; null until the program has them.
  std::shared_ptr<const Documents> documents{};
  Duration shell_timeout = kShellTimeout;
  // The web tools' outside hosts, limits and redirect rules.
  WebToolsOptions web{};
  // The process's one search router; null leaves reach_search answering "not configured".
  std::shared_ptr<const reach::SearchRouter> search_router{};

  // The services of the later tools. A tool whose service is null is not registered (the task
  // scheduler without a task tracker, usage statistics without a model router, memory search
  // without a memory manager).
  std::shared_ptr<SandboxProjects> sandbox_projects{};
  std::shared_ptr<sandbox::SandboxManager> sandbox{};  // the instant pages
  std::shared_ptr<skills::Registry> skills{};
  std::shared_ptr<SkillHubs> skill_hubs{};  // may be null: the hub actions say so
  SkillCreatedCallback on_skill_created{};
  std::shared_ptr<TaskSchedulerInterface> task_tracker{};
  std::shared_ptr<TaskCoordinatorInterface> task_coordinator{};  // may be null: no trial runs
  ContextContactIdFunc request_contact_id{};
  ContextOriginFunc request_origin{};
  std::shared_ptr<MarketCatalogView> market{};
  std::shared_ptr<UsageStatsSource> usage_stats{};
  std::shared_ptr<MemorySearcher> memory{};
  // The desktop tools' platform: null takes the X11 desktop, xclip, xdg-open and tesseract.
  std::shared_ptr<platform::Desktop> desktop{};
  std::shared_ptr<platform::Clipboard> clipboard{};
  std::shared_ptr<platform::Opener> opener{};
  std::shared_ptr<platform::OcrEngine> ocr{};
  // The tools are built to be described, never run (a model's check from a command outside the
  // running program offers what the agent's questions are offered): each service tool is built
  // even when its service is null, as the start builds it with one. None of them may be run.
  bool describe_only = false;
};

// Registers, in order: github_search, shell_exec, screen_capture, mouse_control, keyboard_control,
// window_control, open_url, clipboard, project_sandbox, ephemeral_page, web_fetch, http_request,
// read_file, write_file, file_search, skill_manager, task_scheduler, skill_market, reach_search,
// self_stats, memory_search; each of the service tools only when its service is set (or the tools
// are only described). `clock` names the screenshots.
void register_tools(Registry& registry, const ToolsOptions& options, Clock& clock);

}  // namespace zuvo::tools
