// Runs a piece of a test in a forked child process with a cap on the size of every file it writes,
// to stand for the two disk events a data operation must survive:
//  - kFull: a write past the cap fails (EFBIG) as on a full disk, and the child goes on;
//  - kKill: a write past the cap kills the child on the spot (SIGXFSZ, no clean-up runs), as kill -9
//    or a power cut would at that point of its work.
// The child runs only `body` and leaves with its result; it must not touch the parent's threads.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <functional>
#include <string_view>

namespace zuvo::testing {

enum class DiskEvent { kFull, kKill };

struct ChildEnd {
  bool killed = false;  // ended by the file-size signal
  int status = -1;      // exit status when it ended by itself
};

inline ChildEnd run_in_child(DiskEvent event, uint64_t max_file_bytes, const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    const rlimit cap{max_file_bytes, max_file_bytes};
    ::setrlimit(RLIMIT_FSIZE, &cap);
    ::signal(SIGXFSZ, event == DiskEvent::kFull ? SIG_IGN : SIG_DFL);
    ::_exit(body());
  }
  ChildEnd end;
  int raw = 0;
  if (pid < 0 || ::waitpid(pid, &raw, 0) != pid) return end;
  if (WIFSIGNALED(raw)) end.killed = WTERMSIG(raw) == SIGXFSZ;
  if (WIFEXITED(raw)) end.status = WEXITSTATUS(raw);
  return end;
}

// A hook a component calls between the steps of its work (its test-only step hook).
using StepHook = std::function<void(std::string_view step)>;

// Runs `body` in a forked child that is killed on the spot (SIGKILL: no clean-up runs) when the
// hook it is handed is called for the `step`-th time; `body` installs the hook where the work
// under test calls it. Gives whether the child was killed there (false: the work ended first).
inline bool killed_at_step(int step, const std::function<int(const StepHook&)>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    int seen = 0;
    const StepHook hook = [&seen, step](std::string_view) {
      if (++seen == step) ::kill(::getpid(), SIGKILL);
    };
    ::_exit(body(hook));
  }
  int raw = 0;
  if (pid < 0 || ::waitpid(pid, &raw, 0) != pid) return false;
  return WIFSIGNALED(raw) && WTERMSIG(raw) == SIGKILL;
}

}  // namespace zuvo::testing
