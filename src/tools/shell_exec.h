// shell_exec: runs one command line through /bin/sh -c in the workspace folder and answers with
// what it printed, cut to its head and tail when long. A short deny list refuses a few
// destructive commands. When the command installs packages, each package is checked afterwards
// and the verdicts are appended.
//
// Children run in their own process group with standard input from /dev/null and without ZUVO_*
// variables; the time-out and the end of the call's context kill the whole group, background
// children included. Stateless: calls may run in parallel.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/secret_masker.h"
#include "tools/tool.h"

namespace zuvo::tools {

inline constexpr std::string_view kShellExecName = "shell_exec";
inline constexpr std::chrono::minutes kShellTimeout{5};
// Output longer than this is cut to its first kShellHeadBytes and last kShellTailBytes.
inline constexpr std::size_t kShellMaxOutput = 16000;
inline constexpr std::size_t kShellHeadBytes = 8000;
inline constexpr std::size_t kShellTailBytes = 4000;
inline constexpr std::chrono::seconds kInstallVerifyTimeout{10};

// True when the lower-cased command contains one of the few destructive commands refused outright
// ("rm -rf /", "format ", "del /s /q c:", "rmdir /s /q c:"); the project sandbox applies the same list.
bool is_denied_command(std::string_view command);

// One planned check that an installed package is really there.
struct InstallCheck {
  std::string pattern;     // the installer kind: "npm global", "npm local", "pip", "go", "cargo", "system", "apt"
  std::string verify_cmd;  // the shell command line that checks the package
  std::string label;       // the package name shown in the verdict

  bool operator==(const InstallCheck&) const = default;
};

// The package a command installs: after the first keyword found as a whole word (case ignored), the first
// argument that is not an option, up to its first '@'. Only names made of letters, digits and
// ". _ + @ / : = ~ -" (starting with a letter or digit) qualify; others are passed over, so shell
// syntax never reaches a verify command.
std::optional<std::string> extract_install_target(std::string_view command,
                                                  const std::vector<std::string_view>& keywords);
// The checks for a command line, in the order npm, pip, go, cargo, system installers, apt.
std::vector<InstallCheck> plan_install_checks(std::string_view command);
// The output text masked whole with `masker`, then cut to head and tail when it is longer than
// kShellMaxOutput (a secret across a cut is hidden, never shown in two pieces).
std::string cut_shell_output(std::string_view text, const SecretMasker& masker);

class ShellExecTool final : public Tool {
 public:
  // `work_dir` empty runs in the process's current folder.
  ShellExecTool(std::filesystem::path work_dir, Duration timeout = kShellTimeout);

  llm::ToolDef definition() const override;
  Result<std::string> execute(const Context& ctx, std::string_view arguments) const override;
  std::string name() const override { return std::string(kShellExecName); }

 private:
  std::string verify_installs(const Context& ctx, std::string_view command, const SecretMasker& masker) const;

  std::filesystem::path work_dir_;
  Duration timeout_;
};

}  // namespace zuvo::tools
