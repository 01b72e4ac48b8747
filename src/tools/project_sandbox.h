// project_sandbox: the model builds software projects in isolated folders instead of the
// workspace: create from a template, list, run commands inside a project, start and stop its
// development server, report, list runtimes, archive, delete and open the folder. Each action is
// one call of the sandbox's project operations; this tool checks the arguments, applies the shell
// tool's deny list to commands and words the results. Stateless: calls may run in parallel.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "tools/tool.h"

namespace zuvo::tools {

inline constexpr std::string_view kProjectSandboxName = "project_sandbox";
inline constexpr std::chrono::seconds kProjectRunTimeout{300};

// One project as the tool lists it.
struct SandboxProjectView {
  std::string id{};
  std::string name{};
  std::string type{};
  std::string description{};
  std::string status{};
  std::string path{};  // absolute
  int64_t port = 0;    // above 0 while a development server runs
};

// One detected runtime.
struct SandboxRuntimeView {
  std::string path{};
  std::string version{};
};

// What the tool needs of the sandbox manager; every project is named by its exact id.
class SandboxProjects {
 public:
  virtual ~SandboxProjects() = default;
  virtual Result<SandboxProjectView> create_project(const std::string& name, const std::string& type,
                                                    const std::string& description) = 0;
  virtual Status link_task(const std::string& project_id, const std::string& task_id) = 0;
  virtual void refresh_project_stats(const std::string& project_id) = 0;
  // The project report (it holds a "Files:" section with the file listing).
  virtual Result<std::string> project_info(const std::string& project_id) = 0;
  // Every project that is not archived.
  virtual std::vector<SandboxProjectView> list_projects() = 0;
  // The command's output; an error only for a project that does not exist.
  virtual Result<std::string> run_in_project(const Context& ctx, const std::string& project_id,
                                             const std::string& command, Duration timeout) = 0;
  // The preview address.
  virtual Result<std::string> start_dev_server(const std::string& project_id) = 0;
  virtual Status stop_dev_server(const std::string& project_id) = 0;
  // By runtime name ("python", "node", ...).
  virtual std::map<std::string, SandboxRuntimeView> runtimes() = 0;
  virtual Status archive_project(const std::string& project_id) = 0;
  virtual Status delete_project(const std::string& project_id) = 0;
  virtual Status open_folder(const std::string& project_id) = 0;
};

class ProjectSandboxTool final : public Tool {
 public:
  explicit ProjectSandboxTool(std::shared_ptr<SandboxProjects> projects);

  llm::ToolDef definition() const override;
  Result<std::string> execute(const Context& ctx, std::string_view arguments) const override;
  std::string name() const override { return std::string(kProjectSandboxName); }

 private:
  struct Args;
  std::string create(const Args& a) const;
  std::string list() const;
  std::string runtimes() const;

  std::shared_ptr<SandboxProjects> projects_;
};

}  // namespace zuvo::tools
