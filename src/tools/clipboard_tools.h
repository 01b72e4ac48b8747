// clipboard and open_url: the desktop's clipboard as text, and opening an address, file or
// program the way a double click would. Both run their child processes by argv with time-outs
// (5 s for the clipboard, 10 s for the opener); every failure is reply text. Stateless.
#pragma once

#include <memory>
#include <string>

#include "platform/clipboard.h"
#include "platform/opener.h"
#include "tools/tool.h"

namespace zuvo::tools {

inline constexpr std::string_view kClipboardName = "clipboard";
inline constexpr std::string_view kOpenURLName = "open_url";
inline constexpr std::chrono::seconds kClipboardTimeout{5};
inline constexpr std::size_t kClipboardMaxBytes = 4000;

class ClipboardTool final : public Tool {
 public:
  explicit ClipboardTool(std::shared_ptr<platform::Clipboard> clipboard) : clipboard_(std::move(clipboard)) {}
  llm::ToolDef definition() const override;
  Result<std::string> execute(const Context& ctx, std::string_view arguments) const override;
  std::string name() const override { return std::string(kClipboardName); }

 private:
  std::shared_ptr<platform::Clipboard> clipboard_;
};

class OpenURLTool final : public Tool {
 public:
  explicit OpenURLTool(std::shared_ptr<platform::Opener> opener) : opener_(std::move(opener)) {}
  llm::ToolDef definition() const override;
  Result<std::string> execute(const Context& ctx, std::string_view arguments) const override;
  std::string name() const override { return std::string(kOpenURLName); }

 private:
  std::shared_ptr<platform::Opener> opener_;
};

}  // namespace zuvo::tools
