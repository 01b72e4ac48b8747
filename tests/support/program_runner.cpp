#include "support/program_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string_view>

#include "support/waits.h"

namespace zuvo::testing {

namespace {

// Added to the captured error output of a program killed because it did not end in time.
constexpr std::string_view kNoExit = "\n[test] no exit within the bound: the program was killed\n";

// The whole content of a descriptor from its start.
std::string read_all(int fd) {
  std::string text;
  ::lseek(fd, 0, SEEK_SET);
  char buf[8192];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  return text;
}

}  // namespace

ProgramRun run_program(const std::string& binary, const ProgramSpec& spec) {
  int in = ::memfd_create("stdin", MFD_CLOEXEC);
  int out = ::memfd_create("stdout", MFD_CLOEXEC);
  int err = ::memfd_create("stderr", MFD_CLOEXEC);
  ProgramRun r;
  if (in < 0 || out < 0 || err < 0) return r;
  if (!spec.input.empty() && ::write(in, spec.input.data(), spec.input.size()) < 0) return r;
  ::lseek(in, 0, SEEK_SET);

  std::vector<std::string> env_text;
  for (const auto& [k, v] : spec.env) env_text.push_back(k + "=" + v);
  std::vector<std::string> argv_text = {binary};
  argv_text.insert(argv_text.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv, envp;
  for (auto& s : argv_text) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid == 0) {
    if (!spec.cwd.empty() && ::chdir(spec.cwd.c_str()) != 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // Bounded: a program that never ends is killed, and the test sees it did not exit normally.
  int wstatus = 0;
  bool ended = eventually([&] { return ::waitpid(pid, &wstatus, WNOHANG) == pid; }, kProgramWait);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  r.status = ended && WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  r.out = read_all(out);
  r.err = read_all(err);
  if (!ended) r.err += kNoExit;
  ::close(in);
  ::close(out);
  ::close(err);
  return r;
}

}  // namespace zuvo::testing
