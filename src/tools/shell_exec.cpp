/*
 * Turns one tool call into a shell run and a text answer. The execute method decodes the command,
 * refuses denied ones, runs the rest, and joins standard output, standard error and a run error
 * into one text, which is masked and cut before it is returned. The same command line is then
 * scanned for known installers; each match yields a second shell command whose result is judged
 * and added below the output. The scanning helpers share one lower-cased copy of the command for
 * matching and take package names from the original text.
 */
#include "tools/shell_exec.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/call_secrets.h"
#include "base/text.h"
#include "platform/process.h"

namespace zuvo::tools {
namespace {

// The time limit and the automatic verification are promised here in words, so a change to
// kShellTimeout or to the planned checks has to be repeated in this text.
constexpr std::string_view kShellDescription =
    "Execute a shell command on the local system and return its stdout/stderr output.\n"
    "Use this for: installing packages (npm/pip/go install), running git commands, compiling code, running tests, "
    "checking system status.\n"
    "Do NOT use this for finding/searching files \xE2\x80\x94 use the file_search tool instead, which is faster and "
    "more reliable.\n"
    "Commands run in the workspace directory. Timeout is 5 minutes. Installation commands are auto-verified.";

// The property name "command" must stay equal to the key that execute passes to decode_args.
constexpr std::string_view kShellSchema = R"json({
	"type": "object",
	"properties": {
		"command": {
			"type": "string",
			"description": "The shell command to execute (e.g. 'git clone https://github.com/user/repo', 'go build ./...', 'pip install package')"
		}
	},
	"required": ["command"]
})json";

// Commands refused outright, matched anywhere in the lower-cased command line.
constexpr std::array<std::string_view, 4> kShellDenied = {"rm -rf /", "format ", "del /s /q c:", "rmdir /s /q c:"};

// Stands between head and tail, and comes on top of the kept bytes rather than being counted in
// them.
constexpr std::string_view kShellTruncated = "\n... (output truncated) ...\n";
// Given when both streams are empty and the run reported no error, so that the answer is not
// blank.
constexpr std::string_view kShellNoOutput = "(command completed with no output)";
constexpr std::size_t kDetailBytes = 200;

// Lower-cases ASCII letters only, so byte positions in the result are positions in the input.
std::string shell_ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The first place `keyword` occurs in `lower`, skipping places where "go install" is the end of
// "cargo install".
std::size_t shell_find_keyword(std::string_view lower, std::string_view keyword) {
  // In "cargo install x" the keyword is found at 3 and the three characters before it are "car",
  // so the search goes on from 4. The test pos >= 3 keeps the subtraction from wrapping below
  // zero.
  std::size_t pos = lower.find(keyword);
  if (keyword != "go install") return pos;
  while (pos != std::string_view::npos && pos >= 3 && lower.substr(pos - 3, 3) == "car") {
    pos = lower.find(keyword, pos + 1);
  }
  return pos;
}

bool shell_contains_keyword(std::string_view lower, std::string_view keyword) {
  return shell_find_keyword(lower, keyword) != std::string_view::npos;
}

// Decides whether a word may serve as a package name in a verify command. The first character must
// be a letter or digit, so "-g" and "./..." are turned down, as is an empty word.
bool shell_safe_target(std::string_view t) {
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (t.empty() || !alnum(t.front())) return false;
  for (char c : t) {
    if (!alnum(c) && std::string_view("._+@/:=~-").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Single-quoted for /bin/sh.
std::string shell_quote(std::string_view s) { return "'" + replace_all(s, "'", "'\\''") + "'"; }

}  // namespace

// A plain substring test: "RM -RF /tmp" is lowered to "rm -rf /tmp", which contains "rm -rf /",
// and is refused. The space ending "format " keeps "--format=%h" from matching.
bool is_denied_command(std::string_view command) {
  const std::string lower = shell_ascii_lower(command);
  return std::ranges::any_of(kShellDenied, [&](std::string_view denied) { return contains(lower, denied); });
}

// Keywords are tried in the given order, and one without a usable argument hands over to the next.
// For "npm install -g typescript@5" the words after the keyword are "-g", skipped as an option,
// and "typescript@5", cut to "typescript". The name is taken from the original command, so it
// keeps its case.
std::optional<std::string> extract_install_target(std::string_view command,
                                                  const std::vector<std::string_view>& keywords) {
  const std::string lower = shell_ascii_lower(command);
  for (std::string_view keyword : keywords) {
    std::size_t pos = shell_find_keyword(lower, keyword);
    if (pos == std::string::npos) continue;
    // The keyword must end a word: "npm i" does not name the package "nstall" of "npm install".
    const std::size_t after = pos + keyword.size();
    if (after < command.size() && !is_space(static_cast<unsigned char>(command[after]))) continue;
    for (const std::string& token : fields(command.substr(pos + keyword.size()))) {
      if (token.starts_with('-')) continue;
      std::string name = token.substr(0, token.find('@'));
      if (shell_safe_target(name)) return name;
    }
  }
  return std::nullopt;
}

// Only plans and runs nothing. The installer blocks are independent, so one command line joining
// npm and pip gives two checks. An installer whose target can't be extracted adds none.
std::vector<InstallCheck> plan_install_checks(std::string_view command) {
  const std::string lower = shell_ascii_lower(command);
  std::vector<InstallCheck> checks;
  auto add = [&](std::string pattern, std::string verify_cmd, const std::string& label) {
    checks.push_back({std::move(pattern), std::move(verify_cmd), label});
  };

  // The space after "npm i" keeps "npm init" from counting as an install.
  if (contains(lower, "npm install") || contains(lower, "npm i ")) {
    if (auto t = extract_install_target(command, {"npm install", "npm i"})) {
      // Global packages live outside the workspace, so the listing must ask for them with -g. Both
      // spellings are tested because " -g" does not occur inside " --global".
      if (contains(lower, " -g") || contains(lower, " --global")) {
        add("npm global", fmt::format("npm list -g {} --depth=0 2>&1", shell_quote(*t)), *t);
      } else {
        add("npm local", fmt::format("npm list {} --depth=0 2>&1", shell_quote(*t)), *t);
      }
    }
  }
  if (contains(lower, "pip install") || contains(lower, "pip3 install")) {
    if (auto t = extract_install_target(command, {"pip3 install", "pip install"})) {
      add("pip", fmt::format("pip show {0} 2>&1 || pip3 show {0} 2>&1", shell_quote(*t)), *t);
    }
  }
  // Uses the keyword search instead of contains, as a plain substring test would also plan a Go
  // check for each "cargo install".
  if (shell_contains_keyword(lower, "go install")) {
    if (auto t = extract_install_target(command, {"go install"})) {
      // The program is named after the last path part: "golang.org/x/tools/gopls" gives "gopls".
      // That part is tested again because it can be unusable where the whole path was not:
      // "example.com/cmd/..." ends in "...", and a trailing slash leaves nothing.
      std::string exe = t->substr(t->rfind('/') == std::string::npos ? 0 : t->rfind('/') + 1);
      if (shell_safe_target(exe)) add("go", fmt::format("command -v {} 2>&1", shell_quote(exe)), exe);
    }
  }
  if (contains(lower, "cargo install")) {
    if (auto t = extract_install_target(command, {"cargo install"})) {
      add("cargo", fmt::format("command -v {} 2>&1", shell_quote(*t)), *t);
    }
  }
  if (contains(lower, "winget install") || contains(lower, "choco install") || contains(lower, "scoop install")) {
    if (auto t = extract_install_target(command, {"winget install", "choco install", "scoop install"})) {
      add("system", fmt::format("command -v {} 2>&1", shell_quote(*t)), *t);
    }
  }
  if (contains(lower, "apt-get install") || contains(lower, "apt install")) {
    if (auto t = extract_install_target(command, {"apt-get install", "apt install"})) {
      // The status of dpkg itself decides; a pipe alone would report head's success.
      add("apt",
          fmt::format("out=$(dpkg -s {} 2>&1); rc=$?; printf '%s\\n' \"$out\" | head -5; exit $rc", shell_quote(*t)),
          *t);
    }
  }
  return checks;
}

// The size is compared before masking. A text of exactly 16000 bytes stays whole, while one of
// 16001 keeps 8000 + 4000 and loses 4001 from the middle.
std::string cut_shell_output(std::string_view text, const SecretMasker& masker) {
  if (text.size() <= kShellMaxOutput) return masker.masked(text);
  std::string out = masker.masked_head(text, kShellHeadBytes);
  out += kShellTruncated;
  out += masker.masked_tail(text, kShellTailBytes);
  return out;
}

ShellExecTool::ShellExecTool(std::filesystem::path work_dir, Duration timeout)
    : work_dir_(std::move(work_dir)), timeout_(timeout) {}

llm::ToolDef ShellExecTool::definition() const {
  return make_tool_def(name(), std::string(kShellDescription), std::string(kShellSchema));
}

Result<std::string> ShellExecTool::execute(const Context& ctx, std::string_view arguments) const {
  std::string command;
  if (auto s = decode_args(arguments, {{"command", &command}}); !s) return wrap(kParseArgsStep, s.error());
  if (command.empty()) return error_text("command is required");

  // Must come before run_shell, since nothing later can hold the command back.
  if (is_denied_command(command)) return error_text("blocked dangerous command: {}", command);

  platform::ProcessOptions options;
  options.dir = work_dir_.string();
  options.timeout = timeout_;
  std::string output;
  auto run = platform::run_shell(ctx, command, options);
  // Collects two kinds of failure: the run gave no result at all, or it gave one that carries an
  // error. In the second case the output printed so far is kept.
  std::optional<Error> run_error;
  if (!run) {
    run_error = run.error();
  } else {
    output = std::move(run->out);
    // With "a" on standard output and "b" on standard error the text becomes "a", a line break,
    // then "[stderr] b".
    if (!run->err.empty()) {
      if (!output.empty()) output += "\n";
      output += "[stderr] " + run->err;
    }
    run_error = run->error;
  }
  if (run_error) {
    if (!output.empty()) output += "\n";
    output += "[exit error] " + run_error->text();
  }
  const SecretMasker masker = call_masker(ctx);
  // Runs after the error text was appended, so that text is masked too and, standing last, falls
  // into the tail that survives a cut.
  output = cut_shell_output(output, masker);

  // Planned from the command as given and run even when the command reported an error. The
  // verdicts are added after the cut, so long output can't push them out.
  std::string verification = verify_installs(ctx, command, masker);
  std::string result = output.empty() ? std::string(kShellNoOutput) : std::move(output);
  if (!verification.empty()) result += "\n\n" + verification;
  return result;
}

// Returns an empty string when nothing was planned, which execute reads as no section to add.
std::string ShellExecTool::verify_installs(const Context& ctx, std::string_view command,
                                           const SecretMasker& masker) const {
  std::vector<InstallCheck> checks = plan_install_checks(command);
  if (checks.empty()) return {};
  std::string text = "--- Installation Verification ---\n";
  for (const InstallCheck& check : checks) {
    platform::ProcessOptions options;
    options.dir = work_dir_.string();
    options.merge_output = true;
    // Each check has its own ten seconds and they run one after another, so three checks can add
    // about thirty seconds to the call.
    options.timeout = kInstallVerifyTimeout;
    options.max_output = 64 * 1024;
    auto run = platform::run_shell(ctx, check.verify_cmd, options);
    // Masked before the detail is shortened to kDetailBytes, so that shortening works on text
    // whose secrets are already hidden.
    std::string out = run ? masker.masked(trim_space(run->out)) : std::string();
    const std::string lower = to_lower(out);
    // The exit status alone does not decide: output with one of these words also counts as a
    // failure, such as the "(empty)" that npm list prints when it has nothing to show.
    const bool failed = !run || !run->success() || contains(lower, "not found") || contains(lower, "error") ||
                        contains(lower, "empty");
    if (failed) {
      text += fmt::format("FAILED: {} ({}) - NOT successfully installed\n", check.label, check.pattern);
    } else {
      text += fmt::format("OK: {} ({}) - verified installed\n", check.label, check.pattern);
    }
    if (!out.empty()) text += fmt::format("  Detail: {}\n", truncate_bytes(out, kDetailBytes));
  }
  return text;
}

}  // namespace zuvo::tools
