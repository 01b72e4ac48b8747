/*
 * Checks ShellExecTool by running real commands in a temporary workspace, along with the helpers
 * that cut long output and plan install checks. A command is first held against the deny list; a
 * permitted one runs until it exits, its time limit strikes or the call's context ends. The answer
 * is put together from standard output, standard error and the exit error, and a verification
 * section follows if the command names a package to install. The helpers are also called directly,
 * without a shell, so that limits and quoting can be compared exactly.
 */
#include "tools/shell_exec.h"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "support/process_state.h"
#include "support/waits.h"
#include "tools_fixture.h"

namespace zuvo::tools {

// googletest finds PrintTo by argument-dependent lookup, so it stands in zuvo::tools and not in
// the unnamed namespace below.
void PrintTo(const InstallCheck& c, std::ostream* os) {
  *os << "{" << c.pattern << " | " << c.verify_cmd << " | " << c.label << "}";
}

namespace {

namespace fs = std::filesystem;
using testing::get_file;
using testing::run_tool;

std::string command_args(const std::string& command) { return json_dump(Json{{"command", command}}); }

class ShellExecTest : public testing::ToolsTest {
 protected:
  std::string shell(const std::string& command) { return run_tool(ShellExecTool(workspace_), command_args(command)); }
};

TEST_F(ShellExecTest, AssemblesOutputStandardErrorAndTheExitError) {
  // Each part after the first starts on a new line, so "out" becomes "out\n[stderr] err". The
  // placeholder for no output appears when there is neither text nor an exit error: exit 7 gives
  // the error alone.
  struct Case {
    std::string command;
    std::string answer;
  } cases[] = {
      {"printf 'hello'", "hello"},
      {"true", "(command completed with no output)"},
      {"printf oops >&2", "[stderr] oops"},
      {"printf out; printf err >&2", "out\n[stderr] err"},
      {"printf out; exit 3", "out\n[exit error] exit status 3"},
      {"exit 7", "[exit error] exit status 7"},
      {"printf out; printf err >&2; exit 1", "out\n[stderr] err\n[exit error] exit status 1"},
      {"pwd | xargs basename", "ws\n"},  // runs in the workspace
      {"printf '%s' \"${ZUVO_SECRET_TEST:-unset}\"", "unset"},
      {"cat", "(command completed with no output)"},  // standard input is empty, never the terminal
  };
  ::setenv("ZUVO_SECRET_TEST", "leaked", 1);
  // ZUVO_SECRET_TEST is set in this process before the loop, so the answer "unset" shows that the
  // command does not inherit it.
  for (const Case& c : cases) EXPECT_EQ(shell(c.command), c.answer) << c.command;
  ::unsetenv("ZUVO_SECRET_TEST");
}

TEST_F(ShellExecTest, RefusesTheDenyListIgnoringCaseAndNothingElse) {
  // Matching is by substring: "--format=%H" passes because an equals sign follows instead of a
  // space, and "rm -rf ./build-output" passes where the absolute path /tmp/x does not.
  struct Case {
    std::string command;
    bool refused;
  } cases[] = {
      {"FORMAT D:", true},
      {"Rm -Rf /tmp/x", true},
      {"clang-format -i a.c", true},  // contains "format " too
      {"del /S /Q C:\\stuff", true},
      {"rmdir /s /q c:\\", true},
      {"git log --format=%H -n 0", false},
      {"rm -rf ./build-output", false},
  };
  for (const Case& c : cases) {
    const std::string answer = shell(c.command);
    if (c.refused) {
      EXPECT_EQ(answer, "Error: blocked dangerous command: " + c.command);
    } else {
      // Permitted commands really run and may fail, for instance outside a repository, so only the
      // refusal is ruled out.
      EXPECT_FALSE(answer.starts_with("Error: blocked")) << c.command << " -> " << answer;
    }
  }
}

TEST(ShellOutputCutTest, KeepsHeadAndTailOfLongOutput) {
  const std::string exact(kShellMaxOutput, 'x');
  EXPECT_EQ(cut_shell_output(exact, {}), exact);

  // One byte over the limit, with distinct letters for head, middle and tail; an m in the result
  // would mean the cut is in the wrong place.
  std::string longer = std::string(kShellHeadBytes, 'h') + std::string(kShellMaxOutput + 1 - kShellHeadBytes, 'm');
  longer.replace(longer.size() - kShellTailBytes, kShellTailBytes, std::string(kShellTailBytes, 't'));
  const std::string cut = cut_shell_output(longer, {});
  // The marker takes 28 bytes, so head and tail together keep 12000.
  EXPECT_EQ(cut.size(), 12028u);
  EXPECT_EQ(cut, std::string(kShellHeadBytes, 'h') + "\n... (output truncated) ...\n" + std::string(kShellTailBytes, 't'));
}

TEST_F(ShellExecTest, CutsLongOutputOfARealCommand) {
  const std::string answer = shell("head -c 20000 /dev/zero | tr '\\0' a");
  EXPECT_EQ(answer.size(), 12028u);
  EXPECT_NE(answer.find("\n... (output truncated) ...\n"), std::string::npos);
}

TEST_F(ShellExecTest, TimeOutKillsTheCommandAndItsBackgroundChildren) {
  const fs::path pid_file = dir_.path() / "child.pid";
  // The limit is to strike after the shell started its child.
  const std::string answer = zuvo::testing::with_growing_limit(
      [&](std::chrono::milliseconds limit) {
        // The child's id is written before "started" is printed, so an answer that begins with
        // that word guarantees a filled pid_file; otherwise the attempt is not accepted and a
        // longer limit is tried.
        return run_tool(ShellExecTool(workspace_, limit),
                        command_args("sleep 60 & echo $! > '" + pid_file.string() + "'; echo started; wait"));
      },
      [](const std::string& answer) { return answer.starts_with("started\n"); }, std::chrono::seconds(1));
  EXPECT_EQ(answer, "started\n\n[exit error] signal: killed");

  const pid_t child = std::stoi(get_file(pid_file));
  EXPECT_TRUE(zuvo::testing::wait_gone(child)) << "background child " << child << " survived the time-out";
}

TEST_F(ShellExecTest, EndOfTheCallsContextEndsTheCommand) {
  // The context ends once the command runs (ended before, the call is refused instead).
  const fs::path started = dir_.path() / "started";
  Context ctx = Context::background().with_cancel();
  // Declared after ctx and started, so it is joined before the two objects it refers to are
  // destroyed.
  std::jthread canceller([&] {
    (void)zuvo::testing::eventually([&] { return fs::exists(started); });
    ctx.cancel();
  });
  const std::string answer =
      run_tool(ShellExecTool(workspace_), command_args(": > '" + started.string() + "'; sleep 60"), ctx);
  EXPECT_EQ(answer, "[exit error] signal: killed");
}

TEST(InstallPlanTest, FindsEachInstallerAndItsPackage) {
  // One package is checked per installer, with version and options dropped. The checks need not
  // follow the command's order: go precedes cargo although cargo was typed first. The apt check
  // saves the output and exit code before printing, since piping dpkg straight into head would
  // yield head's status.
  struct Case {
    std::string command;
    std::vector<InstallCheck> checks;
  } cases[] = {
      {"npm install -D typescript@5", {{"npm local", "npm list 'typescript' --depth=0 2>&1", "typescript"}}},
      {"npm i -g typescript", {{"npm global", "npm list -g 'typescript' --depth=0 2>&1", "typescript"}}},
      {"npm install @types/node express", {{"npm local", "npm list 'express' --depth=0 2>&1", "express"}}},
      {"npm install express && pip install flask",
       {{"npm local", "npm list 'express' --depth=0 2>&1", "express"},
        {"pip", "pip show 'flask' 2>&1 || pip3 show 'flask' 2>&1", "flask"}}},
      {"pip install -r requirements.txt",
       {{"pip", "pip show 'requirements.txt' 2>&1 || pip3 show 'requirements.txt' 2>&1", "requirements.txt"}}},
      {"cargo install ripgrep", {{"cargo", "command -v 'ripgrep' 2>&1", "ripgrep"}}},
      {"cargo install ripgrep && go install mytools/cmd/gotool@latest",
       {{"go", "command -v 'gotool' 2>&1", "gotool"}, {"cargo", "command -v 'ripgrep' 2>&1", "ripgrep"}}},
      {"winget install Git.Git", {{"system", "command -v 'Git.Git' 2>&1", "Git.Git"}}},
      {"sudo apt-get install -y jq",
       {{"apt", "out=$(dpkg -s 'jq' 2>&1); rc=$?; printf '%s\\n' \"$out\" | head -5; exit $rc", "jq"}}},
      {"NPM INSTALL Lodash", {{"npm local", "npm list 'Lodash' --depth=0 2>&1", "Lodash"}}},
      {"ls -la", {}},
      {"npm install", {}},
      {"npm install -g", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(plan_install_checks(c.command), c.checks) << c.command;
}

TEST(InstallPlanTest, ShellSyntaxNeverBecomesAPackageName) {
  // A word with shell characters is skipped whole, not trimmed to a usable part: "foo;reboot"
  // yields nothing instead of foo. The search moves on to later words, so good-one is found after
  // 'x;rm'.
  struct Case {
    std::string command;
    std::optional<std::string> target;
  } cases[] = {
      {"npm install $(touch /tmp/pwned)", std::nullopt},
      {"npm install `id`", std::nullopt},
      {"npm install 'x;rm' good-one", "good-one"},
      {"pip install foo;reboot", std::nullopt},
      {"pip install \"a b\"", std::nullopt},
      {"apt install -y ../evil|sh", std::nullopt},
      {"go install example.com/x/cmd/tool@v1", "example.com/x/cmd/tool"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extract_install_target(c.command, {"npm install", "pip install", "apt install", "go install"}),
              c.target)
        << c.command;
  }
}

TEST_F(ShellExecTest, VerifiesInstallsAfterTheRunWhateverItsOutcome) {
  // The commands only mention installers; the verification still runs against the package names.
  const std::string ok_answer = shell("printf done; : cargo install sh");
  // The colon is the shell's no-op, so nothing is installed; sh is already on the system and its
  // check succeeds.
  EXPECT_TRUE(ok_answer.starts_with("done\n\n--- Installation Verification ---\n"
                                    "OK: sh (cargo) - verified installed\n  Detail: /"))
      << ok_answer;
  EXPECT_TRUE(ok_answer.ends_with("/sh\n")) << ok_answer;
  EXPECT_EQ(shell("printf done; : go install example.com/cmd/zuvo-no-such-tool@latest; exit 1"),
            "done\n[exit error] exit status 1\n\n"
            "--- Installation Verification ---\nFAILED: zuvo-no-such-tool (go) - NOT successfully installed\n");

  // A name made to run a command is never passed to the verification.
  const fs::path marker = dir_.path() / "pwned";
  // Single quotes stop the first shell from expanding $(touch ...), so the marker could appear
  // only through the verification.
  const std::string answer = shell(": cargo install '$(touch " + marker.string() + ")'");
  EXPECT_EQ(answer.find("Installation Verification"), std::string::npos) << answer;
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace zuvo::tools
