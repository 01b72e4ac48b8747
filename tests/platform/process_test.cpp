/*
 * Runs real shell commands and small programs through run and run_shell and checks what comes
 * back: exit status or signal, captured output, environment, working folder, time limits and
 * cancellation. Most tests use must_run_shell, which reports a run that gave no result and hands
 * back an empty one. Tests that kill a process tree read the background child's pid from the
 * shell's output, so they first make sure the shell got that far, by growing the limit or by
 * cancelling only once a pid file is filled. Some tests change this process's environment or
 * signal handling and restore it, so they must not overlap within one process.
 */
#include "platform/process.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"
#include "support/process_state.h"
#include "support/temp_dir.h"
#include "support/waits.h"

namespace zuvo::platform {
namespace {

using std::chrono::milliseconds;
using testing::process_alive;
using testing::wait_gone;

// Our own children that are zombies (started and never reaped).
int zombie_children() {
  // Counts over /proc, taking only processes whose parent is this one; zombies of other programs
  // on the machine do not matter.
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    // Entries that are not processes, and processes that ended since the listing, have no stat to
    // open and are passed over.
    if (!stat) continue;
    std::string line;
    std::getline(stat, line);
    // The program name stands in parentheses and may itself hold spaces or a ')', so the fields
    // are read after the last one. From "42 (a) b) Z 7" this gets state Z and parent 7.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
    if (ppid == ::getpid() && state == 'Z') ++count;
  }
  return count;
}

// For commands that must at least start. It returns a value, so it cannot use ASSERT; after a
// failed EXPECT the caller goes on with a default result.
ProcessResult must_run_shell(const std::string& cmd, const ProcessOptions& opt = {},
                             const Context& ctx = Context::background()) {
  auto r = run_shell(ctx, cmd, opt);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  return r ? *r : ProcessResult{};
}

TEST(ProcessTest, ExitStatusTexts) {
  struct Case {
    const char* command;
    int exit_code;
    int signal;
    const char* error;  // "" for success
  };
  // A command the shell cannot find still gives a result, because the shell itself started and
  // exited with 127. In the kill rows $$ is the shell's own pid, so the shell dies by the signal
  // and has no exit code, shown as -1.
  const Case cases[] = {
      {"exit 0", 0, 0, ""},
      {"exit 1", 1, 0, "exit status 1"},
      {"exit 127", 127, 0, "exit status 127"},
      {"no-such-command-zuvo-test 2>/dev/null", 127, 0, "exit status 127"},
      {"kill -TERM $$", -1, SIGTERM, "signal: terminated"},
      {"kill -KILL $$", -1, SIGKILL, "signal: killed"},
      {"kill -INT $$", -1, SIGINT, "signal: interrupt"},
      {"kill -HUP $$", -1, SIGHUP, "signal: hangup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ProcessResult r = must_run_shell(c.command);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_FALSE(r.timed_out);
    EXPECT_FALSE(r.canceled);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(r.success()) << r.error->text();
    } else {
      ASSERT_TRUE(r.error.has_value());
      EXPECT_EQ(r.error->text(), c.error);
      // A signal the command sent itself counts as an ordinary failure; the codes for time-out and
      // cancellation are kept for kills by the runner.
      EXPECT_EQ(r.error->code(), Errc::kGeneric);
    }
  }
}

// A wait status holds the exit code in its second byte and the signal in its low seven bits, with
// 0x80 marking a core dump. So 2 << 8 is exit status 2, and SIGABRT (6) | 0x80 is 134.
TEST(ProcessTest, DescribeWaitStatus) {
  EXPECT_EQ(describe_wait_status(0), "");
  EXPECT_EQ(describe_wait_status(2 << 8), "exit status 2");
  EXPECT_EQ(describe_wait_status(SIGSEGV), "signal: segmentation fault");
  EXPECT_EQ(describe_wait_status(SIGABRT | 0x80), "signal: aborted (core dumped)");
}

TEST(ProcessTest, SeparateAndMergedOutput) {
  const std::string cmd = "echo a; echo b >&2; echo c";
  ProcessResult sep = must_run_shell(cmd);
  EXPECT_EQ(sep.out, "a\nc\n");
  EXPECT_EQ(sep.err, "b\n");

  ProcessOptions merged;
  merged.merge_output = true;
  // The order a, b, c can be relied on only if both streams share one pipe; with two pipes nothing
  // tells when b was written.
  ProcessResult m = must_run_shell(cmd, merged);
  EXPECT_EQ(m.out, "a\nb\nc\n");
  EXPECT_EQ(m.err, "");
}

TEST(ProcessTest, OutputCapKeepsChildRunning) {
  // Far more than a pipe holds: the child must never block on a full pipe.
  ProcessOptions opt;
  opt.max_output = 1000;
  // The cap holds for each stream on its own: 3,000,000 bytes and a little over 5,000 are both cut
  // to 1,000. Success shows that the child reached its last command, so the surplus was read and
  // dropped.
  ProcessResult r = must_run_shell("head -c 3000000 /dev/zero; head -c 5000 /dev/zero >&2; echo done >&2", opt);
  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.out.size(), 1000u);
  EXPECT_TRUE(r.out_truncated);
  EXPECT_EQ(r.err.size(), 1000u);
  EXPECT_TRUE(r.err_truncated);

  ProcessResult small = must_run_shell("printf 12345", opt);
  EXPECT_EQ(small.out, "12345");
  EXPECT_FALSE(small.out_truncated);
}

// A head and a tail are kept, never the middle: a large output costs no more than what is shown.
TEST(ProcessTest, TailIsKeptBesideTheHead) {
  ProcessOptions opt;
  opt.max_output = 10;
  opt.keep_tail = 6;
  // HEADHEAD12 fills the ten bytes of the head exactly, the zeros pass through, and the last six
  // bytes are TAIL42. The single byte on standard error fits in its head, so that tail stays
  // empty.
  ProcessResult r = must_run_shell("printf HEADHEAD12; head -c 3000000 /dev/zero; printf TAIL42; printf E >&2", opt);
  EXPECT_EQ(r.out, "HEADHEAD12");
  EXPECT_TRUE(r.out_truncated);
  EXPECT_EQ(r.out_tail, "TAIL42");
  EXPECT_EQ(r.err, "E");
  EXPECT_EQ(r.err_tail, "");

  // Thirteen bytes split into a head of ten and a tail of three. The tail starts where the head
  // ends and repeats none of it, even when it is not full.
  ProcessResult short_tail = must_run_shell("printf 0123456789abc", opt);
  EXPECT_EQ(short_tail.out, "0123456789");
  EXPECT_EQ(short_tail.out_tail, "abc");
}

TEST(ProcessTest, StandardInputIsEmpty) {
  // cat returns at once and read fails with 1 at the end of input. A child that inherited a
  // terminal would wait here instead.
  ProcessResult r = must_run_shell("cat; read x; echo \"read=$?\"");
  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.out, "read=1\n");
}

TEST(ProcessTest, GivenInputIsReadWholeOnStandardInput) {
  // Larger than a pipe's buffer, with bytes a shell would interpret: it arrives as data.
  std::string input = "it's $(echo no) & \"q\" 中文\n";
  // cat sends back what it reads, so input and output must move at the same time. If all the input
  // were written first, cat would block on its full output pipe and the writer on a full input
  // pipe.
  input += std::string(200000, 'z');
  ProcessOptions o;
  o.input = input;
  auto r = run(Context::background(), {"cat"}, o);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, input);
  // An input that is set but empty must still reach its end, or wc would never print its count.
  o.input = std::string();
  r = run(Context::background(), {"wc", "-c"}, o);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "0\n");
}

TEST(ProcessTest, ChildHasDefaultSigpipe) {
  // This process ignores SIGPIPE (as the program does); the child must not inherit that.
  auto old = ::signal(SIGPIPE, SIG_IGN);
  // head closes the pipe after one line. With the default action yes is killed by SIGPIPE, which
  // the shell reports as 128 + 13 = 141. An ignored signal stays ignored across exec, and yes
  // would then end with a write error and another status.
  ProcessResult r = must_run_shell("(yes; echo \"rc=$?\" >&2) | head -n 1");
  ::signal(SIGPIPE, old);
  EXPECT_EQ(r.out, "y\n");
  EXPECT_EQ(r.err, "rc=141\n");
}

TEST(ProcessTest, EnvironmentChangesAndZuvoVariablesRemoved) {
  ::setenv("ZUVO_TEST_SECRET", "s3cret", 1);
  ::setenv("ZUVOLIKE_KEEP", "kept", 1);
  ::setenv("PROC_TEST_DROP", "x", 1);
  ProcessOptions opt;
  // A value sets a variable and nullopt removes one. Names starting with ZUVO_ are dropped even
  // when given here, while ZUVOLIKE_KEEP stays because it lacks the underscore after ZUVO.
  opt.env = {{"PROC_TEST_NEW", "new value"},
             {"PROC_TEST_DROP", std::nullopt},
             {"ZUVO_EXPLICIT", "also removed"}};
  ProcessResult r = must_run_shell("env", opt);
  ::unsetenv("ZUVO_TEST_SECRET");
  ::unsetenv("ZUVOLIKE_KEEP");
  ::unsetenv("PROC_TEST_DROP");
  EXPECT_EQ(r.out.find("ZUVO_"), std::string::npos) << r.out;
  // The newlines on both sides make this match a whole line, so a longer name or value would not
  // pass.
  EXPECT_NE(r.out.find("\nPROC_TEST_NEW=new value\n"), std::string::npos);
  EXPECT_EQ(r.out.find("PROC_TEST_DROP"), std::string::npos);
  EXPECT_NE(r.out.find("ZUVOLIKE_KEEP=kept"), std::string::npos);
}

TEST(ProcessTest, WorkingFolder) {
  testing::TempDir dir;
  ProcessOptions opt;
  opt.dir = dir.path().string();
  ProcessResult r = must_run_shell("pwd -P", opt);
  // pwd -P resolves symbolic links, so the expected path must be made canonical as well; the
  // temporary folder may lie behind a link.
  EXPECT_EQ(r.out, std::filesystem::canonical(dir.path()).string() + "\n");

  opt.dir = (dir / "missing").string();
  // A folder that cannot be entered means the command never ran, so there is an error in place of
  // a result with an exit status.
  auto missing = run_shell(Context::background(), "pwd", opt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "chdir " + opt.dir + ": no such file or directory");
}

TEST(ProcessTest, ArgvIsPassedVerbatim) {
  // printf repeats its format for each remaining argument, so every bar marks the end of one.
  // Three bars, with $HOME and the quotes intact, show that no shell took part.
  auto r = run(Context::background(), {"printf", "%s|", "a b", "$HOME", "'q'"});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->out, "a b|$HOME|'q'|");
}

TEST(ProcessTest, ProgramNotFound) {
  // A bare name is searched for in the path, while the name with slashes below is started
  // directly, so the two fail at different steps with different texts.
  auto r = run(Context::background(), {"zuvo-no-such-program"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "exec: \"zuvo-no-such-program\": executable file not found in $PATH");
  EXPECT_EQ(r.error().code(), Errc::kNotFound);

  auto abs = run(Context::background(), {"/nonexistent/prog"});
  ASSERT_FALSE(abs.has_value());
  EXPECT_EQ(abs.error().text(), "fork/exec /nonexistent/prog: no such file or directory");
}

TEST(ProcessTest, LookPathUsesTheChildsPath) {
  testing::TempDir dir;
  // The script must be closed before it is run, as Linux refuses to execute a file that is still
  // open for writing.
  const auto prog = dir / "zuvo-test-prog";
  { std::ofstream(prog) << "#!/bin/sh\necho \"hi $1\"\n"; }
  const auto plain = dir / "not-executable";
  { std::ofstream(plain) << "data\n"; }
  std::filesystem::permissions(prog, std::filesystem::perms::owner_all);

  auto found = look_path("zuvo-test-prog", dir.path().string() + ":/usr/bin:/bin");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, prog.string());
  EXPECT_FALSE(look_path("zuvo-test-prog", "/usr/bin:/bin").has_value());
  // The file is in the folder but has no execute permission, so a matching name alone is not
  // enough.
  EXPECT_FALSE(look_path("not-executable", dir.path().string()).has_value());
  EXPECT_FALSE(look_path("sh", "").has_value());
  auto sh = look_path("sh");
  ASSERT_TRUE(sh.has_value());
  // Only the ending is checked, because the folder that holds sh differs between systems.
  EXPECT_TRUE(sh->ends_with("/sh"));

  ProcessOptions opt;
  // The folder is added to the child's PATH only. The bare name is found just when the search uses
  // the child's environment and not this process's.
  opt.env = {{"PATH", dir.path().string() + ":/usr/bin:/bin"}};
  auto r = run(Context::background(), {"zuvo-test-prog", "there"}, opt);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->out, "hi there\n");

  // A relative program path is found in the working folder.
  ProcessOptions in_dir;
  in_dir.dir = dir.path().string();
  auto rel = run(Context::background(), {"./zuvo-test-prog", "again"}, in_dir);
  ASSERT_TRUE(rel.has_value()) << rel.error().text();
  EXPECT_EQ(rel->out, "hi again\n");
}

// The shell prints the pid of a background grandchild, then waits for it.
constexpr const char* kTreeCommand = "sleep 100 & echo $!; wait";

// Gives 0 when the output does not start with a number, which callers take as "not printed yet".
// Reading stops at the end of the first line.
pid_t first_line_pid(const std::string& out) {
  return static_cast<pid_t>(std::atol(out.c_str()));
}

// Runs kTreeCommand under a time limit (`run` gets the limit) until the shell printed its
// background child before the limit struck.
ProcessResult run_tree_until_started(const std::function<ProcessResult(milliseconds limit)>& run) {
  // On a busy machine a short limit can strike before the shell has printed anything. Such a run
  // has no pid to check, so the condition turns it down.
  return testing::with_growing_limit(run, [](const ProcessResult& r) { return first_line_pid(r.out) > 0; });
}

// Runs the tree command and cancels its context once the shell has started its background child.
ProcessResult run_tree_cancelled_once_started() {
  testing::TempDir dir;
  const std::filesystem::path pid_file = dir / "pid";
  Context ctx = Context::background().with_cancel();
  // The context and the path are captured by value, so the thread uses its own copies. The
  // cancellation must therefore reach the run through a copy of the context.
  std::jthread canceller([ctx, pid_file](std::stop_token stop) {
    // At most 2,000 rounds of 10 ms, about 20 seconds; then the context is cancelled anyway, so
    // the run cannot wait for sleep 100 to finish.
    for (int i = 0; i < 2000 && !stop.stop_requested(); ++i) {
      std::ifstream in(pid_file);
      std::string line;
      // The shell creates the file before it writes the pid, so an empty file only means another
      // round.
      if (std::getline(in, line) && first_line_pid(line) > 0) break;
      std::this_thread::sleep_for(milliseconds(10));
    }
    ctx.cancel();
  });
  // The pid is printed twice: the output is available only after the run, so the canceller needs
  // the file. On return the thread is stopped and joined before the folder is removed, as locals
  // are destroyed in reverse order.
  return must_run_shell("sleep 100 & echo $!; echo $! > '" + pid_file.string() + "'; wait", {}, ctx);
}

TEST(ProcessTest, TimeoutKillsTheWholeGroup) {
  ProcessResult r = run_tree_until_started([](milliseconds limit) {
    ProcessOptions opt;
    opt.timeout = limit;
    return must_run_shell(kTreeCommand, opt);
  });
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.canceled);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->text(), "signal: killed");
  // The text describes how the shell died and the code tells why: the same kill carries another
  // code when a context ends the run.
  EXPECT_EQ(r.error->code(), Errc::kTimeout);
  EXPECT_EQ(r.signal, SIGKILL);
  pid_t grandchild = first_line_pid(r.out);
  ASSERT_GT(grandchild, 0) << r.out;
  // Killing only the shell would leave its sleep 100 running, so the grandchild's end shows that
  // the signal reached the whole group.
  EXPECT_TRUE(wait_gone(grandchild));
}

TEST(ProcessTest, ContextEndKillsTheWholeGroup) {
  struct Case {
    const char* name;
    bool deadline;
    Errc code;
  };
  const Case cases[] = {{"cancel", false, Errc::kCanceled}, {"deadline", true, Errc::kDeadlineExceeded}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit sits on the context and not in the options. That is why the run counts as canceled
    // and not timed_out, and gives kDeadlineExceeded where the option's limit gives kTimeout.
    const auto with_deadline = [](milliseconds limit) {
      return must_run_shell(kTreeCommand, {}, Context::background().with_timeout(limit));
    };
    // The deadline must be retried with longer limits until the pid is out, while the cancellation
    // waits for the pid and needs one run.
    ProcessResult r = c.deadline ? run_tree_until_started(with_deadline) : run_tree_cancelled_once_started();
    EXPECT_TRUE(r.canceled);
    EXPECT_FALSE(r.timed_out);
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.error->text(), "signal: killed");
    EXPECT_EQ(r.error->code(), c.code);
    pid_t grandchild = first_line_pid(r.out);
    ASSERT_GT(grandchild, 0) << r.out;
    EXPECT_TRUE(wait_gone(grandchild));
  }
}

TEST(ProcessTest, FastWriterStillTimesOut) {
  // The reader keeps draining a pipe that never empties and must still see its deadline. The
  // writer must have filled the cap before the limit struck for the pipe to be that busy.
  constexpr std::size_t kCap = 1 << 16;
  ProcessResult r = testing::with_growing_limit(
      [](milliseconds limit) {
        ProcessOptions opt;
        opt.timeout = limit;
        opt.max_output = kCap;
        // yes never ends by itself, so only the limit can finish this run.
        return must_run_shell("yes", opt);
      },
      [](const ProcessResult& r) { return r.out.size() == kCap; });
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.out.size(), kCap);
  EXPECT_TRUE(r.out_truncated);
}

// A context that has already ended gives an error without a result, unlike one that ends during
// the run, which gives a result marked canceled.
TEST(ProcessTest, AlreadyCancelledContextStartsNothing) {
  Context ctx = Context::background().with_cancel();
  ctx.cancel();
  auto r = run_shell(ctx, "echo started");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "context canceled");
  EXPECT_EQ(r.error().code(), Errc::kCanceled);
}

TEST(ProcessTest, BackgroundGrandchildDoesNotHoldTheRunOpen) {
  // The shell exits at once; its background child keeps the output pipe open. The run must end
  // with the shell, not with the grandchild.
  ProcessResult r = must_run_shell("sleep 30 & echo $!");
  EXPECT_TRUE(r.success());
  pid_t grandchild = first_line_pid(r.out);
  ASSERT_GT(grandchild, 0);
  // A living grandchild shows both that the run did not wait out its 30 seconds and that a normal
  // exit leaves the group alone. It is killed below so that it does not outlive the test.
  EXPECT_TRUE(process_alive(grandchild));
  ::kill(grandchild, SIGKILL);
}

TEST(ProcessTest, ManyConcurrentRunsLeaveNoZombies) {
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i] {
      ProcessOptions opt;
      // Even threads let a 50 ms limit kill sleep 10, odd ones let echo finish well within 5
      // seconds, so killed and normal children are reaped side by side.
      opt.timeout = milliseconds(i % 2 == 0 ? 50 : 5000);
      auto r = run_shell(Context::background(), i % 2 == 0 ? "sleep 10" : "echo ok", opt);
      // Inside the thread's function a failed assertion ends only that thread's work; the other
      // runs go on.
      ASSERT_TRUE(r.has_value());
      if (i % 2 == 0) {
        EXPECT_TRUE(r->timed_out);
      } else {
        EXPECT_EQ(r->out, "ok\n");
      }
    });
  }
  // Destroying the threads joins them, so every run is over before the count. Counting earlier
  // could catch a child that has exited but is about to be reaped.
  threads.clear();
  EXPECT_EQ(zombie_children(), 0);
}

}  // namespace
}  // namespace zuvo::platform
