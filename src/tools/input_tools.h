// mouse_control and keyboard_control: the model's hands on the desktop. Both feed synthetic
// input through the DesktopInput layer; every platform failure (no display included) is reply
// text, only unreadable arguments are tool errors. Stateless: calls may run in parallel.
#pragma once

#include <memory>
#include <string>

#include "tools/desktop_input.h"
#include "tools/tool.h"

namespace zuvo::tools {

inline constexpr std::string_view kMouseControlName = "mouse_control";
inline constexpr std::string_view kKeyboardControlName = "keyboard_control";

class MouseControlTool final : public Tool {
 public:
  explicit MouseControlTool(std::shared_ptr<DesktopInput> input) : input_(std::move(input)) {}
  llm::ToolDef definition() const override;
  Result<std::string> execute(const Context& ctx, std::string_view arguments) const override;
  std::string name() const override { return std::string(kMouseControlName); }

 private:
  std::shared_ptr<DesktopInput> input_;
};

class KeyboardControlTool final : public Tool {
 public:
  explicit KeyboardControlTool(std::shared_ptr<DesktopInput> input) : input_(std::move(input)) {}
  llm::ToolDef definition() const override;
  Result<std::string> execute(const Context& ctx, std::string_view arguments) const override;
  std::string name() const override { return std::string(kKeyboardControlName); }

 private:
  std::shared_ptr<DesktopInput> input_;
};

}  // namespace zuvo::tools
