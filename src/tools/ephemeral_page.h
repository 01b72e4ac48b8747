// ephemeral_page: the model puts a short-lived interactive page in front of the owner (a menu, a
// form, a confirmation). The sandbox manager wraps the body in the page frame, serves it on a
// local port and collects the answer, which reaches the agent as a follow-up message, not as this
// tool's result. Stateless: calls may run in parallel; the manager takes its own locks.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "tools/tool.h"

namespace zuvo::sandbox {
class SandboxManager;
}

namespace zuvo::tools {

inline constexpr std::string_view kEphemeralPageName = "ephemeral_page";
inline constexpr int64_t kEphemeralDefaultTtlMinutes = 10;

class EphemeralPageTool final : public Tool {
 public:
  explicit EphemeralPageTool(std::shared_ptr<sandbox::SandboxManager> manager);

  llm::ToolDef definition() const override;
  Result<std::string> execute(const Context& ctx, std::string_view arguments) const override;
  std::string name() const override { return std::string(kEphemeralPageName); }

 private:
  std::string list() const;

  std::shared_ptr<sandbox::SandboxManager> manager_;
};

}  // namespace zuvo::tools
