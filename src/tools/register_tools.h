// Filling the tool registry at start-up: every tool the program has, in a fixed order, each built
// with what it needs. The composition root fills ToolsOptions from the configuration and hands the
// registry to the agent afterwards.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "reach/search_router.h"
#include "tools/documents.h"
#include "tools/file_access.h"
#include "tools/registry.h"
#include "tools/shell_exec.h"
#include "tools/web_client.h"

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
  // Office document readers and writers; null until the program has them.
  std::shared_ptr<const Documents> documents{};
  Duration shell_timeout = kShellTimeout;
  // The web tools' outside hosts, limits and redirect rules.
  WebToolsOptions web{};
  // The process's one search router; null leaves reach_search answering "not configured".
  std::shared_ptr<const reach::SearchRouter> search_router{};
};

// Registers, in order: github_search, shell_exec, web_fetch, http_request, read_file, write_file,
// file_search, reach_search.
void register_tools(Registry& registry, const ToolsOptions& options);

}  // namespace zuvo::tools
