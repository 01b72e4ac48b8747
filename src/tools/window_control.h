// window_control: lists the desktop's shown, titled windows and acts on one chosen by a piece of
// its title (case folded): focus, minimise, maximise, restore, move and resize, ask to close.
// Every outcome is reply text. Stateless: each call enumerates afresh.
#pragma once

#include <memory>
#include <string>

#include "platform/desktop/desktop.h"
#include "tools/tool.h"

namespace zuvo::tools {

inline constexpr std::string_view kWindowControlName = "window_control";

class WindowControlTool final : public Tool {
 public:
  explicit WindowControlTool(std::shared_ptr<platform::Desktop> desktop) : desktop_(std::move(desktop)) {}
  llm::ToolDef definition() const override;
  Result<std::string> execute(const Context& ctx, std::string_view arguments) const override;
  std::string name() const override { return std::string(kWindowControlName); }

 private:
  // The first listed window whose title contains `text`, both lower-cased.
  Result<platform::WindowInfo> find_by_title(std::string_view text) const;

  std::shared_ptr<platform::Desktop> desktop_;
};

}  // namespace zuvo::tools
